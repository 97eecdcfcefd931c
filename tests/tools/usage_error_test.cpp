// Which subcommand a refused command line is told against: its usage is the
// one printed after the error, so a value refused by the option table names
// the subcommand being read, like the parser's own refusals do.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "options.h"

namespace {

using smdhost::Command;
using smdhost::parse_command_line;
using smdhost::UsageError;

TEST(RunnerOptions, AMistakeIsToldAgainstTheSubcommandBeingRead) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Command command;
  };
  const Case cases[] = {
      {"a whole number of history",
       {"history", "--db", "h", "--data-id", "7", "--limit", "0"},
       Command::History},
      {"a time of history",
       {"history", "--db", "h", "--data-id", "7", "--since", "then"},
       Command::History},
      {"a field of history",
       {"history", "--db", "h", "--data-id", "7", "--fields", "nope"},
       Command::History},
      {"an empty value of history", {"history", "--db=", "--data-id", "7"}, Command::History},
      {"a missing option of history", {"history", "--db", "h"}, Command::History},
      {"an option of run given to fields", {"fields", "--ticks", "1"}, Command::Fields},
      {"an option of run given to check", {"check", "c.json", "--ticks=1"}, Command::Check},
      {"a whole number of run", {"run", "c.json", "--ticks", "0"}, Command::Run},
      {"a duration of run", {"c.json", "--history", "h", "--history-keep", "7w"}, Command::Run},
      {"a word of run", {"c.json", "--alarms", "some"}, Command::Run},
      {"help of no command", {"help", "status"}, Command::Run},
      {"help with an argument too many", {"help", "history", "x"}, Command::Run},
  };
  // History first and run last: what one reading refused leaves nothing
  // behind for the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      (void)parse_command_line(c.args);
      ADD_FAILURE() << "accepted";
    } catch (const UsageError& e) {
      EXPECT_EQ(e.command(), c.command) << e.what();
    }
  }
}

}  // namespace
