// A stop or reload signal that reaches the runner before main, while the
// libraries' initializers run: a preloaded library sends it from its own
// initializer. The runner takes it as it would later (a reload, a stop),
// never dies by it.
#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "process.h"
#include "profile.h"
#include "snmpsim.h"
#include "temp_dir.h"

namespace {

using namespace tavrel_test;
using namespace std::chrono_literals;

// The runner with the library preloaded, told to send sig.
std::vector<std::string> runner_sent(int sig, const std::vector<std::string>& args) {
  const std::string preload = TAVREL_SIGNAL_LIBRARY;
  const std::string number = std::to_string(sig);
  const std::string emulator = TAVREL_RUNNER_EMULATOR;
  // Under the emulator the preload is the guest's, set through the emulator.
  std::vector<std::string> argv = {"/usr/bin/env"};
  if (emulator.empty()) {
    // A sanitizer build's runtime wants to be first among the libraries.
    const char* asan = std::getenv("ASAN_OPTIONS");
    argv.push_back("ASAN_OPTIONS=" + (asan != nullptr ? std::string(asan) + ":" : std::string()) +
                   "verify_asan_link_order=0");
    argv.push_back("LD_PRELOAD=" + preload);
    argv.push_back("TAVREL_RAISE_SIGNAL=" + number);
  } else {
    argv.push_back("QEMU_SET_ENV=LD_PRELOAD=" + preload + ",TAVREL_RAISE_SIGNAL=" + number);
  }
  for (const std::string& word : emulated_command(emulator, TAVREL_RUNNER_PATH, args)) {
    argv.push_back(word);
  }
  return argv;
}

TEST(EarlySignal, ASignalBeforeMainIsTakenAsItWouldBeLaterNeverAsDeath) {
  SnmpSim::Options options;
  options.data_dir = profile_dir();
  options.probe_community = "controller";
  SnmpSim sim(options);
  TempDir tmp;
  {
    std::ofstream out(tmp / "run.json");
    out << "{\"plugin\": \"" TAVREL_PLUGIN_PATH
           "\", \"tick_seconds\": 0.05, \"ticks\": 2, "
           "\"devices\": [{\"data_id\": 7, \"address\": \""
        << sim.address()
        << "\", \"settings\": {\"appSetting\": {\"community\": \"controller\"}}}]}";
  }
  struct Case {
    const char* name;
    int sig;
    const char* line;  // on standard error
    std::size_t records;
  };
  const Case cases[] = {
      {"SIGHUP: a reload once the configuration is up, then the run", SIGHUP,
       "smdhost: reloaded: 0 added, 0 removed, 0 changed, 1 kept\n", 2},
      {"SIGTERM: a stop before the first tick", SIGTERM, "smdhost: stop requested, shutting down\n",
       0},
      {"SIGINT: the same", SIGINT, "smdhost: stop requested, shutting down\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Finished run = run_program(runner_sent(c.sig, {tmp / "run.json", "--json"}));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find(c.line), std::string::npos) << run.err;
    std::size_t records = 0;
    for (const std::string& line : split_lines(run.out)) {
      records += line.find("\"event\":\"record\"") != std::string::npos;
    }
    EXPECT_EQ(records, c.records) << run.out;
  }
}

}  // namespace
