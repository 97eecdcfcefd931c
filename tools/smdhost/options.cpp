/*
 * Turns the command line into a CommandLine and writes the usage and help texts, both from one
 * table of options. A row holds the subcommands that take the option, its value's placeholder, its
 * help and the function that stores it. Parsing settles the subcommand first, applies the options
 * in the order given, and checks the rules between options after that. Bad input ends in refuse,
 * whose UsageError carries the subcommand kept in a thread-local. Usage lines follow a layout
 * table and then add the options it leaves out.
 */
#include "options.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <set>

#include "field_filter.h"
#include "times.h"

namespace smdhost {
namespace {

// Rows keep their subcommands as a mask, so a Command value has to be a bit of its own for the &
// tests to tell them apart.
constexpr unsigned bit(Command c) { return static_cast<unsigned>(c); }
constexpr unsigned kRun = bit(Command::Run);
constexpr unsigned kHistory = bit(Command::History);
constexpr unsigned kFields = bit(Command::Fields);
constexpr unsigned kCheck = bit(Command::Check);
// Rows with exactly this mask are left out of the per-command usage lines and share one line in
// usage_text, so a new subcommand has to join this mask too.
constexpr unsigned kAll = kRun | kHistory | kFields | kCheck;

// The names work both ways: parse_command_line compares the first argument with them, and the
// usage and error texts print them. The "?" is reached only by a value outside the listed cases.
const char* command_name(Command c) {
  switch (c) {
    case Command::Run:
      return "run";
    case Command::History:
      return "history";
    case Command::Fields:
      return "fields";
    case Command::Check:
      return "check";
  }
  return "?";
}

// run and check read a configuration file named after the options.
bool takes_config(Command c) { return c == Command::Run || c == Command::Check; }

// The subcommand being parsed, for the errors of the apply functions.
thread_local Command parsing = Command::Run;

// Does not return, so callers go on without an else. The subcommand in the error is whatever
// parsing holds, which is why it is set before the first option is applied.
[[noreturn]] void refuse(const std::string& problem) { throw UsageError(parsing, problem); }

// Reads plain decimal digits; low and high are both allowed values.
std::uint64_t whole_number(const char* option, const std::string& text, std::uint64_t low,
                           std::uint64_t high) {
  char* end = nullptr;
  errno = 0;
  // strtoull alone would skip blanks and accept a sign, turning "-1" into a huge number. Unless
  // the first character is a digit it is not called, end stays null and the test below refuses the
  // text.
  const unsigned long long n =
      text.empty() || text[0] < '0' || text[0] > '9' ? 0 : std::strtoull(text.c_str(), &end, 10);
  // *end catches trailing text, as in "10x". errno catches a number beyond 64 bits, which strtoull
  // returns as its largest value and a high of ~0ull would let pass.
  if (end == nullptr || *end != '\0' || errno != 0 || n < low || n > high) {
    refuse(std::string("option ") + option + " needs a whole number from " + std::to_string(low) +
           " to " + std::to_string(high) + ", got \"" + text + "\"");
  }
  return n;
}

void fields_list(CommandLine& line, const std::string& list) {
  // A second --fields replaces the first list; it does not add to it.
  line.fields.clear();
  std::size_t start = 0;
  // With "a,b" start goes 0, 2, 4 and stops past size 3. The <= lets an empty list or a trailing
  // comma produce an empty entry, which is looked up like the others instead of being dropped.
  while (start <= list.size()) {
    // find gives npos after the last comma; min turns that into the end of the list.
    const std::size_t comma = std::min(list.find(',', start), list.size());
    const std::string entry = list.substr(start, comma - start);
    const record_schema::Field* row = find_field(entry);
    if (row == nullptr) {
      refuse("--fields: no field named \"" + entry + "\" (smdhost fields lists them)");
    }
    // A name and its OID are one field, shown once.
    if (std::find(line.fields.begin(), line.fields.end(), row->name) == line.fields.end()) {
      line.fields.push_back(row->name);
    }
    start = comma + 1;
  }
}

void nonempty(const char* option, const std::string& value) {
  if (value.empty()) refuse(std::string("option ") + option + " needs a value");
}

// Row order is the order of the help text and of the options that the usage layout does not name.
// Parsing and usage compare rows by address, so they must all refer to this one table and not to
// copies.
const std::vector<OptionRow> kOptions = {
    {"--help", "-h", nullptr, kAll, "print this help and exit",
     [](CommandLine& l, const std::string&) { l.help = true; }},
    {"--version", nullptr, nullptr, kAll, "print the version and exit",
     [](CommandLine& l, const std::string&) { l.version = true; }},
    {"--json", nullptr, nullptr, kRun | kHistory | kFields,
     "one JSON object per line instead of tables",
     [](CommandLine& l, const std::string&) { l.json = true; }},
    {"--fields", nullptr, "A,B,...", kRun | kHistory,
     "show only these record fields: names or full OIDs (see smdhost fields)",
     [](CommandLine& l, const std::string& v) { fields_list(l, v); }},
    {"--history", nullptr, "FILE", kRun, "keep every saved record in this SQLite file",
     [](CommandLine& l, const std::string& v) {
       // Stops "--history=", since an empty history later counts as the option not being given.
       nonempty("--history", v);
       l.history = v;
     }},
    {"--restore", nullptr, nullptr, kRun,
     "hand each device its newest saved record first (needs --history)",
     [](CommandLine& l, const std::string&) { l.restore = true; }},
    {"--ticks", nullptr, "N", kRun, "stop after N ticks (overrides the configuration's ticks)",
     [](CommandLine& l, const std::string& v) { l.ticks = whole_number("--ticks", v, 1, ~0ull); }},
    {"--metrics", nullptr, "ADDRESS:PORT", kRun,
     "serve the Prometheus exposition at http://ADDRESS:PORT/metrics and a page of the "
     "devices at / (IPV4:PORT, or :PORT for every IPv4 address; by default nothing listens)",
     [](CommandLine& l, const std::string& v) {
       // An empty value is refused here; the form of the address is not looked at during parsing.
       nonempty("--metrics", v);
       l.metrics = v;
     }},
    {"--web.enable-lifecycle", nullptr, nullptr, kRun,
     "let POST /-/reload on the --metrics address reload the configuration, as SIGHUP does "
     "(off by default: the address has no authentication)",
     [](CommandLine& l, const std::string&) { l.web_lifecycle = true; }},
    {"--history-keep", nullptr, "DURATION", kRun,
     "prune each device's rows saved longer ago than this, e.g. 7d, 12h, 30m, 90s "
     "(needs --history; by default every row is kept)",
     [](CommandLine& l, const std::string& v) {
       l.history_keep = parse_duration(v);
       // Text that does not parse has just left history_keep empty, so the same field serves as
       // the error test.
       if (!l.history_keep) {
         refuse(
             "option --history-keep needs a duration such as 7d, 12h, 30m or 90s (at most "
             "36500d), got \"" +
             v + "\"");
       }
     }},
    {"--history-rows", nullptr, "N", kRun,
     "keep only each device's newest N rows (needs --history; by default every row)",
     [](CommandLine& l, const std::string& v) {
       // The upper bound is 9223372036854775807, the largest value a signed 64-bit integer holds.
       l.history_rows = whole_number("--history-rows", v, 1, ~0ull >> 1);
     }},
    {"--check", nullptr, nullptr, kRun,
     "print every finding of the settings check first, its notes too",
     [](CommandLine& l, const std::string&) { l.check = StartCheck::All; }},
    {"--no-check", nullptr, nullptr, kRun,
     "skip the settings check, whose warnings run prints first by default",
     [](CommandLine& l, const std::string&) { l.check = StartCheck::Off; }},
    {"--log-format", nullptr, "plain|time|json", kRun,
     "the runner's own lines on standard error: plain (the default), time (a UTC time and "
     "the device first) or json (one object per line); the plug-in's lines stay as they are",
     [](CommandLine& l, const std::string& v) {
       // The words are matched exactly, so "JSON" is refused.
       if (v == "plain") {
         l.log_format = LogFormat::Plain;
       } else if (v == "time") {
         l.log_format = LogFormat::Time;
       } else if (v == "json") {
         l.log_format = LogFormat::Json;
       } else {
         refuse("option --log-format takes plain, time or json, got \"" + v + "\"");
       }
     }},
    {"--quiet", "-q", nullptr, kRun,
     "drop the plug-in's informational lines; keep its failures and the runner's errors",
     [](CommandLine& l, const std::string&) {
       // Both flags are written here and in --verbose, so the last of the two on the command line
       // wins and they are never both set.
       l.quiet = true;
       l.verbose = false;
     }},
    {"--verbose", "-v", nullptr, kRun,
     "every line of the plug-in (the default), and the runner's own notes (the open-file limit)",
     [](CommandLine& l, const std::string&) {
       l.quiet = false;
       l.verbose = true;
     }},
    {"--alarms", nullptr, "all|changes", kRun,
     "alarm events shown: every state (all, the default) or only raised and cleared",
     [](CommandLine& l, const std::string& v) {
       if (v == "all") {
         l.alarms = AlarmFilter::All;
       } else if (v == "changes") {
         l.alarms = AlarmFilter::Changes;
       } else {
         refuse("option --alarms takes all or changes, got \"" + v + "\"");
       }
     }},
    {"--db", nullptr, "FILE", kHistory, "the history file to read (required)",
     [](CommandLine& l, const std::string& v) {
       nonempty("--db", v);
       l.db = v;
     }},
    {"--data-id", nullptr, "N", kHistory, "the device whose records are shown (required)",
     [](CommandLine& l, const std::string& v) {
       // The bound 4294967295 is the largest 32-bit value, so the cast loses nothing; 0 is a valid
       // id.
       l.data_id = static_cast<std::uint32_t>(whole_number("--data-id", v, 0, 0xFFFFFFFFull));
     }},
    {"--csv", nullptr, nullptr, kHistory, "CSV with a header line instead of lines",
     [](CommandLine& l, const std::string&) { l.csv = true; }},
    {"--limit", nullptr, "N", kHistory, "only the newest N records (still oldest first)",
     [](CommandLine& l, const std::string& v) {
       l.limit = whole_number("--limit", v, 1, ~0ull >> 1);
     }},
    {"--since", nullptr, "TIME", kHistory,
     "only records saved at or after TIME (ISO 8601, e.g. 2026-12-21T14:00:00+01:00; "
     "without an offset the local zone)",
     [](CommandLine& l, const std::string& v) {
       const auto ms = parse_iso_time(v);
       if (!ms) refuse("option --since needs an ISO 8601 time, got \"" + v + "\"");
       // Kept twice: as milliseconds and as the text the user typed.
       l.since_ms = *ms;
       l.since = v;
     }},
};

}  // namespace

// Adds up number and unit pairs: "1h30m" is 3600 + 1800 = 5400 seconds. Units may come in any
// order and may repeat. Blanks, signs, fractions and capital letters give nullopt.
std::optional<std::chrono::seconds> parse_duration(const std::string& text) {
  // 3153600000 seconds, the limit for a single number as well as for the sum.
  constexpr std::uint64_t kMost = 36500ull * 86400;
  std::uint64_t total = 0;
  std::size_t i = 0;
  if (text.empty()) return std::nullopt;
  while (i < text.size()) {
    std::uint64_t n = 0;
    const std::size_t start = i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      n = n * 10 + static_cast<unsigned>(text[i] - '0');
      // Tested after each digit, so n never gets near the end of 64 bits however many digits
      // follow.
      if (n > kMost) return std::nullopt;
    }
    // No digits before the unit, as in "d", or no unit after the digits, as in "90".
    if (i == start || i == text.size()) return std::nullopt;
    std::uint64_t unit = 0;
    // The increment steps over the unit, so the next pass starts at the following number.
    switch (text[i++]) {
      case 'd':
        unit = 86400;
        break;
      case 'h':
        unit = 3600;
        break;
      case 'm':
        unit = 60;
        break;
      case 's':
        unit = 1;
        break;
      default:
        return std::nullopt;
    }
    // n is at most kMost, so even in days the product is about 2.7e14 and cannot overflow; the
    // total is tested before the next pair is added.
    total += n * unit;
    if (total > kMost) return std::nullopt;
  }
  // "0s" is refused, while "0d5s" passes as 5 seconds.
  if (total == 0) return std::nullopt;
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(total));
}

namespace {

// Finds a row by its long or short name, spelled in full: abbreviations do not match. Null means
// that no subcommand has the option.
const OptionRow* find_option(const std::string& name) {
  for (const OptionRow& row : kOptions) {
    // The null test has to come first, as comparing a string with a null pointer is undefined.
    if (name == row.name || (row.short_name != nullptr && name == row.short_name)) return &row;
  }
  return nullptr;
}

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

// clang-format off
const UsageItem kUsage[] = {
    {Command::Run, "--json"},
    {Command::Run, "--history", false, "--restore"},
    {Command::Run, "--ticks"},
    {Command::Run, "--fields"},
    {Command::Run, "--check|--no-check"},
    {Command::Run, "--quiet|--verbose"},
    {Command::Run, "--alarms"},
    {Command::Run, "--metrics", false, "--web.enable-lifecycle"},
    {Command::Run, "--log-format"},
    {Command::History, "--db", true},
    {Command::History, "--data-id", true},
    {Command::History, "--csv|--json"},
    {Command::History, "--fields"},
    {Command::History, "--limit"},
    {Command::History, "--since"},
    {Command::Fields, "--json"},
};
// clang-format on

// A usage line wraps before it would pass this many columns.
constexpr std::size_t kUsageWidth = 88;

// The option names of an item's options text.
std::vector<std::string> alternatives(const char* options) {
  std::vector<std::string> names;
  const std::string text = options;
  // For "--csv|--json" the bar is at 5, so start becomes 6; the second name ends at 12, start
  // becomes 13 and the loop ends.
  for (std::size_t start = 0; start <= text.size();) {
    const std::size_t bar = std::min(text.find('|', start), text.size());
    names.push_back(text.substr(start, bar - start));
    start = bar + 1;
  }
  return names;
}

// The option a usage item names; the layout names only options of the table.
const OptionRow& option_named(const std::string& name) {
  const OptionRow* row = find_option(name);
  // A name missing here is a mistake in the layout and not in the user's input, hence logic_error
  // and not refuse.
  if (row == nullptr) throw std::logic_error("usage names no option " + name);
  return *row;
}

// An option as a usage line shows it: its short name when it has one, and
// its value's placeholder.
std::string usage_form(const OptionRow& row) {
  // The row of --quiet gives "-q", that of --ticks gives "--ticks N".
  std::string text = row.short_name != nullptr ? row.short_name : row.name;
  if (row.value != nullptr) text += std::string(" ") + row.value;
  return text;
}

}  // namespace

const std::vector<OptionRow>& option_table() { return kOptions; }

// Works in three steps: the subcommand, the arguments from left to right, then the rules that need
// the whole line. The first problem found throws, so a returned line has passed the checks that
// apply to it.
CommandLine parse_command_line(const std::vector<std::string>& args) {
  CommandLine line;
  std::size_t i = 0;
  // "help [COMMAND]" is "[COMMAND] --help"; a configuration named help is
  // still "run help".
  if (!args.empty() && args[0] == "help") {
    // Errors of the help form are reported as the run command's, even when the second argument
    // names another one.
    parsing = Command::Run;
    line.help = true;
    // Comes before the name is looked up, so "help x y" complains about y and not about x.
    if (args.size() > 2) refuse("unexpected argument " + args[2]);
    if (args.size() == 2) {
      bool known = false;
      for (Command c : {Command::Run, Command::History, Command::Fields, Command::Check}) {
        if (args[1] == command_name(c)) {
          line.command = c;
          known = true;
        }
      }
      if (!known) refuse("help: no command named " + args[1] + " (run, history, fields, check)");
    }
    return line;
  }
  if (!args.empty()) {
    // Only the first argument can name a subcommand; further on the same word is a positional. A
    // configuration file called check therefore needs "run check".
    for (Command c : {Command::Run, Command::History, Command::Fields, Command::Check}) {
      if (args[0] == command_name(c)) {
        line.command = c;
        i = 1;
      }
    }
  }
  // From here on the errors, those of the apply functions included, belong to the chosen
  // subcommand.
  parsing = line.command;
  std::vector<std::string> positionals;
  // Holds rows and not spellings, so "--db FILE" and "--db=FILE" count as the same option.
  std::set<const OptionRow*> given;
  bool options_end = false;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An empty argument and a lone "-" are positionals too, as is everything after "--".
    if (options_end || a.size() < 2 || a[0] != '-') {
      positionals.push_back(a);
      continue;
    }
    if (a == "--") {
      options_end = true;
      continue;
    }
    // rfind from position 0 only tests whether the argument begins with "--". Only long options
    // are split at "=", and at the first one, so a value may contain more of them.
    const std::size_t eq = a.rfind("--", 0) == 0 ? a.find('=') : std::string::npos;
    // Without "=" eq is npos and substr takes the whole argument; "-q=1" is therefore looked up as
    // it stands and refused.
    const std::string name = a.substr(0, eq);
    const OptionRow* row = find_option(name);
    // An option of another subcommand is refused like an unknown one, but the message then adds
    // which subcommand does not take it.
    if (row == nullptr || (row->commands & bit(line.command)) == 0) {
      refuse("unknown option " + name +
             (row == nullptr ? "" : std::string(" for ") + command_name(line.command)));
    }
    std::string value;
    if (row->value == nullptr) {
      if (eq != std::string::npos) refuse("option " + name + " takes no value");
    } else if (eq != std::string::npos) {
      // This form can also carry a value that begins with a dash, and an empty one, which is left
      // to the row's function to judge.
      value = a.substr(eq + 1);
    } else {
      // A following option is never taken as the value.
      if (i + 1 >= args.size() || (args[i + 1].size() > 1 && args[i + 1][0] == '-')) {
        refuse("option " + name + " needs a value");
      }
      // Moves past the value, so that the loop does not read it again as a positional.
      value = args[++i];
    }
    // Applied at once and in order, so for options that set the same field the later one wins.
    row->apply(line, value);
    given.insert(row);
  }
  // Comes after the loop: a bad option is refused even next to --help, but a missing configuration
  // file or required option is not.
  if (line.help || line.version) return line;

  // history and fields take no positionals; the first one is named in the error.
  if (!takes_config(line.command) && !positionals.empty()) {
    refuse("unexpected argument " + positionals[0]);
  }
  if (takes_config(line.command)) {
    if (positionals.empty()) refuse("no configuration file given (CONFIG is required)");
    if (positionals.size() > 1) refuse("unexpected argument " + positionals[1]);
    line.config = positionals[0];
  }
  // Tested only now, so that --restore may stand before --history.
  if (line.command == Command::Run && line.history.empty()) {
    if (line.restore) refuse("--restore reads the history: give --history FILE");
    if (line.history_keep) refuse("--history-keep prunes the history: give --history FILE");
    if (line.history_rows) refuse("--history-rows prunes the history: give --history FILE");
  }
  // The usage layout decides what is required: --db, then --data-id, in that order.
  for (const UsageItem& item : kUsage) {
    if (item.command != line.command || !item.required) continue;
    // The whole options text is looked up as one name, so a required item cannot list
    // alternatives.
    const OptionRow& row = option_named(item.options);
    // The message shows the placeholder as well: "missing option --db FILE".
    if (given.count(&row) == 0) refuse(std::string("missing option ") + usage_form(row));
  }
  // Both flags are known only after the loop, so the order in which they were given does not
  // matter.
  if (line.command == Command::History && line.csv && line.json) {
    refuse("--csv and --json exclude each other");
  }
  return line;
}

namespace {

// Lists the rows the subcommand takes, --help and --version among them, in table order, with the
// help text starting at column 26.
std::string options_help(Command command) {
  std::string out = "options:\n";
  for (const OptionRow& row : kOptions) {
    if ((row.commands & bit(command)) == 0) continue;
    std::string names = "  ";
    if (row.short_name != nullptr) names += std::string(row.short_name) + ", ";
    names += row.name;
    if (row.value != nullptr) names += std::string(" ") + row.value;
    // "  --metrics ADDRESS:PORT" has 24 characters and is padded; "  --log-format plain|time|json"
    // has 30, so its help goes to the next line. Below 26 at least one blank is left between the
    // two.
    if (names.size() < 26)
      names.resize(26, ' ');
    else
      names += "\n" + std::string(26, ' ');
    out += names + row.help + "\n";
  }
  return out;
}

// Used in the help of run and check, the two subcommands that take a configuration.
const char kConfigKeys[] =
    "configuration (JSON):\n"
    "  plugin        the plug-in to load (required; relative to the file's folder)\n"
    "  tick_seconds  seconds between ticks, above 0 and at most 86400 (required)\n"
    "  ticks         stop after this many ticks (optional; without it, run until stopped)\n"
    "  devices       array of {\"data_id\": N, \"address\": \"HOST:PORT\", \"settings\": {...}};\n"
    "                settings go to the device's InitSetting unchanged (see README,\n"
    "                \"Device settings\")\n"
    "  limits: at most 16 MiB, nested at most 64 levels deep, at most 10000 devices\n";

// "smdhost history --db FILE ..." wrapped under its first option; first is
// what comes before it on the first line ("usage: " or its indent).
std::string usage_line(Command command, const std::string& first) {
  std::string head = "smdhost ";
  // The brackets show that run may be left out.
  head += command == Command::Run ? "[run]" : command_name(command);
  if (takes_config(command)) head += " CONFIG";
  std::vector<std::string> items;
  // Collects the rows already placed, so that the second loop does not show them again.
  std::set<const OptionRow*> shown;
  for (const UsageItem& item : kUsage) {
    if (item.command != command) continue;
    std::string text;
    // "--quiet|--verbose" comes out as "-q|-v", because the layout holds long names and usage_form
    // prefers the short ones.
    for (const std::string& name : alternatives(item.options)) {
      const OptionRow& row = option_named(name);
      text += (text.empty() ? "" : "|") + usage_form(row);
      shown.insert(&row);
    }
    // Added before the outer brackets, which gives "[--history FILE [--restore]]".
    if (item.within != nullptr) {
      const OptionRow& row = option_named(item.within);
      text += " [" + usage_form(row) + "]";
      shown.insert(&row);
    }
    items.push_back(item.required ? text : "[" + text + "]");
  }
  // Picks up what the layout does not name, such as --history-keep and --history-rows for run, so
  // a new table row shows up in the usage without a layout entry.
  for (const OptionRow& row : kOptions) {
    if ((row.commands & bit(command)) == 0 || row.commands == kAll || shown.count(&row) != 0) {
      continue;
    }
    items.push_back("[" + usage_form(row) + "]");
  }
  std::string out = first + head;
  // The column where the first option starts. For "usage: smdhost history" that is 7 + 15 + 1 =
  // 23; a continuation line gets 22 blanks, and the blank before its first item makes up the rest.
  const std::size_t indent = first.size() + head.size() + 1;
  std::size_t column = out.size();
  for (std::size_t i = 0; i < items.size(); ++i) {
    // The 1 is the blank before the item. The first item is never wrapped, and an item is never
    // split, so a very long one could still pass the width.
    if (i != 0 && column + 1 + items[i].size() > kUsageWidth) {
      out += "\n" + std::string(indent - 1, ' ');
      column = indent - 1;
    }
    out += " " + items[i];
    column += 1 + items[i].size();
  }
  return out + "\n";
}

}  // namespace

// For run it covers every subcommand; for the others it is their own line alone.
std::string usage_text(Command command) {
  if (command != Command::Run) return usage_line(command, "usage: ");
  // The run command's usage is the runner's: every subcommand's line.
  const std::string indent(std::string("usage: ").size(), ' ');
  std::string out = usage_line(Command::Run, "usage: ");
  for (Command c : {Command::History, Command::Fields, Command::Check}) {
    out += usage_line(c, indent);
  }
  std::string everywhere;
  for (const OptionRow& row : kOptions) {
    // Takes the rows common to all subcommands, which usage_line skips, and joins them as "--help
    // | --version".
    if (row.commands != kAll) continue;
    if (!everywhere.empty()) everywhere += " | ";
    everywhere += row.name;
  }
  return out + indent + "smdhost [COMMAND] " + everywhere + "\n" + indent +
         "smdhost help [COMMAND]\n";
}

// Puts the usage first, then a description, the options, and the exit status with an example; run
// and check also get the configuration keys before the exit status.
std::string help_text(Command command) {
  std::string out = usage_text(command) + "\n";
  // Descriptions, exit codes and examples are fixed text that nothing ties to the option table, so
  // a renamed option or a changed exit code has to be carried over here by hand.
  switch (command) {
    case Command::Run:
      out +=
          "Loads the plug-in of CONFIG the way a host does, creates its devices, ticks them\n"
          "and prints what they hand to the host: records, alarm, check, report and comm\n"
          "events on standard output; progress, the end summary and the plug-in's own\n"
          "lines on standard error. First it prints the warnings of the settings check\n"
          "(smdhost check --help) on standard error, one line each, and runs on.\n\n";
      out += options_help(command) + "\n" + kConfigKeys;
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
      out +=
          "Reads each device's settings the way the plug-in will and prints one line per\n"
          "finding. Loads no plug-in and sends nothing over the network. A finding is a\n"
          "warning (a setting the plug-in will not read as written: an unknown or misspelt\n"
          "key or section, a value that does not read, a bound that cannot work) or a note,\n"
          "which only informs: which dictionary file mode 1 picks and what it loads (or that\n"
          "it finds none), and an address without a port (the session uses 161).\n\n";
      out += options_help(command) + "\n" + kConfigKeys;
      out +=
          "\nexit status:\n"
          "  0  no warnings (notes do not count)\n"
          "  1  warnings\n"
          "  2  the file is unusable, or a bad command line\n"
          "\nexample:\n"
          "  smdhost check site.json\n";
      break;
  }
  return out;
}

}  // namespace smdhost
