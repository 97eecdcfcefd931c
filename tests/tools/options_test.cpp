// The runner's command line as one table: every option in both forms,
// values that are missing or wrong, options of another subcommand and
// unknown ones; and the ISO 8601 times that --since reads.
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "options.h"
#include "times.h"

namespace {

using smdhost::AlarmFilter;
using smdhost::Command;
using smdhost::CommandLine;
using smdhost::LogFormat;
using smdhost::parse_command_line;
using smdhost::RecordFilter;
using smdhost::StartCheck;
using smdhost::UsageError;

// The option's value form: "--opt value" becomes "--opt=value".
std::vector<std::string> joined(std::vector<std::string> args) {
  // Lets each case be written once and tested in both forms: {"c.json", "--ticks", "12"} becomes
  // {"c.json", "--ticks=12"}. Words that are not joined keep their place.
  std::vector<std::string> out;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // A pair is joined when a long option is followed by a word without a leading dash. The names
    // listed here take no value, so a plain word after them is an argument of its own. A new case
    // that puts a plain word after another option without a value needs that option added to this
    // list, or the joined form would hand it a value.
    if (args[i].rfind("--", 0) == 0 && i + 1 < args.size() && args[i + 1][0] != '-' &&
        args[i] != "--json" && args[i] != "--restore" && args[i] != "--csv" &&
        args[i] != "--check" && args[i] != "--no-check") {
      out.push_back(args[i] + "=" + args[i + 1]);
      // The value has already gone out with its option, so the loop must step over it or it would
      // appear a second time as a plain argument.
      ++i;
    } else {
      out.push_back(args[i]);
    }
  }
  return out;
}

TEST(RunnerOptions, EveryOptionReadsTheSameInBothForms) {
  // The field case below gives this OID twice, with and without a leading dot, and expects the
  // single name oid_7_1_3_1_1_0, made from the OID's last six numbers.
  const std::string supply_oid = "1.3.6.1.4.1.2011.6.178.1.1.7.1.3.1.1.0";
  struct Case {
    const char* name;
    std::vector<std::string> args;  // in the "--opt value" form
    // A plain function pointer, so the lambdas in the table cannot capture anything. Values they
    // compare with, such as the field name for supply_oid, have to be written out inside them.
    bool (*holds)(const CommandLine&);
  };
  const Case cases[] = {
      {"run is the default",
       {"c.json"},
       [](const CommandLine& l) { return l.command == Command::Run && l.config == "c.json"; }},
      {"--json", {"run", "c.json", "--json"}, [](const CommandLine& l) { return l.json; }},
      {"--history",
       {"run", "c.json", "--history", "h.db"},
       [](const CommandLine& l) { return l.history == "h.db"; }},
      {"--restore",
       {"c.json", "--history", "h.db", "--restore"},
       [](const CommandLine& l) { return l.restore; }},
      {"--ticks",
       {"c.json", "--ticks", "12"},
       [](const CommandLine& l) { return l.ticks && *l.ticks == 12; }},
      {"--fields by name and by OID with and without the dot",
       {"c.json", "--fields", "oid_1_1_1_0,." + supply_oid + "," + supply_oid},
       [](const CommandLine& l) {
         // A field named twice is shown once.
         return l.fields == std::vector<std::string>{"oid_1_1_1_0", "oid_7_1_3_1_1_0"};
       }},
      {"the check's warnings by default",
       {"c.json"},
       [](const CommandLine& l) { return l.check == StartCheck::Warnings; }},
      {"--check",
       {"c.json", "--check"},
       [](const CommandLine& l) { return l.check == StartCheck::All; }},
      {"--no-check after --check",
       {"c.json", "--check", "--no-check"},
       [](const CommandLine& l) { return l.check == StartCheck::Off; }},
      {"plain lines by default",
       {"c.json"},
       [](const CommandLine& l) { return l.log_format == LogFormat::Plain; }},
      {"--log-format time",
       {"c.json", "--log-format", "time"},
       [](const CommandLine& l) { return l.log_format == LogFormat::Time; }},
      {"--log-format json",
       {"c.json", "--log-format", "json"},
       [](const CommandLine& l) { return l.log_format == LogFormat::Json; }},
      {"no retention by default",
       {"c.json", "--history", "h.db"},
       [](const CommandLine& l) { return !l.history_keep && !l.history_rows; }},
      {"--history-keep and --history-rows",
       {"c.json", "--history", "h.db", "--history-keep", "1h30m", "--history-rows", "500"},
       [](const CommandLine& l) {
         // 1h30m is 3600 + 1800 = 5400 seconds.
         return l.history_keep == std::chrono::seconds(5400) && l.history_rows == 500u;
       }},
      {"-q", {"c.json", "-q"}, [](const CommandLine& l) { return l.quiet; }},
      {"--quiet then -v",
       {"c.json", "--quiet", "-v"},
       [](const CommandLine& l) { return !l.quiet && l.verbose; }},
      {"-v then --quiet",
       {"c.json", "-v", "--quiet"},
       [](const CommandLine& l) { return l.quiet && !l.verbose; }},
      {"neither: every plug-in line, no runner notes",
       {"c.json"},
       [](const CommandLine& l) { return !l.quiet && !l.verbose; }},
      {"--alarms changes",
       {"c.json", "--alarms", "changes"},
       [](const CommandLine& l) { return l.alarms == AlarmFilter::Changes; }},
      {"--alarms all",
       {"c.json", "--alarms", "all"},
       [](const CommandLine& l) { return l.alarms == AlarmFilter::All; }},
      {"history",
       {"history", "--db", "h.db", "--data-id", "4294967295"},
       [](const CommandLine& l) {
         // 4294967295 is the largest value of 32 bits and the top of the accepted range; one more
         // is refused in MistakesAreNamed.
         return l.command == Command::History && l.db == "h.db" && l.data_id &&
                *l.data_id == 4294967295u && !l.csv && !l.json;
       }},
      {"history --csv --limit",
       {"history", "--db", "h.db", "--data-id", "7", "--csv", "--limit", "3"},
       [](const CommandLine& l) { return l.csv && l.limit && *l.limit == 3; }},
      {"history --json --fields",
       {"history", "--db", "h", "--data-id", "7", "--json", "--fields", "oid_1_1_1_0"},
       [](const CommandLine& l) { return l.json && l.fields.size() == 1; }},
      {"history --since with an offset",
       {"history", "--db", "h", "--data-id", "7", "--since", "2026-12-21T14:00:00+01:00"},
       [](const CommandLine& l) { return l.since_ms && *l.since_ms == 1797858000000LL; }},
      {"fields --json",
       {"fields", "--json"},
       [](const CommandLine& l) { return l.command == Command::Fields && l.json; }},
      {"check",
       {"check", "c.json"},
       [](const CommandLine& l) { return l.command == Command::Check && l.config == "c.json"; }},
      {"--help of a subcommand needs nothing else",
       {"history", "--help"},
       [](const CommandLine& l) { return l.help && l.command == Command::History; }},
      {"-h", {"check", "-h"}, [](const CommandLine& l) { return l.help; }},
      {"help alone is the runner's help",
       {"help"},
       [](const CommandLine& l) { return l.help && l.command == Command::Run; }},
      {"help COMMAND",
       {"help", "history"},
       [](const CommandLine& l) { return l.help && l.command == Command::History; }},
      {"a configuration named help",
       {"run", "help"},
       [](const CommandLine& l) { return !l.help && l.config == "help"; }},
      {"--version", {"--version"}, [](const CommandLine& l) { return l.version; }},
      {"every record, progress, no control socket, no warning by default",
       {"c.json"},
       [](const CommandLine& l) {
         // progress is on unless --no-progress turns it off, so its default is true where the
         // other switches start out false.
         return l.records == RecordFilter::All && l.progress && l.control_socket.empty() &&
                l.warnings.empty();
       }},
      {"--records none, --no-progress, --control-socket",
       {"c.json", "--records", "none", "--no-progress", "--control-socket", "/run/x/control"},
       [](const CommandLine& l) {
         return l.records == RecordFilter::None && !l.progress &&
                l.control_socket == "/run/x/control";
       }},
      {"--records changes",
       {"c.json", "--records", "changes"},
       [](const CommandLine& l) { return l.records == RecordFilter::Changes; }},
      {"--web.enable-lifecycle without --metrics is told",
       {"c.json", "--web.enable-lifecycle"},
       [](const CommandLine& l) {
         // A useless option is no UsageError: the parse succeeds and the message travels in
         // warnings. Comparing the whole vector also proves that nothing else was added to it.
         return l.warnings == std::vector<std::string>{
                                  "--web.enable-lifecycle does nothing without --metrics: no "
                                  "address to POST /-/reload to"};
       }},
      {"--web.enable-lifecycle with --metrics is not",
       {"c.json", "--web.enable-lifecycle", "--metrics", ":9464"},
       [](const CommandLine& l) { return l.warnings.empty(); }},
      {"-q with -v is told, the last counting",
       {"c.json", "-q", "--verbose"},
       [](const CommandLine& l) {
         // The message names the short forms even though this case gives --verbose in full.
         return l.warnings == std::vector<std::string>{
                                  "-q and -v exclude each other: the last given, -v, counts"};
       }},
      {"check --chdir and credentials in order",
       {"check", "c.json", "--chdir", "/etc/tavrel", "--credential", "201.auth=/s/a",
        "--credential", "201.priv=/s/p=x"},
       [](const CommandLine& l) {
         // NAME ends at the first equals sign and the rest is the file, so 201.priv=/s/p=x gives
         // the file /s/p=x. The joined form --credential=201.priv=/s/p=x has one more sign in
         // front, which must end the option's name and nothing else. The pairs keep the order of
         // the command line.
         return l.chdir == "/etc/tavrel" &&
                l.credentials == std::vector<std::pair<std::string, std::string>>{
                                     {"201.auth", "/s/a"}, {"201.priv", "/s/p=x"}};
       }},
      {"reload with its default timeout",
       {"reload", "--socket", "/run/x/control"},
       [](const CommandLine& l) {
         return l.command == Command::Reload && l.socket == "/run/x/control" &&
                l.reload_timeout == std::chrono::seconds(30);
       }},
      {"reload --timeout",
       {"reload", "--socket", "s", "--timeout", "2m"},
       [](const CommandLine& l) { return l.reload_timeout == std::chrono::minutes(2); }},
      {"history --fields with record_hex",
       {"history", "--db", "h", "--data-id", "7", "--json", "--fields", "record_hex,oid_1_1_1_0"},
       [](const CommandLine& l) {
         // record_hex sets a flag of its own and does not stay in the list of fields. The run
         // command refuses the same name as unknown, as the table of mistakes shows.
         return l.record_hex && l.fields == std::vector<std::string>{"oid_1_1_1_0"};
       }},
      {"a file after --",
       {"run", "--", "-odd.json"},
       [](const CommandLine& l) { return l.config == "-odd.json"; }},
  };
  for (const Case& c : cases) {
    // Both forms must satisfy the same check. A case with nothing to join, such as {"c.json"}, is
    // simply parsed twice with the same words.
    for (const auto& args : {c.args, joined(c.args)}) {
      std::string shown;
      for (const auto& a : args) shown += a + " ";
      SCOPED_TRACE(std::string(c.name) + ": " + shown);
      // An exception that got out would end the test at this case. Caught here, it counts as a
      // failure of this form alone and the remaining cases still run.
      try {
        EXPECT_TRUE(c.holds(parse_command_line(args)));
      } catch (const UsageError& e) {
        ADD_FAILURE() << "refused: " << e.what();
      }
    }
  }
}

TEST(RunnerOptions, MistakesAreNamed) {
  struct Case {
    std::vector<std::string> args;
    const char* problem;  // the whole message
  };
  // A word with a leading dash is not taken as a separate value, which is why --data-id -1 reports
  // a missing value and not a number out of range. An empty value, as in --history=, counts as
  // missing too. Options known to another command are told apart from unknown ones by the words
  // "for run" and the like, so the same option can be right in one row and wrong in another.
  const Case cases[] = {
      {{"c.json", "--fields", "--ticks", "1"}, "option --fields needs a value"},
      {{"c.json", "--fields"}, "option --fields needs a value"},
      {{"c.json", "--ticks"}, "option --ticks needs a value"},
      {{"c.json", "--history", "--json"}, "option --history needs a value"},
      {{"c.json", "--history="}, "option --history needs a value"},
      {{"c.json", "--ticks=0"},
       "option --ticks needs a whole number from 1 to 18446744073709551615, got \"0\""},
      {{"c.json", "--ticks", "1x"},
       "option --ticks needs a whole number from 1 to 18446744073709551615, got \"1x\""},
      {{"c.json", "--json=1"}, "option --json takes no value"},
      {{"c.json", "--alarms", "some"}, "option --alarms takes all or changes, got \"some\""},
      {{"c.json", "--fields", "oid_9_9"},
       "--fields: no field named \"oid_9_9\" (smdhost fields lists them)"},
      {{"c.json", "--fields", "1.3.6.1.4.1.2011.6.178.1.1.7.1.3.1.1"},
       "--fields: no field named \"1.3.6.1.4.1.2011.6.178.1.1.7.1.3.1.1\" (smdhost fields lists "
       "them)"},
      {{"c.json", "--version2"}, "unknown option --version2"},
      {{"c.json", "-x"}, "unknown option -x"},
      {{"c.json", "--db", "h.db"}, "unknown option --db for run"},
      {{"history", "--db", "h", "--data-id", "7", "--ticks", "1"},
       "unknown option --ticks for history"},
      {{"fields", "--csv"}, "unknown option --csv for fields"},
      {{"check", "c.json", "--json"}, "unknown option --json for check"},
      {{}, "no configuration file given (CONFIG is required)"},
      {{"check"}, "no configuration file given (CONFIG is required)"},
      {{"a.json", "b.json"}, "unexpected argument b.json"},
      {{"fields", "x"}, "unexpected argument x"},
      {{"c.json", "--restore"}, "--restore reads the history: give --history FILE"},
      {{"c.json", "--history-keep", "7d"},
       "--history-keep prunes the history: give --history FILE"},
      {{"c.json", "--history-rows", "9"}, "--history-rows prunes the history: give --history FILE"},
      {{"c.json", "--history", "h", "--history-rows", "0"},
       "option --history-rows needs a whole number from 1 to 9223372036854775807, got \"0\""},
      {{"c.json", "--history", "h", "--history-keep", "7"},
       "option --history-keep needs a duration such as 7d, 12h, 30m or 90s (at most 36500d), "
       "got \"7\""},
      {{"c.json", "--log-format", "text"},
       "option --log-format takes plain, time or json, got \"text\""},
      {{"check", "c.json", "--no-check"}, "unknown option --no-check for check"},
      {{"history", "--data-id", "7"}, "missing option --db FILE"},
      {{"history", "--db", "h"}, "missing option --data-id N"},
      {{"history", "--db", "h", "--data-id", "4294967296"},
       "option --data-id needs a whole number from 0 to 4294967295, got \"4294967296\""},
      {{"history", "--db", "h", "--data-id", "-1"}, "option --data-id needs a value"},
      {{"history", "--db", "h", "--data-id", "7", "--limit", "0"},
       "option --limit needs a whole number from 1 to 9223372036854775807, got \"0\""},
      {{"history", "--db", "h", "--data-id", "7", "--since", "yesterday"},
       "option --since needs an ISO 8601 time, got \"yesterday\""},
      {{"history", "--db", "h", "--data-id", "7", "--csv", "--json"},
       "--csv and --json exclude each other"},
      {{"help", "status"}, "help: no command named status (run, history, fields, check, reload)"},
      {{"c.json", "--records", "some"},
       "option --records takes none, changes or all, got \"some\""},
      {{"c.json", "--control-socket="}, "option --control-socket needs a value"},
      {{"c.json", "--fields", "record_hex"},
       "--fields: no field named \"record_hex\" (smdhost fields lists them)"},
      {{"check", "c.json", "--credential", "201.auth"},
       "option --credential needs NAME=FILE, got \"201.auth\""},
      {{"check", "c.json", "--credential", "a/b=/etc/x"},
       "option --credential needs NAME=FILE, got \"a/b=/etc/x\""},
      {{"check", "c.json", "--credential", "=/etc/x"},
       "option --credential needs NAME=FILE, got \"=/etc/x\""},
      {{"reload"}, "missing option --socket PATH"},
      {{"reload", "--socket", "s", "--timeout", "soon"},
       "option --timeout needs a duration such as 30s or 2m, got \"soon\""},
      {{"reload", "--socket", "s", "c.json"}, "unexpected argument c.json"},
      {{"help", "check", "c.json"}, "unexpected argument c.json"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    try {
      (void)parse_command_line(c.args);
      // Reached when the parse returned although it should have thrown. It records the failure and
      // lets the loop go on to the next mistake.
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& e) {
      // The string makes this a comparison of text; two char pointers would be compared by
      // address.
      EXPECT_EQ(std::string(e.what()), c.problem);
    }
  }
}

TEST(RunnerOptions, DurationsAreWholeNumbersWithUnits) {
  using std::chrono::seconds;
  struct Case {
    const char* text;
    std::optional<seconds> value;
  };
  // The limit of 36500 days holds for the sum: 36499d24h comes to exactly 36500 * 86400 =
  // 3153600000 seconds and passes, while one second more is refused. That number does not fit a
  // signed 32-bit integer, hence the LL. A count too long for 64 bits must be refused as well, not
  // wrapped round to a small one. Zero, a number without a unit, a fraction, a sign and
  // surrounding blanks give no duration.
  const Case cases[] = {
      {"90s", seconds(90)},
      {"30m", seconds(1800)},
      {"12h", seconds(43200)},
      {"7d", seconds(604800)},
      {"1h30m", seconds(5400)},
      {"1d12h", seconds(129600)},
      {"36500d", seconds(36500LL * 86400)},
      {"36499d24h", seconds(36500LL * 86400)},
      {"36500d1s", std::nullopt},
      {"99999999999999999999d", std::nullopt},
      {"0s", std::nullopt},
      {"", std::nullopt},
      {"7", std::nullopt},
      {"d", std::nullopt},
      {"7w", std::nullopt},
      {"1.5h", std::nullopt},
      {"-1h", std::nullopt},
      {" 7d", std::nullopt},
      {"7d ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Two empty optionals compare equal, so refused texts need no branch of their own.
    EXPECT_EQ(smdhost::parse_duration(c.text), c.value);
  }
}

TEST(RunnerOptions, TheTableNamesEachOptionOnceAndEveryOneIsInItsHelp) {
  // Long and short names go into one set, so a short name may not repeat in any row either. An
  // option that several commands share therefore needs a single row that covers them all, not one
  // row for each command.
  std::set<std::string> names;
  for (const smdhost::OptionRow& row : smdhost::option_table()) {
    SCOPED_TRACE(row.name);
    EXPECT_TRUE(names.insert(row.name).second);
    if (row.short_name != nullptr) {
      EXPECT_TRUE(names.insert(row.short_name).second);
    }
    for (Command c : {Command::Run, Command::History, Command::Fields, Command::Check}) {
      // The Command values serve as bits and row.commands is a mask of them. A row without this
      // command's bit says nothing about its help text and is skipped.
      if ((row.commands & static_cast<unsigned>(c)) == 0) continue;
      EXPECT_NE(smdhost::help_text(c).find(row.name), std::string::npos);
    }
  }
}

TEST(RunnerTimes, IsoTimesReadWithTheirOffsetOrTheLocalZone) {
  // A zone with an offset, so that local and UTC readings differ.
  const char* old_tz = std::getenv("TZ");
  const std::string saved = old_tz != nullptr ? old_tz : "";
  setenv("TZ", "UTC-02:00", 1);  // POSIX sign: two hours east of UTC
  tzset();
  // Most rows below are this one instant written in different ways, so an offset applied with the
  // wrong sign shows as a shift of twice its size.
  constexpr std::int64_t k14h = 1797861600000LL;  // 2026-12-21T14:00:00Z
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  };
  // An offset is subtracted: 15:30 at +0130 and 12:00 at -02 are both 14:00 UTC. The date alone
  // means local midnight, which at UTC+2 is 22:00 UTC of the day before, 16 hours ahead of k14h.
  // The fraction .5 is half a second, so 500 ms and not 5. An hour without minutes and an offset
  // with a single digit are refused.
  const Case cases[] = {
      {"2026-12-21T14:00:00Z", k14h},
      {"2026-12-21T14:00:00+00:00", k14h},
      {"2026-12-21T15:30:00+0130", k14h},
      {"2026-12-21T12:00:00-02", k14h},
      {"2026-12-21T16:00:00", k14h},  // local: UTC+2
      {"2026-12-21 16:00", k14h},
      {"2026-12-21T16:00:00.250", k14h + 250},
      {"2026-12-21 16:00:00.5+02:00", k14h + 500},
      {"2026-12-21", k14h - 16 * 3600 * 1000LL},
      // Past 2038, also where time_t has 32 bits.
      {"2999-01-01T00:00:00Z", 32472144000000LL},
      {"2999-01-01T02:00:00", 32472144000000LL},
      {"2026-12-21T16", std::nullopt},
      {"2026-13-01", std::nullopt},
      {"2026-12-21T16:00:00+2", std::nullopt},
      {"2026-12-21T16:00:00 junk", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(smdhost::parse_iso_time(c.text), c.ms);
  }
  // What the runner writes reads back as the same moment.
  const auto now = std::chrono::system_clock::now();
  // The zone set above is still in force here, so the text must end in +02:00.
  const std::string text = smdhost::iso_time(now);
  EXPECT_EQ(text.substr(text.size() - 6), "+02:00");
  // The clock may be finer than a millisecond. The cast cuts it to the unit that parse_iso_time
  // returns, and the comparison holds because the text carries the milliseconds.
  EXPECT_EQ(smdhost::parse_iso_time(text),
            std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count());
  // A stamp without an offset is taken as local time: its digits stay as they are and the zone's
  // offset is added. An empty stamp stays empty and does not become a bare offset.
  EXPECT_EQ(smdhost::iso_record_time("2026-12-21 16:00:00"), "2026-12-21T16:00:00+02:00");
  EXPECT_EQ(smdhost::iso_record_time(""), "");

  // This is reached even after a failed check, because the checks above are all EXPECT. An ASSERT
  // would return from the test before TZ is put back and leave UTC+2 to the tests after it.
  if (old_tz != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

// Sets TZ for the life of the object.
class ScopedZone {
 public:
  explicit ScopedZone(const char* zone) {
    const char* old = std::getenv("TZ");
    // Copied before setenv, which may overwrite the text behind the pointer.
    if (old != nullptr) saved_ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  // Puts back the value found at the start, so nested objects unwind correctly, and does so even
  // when a failed ASSERT leaves the scope early.
  ~ScopedZone() {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // A copy would restore TZ a second time, at the end of its own life, and could undo a zone set
  // in between.
  ScopedZone(const ScopedZone&) = delete;
  ScopedZone& operator=(const ScopedZone&) = delete;

 private:
  // Empty when TZ was not set at all, which differs from a TZ set to an empty text.
  std::optional<std::string> saved_;
};

TEST(RunnerTimes, SinceTakesOnlyDatesAndTimesThatExist) {
  struct Case {
    const char* text;
    bool exists;
  };
  // Days are checked against their month and leap years by the full rule, so 2000 has a 29
  // February and 2100 has none. Hour 24, minute 60 and second 60 are refused, and so are offsets
  // of 24 hours or of 60 minutes. An impossible date must not roll over: 31 February is an error
  // and not 3 March.
  const Case cases[] = {
      {"2026-02-28", true},
      {"2026-02-29", false},  // 2026 is no leap year
      {"2024-02-29", true},
      {"2000-02-29", true},   // divisible by 400
      {"2100-02-29", false},  // by 100, not by 400
      {"2026-02-30", false},
      {"2026-02-31", false},
      {"2026-04-30", true},
      {"2026-04-31", false},
      {"2026-06-31", false},
      {"2026-09-31", false},
      {"2026-11-31", false},
      {"2026-12-31", true},
      {"2026-01-00", false},
      {"2026-00-10", false},
      {"2026-02-31T10:00:00Z", false},
      {"2026-12-21T23:59:59", true},
      {"2026-12-21T24:00", false},
      {"2026-12-21T23:60", false},
      {"2026-12-21T23:59:60", false},
      {"2026-12-21T23:59:59+24:00", false},
      {"2026-12-21T23:59:59+05:60", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // All the rest of this command line is valid, so a refusal can come from the time alone.
    const std::vector<std::string> args = {"history", "--db",    "h",   "--data-id",
                                           "7",       "--since", c.text};
    if (c.exists) {
      // Times without an offset depend on the zone the test happens to run in, so the check asks
      // for a value without saying which.
      EXPECT_TRUE(parse_command_line(args).since_ms.has_value());
      continue;
    }
    try {
      (void)parse_command_line(args);
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& e) {
      EXPECT_EQ(std::string(e.what()),
                std::string("option --since needs an ISO 8601 time, got \"") + c.text + "\"");
    }
  }
}

TEST(RunnerTimes, ARecordStampTakesTheOffsetOfTheInstantNearestItsWriting) {
  using std::chrono::seconds;
  const auto at = [](std::int64_t unix_seconds) {
    return smdhost::WallTime(seconds(unix_seconds));
  };
  constexpr std::int64_t k0530z = 1793511000;  // 2026-11-01T05:30:00Z, 01:30 EDT
  struct Case {
    const char* name;
    const char* zone;
    const char* stamp;
    // The moment around which the stamp was written, in Unix seconds. It decides between two
    // readings of the same local time.
    std::int64_t near;
    // Seconds east of UTC, negative to the west; nullopt when the stamp names no instant in that
    // zone.
    std::optional<long> offset;
  };
  // 01:30 on 1 November is 05:30 UTC at -4 h and 06:30 UTC at -5 h. One second after the first,
  // the distances are 1 and 3599 seconds, so -4 h wins; an hour after it, -5 h fits exactly. For
  // the skipped hour neither offset works: 02:30 at -5 h is 07:30 UTC, when the clock already
  // shows 03:30, and at -4 h it is 06:30 UTC, when it shows 01:30.
  const Case cases[] = {
      {"UTC", "UTC", "2026-11-01 01:30:00", k0530z, 0L},
      {"east", "Asia/Shanghai", "2026-11-01 13:30:00", k0530z, 8 * 3600L},
      {"west in winter", "America/New_York", "2026-12-21 09:00:00", 1797861600, -5 * 3600L},
      // The hour New York's clock reads twice: first in summer time...
      {"first 01:30", "America/New_York", "2026-11-01 01:30:00", k0530z, -4 * 3600L},
      {"first 01:30, stamped a second before", "America/New_York", "2026-11-01 01:30:00",
       k0530z + 1, -4 * 3600L},
      // ... then, an hour later, in standard time.
      {"second 01:30", "America/New_York", "2026-11-01 01:30:00", k0530z + 3600, -5 * 3600L},
      // 02:30 on the day summer time begins is no time there.
      {"skipped hour", "America/New_York", "2026-03-08 02:30:00", 1772955000, std::nullopt},
      {"not a stamp", "UTC", "2026-11-01T01:30:00", k0530z, std::nullopt},
      {"no such day", "UTC", "2026-02-30 01:30:00", k0530z, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The object needs a name: an unnamed one would be destroyed at the end of this statement and
    // the check below would run in the old zone.
    const ScopedZone zone(c.zone);
    EXPECT_EQ(smdhost::stamp_offset(c.stamp, at(c.near)), c.offset);
  }
  // With the offset passed in, the zone plays no part, and the ScopedZone objects are gone by now.
  // -4 * 3600 seconds is written as -04:00, and 18000 + 1800 as +05:30, so the minutes must not be
  // dropped.
  EXPECT_EQ(smdhost::iso_record_time("2026-11-01 01:30:00", -4 * 3600L),
            "2026-11-01T01:30:00-04:00");
  EXPECT_EQ(smdhost::iso_record_time("2026-11-01 01:30:00", 5 * 3600L + 1800),
            "2026-11-01T01:30:00+05:30");
  EXPECT_EQ(smdhost::iso_record_time("", 3600L), "");
}

}  // namespace
