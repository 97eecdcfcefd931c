// The plug-in's standard output, moved to standard error so that the
// runner's own standard output carries only records and events. Quiet, it
// drops the plug-in's informational lines (settings, round counts, the
// dictionary listing) and passes every other line.
#pragma once

#include <cstdio>
#include <string>
#include <thread>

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

}  // namespace smdhost
