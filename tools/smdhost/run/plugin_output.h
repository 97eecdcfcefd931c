// The plug-in's standard output, moved to standard error so that the
// runner's own standard output carries only records and events. Quiet, it
// drops the plug-in's informational lines (settings, round counts, the
// dictionary listing) and passes every other line.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "runner_log.h"

namespace smdhost {

// True for a line of the plug-in that only informs ("InitSetting 7
// b_mode_:5", "rvSize is 0", the dictionary listing).
[[nodiscard]] bool informational_line(const std::string& line);

class PluginOutput {
 public:
  PluginOutput() = default;
  PluginOutput(const PluginOutput&) = delete;
  PluginOutput& operator=(const PluginOutput&) = delete;
  ~PluginOutput() { finish(); }

  // Points the process's standard output at standard error, through a
  // filter when quiet. Returns the stream for records and events (the
  // original standard output), or null with errno set.
  std::FILE* start(bool quiet);
  // Passes what the plug-in wrote so far and ends the filter; the process's
  // standard output stays on standard error.
  void finish();

 private:
  int read_fd_ = -1;
  std::thread filter_;
};

// Why a round committed nothing, as the plug-in's line for it tells: one of
// "no answer", "unknown host", "walk failed", "did not advance",
// "abandoned", "no descriptors", "settings refused", "completion failed",
// or an SNMPv3 failure's own reason ("unknown user", "wrong digest",
// "decryption error", "unsupported security level", "not in time window",
// ...); empty for a line that tells none.
struct ErrorLine {
  std::string reason;
  std::string address;  // the device address it names; empty when none
};
[[nodiscard]] ErrorLine error_line(const std::string& line);

// The level a plug-in's line is logged with under --log-format json: info
// for an informational one, error for one that tells why a round failed,
// warning for any other.
[[nodiscard]] LogLevel plugin_line_level(const std::string& line);

// The process's standard error read through a pipe, so that the runner
// learns from the plug-in's failure lines why a device's round failed; every
// line is passed on unchanged.
class PluginErrors {
 public:
  PluginErrors() = default;
  PluginErrors(const PluginErrors&) = delete;
  PluginErrors& operator=(const PluginErrors&) = delete;
  ~PluginErrors() { finish(); }

  // Points standard error at the reader; false (nothing changed) on failure.
  bool start();
  // Passes what is left and puts standard error back.
  void finish();

  // The running reader, or null.
  [[nodiscard]] static PluginErrors* active();
  // Where standard error goes in the end, for writes that cannot wait.
  [[nodiscard]] static int final_fd();

  // Waits (a bounded time) until every line written to standard error before
  // the call has been read; returns the number of lines read by then.
  std::uint64_t mark();
  // Lines read so far.
  [[nodiscard]] std::uint64_t lines();
  // Whether a line read after line number since refused a device's SNMPv3
  // settings. Such a line names no device and counts for none in reason():
  // the caller marks before and after one device's InitSetting.
  [[nodiscard]] bool refused_after(std::uint64_t since);
  // A failure line a device's round may have ended with: its number and
  // the reason it tells.
  struct Claim {
    std::uint64_t line = 0;
    std::string reason;
  };
  // Takes for one device the newest failure line read after line number
  // since and up to until that names address or no address, that no other
  // device took, and whose reason the device can have (v3: it samples over
  // SNMPv3; a v2c device takes no v3-only reason). Several devices may share
  // an address: a line is told of one of them, unless none is left free.
  [[nodiscard]] std::optional<Claim> claim(const std::string& address, bool v3, std::uint64_t since,
                                           std::uint64_t until);
  // Gives a claimed line back: its device went up, so the line was another's.
  void release(const std::string& address, const Claim& claim);

 private:
  struct Heard {
    std::uint64_t line = 0;
    std::string reason;
    bool taken = false;
  };
  // The newest failure lines kept per address: more than the devices that
  // share one address fail between two looks of the runner.
  static constexpr std::size_t kKeptPerAddress = 32;
  void read_all(int fd);
  void heard(const std::string& line);

  int original_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable marked_cv_;
  std::uint64_t lines_ = 0;
  std::uint64_t marks_sent_ = 0;
  std::uint64_t marks_read_ = 0;
  // Newest last; "" holds the lines that name no address.
  std::map<std::string, std::deque<Heard>> by_address_;
  std::uint64_t refused_ = 0;  // line number of the newest refusal
};

}  // namespace smdhost
