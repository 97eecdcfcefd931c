/*
 * Weighs the descriptors a set of devices may hold at once against the process's hard open-file
 * limit, and reads a configuration file even when no descriptor is free. Counts from the device
 * list and /proc fill a budget, its worst case becomes a warning text, and that text, unless
 * empty, goes to the log. The reserve works apart from this, lending its one descriptor to the
 * read.
 */
#include "descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <exception>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "runner_log.h"

namespace smdhost {

DescriptorBudget DescriptorBudget::for_devices(
    const std::vector<std::unique_ptr<Device>>& devices) const {
  // Works on a copy, so own, the connections and the worker count carry over; the device counts
  // restart at zero, or the old devices would be counted beside the new.
  DescriptorBudget budget = *this;
  budget.thread_devices = budget.tick_devices = 0;
  for (const auto& d : devices) ++(d->thread_mode ? budget.thread_devices : budget.tick_devices);
  return budget;
}

DescriptorBudget descriptor_budget(const std::vector<std::unique_ptr<Device>>& devices,
                                   std::size_t exporter_connections, std::size_t tick_workers) {
  DescriptorBudget budget;
  budget.tick_workers = tick_workers;
  budget.own = open_descriptor_count();
  budget.exporter_connections = exporter_connections;
  return budget.for_devices(devices);
}

std::string descriptor_warning(const DescriptorBudget& budget, rlim_t hard_limit) {
  // With 500 thread-mode devices, 50 tick-mode ones on 8 workers, 16 connections and 10 of its
  // own, the worst case is 1000 + 8 + 16 + 10 = 1034: a limit of 1024 gives the line, 1034 does
  // not.
  if (hard_limit == RLIM_INFINITY || budget.worst_case() <= hard_limit) return {};
  std::string parts = std::to_string(budget.thread_devices) + " thread-mode devices x " +
                      std::to_string(kThreadRoundDescriptors);
  if (budget.tick_devices != 0) {
    parts += ", tick-mode rounds " + std::to_string(budget.tick_rounds() * kTickRoundDescriptors);
  }
  if (budget.exporter_connections != 0) {
    parts += ", the exporter's connections " + std::to_string(budget.exporter_connections);
  }
  parts += ", the runner's own " + std::to_string(budget.own);
  return "open-file limit " + std::to_string(hard_limit) + " is below the " +
         std::to_string(budget.worst_case()) + " descriptors the run may hold at once (" + parts +
         "): rounds that find none left fail until some are free";
}

void warn_of_descriptors(const DescriptorBudget& budget) {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  const std::string line = descriptor_warning(budget, limit.rlim_max);
  if (!line.empty()) log_line(LogLevel::Warning, std::nullopt, line);
}

std::size_t open_descriptor_count() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  std::size_t count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count > 0 ? count - 1 : 0;  // not the listing's own
}

DescriptorReserve::DescriptorReserve() : fd_(open("/dev/null", O_RDONLY | O_CLOEXEC)) {}

DescriptorReserve::~DescriptorReserve() {
  if (fd_ >= 0) close(fd_);
}

Config DescriptorReserve::load(const std::string& path) {
  // Whichever way the file is read, a reserve that is not held is taken
  // again after it, once a descriptor is free.
  struct Retake {
    int& fd;
    ~Retake() {
      if (fd < 0) fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
  } retake{fd_};
  if (fd_ < 0) return load_config(path);
  std::optional<Config> loaded;
  std::exception_ptr failure;
  bool own_table = false;
  try {
    std::thread reader([&] {
      own_table = unshare(CLONE_FILES) == 0;
      // While the table is still shared, closing fd_ here would close it for the whole process, so
      // the reader leaves the file to the fallback after the join.
      if (!own_table) return;
      close(fd_);  // in the reader's copy only
      try {
        loaded = load_config(path);
      } catch (...) {
        // An exception that left the thread's function would end the process; it is kept here and
        // thrown again on the caller's thread.
        failure = std::current_exception();
      }
    });
    reader.join();
  } catch (const std::system_error&) {
    // No thread to be had: read below.
  }
  // Also true when no thread could be started. retake reopens the reserve on return and on throw
  // alike.
  if (!own_table) {
    close(fd_);
    fd_ = -1;
    return load_config(path);
  }
  if (failure) std::rethrow_exception(failure);
  return std::move(*loaded);
}

}  // namespace smdhost
