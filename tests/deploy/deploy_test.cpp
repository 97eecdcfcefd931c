// What an operator deploys: the example configurations (each passes the
// settings check, and the site example runs against snmpsimd with every
// device up), the series the shipped rule tests feed promtool (shaped as a
// real scrape is), and the landing page as a real browser shows it.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "http_get.h"
#include "json_read.h"
#include "process.h"
#include "profile.h"
#include "snmpsim.h"
#include "temp_dir.h"

namespace {

using namespace tavrel_test;
using namespace std::chrono_literals;

const std::string kExamples = std::string(TAVREL_SOURCE_DIR) + "/examples";

// Where the examples keep their passphrase files; the check reads them, so
// the test makes them (mode 0600) in a folder of its own and points a copy
// of the example there.
const std::string kSecrets = "/etc/tavrel/secrets/";

std::vector<std::string> runner(const std::vector<std::string>& args) {
  return emulated_command(TAVREL_RUNNER_EMULATOR, TAVREL_RUNNER_PATH, args);
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

// An example pointed at this build's plug-in and at address, ticking
// every tick_seconds, written to path.
void point_example(const std::string& example, const std::string& address, double tick_seconds,
                   const std::string& path) {
  Json::Value config = parse_json(read_file(kExamples + "/" + example));
  config["plugin"] = TAVREL_PLUGIN_PATH;
  config["tick_seconds"] = tick_seconds;
  config.removeMember("ticks");
  for (Json::Value& device : config["devices"]) device["address"] = address;
  write_file(path, Json::writeString(Json::StreamWriterBuilder(), config));
}

std::uint16_t exporter_port(Child& child) {
  const std::string prefix = "smdhost: metrics on http://127.0.0.1:";
  if (!child.wait_for_err(prefix, 20s)) return 0;
  const std::size_t at = child.err().find(prefix) + prefix.size();
  return static_cast<std::uint16_t>(std::strtoul(child.err().c_str() + at, nullptr, 10));
}

// A series as "name{a=\"1\",b=\"2\"}" reads: its name and label names.
struct Shape {
  std::string name;
  std::set<std::string> labels;
  bool operator<(const Shape& o) const {
    return name != o.name ? name < o.name : labels < o.labels;
  }
};

Shape shape_of(const std::string& series) {
  Shape s;
  const std::size_t brace = series.find('{');
  s.name = series.substr(0, brace);
  if (brace == std::string::npos) return s;
  static const std::regex label(R"(([a-zA-Z_][a-zA-Z0-9_]*)=\"(?:[^\"\\]|\\.)*\")");
  const std::string inside = series.substr(brace);
  for (std::sregex_iterator it(inside.begin(), inside.end(), label), end; it != end; ++it) {
    s.labels.insert((*it)[1]);
  }
  return s;
}

TEST(Examples, EveryExamplePassesTheSettingsCheck) {
  std::vector<std::string> names;
  for (const char* name : {"demo.json", "site.json", "v3.json"}) names.push_back(name);
  // Every configuration in the folder is in the list above.
  const Finished listing = run_program({"/bin/sh", "-c", "ls '" + kExamples + "'/*.json"});
  ASSERT_EQ(listing.status, 0);
  EXPECT_EQ(split_lines(listing.out).size(), names.size()) << listing.out;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    TempDir secrets("tavrel-examples-secrets");
    std::string text = read_file(kExamples + "/" + name);
    for (std::size_t at = text.find(kSecrets); at != std::string::npos;
         at = text.find(kSecrets, at)) {
      const std::size_t end = text.find('"', at);
      const std::string file =
          secrets.path() + "/" + text.substr(at + kSecrets.size(), end - at - kSecrets.size());
      std::ofstream(file) << "example-passphrase-" << at << "\n";
      ASSERT_EQ(chmod(file.c_str(), 0600), 0);
      text.replace(at, end - at, file);
      at += file.size();
    }
    // The check loads the plug-in: the copy names the one built here (the
    // examples name the demo's), and nothing else relative to its folder.
    const std::string demo_plugin = "\"../build/demo/tavrel.so\"";
    const std::size_t plugin_at = text.find(demo_plugin);
    ASSERT_NE(plugin_at, std::string::npos) << text;
    text.replace(plugin_at, demo_plugin.size(), "\"" TAVREL_PLUGIN_PATH "\"");
    const std::string path = secrets.path() + "/" + name;
    std::ofstream(path) << text;
    // As the service runs: in the examples' folder, where mode 1 finds ./ini/.
    const Finished check = run_program(runner({"check", path, "--chdir", kExamples}));
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    EXPECT_EQ(check.out.find("warning"), std::string::npos) << check.out;
  }
}

TEST(Examples, TheSiteRunsWithEveryDeviceUpAndItsChecksAtWork) {
  SnmpSim sim([] {
    SnmpSim::Options o;
    o.data_dir = profile_dir();
    o.probe_community = "live";
    return o;
  }());
  TempDir tmp;
  point_example("site.json", sim.address(), 1, tmp / "site.json");
  const Finished run =
      run_program(runner({tmp / "site.json", "--ticks", "8", "--json"}), kExamples, 120s);
  EXPECT_EQ(run.status, 0) << run.err;
  std::map<std::string, std::set<std::string>> events;       // event -> devices
  std::map<std::string, std::set<std::string>> names_by_id;  // 103's threshold ids -> names
  for (const std::string& line : split_lines(run.out)) {
    const Json::Value v = parse_json(line);
    const std::string device =
        v.isMember("device") ? v["device"].asString() : v["data_id"].asString();
    events[v["event"].asString()].insert(device);
    if (v["event"] == "threshold") names_by_id[v["id"].asString()].insert(v["name"].asString());
  }
  // Each signal of ini/103.ini keeps an id of its own after the plug-in
  // rewrites the fourth and ninth characters.
  EXPECT_EQ(names_by_id.size(), 2u);
  for (const auto& [id, names] : names_by_id) EXPECT_EQ(names.size(), 1u) << id;
  EXPECT_EQ(events["record"], (std::set<std::string>{"101", "102", "103", "104"}));
  EXPECT_EQ(events["comm"], (std::set<std::string>{"101", "102", "103", "104"}));
  // Mode 5 bounds of 101 and 102; the mode-1 dictionary of 103.
  EXPECT_EQ(events["alarm"], (std::set<std::string>{"101", "102"}));
  EXPECT_EQ(events["threshold"], (std::set<std::string>{"103"}));
  for (const char* id : {"101", "102", "103", "104"}) {
    EXPECT_NE(run.err.find(std::string("smdhost: device ") + id + ": up"), std::string::npos)
        << id << "\n"
        << run.err;
  }
}

// The rule tests' input series against what a runner serves: every name
// and label set there must be one a scrape holds, less the job and instance
// that Prometheus adds (and up, which it makes).
TEST(AlertRules, TheRuleTestsFeedSeriesShapedAsTheExporterWritesThem) {
  SnmpSim sim([] {
    SnmpSim::Options o;
    o.data_dir = profile_dir();
    o.probe_community = "live";
    return o;
  }());
  TempDir tmp;
  point_example("site.json", sim.address(), 1, tmp / "site.json");
  Child run(runner({tmp / "site.json", "--metrics", "127.0.0.1:0"}), kExamples);
  const std::uint16_t port = exporter_port(run);
  ASSERT_NE(port, 0) << run.err();

  std::set<Shape> served;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  bool complete = false;
  while (!complete && std::chrono::steady_clock::now() < deadline) {
    run.pump_for(300ms);
    const HttpReply r = http_get(port, "/metrics");
    ASSERT_EQ(r.status, 200) << r.error;
    served.clear();
    std::set<std::string> names;
    for (const std::string& line : split_lines(r.body)) {
      if (line.empty() || line[0] == '#') continue;
      const Shape s = shape_of(line.substr(0, line.rfind(' ')));
      names.insert(s.name);
      served.insert(s);
    }
    complete = names.count("tavrel_alarm_active") != 0 &&
               names.count("tavrel_device_last_record_timestamp_seconds") != 0;
  }
  ASSERT_TRUE(complete) << "no alarm or record series within 30 s";

  const std::string tests =
      read_file(std::string(TAVREL_SOURCE_DIR) + "/tests/deploy/tavrel-rules.test.yml");
  static const std::regex input(R"(- series: '([^']*)')");
  std::size_t compared = 0;
  for (std::sregex_iterator it(tests.begin(), tests.end(), input), end; it != end; ++it) {
    Shape s = shape_of((*it)[1]);
    SCOPED_TRACE((*it)[1].str());
    if (s.name == "up") continue;
    EXPECT_EQ(s.labels.erase("job") + s.labels.erase("instance"), 2u);
    EXPECT_EQ(served.count(s), 1u);
    ++compared;
  }
  EXPECT_GE(compared, 6u);
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait(30s), 0) << run.err();
}

// The landing page as headless Chromium renders it: its text, after any
// script on the page would have run. A device address that is markup must
// arrive as text.
TEST(LandingPage, ABrowserShowsTheDevicesTheirStateAndALinkToTheMetrics) {
  const Finished found = run_program({"/bin/sh", "-c", "command -v chromium"});
  ASSERT_EQ(found.status, 0)
      << "chromium is not installed: this test reads the landing page in a real browser "
         "(scripts/deps.sh native installs it)";
  SnmpSim sim([] {
    SnmpSim::Options o;
    o.data_dir = profile_dir();
    o.probe_community = "live";
    return o;
  }());
  const std::string hostile = "<script>document.title='pwned'</script>&amp;<b>x</b>:161";
  TempDir tmp;
  write_file(tmp / "page.json",
             std::string("{\"plugin\": \"") + TAVREL_PLUGIN_PATH +
                 "\", \"tick_seconds\": 0.5, \"devices\": ["
                 "{\"data_id\": 7, \"address\": \"" +
                 sim.address() +
                 "\", \"settings\": {\"appSetting\": {\"community\": \"live\"}}},"
                 "{\"data_id\": 8, \"address\": \"" +
                 hostile +  // holds no character JSON escapes
                 "\", \"settings\": {\"appSetting\": {\"community\": \"live\", \"timeout_ms\": "
                 "\"100\", \"retries\": \"0\"}}}]}");
  Child run(runner({tmp / "page.json", "--metrics", "127.0.0.1:0"}));
  const std::uint16_t port = exporter_port(run);
  ASSERT_NE(port, 0) << run.err();
  // Until device 7 has committed a round.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline &&
         http_get(port, "/metrics").body.find("tavrel_device_up{data_id=\"7\"} 1") ==
             std::string::npos) {
    run.pump_for(200ms);
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::vector<std::string> browser = {
      "chromium", "--headless", "--disable-gpu", "--no-first-run", "--no-default-browser-check",
      "--user-data-dir=" + (tmp / "chromium"),
      // Nothing but the page: no updates, no lookups, any other address
      // through a proxy that is not there.
      "--disable-background-networking", "--disable-component-update", "--disable-sync",
      "--disable-extensions", "--proxy-server=http://127.0.0.1:9",
      "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1", "--dump-dom", url};
  if (geteuid() == 0) browser.insert(browser.begin() + 1, "--no-sandbox");
  const Finished page = run_program({"/bin/sh", "-c",
                                     [&] {
                                       std::string cmd = "exec";
                                       for (const std::string& a : browser) cmd += " '" + a + "'";
                                       return cmd + " 2>/dev/null";
                                     }()},
                                    "", 60s);
  ASSERT_EQ(page.status, 0) << page.out;
  const std::string& dom = page.out;
  EXPECT_NE(dom.find("<a href=\"/metrics\">/metrics</a>"), std::string::npos) << dom;
  EXPECT_NE(dom.find("<title>smdhost</title>"), std::string::npos) << dom;
  // It reloads itself: the tick of 0.5 s, raised to the 5 s floor.
  EXPECT_NE(dom.find("<meta http-equiv=\"refresh\" content=\"5\">"), std::string::npos) << dom;
  // One row per device: its id, address, mode and state, in order; then its
  // down reason, last record and that record's age.
  static const std::regex row(
      R"re(<tr><td>(\d+)</td><td>([^<]*)</td><td>(\w+)</td><td class="(\w+)">(\w+)</td>)re"
      R"re(<td>([^<]*)</td><td>([^<]*)</td><td>([^<]*)</td>)re");
  std::vector<std::vector<std::string>> rows;
  std::vector<std::vector<std::string>> extra;
  for (std::sregex_iterator it(dom.begin(), dom.end(), row), end; it != end; ++it) {
    rows.push_back({(*it)[1], (*it)[2], (*it)[3], (*it)[4], (*it)[5]});
    extra.push_back({(*it)[6], (*it)[7], (*it)[8]});
  }
  ASSERT_EQ(extra.size(), 2u) << dom;
  // Device 7 answers: no reason, a record a round or two old.
  EXPECT_EQ(extra[0][0], "-") << dom;
  static const std::regex age(R"re((\d+)\.\d s)re");
  std::smatch seconds;
  ASSERT_TRUE(std::regex_match(extra[0][2], seconds, age)) << dom;
  EXPECT_LT(std::stoi(seconds[1]), 10) << dom;
  // Device 8 has no agent at an address that is no address: down with the
  // reason it was told down with, no record and so no age.
  EXPECT_NE(extra[1][0], "-") << dom;
  EXPECT_NE(extra[1][0], "") << dom;
  EXPECT_EQ(extra[1][1], "-") << dom;
  EXPECT_EQ(extra[1][2], "-") << dom;
  const std::string shown_hostile =
      "&lt;script&gt;document.title='pwned'&lt;/script&gt;&amp;amp;&lt;b&gt;x&lt;/b&gt;:161";
  const std::vector<std::vector<std::string>> expected = {
      {"7", sim.address(), "tick", "up", "up"}, {"8", shown_hostile, "tick", "down", "down"}};
  EXPECT_EQ(rows, expected) << dom;
  EXPECT_EQ(dom.find("pwned</title>"), std::string::npos) << dom;
  EXPECT_EQ(dom.find("<b>x</b>"), std::string::npos) << dom;
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait(30s), 0) << run.err();
}

}  // namespace
