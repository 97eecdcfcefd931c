// The runner's command line: one table of options shared by the
// subcommands, so that every option reads the same way everywhere
// ("--opt value" and "--opt=value") and the help is built from it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "runner_log.h"

namespace smdhost {

enum class Command : unsigned { Run = 1, History = 2, Fields = 4, Check = 8, Reload = 16 };

// Which events of the threshold checks are shown.
enum class AlarmFilter { All, Changes };

// Which records run prints: none, those whose fields changed since the
// device's last printed one (see RecordFilter), or every one.
enum class RecordFilter { None, Changes, All };

// What run prints of the settings check before it starts: its warnings (the
// default), every finding with the notes (--check), or nothing (--no-check).
enum class StartCheck { Warnings, All, Off };

struct CommandLine {
  Command command = Command::Run;
  bool help = false;
  bool version = false;
  std::string config;  // run, check: the configuration file

  // run
  StartCheck check = StartCheck::Warnings;
  LogFormat log_format = LogFormat::Plain;  // the runner's own lines on stderr
  bool quiet = false;                       // drop the plug-in's informational lines
  bool verbose = false;                     // -v given: the runner's own notes too
  AlarmFilter alarms = AlarmFilter::All;
  RecordFilter records = RecordFilter::All;
  bool progress = true;                              // the progress line of every tick on stderr
  std::string control_socket;                        // --control-socket PATH; empty: none
  std::string history;                               // run: the history to keep; empty: none
  std::optional<std::chrono::seconds> history_keep;  // rows saved longer ago are pruned
  std::optional<std::uint64_t> history_rows;         // per device, only the newest N kept
  bool restore = false;
  std::optional<std::uint64_t> ticks;
  std::optional<std::size_t> tick_workers;  // none: one per usable processor
  std::string metrics;                      // --metrics ADDRESS:PORT; empty: no exporter
  bool web_lifecycle = false;               // POST /-/reload on the metrics address reloads
  std::string web_config;                   // --web.config.file FILE; empty: plain HTTP, no auth

  // check
  std::string chdir;  // the folder the service runs in; empty: the configuration's
  std::vector<std::pair<std::string, std::string>> credentials;  // NAME, source file

  // reload
  std::string socket;
  std::chrono::milliseconds reload_timeout{30000};

  // Options given that do nothing together, one line each (told, not refused).
  std::vector<std::string> warnings;

  // shared
  bool json = false;                // run, history, fields
  std::vector<std::string> fields;  // run, history: field names; empty: all
  bool record_hex = false;          // history: record_hex named in --fields

  // history
  std::string db;
  std::optional<std::uint32_t> data_id;
  bool csv = false;
  std::optional<std::uint64_t> limit;    // the newest N rows
  std::optional<std::int64_t> since_ms;  // rows saved at or after, ms since the epoch
  std::string since;                     // that time as given
};

// A command line the runner refuses; what() is the problem, one line.
class UsageError : public std::runtime_error {
 public:
  UsageError(Command command, const std::string& problem)
      : std::runtime_error(problem), command_(command) {}
  Command command() const { return command_; }

 private:
  Command command_;
};

// One option as the table holds it.
struct OptionRow {
  const char* name;        // "--ticks"
  const char* short_name;  // "-q", or nullptr
  const char* value;       // the value's placeholder ("N"), nullptr for a flag
  unsigned commands;       // Command bits of the subcommands that take it
  const char* help;
  // Stores the option (value is empty for a flag); throws UsageError for
  // line.command when the value does not read.
  void (*apply)(CommandLine& line, const std::string& value);
};

// Every option of every subcommand.
[[nodiscard]] const std::vector<OptionRow>& option_table();

// Reads the arguments after the program name: an optional subcommand
// ("run" when none is given), options and the configuration file. Throws
// UsageError naming the option or argument at fault.
[[nodiscard]] CommandLine parse_command_line(const std::vector<std::string>& args);

// The text of --help for a subcommand: usage, options, configuration keys
// (run, check), exit codes and an example.
[[nodiscard]] std::string help_text(Command command);
// The short usage lines: of every subcommand for run (smdhost help, and
// smdhost without arguments), of one for the others.
[[nodiscard]] std::string usage_text(Command command);
// What follows a usage error on its line: "see smdhost help COMMAND".
[[nodiscard]] std::string usage_pointer(Command command);

}  // namespace smdhost
