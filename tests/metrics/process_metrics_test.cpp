// The runner's process_* series against what this test reads of the
// runner's /proc entries around the same scrape, and promtool's verdict on
// the scrape that carries them.
#include <signal.h>
#include <unistd.h>

#include <dirent.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http_get.h"
#include "process.h"
#include "temp_dir.h"

namespace {

using namespace tavrel_test;
using namespace std::chrono_literals;

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// proc(5)'s numbered fields of /proc/PID/stat, after the command name.
struct Stat {
  std::vector<long long> fields;  // fields[0] is field 3
  [[nodiscard]] long long at(std::size_t field) const { return fields.at(field - 3); }
};

Stat stat_of(pid_t pid) {
  const std::string text = read_text("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(text.substr(text.rfind(')') + 2));
  Stat s;
  std::string word;
  in >> word;  // the state letter
  s.fields.push_back(0);
  long long n = 0;
  while (in >> n) s.fields.push_back(n);
  return s;
}

long long fds_of(pid_t pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  long long n = 0;
  while (const dirent* e = dir != nullptr ? readdir(dir) : nullptr) n += e->d_name[0] != '.';
  if (dir != nullptr) closedir(dir);
  return n;
}

long long boot_time() {
  std::istringstream in(read_text("/proc/stat"));
  std::string key;
  long long value = 0;
  while (in >> key) {
    if (key == "btime" && in >> value) return value;
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

// The unlabelled samples of a scrape: name -> value.
std::map<std::string, double> plain_samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#' || line.find('{') != std::string::npos) continue;
    const std::size_t space = line.find(' ');
    out[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
  }
  return out;
}

std::uint16_t exporter_port(Child& child) {
  const std::string prefix = "smdhost: metrics on http://127.0.0.1:";
  if (!child.wait_for_err(prefix, 20s)) return 0;
  const std::size_t at = child.err().find(prefix) + prefix.size();
  return static_cast<std::uint16_t>(std::strtoul(child.err().c_str() + at, nullptr, 10));
}

// Every process series is there from the first scrape, before any round
// ended, and each holds what /proc says of the runner's process: the start
// time exactly, the CPU time, memory and threads between what the test read
// before and after the scrape, the descriptors the idle count plus at most
// the scrape's own connections, the limit the runner was started under.
TEST(ProcessMetrics, TheSeriesHoldWhatProcSaysOfTheRunner) {
  TempDir tmp;
  // A device whose rounds wait for their timeout: nothing ends a round
  // before the first scrape.
  const std::string config = tmp / "run.json";
  std::ofstream(config) << "{\"plugin\": \"" TAVREL_PLUGIN_PATH
                           "\", \"tick_seconds\": 1, "
                           "\"devices\": [{\"data_id\": 7, \"address\": \"127.0.0.1:9\", "
                           "\"settings\": {\"appSetting\": {\"timeout_ms\": \"3000\", "
                           "\"retries\": \"0\"}}}]}";
  // The runner raises its soft limit to the hard one.
  const FileLimit limit{777, 777};
  Child run(emulated_command(TAVREL_RUNNER_EMULATOR, TAVREL_RUNNER_PATH,
                             {config, "--metrics", "127.0.0.1:0"}),
            "", limit);
  const std::uint16_t port = exporter_port(run);
  ASSERT_NE(port, 0) << run.err();

  const Stat before = stat_of(run.pid());
  const long long fds_idle = fds_of(run.pid());
  const HttpReply scrape = http_get(port, "/metrics");
  const Stat after = stat_of(run.pid());
  ASSERT_EQ(scrape.status, 200) << scrape.error;
  const std::map<std::string, double> s = plain_samples(scrape.body);
  for (const char* name : {"process_cpu_seconds_total", "process_max_fds", "process_open_fds",
                           "process_resident_memory_bytes", "process_start_time_seconds",
                           "process_threads", "process_virtual_memory_bytes"}) {
    EXPECT_EQ(s.count(name), 1u) << name << "\n" << scrape.body;
  }
  EXPECT_EQ(s.at("process_max_fds"), 777) << scrape.body;
  EXPECT_EQ(scrape.body.find("tavrel_device_up"), std::string::npos)
      << "a round ended before the scrape: the series came with it, not from the start\n"
      << scrape.body;
  {
    std::ofstream(tmp / "scrape.txt") << scrape.body;
    const Finished lint = run_program(
        {"/bin/sh", "-c", "exec promtool check metrics < '" + (tmp / "scrape.txt") + "' 2>&1"});
    EXPECT_EQ(lint.status, 0) << lint.out << scrape.body;
  }

  if (std::string(TAVREL_RUNNER_EMULATOR).empty()) {
    // Under the emulator /proc/PID is the emulator's, and the runner's own
    // view of it is the emulator's making: only a native run compares.
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(sysconf(_SC_PAGESIZE));
    EXPECT_NEAR(s.at("process_start_time_seconds"),
                static_cast<double>(boot_time()) + static_cast<double>(before.at(22)) / ticks,
                1e-6);
    EXPECT_GE(s.at("process_cpu_seconds_total"),
              static_cast<double>(before.at(14) + before.at(15)) / ticks);
    EXPECT_LE(s.at("process_cpu_seconds_total"),
              static_cast<double>(after.at(14) + after.at(15)) / ticks);
    const auto between = [&](const char* name, double low, double high) {
      SCOPED_TRACE(name);
      EXPECT_GE(s.at(name), std::min(low, high));
      EXPECT_LE(s.at(name), std::max(low, high));
    };
    // The scrape itself may grow the heap by a few pages.
    between("process_resident_memory_bytes", static_cast<double>(before.at(24)) * page * 0.9,
            static_cast<double>(after.at(24)) * page * 1.1);
    between("process_virtual_memory_bytes", static_cast<double>(before.at(23)) * 0.9,
            static_cast<double>(after.at(23)) * 1.1);
    between("process_threads", static_cast<double>(before.at(20)),
            static_cast<double>(after.at(20)));
    // The connection of the scrape, and one the server may still hold.
    between("process_open_fds", static_cast<double>(fds_idle), static_cast<double>(fds_idle + 2));
  }
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait(30s), 0) << run.err();
}

}  // namespace
