// The option table: every option of every subcommand, each with the
// function that reads its value into the command line.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "field_filter.h"
#include "option_table.h"
#include "times.h"

namespace smdhost {
namespace {

// Each Command value is a single bit, so masks combine with |: kRun | kHistory | kFields is 1 + 2
// + 4 = 7. usage_line tests a row's mask against the bit of the command it lays out. A row whose
// mask equals kAllCommands (31) is left out there, and usage_text lists it once for the whole
// runner.
constexpr unsigned kRun = bit(Command::Run);
constexpr unsigned kHistory = bit(Command::History);
constexpr unsigned kFields = bit(Command::Fields);
constexpr unsigned kCheck = bit(Command::Check);
constexpr unsigned kReload = bit(Command::Reload);

// The error of an option's value, against the subcommand being parsed.
[[noreturn]] void refuse(const CommandLine& line, const std::string& problem) {
  // Never returns: the throw abandons the half-filled CommandLine, and main prints the problem
  // with a pointer to this command's help and exits with 2. line.command must therefore be set
  // before a row's function runs.
  throw UsageError(line.command, problem);
}

// Reads a decimal number within low and high, both included, or refuses the option. strtoull by
// itself would skip leading blanks and accept a sign, turning "-1" into the largest 64-bit value,
// so the first character has to be a digit before it is called at all.
std::uint64_t whole_number(const CommandLine& line, const char* option, const std::string& text,
                           std::uint64_t low, std::uint64_t high) {
  // Stays null when the text is empty or does not start with a digit. The check below tests that
  // before it looks at *end.
  char* end = nullptr;
  // strtoull sets errno on overflow but does not clear it on success, so an error left by an
  // earlier call would make a good number look bad.
  errno = 0;
  const unsigned long long n =
      text.empty() || text[0] < '0' || text[0] > '9' ? 0 : std::strtoull(text.c_str(), &end, 10);
  // "12x" fails because end stops at the x, 18446744073709551616 because errno is set, and "0" for
  // --ticks because it is below low.
  if (end == nullptr || *end != '\0' || errno != 0 || n < low || n > high) {
    refuse(line, std::string("option ") + option + " needs a whole number from " +
                     std::to_string(low) + " to " + std::to_string(high) + ", got \"" + text +
                     "\"");
  }
  return n;
}

// Splits the list at its commas and stores the table's name of each field. Names left by an
// earlier call are dropped, not added to. An empty line.fields stands for all fields.
void fields_list(CommandLine& line, const std::string& list) {
  line.fields.clear();
  std::size_t start = 0;
  // The <= lets the loop see an empty last entry. For "a,b" (size 3) start goes 0, 2, 4: find
  // returns npos for the second entry, min turns that into 3, and start 4 ends the loop. For "a,"
  // start reaches 2, equal to the size, and the empty entry is looked up like any other.
  while (start <= list.size()) {
    const std::size_t comma = std::min(list.find(',', start), list.size());
    const std::string entry = list.substr(start, comma - start);
    // history --json: the raw bytes beside the fields named.
    if (entry == "record_hex" && line.command == Command::History) {
      // Kept as a flag because it is no entry of line.fields: history_command tests it when it
      // decides whether to pass the raw bytes to the JSON line. start must move on before the
      // continue, or the same entry would be read forever.
      line.record_hex = true;
      start = comma + 1;
      continue;
    }
    const record_schema::Field* row = find_field(entry);
    if (row == nullptr) {
      refuse(line, "--fields: no field named \"" + entry + "\" (smdhost fields lists them)");
    }
    // A name and its OID are one field, shown once.
    if (std::find(line.fields.begin(), line.fields.end(), row->name) == line.fields.end()) {
      // Stores the name from the schema row, not the text typed, so a field given by OID is found
      // again by the comparison above.
      line.fields.emplace_back(row->name);
    }
    start = comma + 1;
  }
}

// In members such as history, metrics and control_socket an empty string means the option was not
// given, so an empty value would otherwise be dropped without a word.
void nonempty(const CommandLine& line, const char* option, const std::string& value) {
  if (value.empty()) refuse(line, std::string("option ") + option + " needs a value");
}

// Row order shows: usage_line appends the options its layout does not name in this order. The
// functions capture nothing, as OptionRow::apply is a plain function pointer. Lookups hand out the
// addresses of rows and usage_line compares them, so the vector must not change once built. It is
// built during static initialization, so another file's static initializer must not rely on it.
const std::vector<OptionRow> kOptions = {
    {"--help", "-h", nullptr, kAllCommands, "print this help and exit",
     [](CommandLine& l, const std::string&) { l.help = true; }},
    {"--version", nullptr, nullptr, kAllCommands, "print the version and exit",
     [](CommandLine& l, const std::string&) { l.version = true; }},
    {"--json", nullptr, nullptr, kRun | kHistory | kFields,
     "one JSON object per line instead of tables",
     [](CommandLine& l, const std::string&) { l.json = true; }},
    {"--fields", nullptr, "A,B,...", kRun | kHistory,
     "show only these record fields: names or full OIDs (see smdhost fields)",
     [](CommandLine& l, const std::string& v) { fields_list(l, v); }},
    {"--history", nullptr, "FILE", kRun, "keep every saved record in this SQLite file",
     [](CommandLine& l, const std::string& v) {
       nonempty(l, "--history", v);
       l.history = v;
     }},
    {"--restore", nullptr, nullptr, kRun,
     "hand each device its newest saved record first (needs --history)",
     [](CommandLine& l, const std::string&) { l.restore = true; }},
    {"--ticks", nullptr, "N", kRun, "stop after N ticks (overrides the configuration's ticks)",
     [](CommandLine& l, const std::string& v) {
       // ~0ull is the largest 64-bit value, so only 0 is shut out at the low end. Running without
       // a limit is expressed by leaving ticks unset.
       l.ticks = whole_number(l, "--ticks", v, 1, ~0ull);
     }},
    {"--tick-workers", nullptr, "N", kRun,
     "run up to N tick-mode rounds at once, each device's one at a time (default: one per "
     "processor the runner may use)",
     [](CommandLine& l, const std::string& v) {
       l.tick_workers = whole_number(l, "--tick-workers", v, 1, 4096);
     }},
    {"--metrics", nullptr, "ADDRESS:PORT", kRun,
     "serve the Prometheus exposition at http://ADDRESS:PORT/metrics and a page of the "
     "devices at / (IPV4:PORT, [IPV6]:PORT, or :PORT for every IPv4 address; by default "
     "nothing listens)",
     [](CommandLine& l, const std::string& v) {
       nonempty(l, "--metrics", v);
       l.metrics = v;
     }},
    {"--web.enable-lifecycle", nullptr, nullptr, kRun,
     "let POST /-/reload on the --metrics address reload the configuration, as SIGHUP does "
     "(off by default: the address has no authentication)",
     [](CommandLine& l, const std::string&) { l.web_lifecycle = true; }},
    {"--web.config.file", nullptr, "FILE", kRun,
     "serve --metrics over HTTPS and/or behind basic authentication, as this YAML file says "
     "(tls_server_config: cert_file, key_file; basic_auth_users: name: bcrypt hash)",
     [](CommandLine& l, const std::string& v) {
       nonempty(l, "--web.config.file", v);
       l.web_config = v;
     }},
    {"--history-keep", nullptr, "DURATION", kRun,
     "prune each device's rows saved longer ago than this, e.g. 7d, 12h, 30m, 90s "
     "(needs --history; by default every row is kept)",
     [](CommandLine& l, const std::string& v) {
       // The optional is stored before it is tested; when it is empty, refuse throws, so an unread
       // duration is not taken for "keep every row".
       l.history_keep = parse_duration(v);
       if (!l.history_keep) {
         refuse(l, "option --history-keep needs a duration such as 7d, 12h, 30m or 90s (at most " +
                       std::to_string(kMaxDurationDays) + "d), got \"" + v + "\"");
       }
     }},
    {"--history-rows", nullptr, "N", kRun,
     "keep only each device's newest N rows (needs --history; by default every row)",
     [](CommandLine& l, const std::string& v) {
       // ~0ull >> 1 is 9223372036854775807, the largest value of a signed 64-bit integer, which is
       // what SQLite's integers are.
       l.history_rows = whole_number(l, "--history-rows", v, 1, ~0ull >> 1);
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
       // The words match exactly, case included. A new form needs a branch here, its word in the
       // refusal and its place in the row's placeholder.
       if (v == "plain") {
         l.log_format = LogFormat::Plain;
       } else if (v == "time") {
         l.log_format = LogFormat::Time;
       } else if (v == "json") {
         l.log_format = LogFormat::Json;
       } else {
         refuse(l, "option --log-format takes plain, time or json, got \"" + v + "\"");
       }
     }},
    {"--quiet", "-q", nullptr, kRun,
     "drop the plug-in's informational lines; keep its failures and the runner's errors",
     [](CommandLine& l, const std::string&) {
       // Both flags are set here and in --verbose, so whichever is applied last wins and the two
       // are not on together. With neither given both stay false.
       l.quiet = true;
       l.verbose = false;
     }},
    {"--verbose", "-v", nullptr, kRun,
     "every line of the plug-in (the default), and the runner's own notes (the open-file limit, "
     "the malloc arena cap)",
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
         refuse(l, "option --alarms takes all or changes, got \"" + v + "\"");
       }
     }},
    {"--records", nullptr, "none|changes|all", kRun,
     "records shown on standard output: every one (all, the default), one whose fields differ "
     "from the device's last shown one (changes; the time stamp does not count), or none; "
     "events always",
     [](CommandLine& l, const std::string& v) {
       if (v == "all") {
         l.records = RecordFilter::All;
       } else if (v == "changes") {
         l.records = RecordFilter::Changes;
       } else if (v == "none") {
         l.records = RecordFilter::None;
       } else {
         refuse(l, "option --records takes none, changes or all, got \"" + v + "\"");
       }
     }},
    {"--no-progress", nullptr, nullptr, kRun,
     "leave out the progress line of every tick on standard error",
     [](CommandLine& l, const std::string&) { l.progress = false; }},
    {"--control-socket", nullptr, "PATH", kRun,
     "listen on this unix socket for smdhost reload (by default none)",
     [](CommandLine& l, const std::string& v) {
       nonempty(l, "--control-socket", v);
       l.control_socket = v;
     }},
    {"--chdir", nullptr, "DIR", kCheck,
     "the folder the service runs in, where ./ini is found (default: the configuration's own)",
     [](CommandLine& l, const std::string& v) {
       nonempty(l, "--chdir", v);
       l.chdir = v;
     }},
    {"--credential", nullptr, "NAME=FILE", kCheck,
     "a credential the service is given, as LoadCredential=NAME:FILE (repeatable): a "
     "${CREDENTIALS_DIRECTORY}/NAME passphrase file is checked as FILE",
     [](CommandLine& l, const std::string& v) {
       // The first '=' splits the value, so the file's path may hold more of them: "pw=/run/a=b"
       // gives the name pw and the file /run/a=b.
       const std::size_t eq = v.find('=');
       // Refuses an empty name, a missing '=', an empty file and a slash within the name: in
       // "a/b=c" the slash at 1 comes before the '=' at 3. Without a slash find returns npos,
       // which is not below eq.
       if (eq == 0 || eq == std::string::npos || eq + 1 == v.size() || v.find('/') < eq) {
         refuse(l, "option --credential needs NAME=FILE, got \"" + v + "\"");
       }
       // Appends, so each use of the option adds a pair instead of replacing the last.
       l.credentials.emplace_back(v.substr(0, eq), v.substr(eq + 1));
     }},
    {"--socket", nullptr, "PATH", kReload, "the runner's --control-socket (required)",
     [](CommandLine& l, const std::string& v) {
       nonempty(l, "--socket", v);
       l.socket = v;
     }},
    {"--timeout", nullptr, "DURATION", kReload,
     "how long to wait for the reload's outcome, e.g. 30s (the default) or 2m",
     [](CommandLine& l, const std::string& v) {
       const auto d = parse_duration(v);
       if (!d) refuse(l, "option --timeout needs a duration such as 30s or 2m, got \"" + v + "\"");
       // Converted to milliseconds on assignment: 2m is stored as 120000.
       l.reload_timeout = *d;
     }},
    {"--db", nullptr, "FILE", kHistory, "the history file to read (required)",
     [](CommandLine& l, const std::string& v) {
       nonempty(l, "--db", v);
       l.db = v;
     }},
    {"--data-id", nullptr, "N", kHistory, "the device whose records are shown (required)",
     [](CommandLine& l, const std::string& v) {
       // The upper bound makes the cast lossless. 0 is a valid id, which is why data_id is an
       // optional and not a number with 0 for "not given".
       l.data_id = static_cast<std::uint32_t>(whole_number(l, "--data-id", v, 0, 0xFFFFFFFFull));
     }},
    {"--csv", nullptr, nullptr, kHistory, "CSV with a header line instead of lines",
     [](CommandLine& l, const std::string&) { l.csv = true; }},
    {"--limit", nullptr, "N", kHistory, "only the newest N records (still oldest first)",
     [](CommandLine& l, const std::string& v) {
       l.limit = whole_number(l, "--limit", v, 1, ~0ull >> 1);
     }},
    {"--since", nullptr, "TIME", kHistory,
     "only records saved at or after TIME (ISO 8601, e.g. 2026-12-21T14:00:00+01:00; "
     "without an offset the local zone)",
     [](CommandLine& l, const std::string& v) {
       const auto ms = parse_iso_time(v);
       if (!ms) refuse(l, "option --since needs an ISO 8601 time, got \"" + v + "\"");
       // The parsed time selects the rows; the text as typed is kept for the message
       // history_command prints when no row is found.
       l.since_ms = *ms;
       l.since = v;
     }},
};

}  // namespace

const std::vector<OptionRow>& option_table() { return kOptions; }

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
    case Command::Reload:
      return "reload";
  }
  // Reached only by a value that is no single command, such as a mask of several. The switch has
  // no default, so a compiler can warn about a command added without a name.
  return "?";
}

// Compares whole names, so "--ticks=5" is not found unless the value is cut off first. The null
// test must come first, since a std::string cannot be compared with a null pointer. The row
// returned lives as long as the table.
const OptionRow* find_option(const std::string& name) {
  for (const OptionRow& row : kOptions) {
    if (name == row.name || (row.short_name != nullptr && name == row.short_name)) return &row;
  }
  return nullptr;
}

const OptionRow& option_named(const std::string& name) {
  const OptionRow* row = find_option(name);
  // A logic_error and not a UsageError, because the mistake is in the code and not in what the
  // user typed; main's handler does not catch it.
  if (row == nullptr) throw std::logic_error("usage names no option " + name);
  return *row;
}

std::string usage_form(const OptionRow& row) {
  // The short name wins, so the layout item "--quiet|--verbose" comes out as "-q|-v".
  std::string text = row.short_name != nullptr ? row.short_name : row.name;
  if (row.value != nullptr) text += std::string(" ") + row.value;
  return text;
}

}  // namespace smdhost
