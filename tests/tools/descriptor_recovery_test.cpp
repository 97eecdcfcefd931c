// A runner with far more samplers than descriptors: the real smdhost under
// RLIMIT_NOFILE 256 with 500 thread-mode devices against snmpsimd warns at
// start, and a SIGHUP down to 100 devices brings every one of those up
// without a restart.
#include <signal.h>
#include <stdio.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http_get.h"
#include "json_read.h"
#include "process.h"
#include "profile.h"
#include "snmpsim.h"
#include "temp_dir.h"

namespace {

using namespace tavrel_test;
using namespace std::chrono_literals;

std::vector<std::string> runner(const std::vector<std::string>& args) {
  return emulated_command(TAVREL_RUNNER_EMULATOR, TAVREL_RUNNER_PATH, args);
}

// count thread-mode devices, data ids 1..count, all on one agent.
std::string config(const std::string& address, std::uint32_t count) {
  std::string text = std::string("{\"plugin\": \"") + TAVREL_PLUGIN_PATH +
                     "\", \"tick_seconds\": 1, \"devices\": [";
  for (std::uint32_t id = 1; id <= count; ++id) {
    text += (id > 1 ? ", " : "") + std::string("{\"data_id\": ") + std::to_string(id) +
            ", \"address\": \"" + address +
            "\", \"settings\": {\"appSetting\": {\"community\": \"controller\", "
            "\"use_thread\": \"1\", \"timeout_ms\": \"1000\"}}}";
  }
  return text + "]}";
}

// Written beside and renamed over, as an operator's tools replace a file.
void replace_file(const std::string& path, const std::string& text) {
  const std::string next = path + ".next";
  {
    std::ofstream out(next, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << next;
  }
  ASSERT_EQ(std::rename(next.c_str(), path.c_str()), 0) << path;
}

std::uint16_t exporter_port(Child& child) {
  const std::string prefix = "smdhost: metrics on http://127.0.0.1:";
  if (!child.wait_for_err(prefix, 60s)) return 0;
  const std::size_t at = child.err().find(prefix) + prefix.size();
  return static_cast<std::uint16_t>(std::strtoul(child.err().c_str() + at, nullptr, 10));
}

// The eventfds the process holds now (each a sampler round's wake).
std::size_t eventfds_of(pid_t pid) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  std::size_t n = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    std::error_code link_error;
    const auto target = std::filesystem::read_symlink(entry.path(), link_error);
    if (!link_error && target.string().find("eventfd") != std::string::npos) ++n;
  }
  return n;
}

// tavrel_device_up by data id from one scrape; empty when none answered.
std::map<std::uint32_t, int> up_by_device(std::uint16_t port) {
  std::map<std::uint32_t, int> out;
  const HttpReply reply = http_get(port, "/metrics");
  if (reply.status != 200) return out;
  const std::regex line(R"re(^tavrel_device_up\{data_id="(\d+)"[^}]*\} (\d+)$)re");
  std::smatch m;
  std::size_t start = 0;
  while (start < reply.body.size()) {
    const std::size_t end = std::min(reply.body.find('\n', start), reply.body.size());
    const std::string one = reply.body.substr(start, end - start);
    if (std::regex_match(one, m, line)) out[std::stoul(m[1])] = std::stoi(m[2]);
    start = end + 1;
  }
  return out;
}

TEST(RunnerDescriptorRecovery, FiveHundredSamplersUnder256ComeUpAfterAReloadDownToAHundred) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer build pairs AddressSanitizer with UBSan, whose virtual-call
  // check probes memory through a pipe of its own: with no descriptor left it
  // reports every virtual call as one on a bad object.
  GTEST_SKIP() << "UBSan's virtual-call check needs descriptors this test takes away";
#endif
  SnmpSim::Options served;
  served.data_dir = profile_dir();
  served.probe_community = "controller";
  SnmpSim sim(served);
  TempDir tmp;
  const std::string path = tmp / "run.json";
  replace_file(path, config(sim.address(), 500));
  Child child(runner({path, "--json", "--metrics", "127.0.0.1:0"}), "", FileLimit{256, 256});
  const std::uint16_t port = exporter_port(child);
  ASSERT_NE(port, 0) << child.err();

  // The warning names each part, and the total is their sum.
  const std::string warning = "smdhost: open-file limit 256 is below the ";
  ASSERT_TRUE(child.wait_for_err(warning, 60s)) << child.err();
  const std::regex parts(
      R"re(^smdhost: open-file limit 256 is below the (\d+) descriptors the run may hold at )re"
      R"re(once \(500 thread-mode devices x 2, the exporter's connections (\d+), the runner's )re"
      R"re(own (\d+)\): rounds that find none left fail until some are free$)re");
  int warnings = 0;
  for (const std::string& l : child.err_lines()) {
    if (l.rfind(warning, 0) != 0) continue;
    ++warnings;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, parts)) << l;
    EXPECT_EQ(std::stoul(m[1]), 1000 + std::stoul(m[2]) + std::stoul(m[3])) << l;
    EXPECT_GE(std::stoul(m[3]), 4u) << "at least the standard streams and the reserve";
  }
  EXPECT_EQ(warnings, 1);
  // Their rounds do run short of descriptors.
  ASSERT_TRUE(child.wait_for_err(
      "tavrel: no file descriptor left for " + sim.address() + " (open-file limit 256)", 60s))
      << child.err().substr(0, 4000);
  // Some of the devices the reload keeps are told down for it (once their
  // first round has had its time): those are the ones that must recover.
  std::set<std::uint32_t> starved;
  for (int attempt = 0; attempt < 60 && starved.empty(); ++attempt) {
    child.pump_for(500ms);
    std::vector<std::string> lines = child.out_lines();
    if (!lines.empty() && child.out().back() != '\n') lines.pop_back();
    for (const std::string& line : lines) {
      const Json::Value e = parse_json(line);
      if (e["event"].asString() == "comm" && e["state"].asString() == "down" &&
          e["reason"].asString() == "no descriptors" && e["data_id"].asUInt() <= 100) {
        starved.insert(e["data_id"].asUInt());
      }
    }
  }
  EXPECT_FALSE(starved.empty()) << child.out().substr(0, 4000);

  replace_file(path, config(sim.address(), 100));
  child.signal(SIGHUP);
  const std::string reloaded = "smdhost: reloaded: 0 added, 400 removed, 0 changed, 100 kept";
  ASSERT_TRUE(child.wait_for_err(reloaded, 90s)) << child.err().substr(child.err().size() - 4000);
  EXPECT_EQ(child.err().find("reload refused"), std::string::npos);

  // Each kept sampler commits again within a pause or two: all 100 up.
  std::map<std::uint32_t, int> up;
  std::size_t up_count = 0;
  for (int attempt = 0; attempt < 60 && up_count < 100; ++attempt) {
    child.pump_for(1s);
    up = up_by_device(port);
    up_count = 0;
    for (const auto& [id, value] : up) up_count += value == 1 ? 1 : 0;
  }
  EXPECT_EQ(up.size(), 100u);
  EXPECT_EQ(up_count, 100u) << starved.size() << " of them were down for want of descriptors";
  for (std::uint32_t id = 1; id <= 100; ++id) {
    EXPECT_EQ(up[id], 1) << "device " << id;
    if (up[id] != 1) break;
  }
  // 100 samplers fit: the reload warns of nothing.
  std::size_t warned = 0;
  for (const std::string& l : child.err_lines()) warned += l.rfind(warning, 0) == 0 ? 1 : 0;
  EXPECT_EQ(warned, 1u);
  // A device holds its wake only while its round runs, and pauses 5 s
  // between rounds: over 6 s, never all 100 at once (were they kept for the
  // device's life, always all 100).
  std::size_t fewest = 100;
  for (int sample = 0; sample < 60; ++sample) {
    fewest = std::min(fewest, eventfds_of(child.pid()));
    child.pump_for(100ms);
  }
  EXPECT_LT(fewest, 100u) << "idle devices hold their wake";
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(60s), 0) << child.err().substr(child.err().size() - 4000);
}

}  // namespace
