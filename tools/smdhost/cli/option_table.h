// What the command line's parts share: the option table's lookups, how a
// usage line shows an option, and the usage layout, which also says which
// options a subcommand requires. Only the command line's own files include it.
#pragma once

#include <string>
#include <vector>

#include "options.h"

namespace smdhost {

constexpr unsigned bit(Command c) { return static_cast<unsigned>(c); }
inline constexpr unsigned kAllCommands = bit(Command::Run) | bit(Command::History) |
                                         bit(Command::Fields) | bit(Command::Check) |
                                         bit(Command::Reload);

// "run", "history", "fields", "check", "reload".
[[nodiscard]] const char* command_name(Command c);
// run and check read a configuration file named after the options.
[[nodiscard]] inline bool takes_config(Command c) {
  return c == Command::Run || c == Command::Check;
}

// The row of a long or short option name; nullptr when the table has none.
[[nodiscard]] const OptionRow* find_option(const std::string& name);
// The row of a name the code itself gives; throws std::logic_error when the
// table has none, so a layout naming a removed option fails at once.
[[nodiscard]] const OptionRow& option_named(const std::string& name);
// An option as a usage line shows it: its short name when it has one, and
// its value's placeholder ("--db FILE", "-q").
[[nodiscard]] std::string usage_form(const OptionRow& row);

// How a subcommand's usage line shows its options, in order. An item is one
// option or alternatives ("--csv|--json"), in brackets unless required, with
// an option that goes only with it inside its brackets. Options of the
// subcommand that no item names follow in table order; --help and --version,
// which every subcommand takes, have a line of their own.
struct UsageItem {
  Command command;
  const char* options;  // long names, '|' between alternatives
  bool required = false;
  const char* within = nullptr;  // an option shown inside this one's brackets
};

// Every subcommand's items, in the order their lines show them.
[[nodiscard]] const std::vector<UsageItem>& usage_layout();

}  // namespace smdhost
