// Reading the arguments: the subcommand, its options through the table, the
// configuration file, and the rules between options.
#include <set>

#include "option_table.h"

namespace smdhost {
namespace {

// Turns the argument list into a CommandLine or throws UsageError at the first problem.
// parse_command_line picks the subcommand, lets each option's table row write its value into the
// line, and checks the rules between options once all arguments are read, so their order on the
// command line does not matter to those rules. Combinations that merely have no effect become
// warnings in the result. The list here serves both the normal lookup and that of help.
constexpr Command kCommands[] = {Command::Run, Command::History, Command::Fields, Command::Check,
                                 Command::Reload};

[[noreturn]] void refuse(Command command, const std::string& problem) {
  throw UsageError(command, problem);
}

// "help [COMMAND]" is "[COMMAND] --help".
CommandLine help_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  line.help = true;
  // No subcommand is known yet at this point, so the refusal is told against run.
  if (args.size() > 2) refuse(Command::Run, "unexpected argument " + args[2]);
  if (args.size() == 2) {
    bool known = false;
    for (Command c : kCommands) {
      if (args[1] == command_name(c)) {
        line.command = c;
        known = true;
      }
    }
    if (!known) {
      refuse(Command::Run,
             "help: no command named " + args[1] + " (run, history, fields, check, reload)");
    }
  }
  return line;
}

}  // namespace

// Expects args without the program's name: args[0] is already the subcommand or the first
// argument.
CommandLine parse_command_line(const std::vector<std::string>& args) {
  // A configuration named help is still "run help".
  if (!args.empty() && args[0] == "help") return help_command_line(args);
  CommandLine line;
  // Stays 0 when no subcommand matches, so that the first argument is read below as an option or
  // positional and line keeps its default command.
  std::size_t i = 0;
  if (!args.empty()) {
    for (Command c : kCommands) {
      if (args[0] == command_name(c)) {
        line.command = c;
        i = 1;
      }
    }
  }
  // What every refusal below is told against.
  const Command command = line.command;
  std::vector<std::string> positionals;
  // Holds row addresses, not names, so a later lookup must return the same table row for count to
  // find it.
  std::set<const OptionRow*> given;
  bool options_end = false;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" and an empty argument count as positionals, as does everything after "--".
    if (options_end || a.size() < 2 || a[0] != '-') {
      positionals.push_back(a);
      continue;
    }
    if (a == "--") {
      options_end = true;
      continue;
    }
    // Only a long option is split at "=": "--ticks=10" has eq 7 and gives "--ticks" and "10". With
    // npos, substr keeps the whole argument as the name.
    const std::size_t eq = a.rfind("--", 0) == 0 ? a.find('=') : std::string::npos;
    const std::string name = a.substr(0, eq);
    const OptionRow* row = find_option(name);
    if (row == nullptr || (row->commands & bit(command)) == 0) {
      refuse(command, "unknown option " + name +
                          (row == nullptr ? "" : std::string(" for ") + command_name(command)));
    }
    std::string value;
    if (row->value == nullptr) {
      if (eq != std::string::npos) refuse(command, "option " + name + " takes no value");
    } else if (eq != std::string::npos) {
      // "--name=" passes an empty value on to apply.
      value = a.substr(eq + 1);
    } else {
      // A following option is never taken as the value.
      if (i + 1 >= args.size() || (args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
        // This also turns away a negative number such as -5; written as --name=-5 it reaches
        // apply. A lone "-" is accepted as a value.
        refuse(command, "option " + name + " needs a value");
      }
      value = args[++i];
    }
    row->apply(line, value);
    given.insert(row);
  }
  // Must come before the rules below, so that --help works without CONFIG or required options.
  if (line.help || line.version) return line;

  if (!takes_config(command) && !positionals.empty()) {
    refuse(command, "unexpected argument " + positionals[0]);
  }
  if (takes_config(command)) {
    if (positionals.empty()) refuse(command, "no configuration file given (CONFIG is required)");
    if (positionals.size() > 1) refuse(command, "unexpected argument " + positionals[1]);
    line.config = positionals[0];
  }
  if (command == Command::Run && line.history.empty()) {
    if (line.restore) refuse(command, "--restore reads the history: give --history FILE");
    if (line.history_keep) {
      refuse(command, "--history-keep prunes the history: give --history FILE");
    }
    if (line.history_rows) {
      refuse(command, "--history-rows prunes the history: give --history FILE");
    }
  }
  for (const UsageItem& item : usage_layout()) {
    if (item.command != command || !item.required) continue;
    // The usage layout decides what is required, so an item marked required must name a single
    // option of the table.
    const OptionRow& row = option_named(item.options);
    if (given.count(&row) == 0) refuse(command, std::string("missing option ") + usage_form(row));
  }
  if (command == Command::History && line.csv && line.json) {
    refuse(command, "--csv and --json exclude each other");
  }
  // Options that do nothing together: told, the run goes on.
  if (line.web_lifecycle && line.metrics.empty()) {
    line.warnings.emplace_back(
        "--web.enable-lifecycle does nothing without --metrics: no address to POST /-/reload to");
  }
  if (given.count(find_option("--quiet")) != 0 && given.count(find_option("--verbose")) != 0) {
    line.warnings.emplace_back(std::string("-q and -v exclude each other: the last given, ") +
                               (line.quiet ? "-q" : "-v") + ", counts");
  }
  return line;
}

}  // namespace smdhost
