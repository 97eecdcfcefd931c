// Reloads of a running runner: the real smdhost against snmpsimd, the
// configuration file rewritten under it, SIGHUP or POST /-/reload, and what
// its events, its exporter and its history show before and after.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "http_get.h"
#include "json_read.h"
#include "process.h"
#include "profile.h"
#include "runner_output.h"
#include "snmpsim.h"
#include "temp_dir.h"

namespace {

using namespace tavrel_test;
using namespace std::chrono_literals;

std::vector<std::string> runner(const std::vector<std::string>& args) {
  return emulated_command(TAVREL_RUNNER_EMULATOR, TAVREL_RUNNER_PATH, args);
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

struct Device {
  std::uint32_t data_id;
  std::string app;  // more appSetting members, JSON text after a comma
};

std::string config(const std::string& address, const std::vector<Device>& devices, bool threads,
                   const std::string& plugin = TAVREL_PLUGIN_PATH) {
  std::string text = "{\"plugin\": \"" + plugin + "\", \"tick_seconds\": 0.2, \"devices\": [";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    text +=
        (i ? ", " : "") + std::string("{\"data_id\": ") + std::to_string(devices[i].data_id) +
        ", \"address\": \"" + address +
        "\", \"settings\": {\"appSetting\": {\"community\": \"controller\", \"use_thread\": \"" +
        (threads ? "1" : "0") + "\"" + devices[i].app + "}}}";
  }
  return text + "]}";
}

// What the output showed so far, per device: round records and comm events.
struct Shown {
  std::map<std::uint32_t, int> records;
  std::map<std::uint32_t, std::vector<std::string>> comm;  // states in order
  [[nodiscard]] int rounds(std::uint32_t id) const {
    const auto found = records.find(id);
    return found == records.end() ? 0 : found->second;
  }
  [[nodiscard]] std::vector<std::string> states(std::uint32_t id) const {
    const auto found = comm.find(id);
    return found == comm.end() ? std::vector<std::string>{} : found->second;
  }
};
Shown shown(const Child& child) {
  Shown s;
  std::vector<std::string> lines = child.out_lines();
  // The runner may be writing the last line as it is read: only whole lines.
  if (!lines.empty() && !child.out().empty() && child.out().back() != '\n') lines.pop_back();
  for (const std::string& line : lines) {
    const Json::Value v = parse_json(line);
    if (v["event"].asString() == "record" && v["source"].asString() == "round")
      ++s.records[v["device"].asUInt()];
    if (v["event"].asString() == "comm")
      s.comm[v["data_id"].asUInt()].push_back(v["state"].asString());
  }
  return s;
}

// Pumps the child's output until pred holds or the limit passes.
template <typename Pred>
bool pump_until(Child& child, Pred pred, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    child.pump_for(100ms);
  }
  return true;
}

std::uint16_t exporter_port(Child& child) {
  const std::string prefix = "smdhost: metrics on http://127.0.0.1:";
  if (!child.wait_for_err(prefix, 20s)) return 0;
  const std::size_t at = child.err().find(prefix) + prefix.size();
  return static_cast<std::uint16_t>(std::strtoul(child.err().c_str() + at, nullptr, 10));
}

// tavrel_device_rounds_committed_total by data id, from one scrape.
std::map<std::uint32_t, double> rounds_by_device(std::uint16_t port) {
  const HttpReply reply = http_get(port, "/metrics");
  EXPECT_EQ(reply.status, 200) << reply.error;
  std::map<std::uint32_t, double> out;
  const std::regex line(
      R"re(^tavrel_device_rounds_committed_total\{data_id="(\d+)"[^}]*\} (\S+)$)re");
  std::smatch m;
  std::string text = reply.body;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = std::min(text.find('\n', start), text.size());
    const std::string one = text.substr(start, end - start);
    if (std::regex_match(one, m, line)) out[std::stoul(m[1])] = std::stod(m[2]);
    start = end + 1;
  }
  return out;
}

std::map<std::uint32_t, int> history_counts(const std::string& db) {
  std::map<std::uint32_t, int> out;
  for (const HistoryRow& row : history_rows(db)) ++out[static_cast<std::uint32_t>(row.data_id)];
  return out;
}

// The number of stderr lines holding text.
int err_count(const Child& child, const std::string& text) {
  int n = 0;
  for (const std::string& line : child.err_lines()) n += line.find(text) != std::string::npos;
  return n;
}

TEST(RunnerReload, DevicesAreAddedRemovedChangedAndKeptWhileRoundsRunInBothModes) {
  SnmpSim::Options served;
  served.data_dir = profile_dir();
  served.probe_community = "controller";
  SnmpSim sim(served);
  struct Case {
    const char* name;
    bool threads;
    bool over_http;  // POST /-/reload instead of SIGHUP
  };
  const Case cases[] = {
      {"tick mode, SIGHUP", false, false},
      {"tick mode, POST /-/reload", false, true},
      {"thread mode, SIGHUP", true, false},
      {"thread mode, POST /-/reload", true, true},
  };
  // A thread-mode device samples every 5 s: its next round takes that long.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto round_wait = c.threads ? 20s : 10s;
    TempDir tmp;
    const std::string path = tmp / "run.json";
    const std::string db = tmp / "h.db";
    // 1 stays as it is, 2 goes, 3 gets another timeout, 4 comes.
    write_file(path, config(sim.address(), {{1, ""}, {2, ""}, {3, ""}}, c.threads));
    Child child(runner(
        {path, "--json", "--history", db, "--metrics", "127.0.0.1:0", "--web.enable-lifecycle"}));
    const std::uint16_t port = exporter_port(child);
    ASSERT_NE(port, 0) << child.err();
    // Some rounds first, so that a count started anew would show.
    const int first_rounds = c.threads ? 1 : 3;
    ASSERT_TRUE(pump_until(
        child,
        [&] {
          const Shown now = shown(child);
          for (const std::uint32_t id : {1u, 2u, 3u}) {
            if (now.rounds(id) < first_rounds) return false;
          }
          return true;
        },
        round_wait))
        << child.out() << child.err();
    const auto rounds_before = rounds_by_device(port);
    ASSERT_EQ(rounds_before.size(), 3u);

    write_file(path, config(sim.address(), {{3, ", \"timeout_ms\": \"900\""}, {1, ""}, {4, ""}},
                            c.threads));
    if (c.over_http) {
      const HttpReply reply = http_request("POST", port, "/-/reload", 30s);
      EXPECT_EQ(reply.status, 200) << reply.error << reply.body;
      EXPECT_EQ(reply.body, "reloaded: 1 added, 1 removed, 1 changed, 1 kept\n");
    } else {
      child.signal(SIGHUP);
    }
    ASSERT_TRUE(
        child.wait_for_err("smdhost: reloaded: 1 added, 1 removed, 1 changed, 1 kept\n", 30s))
        << child.err();
    child.pump_for(300ms);  // what was written before the line
    const Shown at_reload = shown(child);
    // Kept and newly made devices run rounds after the reload; the
    // removed one runs none.
    ASSERT_TRUE(pump_until(
        child,
        [&] {
          const Shown now = shown(child);
          return now.rounds(1) > at_reload.rounds(1) && now.rounds(3) > at_reload.rounds(3) &&
                 now.rounds(4) > 0;
        },
        round_wait))
        << child.out();
    // The exporter shows a round at its end, a moment after its record.
    std::map<std::uint32_t, double> rounds_after;
    EXPECT_TRUE(pump_until(
        child,
        [&] {
          rounds_after = rounds_by_device(port);
          return rounds_after.count(4) != 0 && rounds_after[4] >= 1 &&
                 rounds_after[1] > rounds_before.at(1);
        },
        5s));
    child.signal(SIGTERM);
    ASSERT_EQ(child.wait(60s), 0) << child.err();
    const Shown end = shown(child);

    EXPECT_EQ(end.rounds(2), at_reload.rounds(2)) << "the removed device kept running";
    // The kept device's state goes on: no new comm event, and its round
    // count was not reset; the changed one is told up anew as a new device.
    EXPECT_EQ(end.states(1), std::vector<std::string>{"up"});
    EXPECT_EQ(end.states(3), (std::vector<std::string>{"up", "up"}));
    EXPECT_EQ(end.states(4), std::vector<std::string>{"up"});
    EXPECT_EQ(end.states(2), std::vector<std::string>{"up"});
    // Metrics follow: 2's series are gone, 4's are there, 1's count goes on
    // from where it was, 3's starts again.
    EXPECT_EQ(rounds_after.count(2), 0u);
    ASSERT_EQ(rounds_after.count(4), 1u);
    ASSERT_EQ(rounds_after.count(1), 1u);
    EXPECT_GT(rounds_after.at(1), rounds_before.at(1));
    EXPECT_GE(rounds_after.at(1), at_reload.rounds(1)) << "the kept device's count started anew";
    ASSERT_EQ(rounds_after.count(3), 1u);
    EXPECT_LT(rounds_after.at(3), end.rounds(3)) << "the changed device's count was kept";
    // Nothing lost: every round of every device, the removed one's
    // included, has its row.
    const auto rows = history_counts(db);
    for (const std::uint32_t id : {1u, 2u, 3u, 4u}) {
      SCOPED_TRACE("device " + std::to_string(id));
      EXPECT_EQ(rows.count(id) ? rows.at(id) : 0, end.rounds(id));
    }
    EXPECT_EQ(err_count(child, "history " + db + " holds"), 4) << child.err();
  }
}

TEST(RunnerReload, AConfigurationThatDoesNotLoadOrNamesAnotherPluginIsRefused) {
  SnmpSim::Options served;
  served.data_dir = profile_dir();
  served.probe_community = "controller";
  SnmpSim sim(served);
  TempDir tmp;
  const std::string path = tmp / "run.json";
  const std::string good = config(sim.address(), {{1, ""}, {2, ""}}, false);
  write_file(path, good);
  Child child(runner({path, "--json", "--metrics", "127.0.0.1:0", "--web.enable-lifecycle"}));
  const std::uint16_t port = exporter_port(child);
  ASSERT_NE(port, 0) << child.err();
  ASSERT_TRUE(pump_until(
      child, [&] { return shown(child).records.size() == 2; }, 10s));

  struct Case {
    const char* name;
    std::string text;
    const char* reason;  // in the refusal line
  };
  const Case cases[] = {
      {"not JSON", "{\"plugin\": ", "invalid JSON"},
      {"an unknown key", good.substr(0, good.size() - 1) + ", \"tick\": 1}", "tick"},
      {"no devices",
       "{\"plugin\": \"" TAVREL_PLUGIN_PATH "\", \"tick_seconds\": 1, \"devices\": []}", "devices"},
      {"another plug-in", config(sim.address(), {{1, ""}, {5, ""}}, false, TAVREL_HOST_LIBRARY),
       "names plugin"},
      {"a plug-in that is not there", config(sim.address(), {{1, ""}}, false, tmp / "gone.so"),
       "gone.so"},
  };
  int refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.text);
    const bool http = refused % 2 == 1;
    if (http) {
      const HttpReply reply = http_request("POST", port, "/-/reload", 30s);
      EXPECT_EQ(reply.status, 500) << reply.error;
      EXPECT_NE(reply.body.find(c.reason), std::string::npos) << reply.body;
    } else {
      child.signal(SIGHUP);
    }
    ++refused;
    ASSERT_TRUE(pump_until(
        child, [&] { return err_count(child, "smdhost: reload refused: ") == refused; }, 20s))
        << child.err();
    const std::vector<std::string> lines = child.err_lines();
    std::string line;
    for (const std::string& l : lines) {
      if (l.find("smdhost: reload refused: ") == 0) line = l;
    }
    EXPECT_NE(line.find(c.reason), std::string::npos) << line;
    EXPECT_NE(line.find("; the running configuration stays"), std::string::npos) << line;
    // The old devices go on.
    const Shown at = shown(child);
    ASSERT_TRUE(pump_until(
        child,
        [&] {
          const Shown now = shown(child);
          return now.rounds(1) > at.rounds(1) && now.rounds(2) > at.rounds(2);
        },
        10s));
  }
  EXPECT_EQ(err_count(child, "reloaded:"), 0);
  EXPECT_EQ(rounds_by_device(port).size(), 2u);
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(60s), 0) << "SIGHUP must not end the runner\n" << child.err();
  EXPECT_EQ(shown(child).rounds(5), 0);
}

TEST(RunnerReload, PostReloadIsRefusedWithoutTheFlagAndTakesOnlyPostOrPut) {
  SnmpSim::Options served;
  served.data_dir = profile_dir();
  served.probe_community = "controller";
  SnmpSim sim(served);
  TempDir tmp;
  const std::string path = tmp / "run.json";
  write_file(path, config(sim.address(), {{1, ""}}, false));
  struct Case {
    const char* name;
    bool flag;
    const char* method;
    int status;
    const char* body;  // in the answer
    bool reloads;
  };
  const Case cases[] = {
      {"POST without the flag", false, "POST", 403, "--web.enable-lifecycle", false},
      {"GET without the flag", false, "GET", 403, "--web.enable-lifecycle", false},
      {"GET with the flag", true, "GET", 405, "POST", false},
      {"PUT with the flag", true, "PUT", 200, "reloaded: 0 added, 0 removed, 0 changed, 1 kept",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {path, "--json", "--metrics", "127.0.0.1:0"};
    if (c.flag) args.push_back("--web.enable-lifecycle");
    Child child(runner(args));
    const std::uint16_t port = exporter_port(child);
    ASSERT_NE(port, 0) << child.err();
    const HttpReply reply = http_request(c.method, port, "/-/reload", 30s);
    EXPECT_EQ(reply.status, c.status) << reply.error;
    EXPECT_NE(reply.body.find(c.body), std::string::npos) << reply.body;
    EXPECT_EQ(std::count(reply.body.begin(), reply.body.end(), '\n'), 1) << reply.body;
    child.pump_for(300ms);
    EXPECT_EQ(err_count(child, "reloaded:"), c.reloads ? 1 : 0) << child.err();
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(60s), 0) << child.err();
  }
}

}  // namespace

namespace {

// The plug-in reads a passphrase file at set-up only. A reload that finds a
// file the settings name changed - made private after a refusal, or given a
// new passphrase - sets the device up anew; one that finds it as it was
// keeps the device.
TEST(RunnerReload, APassphraseFileThatChangedSetsItsDeviceUpAnew) {
  const std::string authPass = "reload-Auth-Secret-1";
  const std::string privPass = "reload-Priv-Secret-2";
  SnmpSim::Options o;
  o.data_dir = profile_dir();
  o.probe_community = "controller";
  o.extra_args = {"--v3-user=reloader", "--v3-auth-key=" + authPass, "--v3-auth-proto=SHA256",
                  "--v3-priv-key=" + privPass, "--v3-priv-proto=AES"};
  SnmpSim sim(o);

  TempDir tmp;
  const std::string auth = tmp / "7.auth";
  const std::string priv = tmp / "7.priv";
  write_file(auth, authPass + "\n");
  write_file(priv, privPass + "\n");
  ASSERT_EQ(chmod(auth.c_str(), 0644), 0);
  ASSERT_EQ(chmod(priv.c_str(), 0600), 0);
  const std::string path = tmp / "run.json";
  write_file(path, config(sim.address(),
                          {{7,
                            ", \"version\": \"3\", \"security_name\": \"reloader\", "
                            "\"context_name\": \"controller\", \"timeout_ms\": \"500\", "
                            "\"retries\": \"0\", \"auth_passphrase_file\": \"" +
                                auth + "\", \"priv_passphrase_file\": \"" + priv + "\""}},
                          false));
  Child child(runner({path, "--json", "--no-check"}));
  ASSERT_TRUE(child.wait_for_err("(mode 0644): make it 0600 or 0400; no rounds run", 20s))
      << child.err();
  // Told down by its first tick; a reload before that tick would replace it
  // before anything was told of it.
  ASSERT_TRUE(pump_until(
      child, [&] { return shown(child).states(7) == std::vector<std::string>{"down"}; }, 20s))
      << child.out() << child.err();

  ASSERT_EQ(chmod(auth.c_str(), 0600), 0);
  child.signal(SIGHUP);
  ASSERT_TRUE(child.wait_for_err("reloaded: 0 added, 0 removed, 1 changed, 0 kept", 20s))
      << child.err();
  EXPECT_TRUE(pump_until(
      child, [&] { return shown(child).rounds(7) >= 1; }, 20s))
      << child.out() << child.err();

  child.signal(SIGHUP);
  EXPECT_TRUE(child.wait_for_err("reloaded: 0 added, 0 removed, 0 changed, 1 kept", 20s))
      << child.err();

  // Another passphrase in the same file: the agent's user no longer matches.
  write_file(auth, "reload-Auth-Other-3\n");
  child.signal(SIGHUP);
  EXPECT_TRUE(pump_until(
      child, [&] { return err_count(child, "reloaded: 0 added, 0 removed, 1 changed") == 2; }, 20s))
      << child.err();
  EXPECT_TRUE(pump_until(
      child,
      [&] {
        // Refused, then up after the chmod, then down with the other passphrase.
        return shown(child).states(7) == std::vector<std::string>{"down", "up", "down"};
      },
      20s))
      << child.out() << child.err();
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(30s), 0) << child.err();
  for (const std::string& secret : {authPass, privPass}) {
    EXPECT_EQ(child.out().find(secret), std::string::npos);
    EXPECT_EQ(child.err().find(secret), std::string::npos);
  }
}

}  // namespace

// With --restore a device that a reload makes (added, or changed and so made
// anew) is handed its newest saved record before its first round, as at the
// start of a run; a kept device is not restored again.
TEST(RunnerReload, WithRestoreADeviceMadeByAReloadIsRestoredFirst) {
  SnmpSim::Options served;
  served.data_dir = profile_dir();
  served.probe_community = "controller";
  SnmpSim sim(served);
  TempDir tmp;
  const std::string path = tmp / "run.json";
  const std::string db = tmp / "h.db";
  // A first run saves a record of each device; 4's from the live profile, so
  // that its restored bytes cannot be mistaken for a round of the main run.
  write_file(path, config(sim.address(), {{1, ""}, {3, ""}}, false));
  {
    Child first(runner({path, "--history", db, "--ticks", "1"}));
    ASSERT_EQ(first.wait(60s), 0) << first.err();
    std::string live = config(sim.address(), {{4, ""}}, false);
    live.replace(live.find("\"controller\""), 12, "\"live\"");
    write_file(path, live);
    Child second(runner({path, "--history", db, "--ticks", "1"}));
    ASSERT_EQ(second.wait(60s), 0) << second.err();
  }
  std::vector<unsigned char> saved_4;
  for (const HistoryRow& row : history_rows(db)) {
    if (row.data_id == 4) saved_4 = row.record;
  }
  ASSERT_EQ(saved_4.size(), 1111u);

  write_file(path, config(sim.address(), {{1, ""}, {3, ""}}, false));
  Child child(runner({path, "--json", "--history", db, "--restore"}));
  ASSERT_TRUE(pump_until(
      child, [&] { return shown(child).rounds(1) >= 2 && shown(child).rounds(3) >= 2; }, 20s))
      << child.out() << child.err();
  write_file(path,
             config(sim.address(), {{1, ""}, {3, ", \"timeout_ms\": \"900\""}, {4, ""}}, false));
  const std::size_t lines_before = child.out_lines().size();
  child.signal(SIGHUP);
  ASSERT_TRUE(child.wait_for_err("smdhost: reloaded: 1 added, 0 removed, 1 changed, 1 kept\n", 30s))
      << child.err();
  ASSERT_TRUE(pump_until(
      child, [&] { return shown(child).rounds(3) >= 3 && shown(child).rounds(4) >= 1; }, 20s))
      << child.out() << child.err();
  child.signal(SIGTERM);
  ASSERT_EQ(child.wait(60s), 0) << child.err();

  // Per device, what came after the reload: the restored record first, and
  // only for the devices the reload made.
  struct Seen {
    int restores = 0;
    bool round_first = false;  // a round's record before any restore
    int rounds_after_restore = 0;
    std::vector<unsigned char> restored;
    std::vector<unsigned char> round;  // the first round's record
  };
  std::map<std::uint32_t, Seen> seen;
  const std::vector<std::string> lines = child.out_lines();
  for (std::size_t i = lines_before; i < lines.size(); ++i) {
    const Json::Value v = parse_json(lines[i]);
    if (v["event"].asString() != "record") continue;
    Seen& s = seen[v["device"].asUInt()];
    if (v["source"].asString() == "restore") {
      ++s.restores;
      s.restored = from_hex(v["record_hex"].asString());
    } else {
      if (s.restores == 0) s.round_first = true;
      if (s.restores != 0) ++s.rounds_after_restore;
      if (s.round.empty()) s.round = from_hex(v["record_hex"].asString());
    }
  }
  struct Case {
    const char* name;
    std::uint32_t id;
    int restores;
  };
  const Case cases[] = {{"kept", 1, 0}, {"changed", 3, 1}, {"added", 4, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(seen[c.id].restores, c.restores) << child.out();
    if (c.restores != 0) EXPECT_GE(seen[c.id].rounds_after_restore, 1) << child.out();
  }
  // The added device has no record from before the reload: none of its
  // rounds comes before its restore. (The changed device's old rounds may
  // still be on their way to the test when it counts where the reload was.)
  EXPECT_FALSE(seen[4].round_first) << child.out();
  // The added device's restore is the record the first run saved, restamped.
  ASSERT_EQ(seen[4].restored.size(), saved_4.size());
  const std::size_t stamp = saved_4.size() - 7;
  EXPECT_TRUE(std::equal(saved_4.begin(), saved_4.begin() + stamp, seen[4].restored.begin()));
  ASSERT_EQ(seen[4].round.size(), saved_4.size());
  EXPECT_FALSE(std::equal(saved_4.begin(), saved_4.begin() + stamp, seen[4].round.begin()))
      << "the live profile's record reads as the controller's: the restore is not told apart";
}
