#include "plugin_output.h"

#include <unistd.h>

#include <cerrno>
#include <iostream>

namespace smdhost {
namespace {

// The starts of the plug-in's informational lines.
const char* const kInformational[] = {
    "InitSetting ", "rvSize is ", "parse ini/yaml filename:", "alarmSignalIdMap_ ", "AI ", "first:",
    "here ",        "mobile:",
};

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

void filter(int fd) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      const std::string line = pending.substr(start, nl - start);
      if (!informational_line(line))
        write_all(STDERR_FILENO, pending.data() + start, nl + 1 - start);
    }
    pending.erase(0, start);
  }
  if (!pending.empty() && !informational_line(pending)) {
    write_all(STDERR_FILENO, pending.data(), pending.size());
  }
  close(fd);
}

}  // namespace

bool informational_line(const std::string& line) {
  for (const char* start : kInformational) {
    if (line.rfind(start, 0) == 0) return true;
  }
  return line == "here";
}

std::FILE* PluginOutput::start(bool quiet) {
  std::fflush(stdout);
  std::cout.flush();
  const int out_fd = dup(STDOUT_FILENO);
  if (out_fd < 0) return nullptr;
  std::FILE* out = fdopen(out_fd, "w");
  if (out == nullptr) {
    close(out_fd);
    return nullptr;
  }
  int target = STDERR_FILENO;
  int fds[2] = {-1, -1};
  if (quiet) {
    if (pipe(fds) != 0) {
      std::fclose(out);
      return nullptr;
    }
    target = fds[1];
  }
  const bool moved = dup2(target, STDOUT_FILENO) >= 0;
  if (quiet) close(fds[1]);
  if (!moved) {
    if (quiet) close(fds[0]);
    std::fclose(out);
    return nullptr;
  }
  if (quiet) {
    read_fd_ = fds[0];
    filter_ = std::thread(filter, read_fd_);
  }
  return out;
}

void PluginOutput::finish() {
  if (!filter_.joinable()) return;
  std::cout.flush();
  std::fflush(stdout);
  // The pipe's last writer goes: the filter reads to its end and stops.
  dup2(STDERR_FILENO, STDOUT_FILENO);
  filter_.join();
  read_fd_ = -1;
}

}  // namespace smdhost
