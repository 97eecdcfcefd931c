#include "plugin_output.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iostream>

namespace smdhost {
namespace {

// The starts of the plug-in's informational lines.
const char* const kInformational[] = {
    "InitSetting ", "rvSize is ", "parse ini/yaml filename:", "alarmSignalIdMap_ ", "AI ", "first:",
    "here ",        "mobile:",
};

// Goes on after a partial write or an interrupting signal; another error drops the rest without a
// report.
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
  // Keeps an unfinished line between reads, so a line may be longer than the buffer.
  std::string pending;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buffer, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      // The text comes without its newline, for matching; the bytes include it, for passing on.
      // They point into pending and hold only during the call.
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

// "here 5" matches the list entry that ends in a blank, a bare "here" the comparison at the end,
// and "hereafter" neither.
bool informational_line(const std::string& line) {
  for (const char* start : kInformational) {
    if (line.rfind(start, 0) == 0) return true;
  }
  return line == "here";
}

std::FILE* PluginOutput::start(bool quiet) {
  // Buffered text belongs to the former output and must leave before descriptor 1 moves.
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
  // Descriptor 1 is the writer now; a second one left open would keep the filter from seeing the
  // end.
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
  // Joinable only after a successful quiet start, so otherwise, and on a second call, nothing
  // happens.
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
// The saved standard error while a PluginErrors runs, for writing past its pipe.
std::atomic<int> g_final_fd{STDERR_FILENO};

const char kSettingsRefused[] = "settings refused";

bool starts(const std::string& line, const char* prefix) { return line.rfind(prefix, 0) == 0; }

// The text between "for " and " (" of the plug-in's walk lines.
std::string address_after_for(const std::string& line, std::size_t from) {
  const std::size_t end = line.find(" (", from);
  return end == std::string::npos ? std::string() : line.substr(from, end - from);
}

// The host name of the library's "Unknown host (NAME)", which may be
// followed by " (" and the text of a stale errno.
std::string unknown_host_name(const std::string& line, std::size_t from) {
  const std::size_t end = line.find(')', from);
  return end == std::string::npos ? std::string() : line.substr(from, end - from);
}

}  // namespace

ErrorLine error_line(const std::string& line) {
  static const char kFailed[] = "tavrel: SNMP walk failed for ";
  static const char kAbandoned[] = "tavrel: SNMP walk abandoned for ";
  if (starts(line, kFailed)) {
    const std::size_t status = line.find("(status=");
    // The library's STAT_TIMEOUT: the agent never answered.
    const bool timeout = status != std::string::npos && std::atoi(line.c_str() + status + 8) == 2;
    return {timeout ? "no answer" : "walk failed", address_after_for(line, sizeof(kFailed) - 1)};
  }
  if (starts(line, kAbandoned)) {
    return {"abandoned", address_after_for(line, sizeof(kAbandoned) - 1)};
  }
  if (line == "tavrel: SNMP OID did not advance") return {"did not advance", ""};
  // Written at InitSetting, naming no address: set_up() tells whose it is.
  static const char kRefused[] = "tavrel: SNMPv3 settings refused: ";
  static const char kNoRounds[] = "; no rounds run";
  if (starts(line, kRefused) && line.size() > sizeof(kRefused) - 1 + sizeof(kNoRounds) - 1 &&
      line.compare(line.size() - (sizeof(kNoRounds) - 1), std::string::npos, kNoRounds) == 0) {
    return {kSettingsRefused, ""};
  }
  if (line == "tavrel: round completion failed" ||
      starts(line, "tavrel: round completion failed: ")) {
    return {"completion failed", ""};
  }
  // "tavrel: SNMPv3 failed for ADDRESS (REASON)": the reason is the USM's,
  // passed on as the plug-in names it.
  static const char kV3[] = "tavrel: SNMPv3 failed for ";
  if (starts(line, kV3) && line.back() == ')') {
    static const char* const kV3Reasons[] = {
        "unknown user",       "wrong digest",      "decryption error", "unsupported security level",
        "not in time window", "unknown engine id", "user not made"};
    const std::size_t open = line.rfind(" (");
    if (open != std::string::npos && open >= sizeof(kV3) - 1) {
      const std::string why = line.substr(open + 2, line.size() - open - 3);
      for (const char* known : kV3Reasons) {
        if (why == known) return {why, line.substr(sizeof(kV3) - 1, open - (sizeof(kV3) - 1))};
      }
    }
    return {};
  }
  // "tavrel: SNMPv3 report ignored for ADDRESS (REASON)", after the
  // timeout's line: the agent's silence came with an unauthenticated report,
  // which may be a forger's or an agent's that restarted under a new engine.
  static const char kIgnored[] = "tavrel: SNMPv3 report ignored for ";
  if (starts(line, kIgnored) && line.back() == ')') {
    const std::size_t open = line.rfind(" (");
    if (open != std::string::npos && open > sizeof(kIgnored) - 1) {
      return {"report ignored", line.substr(sizeof(kIgnored) - 1, open - (sizeof(kIgnored) - 1))};
    }
    return {};
  }
  static const char kUnknown[] = "snmpbulkwalk: Unknown host (";
  if (starts(line, kUnknown))
    return {"unknown host", unknown_host_name(line, sizeof(kUnknown) - 1)};
  // The plug-in's own line after the library's when the descriptors ran out.
  static const char kNoDescriptor[] = "tavrel: no file descriptor left for ";
  if (starts(line, kNoDescriptor)) {
    return {"no descriptors", address_after_for(line, sizeof(kNoDescriptor) - 1)};
  }
  // The library's session or socket errors name no device.
  if (line.find("Too many open files") != std::string::npos) return {"no descriptors", ""};
  return {};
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
  // Set before the thread starts, because read_all writes to it.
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
  // The pipe's last writer goes: the reader reads to its end and stops.
  dup2(original_, STDERR_FILENO);
  reader_.join();
  g_final_fd = STDERR_FILENO;
  // Only after the join, since the reader writes to it until its end.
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
    write_all(original_, bytes, size);
    heard(line);
  });
  std::lock_guard<std::mutex> lock(mutex_);
  // No mark can arrive any more, so a waiting mark() is released at once.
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
  Heard& slot = error.address.empty() ? unaddressed_ : by_address_[error.address];
  slot = {lines_, error.reason};
}

// Waits until the reader has met a numbered line written behind the earlier output. The pipe keeps
// order, so lines written before it are in the returned count, unless the two seconds run out
// first. The count can serve as since for reason.
std::uint64_t PluginErrors::mark() {
  std::uint64_t n = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    n = ++marks_sent_;
  }
  // Written without the lock: with a full pipe the write waits for the reader, which needs the
  // lock to go on.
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

std::string PluginErrors::reason(const std::string& address, std::uint64_t since) {
  std::lock_guard<std::mutex> lock(mutex_);
  const Heard* best = unaddressed_.line > since ? &unaddressed_ : nullptr;
  const auto found = by_address_.find(address);
  if (found != by_address_.end() && found->second.line > since &&
      (best == nullptr || found->second.line > best->line)) {
    best = &found->second;
  }
  return best != nullptr ? best->reason : "other";
}

}  // namespace smdhost
