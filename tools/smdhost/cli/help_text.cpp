// The text of --help: the usage, what the subcommand does, its options from
// the table, the configuration keys, exit codes and an example.
#include "config.h"
#include "option_table.h"

namespace smdhost {
namespace {

// Builds the --help text of one subcommand as a string and prints nothing itself. help_text starts
// from the usage, then adds a description, the options and, for run and check, the configuration
// keys. Options come from the table the argument parser looks names up in, and limits from the
// reader's constants, so those follow the code by themselves. Descriptions, exit statuses and
// examples are plain literals and have to be edited by hand when a command changes.
std::string options_help(Command command) {
  std::string out = "options:\n";
  for (const OptionRow& row : option_table()) {
    // The same bit test by which the parser accepts an option, so the help lists what the
    // subcommand takes.
    if ((row.commands & bit(command)) == 0) continue;
    std::string names = "  ";
    if (row.short_name != nullptr) names += std::string(row.short_name) + ", ";
    names += row.name;
    if (row.value != nullptr) names += std::string(" ") + row.value;
    // A long option's help starts on a line of its own.
    if (names.size() < 26) {
      // Help texts start at column 26: "  -q, --quiet" is 13 characters and gets 13 spaces. A name
      // part of 25 still keeps one space before its help.
      names.resize(26, ' ');
    } else {
      // From 26 characters on, padding would leave no gap, so the help moves to the next line at
      // the same column.
      names += "\n" + std::string(26, ' ');
    }
    // The help is inserted as it is: a line break inside it must bring its own indentation.
    out += names + row.help + "\n";
  }
  return out;
}

// The limits are the reader's own constants, so that the help cannot state
// other ones.
static_assert(kMaxConfigBytes % (1u << 20) == 0, "the help states the size bound in MiB");

// The size bound is shifted right by 20 bits to give MiB: 3145728 bytes would read as 3. The
// assertion above keeps the shift from dropping a remainder, as 1.5 MiB would otherwise be stated
// as 1. Adjacent literals join before any +, and each + needs a std::string on one side, which
// to_string supplies.
std::string config_keys_help() {
  return "configuration (JSON):\n"
         "  plugin        the plug-in to load (required; relative to the file's folder)\n"
         "  tick_seconds  seconds between ticks, above 0 and at most " +
         std::to_string(kMaxTickSeconds) +
         " (required)\n"
         "  ticks         stop after this many ticks (optional; without it, run until stopped)\n"
         "  devices       array of {\"data_id\": N, \"address\": \"HOST:PORT\", \"settings\": "
         "{...}};\n"
         "                settings go to the device's InitSetting unchanged (see README,\n"
         "                \"Device settings\")\n"
         "  limits: at most " +
         std::to_string(kMaxConfigBytes >> 20) + " MiB, nested at most " +
         std::to_string(kMaxConfigDepth) + " levels deep, at most " + std::to_string(kMaxDevices) +
         " devices\n";
}

}  // namespace

// Each case appends to the usage and ends in a break.
std::string help_text(Command command) {
  std::string out = usage_text(command) + "\n";
  // There is no default: a command without a case would get the usage alone, and a compiler that
  // checks enum switches can point out the gap.
  switch (command) {
    case Command::Run:
      out +=
          "Loads the plug-in of CONFIG the way a host does, creates its devices, ticks them\n"
          "and prints what they hand to the host: records, alarm, check, report and comm\n"
          "events on standard output; progress, the end summary and the plug-in's own\n"
          "lines on standard error. First it prints the warnings of the settings check\n"
          "(smdhost check --help) on standard error, one line each, and runs on.\n\n";
      // The configuration keys are listed because run takes a CONFIG file, as check does below.
      out += options_help(command) + "\n" + config_keys_help();
      // run_command returns 2 for what it refuses before the devices start, such as a
      // configuration that does not load, and 1 when the output cannot be set up.
      out +=
          "\nexit status:\n"
          "  0    done, every device up at the end (or stopped by SIGINT/SIGTERM)\n"
          "  1    a finite run ended with a device down, or a failure while running\n"
          "  2    a bad command line, configuration, plug-in or history file (nothing "
          "written)\n"
          "  130  a second SIGINT during the shutdown (143: SIGTERM)\n"
          "\nexample:\n"
          "  smdhost run site.json --ticks 10 --history site.db --alarms changes -q\n";
      break;
    case Command::History:
      out += "Prints the saved records of one device from a runner's history, oldest first.\n\n";
      // No configuration keys here: history reads the file given with --db.
      out += options_help(command);
      out +=
          "\nexit status:\n"
          "  0  done (also when the device has no records)\n"
          "  2  a bad command line or a file that is no history\n"
          "\nexample:\n"
          "  smdhost history --db site.db --data-id 7 --limit 10 --fields "
          "oid_7_1_3_1_1_0 --json\n";
      break;
    case Command::Fields:
      out +=
          "Lists every field of the record: name, full OID, kind, offset and width in\n"
          "bytes. --fields of run and history take a name or an OID.\n\n";
      out += options_help(command);
      out +=
          "\nexit status:\n"
          "  0  done\n"
          "  2  a bad command line\n"
          "\nexample:\n"
          "  smdhost fields --json\n";
      break;
    case Command::Check:
      // The order told here is that of check_command: it changes the folder first, then reads the
      // settings, and loads the plug-in last. The load is skipped when the findings already make
      // the file unusable.
      out +=
          "Reads each device's settings the way the plug-in will and prints one line per\n"
          "finding, then loads the plug-in as run does (dlopen and get_providers). It runs\n"
          "in the folder the service will (--chdir, by default the configuration's own),\n"
          "says which, and sends nothing over the network. A finding is a warning (a\n"
          "setting the plug-in will not read as written: an unknown or misspelt key or\n"
          "section, a value that does not read, a bound that cannot work) or a note, which\n"
          "only informs: the folder, which dictionary file mode 1 picks and what it loads\n"
          "(or that it finds none), an address without a port (the session uses 161), a\n"
          "credential's source and the plug-in that loads.\n\n";
      out += options_help(command) + "\n" + config_keys_help();
      // In the example, 201.auth before the "=" is the name that resolve_credentials compares with
      // the credential a setting refers to; the path after it is the file checked in its place.
      out +=
          "\nexit status:\n"
          "  0  no warnings (notes do not count)\n"
          "  1  warnings\n"
          "  2  the file is unusable, or a bad command line\n"
          "\nexample:\n"
          "  smdhost check /etc/tavrel/v3.json --credential "
          "201.auth=/etc/tavrel/secrets/201.auth\n";
      break;
    case Command::Reload:
      // The two streams match reload_command, which prints a success with printf and a refusal to
      // stderr; scripts may rely on that split.
      out +=
          "Asks the runner listening on --socket (its --control-socket) to reread its\n"
          "configuration, waits for the outcome and prints the runner's line about it:\n"
          "\"reloaded: ...\" on standard output, \"reload refused: ...\" on standard error.\n"
          "For ExecReload=, so that systemctl reload fails when the reload was refused.\n\n";
      out += options_help(command);
      // These follow the answer kinds in reload_command: Reloaded gives 0, Refused 1 and NoAnswer
      // 2. A new kind needs a line here as well.
      out +=
          "\nexit status:\n"
          "  0  reloaded\n"
          "  1  refused: the runner keeps its running configuration\n"
          "  2  a bad command line, or no runner answered in time\n"
          "\nexample:\n"
          "  smdhost reload --socket /run/smdhost-site/control\n";
      break;
  }
  return out;
}

}  // namespace smdhost
