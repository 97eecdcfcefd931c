#include "plugin_output.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <optional>
#include <string_view>

#include "plugin_lines.h"
#include "runner_log.h"

namespace smdhost {
namespace {

void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// Reads fd to its end and hands each line to on_line, with its newline when
// it had one (the last may not), then closes fd.
template <typename OnLine>
void read_lines(int fd, OnLine&& on_line) {
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      on_line(pending.substr(start, nl - start), pending.data() + start, nl + 1 - start);
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) on_line(pending, pending.data(), pending.size());
  close(fd);
}

void filter(int fd) {
  read_lines(fd, [](const std::string& line, const char* bytes, std::size_t size) {
    if (!informational_line(line)) write_all(STDERR_FILENO, bytes, size);
  });
}

}  // namespace

bool informational_line(const std::string& line) {
  for (const std::string_view format : plugin_lines::kInformational) {
    std::string_view start = plugin_lines::prefix(format);
    if (!start.empty() && start.back() == '\n') start.remove_suffix(1);  // no conversion
    if (line.compare(0, start.size(), start) == 0) return true;
  }
  // kModeThreeKey with an empty key, its trailing blank trimmed by a reader.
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

namespace {

// Written by mark(), read back and dropped by the reader.
const char kMark[] = "\x1esmdhost-mark ";

std::atomic<PluginErrors*> g_active{nullptr};
std::atomic<int> g_final_fd{STDERR_FILENO};

const char* const kSettingsRefused = plugin_lines::reason::kSettingsRefused;
const std::string kNoAddress;

bool starts(const std::string& line, std::string_view prefix) {
  return line.compare(0, prefix.size(), prefix) == 0;
}

bool ends(const std::string& line, std::string_view suffix) {
  return line.size() >= suffix.size() &&
         line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// The text between the prefix and the first " (" after it: the address of
// the walk's lines (empty when there is no " (").
std::string address_after(const std::string& line, std::size_t from) {
  const std::size_t end = line.find(" (", from);
  return end == std::string::npos ? std::string() : line.substr(from, end - from);
}

// What row makes of a line: nothing when the line is not of its shape, and
// otherwise its reading, which may tell no reason.
std::optional<ErrorLine> read_as(const plugin_lines::Line& row, const std::string& line) {
  using plugin_lines::Reads;
  const std::string_view prefix = plugin_lines::prefix(row.format);
  const std::string reason(row.reason);
  switch (row.reads) {
    case Reads::none:
      return std::nullopt;
    case Reads::exact:
      if (line != row.format.substr(0, row.format.size() - 1)) return std::nullopt;
      return ErrorLine{reason, ""};
    case Reads::prefix:
    case Reads::status: {
      if (!starts(line, prefix)) return std::nullopt;
      ErrorLine heard{reason, row.addressed ? address_after(line, prefix.size()) : ""};
      if (row.reads == Reads::status) {
        const std::size_t status = line.find(plugin_lines::kStatusMark);
        if (status != std::string::npos &&
            std::atoi(line.c_str() + status + std::strlen(plugin_lines::kStatusMark)) ==
                plugin_lines::kTimeoutStatus) {
          heard.reason = plugin_lines::kTimeoutReason;
        }
      }
      return heard;
    }
    case Reads::enclosed: {
      const std::string_view suffix = plugin_lines::suffix(row.format);
      if (!starts(line, prefix) || line.size() <= prefix.size() + suffix.size() ||
          !ends(line, suffix)) {
        return std::nullopt;
      }
      return ErrorLine{reason, ""};
    }
    case Reads::named:
    case Reads::bracketed: {
      if (!starts(line, prefix) || line.back() != ')') return std::nullopt;
      // The address may hold " (" itself: the reason is in the last one.
      const std::size_t open = line.rfind(" (");
      const bool named = row.reads == Reads::named;
      if (open == std::string::npos || open < prefix.size() + (named ? 0 : 1)) return ErrorLine{};
      const std::string address = line.substr(prefix.size(), open - prefix.size());
      if (!named) return ErrorLine{reason, address};
      const std::string why = line.substr(open + 2, line.size() - open - 3);
      if (!plugin_lines::v3_failed_reason(why)) return ErrorLine{};
      return ErrorLine{why, address};
    }
    case Reads::unknown_host: {
      const std::string start =
          std::string(plugin_lines::kSessionLabel) + ": " + plugin_lines::kUnknownHostText;
      if (!starts(line, start)) return std::nullopt;
      // The library may follow the name with " (" and a stale errno's text.
      const std::size_t end = line.find(')', start.size());
      return ErrorLine{reason, end == std::string::npos
                                   ? std::string()
                                   : line.substr(start.size(), end - start.size())};
    }
    case Reads::mentions:
      // The library's session and socket errors name no device.
      if (line.find(plugin_lines::kTooManyOpenFiles) == std::string::npos) return std::nullopt;
      return ErrorLine{reason, ""};
  }
  return std::nullopt;
}

}  // namespace

// A line as the first row of its shape reads it. Settings refusals are
// written at InitSetting and name no address: set_up() tells whose they are.
ErrorLine error_line(const std::string& line) {
  if (line.empty()) return {};
  for (const plugin_lines::Line& row : plugin_lines::kLines) {
    if (std::optional<ErrorLine> heard = read_as(row, line)) return *heard;
  }
  return {};
}

LogLevel plugin_line_level(const std::string& line) {
  if (informational_line(line)) return LogLevel::Info;
  const std::string reason = error_line(line).reason;
  // An ignored report is the plug-in keeping its round going.
  if (reason.empty() || reason == plugin_lines::reason::kReportIgnored) return LogLevel::Warning;
  return LogLevel::Error;
}

bool PluginErrors::start() {
  std::fflush(stderr);
  const int original = dup(STDERR_FILENO);
  if (original < 0) return false;
  int fds[2] = {-1, -1};
  if (pipe(fds) != 0) {
    close(original);
    return false;
  }
  if (dup2(fds[1], STDERR_FILENO) < 0) {
    close(fds[0]);
    close(fds[1]);
    close(original);
    return false;
  }
  close(fds[1]);
  original_ = original;
  g_final_fd = original;
  reader_ = std::thread([this, fd = fds[0]] { read_all(fd); });
  g_active = this;
  return true;
}

void PluginErrors::finish() {
  if (!reader_.joinable()) return;
  g_active = nullptr;
  std::fflush(stderr);
  std::fflush(stdout);
  // The pipe's last writers go: the reader reads to its end and stops.
  // Standard output was pointed at the pipe too when it was moved to
  // standard error while the reader ran.
  struct stat out_st {};
  struct stat err_st {};
  if (fstat(STDOUT_FILENO, &out_st) == 0 && fstat(STDERR_FILENO, &err_st) == 0 &&
      out_st.st_dev == err_st.st_dev && out_st.st_ino == err_st.st_ino) {
    dup2(original_, STDOUT_FILENO);
  }
  dup2(original_, STDERR_FILENO);
  reader_.join();
  g_final_fd = STDERR_FILENO;
  close(original_);
  original_ = -1;
}

PluginErrors* PluginErrors::active() { return g_active.load(); }

int PluginErrors::final_fd() { return g_final_fd.load(); }

void PluginErrors::read_all(int fd) {
  read_lines(fd, [this](const std::string& line, const char* bytes, std::size_t size) {
    if (starts(line, kMark)) {
      std::lock_guard<std::mutex> lock(mutex_);
      marks_read_ = std::strtoull(line.c_str() + sizeof(kMark) - 1, nullptr, 10);
      marked_cv_.notify_all();
      return;
    }
    if (log_format() == LogFormat::Json && !runner_json_line(line)) {
      const std::string json =
          plugin_log_text(plugin_line_level(line), line, std::chrono::system_clock::now());
      write_all(original_, json.data(), json.size());
    } else {
      write_all(original_, bytes, size);
    }
    heard(line);
  });
  std::lock_guard<std::mutex> lock(mutex_);
  marks_read_ = marks_sent_;
  marked_cv_.notify_all();
}

void PluginErrors::heard(const std::string& line) {
  const ErrorLine error = error_line(line);
  std::lock_guard<std::mutex> lock(mutex_);
  ++lines_;
  if (error.reason.empty()) return;
  // A refusal belongs to the device being set up, not to whichever device
  // is told down next.
  if (error.reason == kSettingsRefused) {
    refused_ = lines_;
    return;
  }
  std::deque<Heard>& kept = by_address_[error.address];
  // The driver follows the library's "Unknown host" with its own line when
  // the lookup failed for want of a descriptor: that pair is one failure,
  // and the descriptors are its reason.
  if (error.reason == plugin_lines::reason::kNoDescriptors) {
    const auto blamed = std::find_if(kept.rbegin(), kept.rend(), [](const Heard& h) {
      return !h.taken && h.reason == plugin_lines::reason::kUnknownHost;
    });
    if (blamed != kept.rend()) kept.erase(std::next(blamed).base());
  }
  kept.push_back({lines_, error.reason});
  if (kept.size() > kKeptPerAddress) kept.pop_front();
}

std::uint64_t PluginErrors::mark() {
  std::uint64_t n = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    n = ++marks_sent_;
  }
  std::fflush(stderr);
  const std::string text = kMark + std::to_string(n) + "\n";
  write_all(STDERR_FILENO, text.data(), text.size());
  std::unique_lock<std::mutex> lock(mutex_);
  marked_cv_.wait_for(lock, std::chrono::seconds(2), [&] { return marks_read_ >= n; });
  return lines_;
}

bool PluginErrors::refused_after(std::uint64_t since) {
  std::lock_guard<std::mutex> lock(mutex_);
  return refused_ > since;
}

std::uint64_t PluginErrors::lines() {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

std::optional<PluginErrors::Claim> PluginErrors::claim(const std::string& address, bool v3,
                                                       std::uint64_t since, std::uint64_t until) {
  std::lock_guard<std::mutex> lock(mutex_);
  Heard* free = nullptr;   // the newest line no device took
  Heard* taken = nullptr;  // the newest line, taken or not
  for (const std::string* key : {&address, &kNoAddress}) {
    const auto found = by_address_.find(*key);
    if (found == by_address_.end()) continue;
    for (auto it = found->second.rbegin(); it != found->second.rend(); ++it) {
      if (it->line <= since) break;
      if (it->line > until || (!v3 && plugin_lines::v3_only_reason(it->reason))) continue;
      if (taken == nullptr || it->line > taken->line) taken = &*it;
      if (!it->taken) {
        if (free == nullptr || it->line > free->line) free = &*it;
        break;
      }
    }
  }
  // Devices that share an address and fail alike write more lines than the
  // runner tells apart: with none left free, the newest is told again.
  Heard* best = free != nullptr ? free : taken;
  if (best == nullptr) return std::nullopt;
  best->taken = true;
  return Claim{best->line, best->reason};
}

void PluginErrors::release(const std::string& address, const Claim& claim) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const std::string* key : {&address, &kNoAddress}) {
    const auto found = by_address_.find(*key);
    if (found == by_address_.end()) continue;
    for (Heard& heard : found->second) {
      if (heard.line == claim.line) heard.taken = false;
    }
  }
}

}  // namespace smdhost
