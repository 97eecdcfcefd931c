// The runner's Prometheus exporter end to end: smdhost --metrics samples
// snmpsimd or our scripted agent, a real Prometheus server scrapes it, and
// the test asks the server's query API what it stored; promtool's strict
// parser checks whole scrapes.
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "http_get.h"
#include "json_read.h"
#include "process.h"
#include "profile.h"
#include "prometheus_server.h"
#include "record_layout.h"
#include "runner_output.h"
#include "scripted_agent.h"
#include "snmprec.h"
#include "snmpsim.h"
#include "temp_dir.h"

namespace {

using namespace tavrel_test;
using namespace std::chrono_literals;

// Has no trailing dot: users put one between it and a field's suffix.
const std::string kRoot = "1.3.6.1.4.1.2011.6.178.1.1";

// The runner's command line; an armhf runner runs under the emulator.
std::vector<std::string> runner(const std::vector<std::string>& args) {
  return emulated_command(TAVREL_RUNNER_EMULATOR, TAVREL_RUNNER_PATH, args);
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  // A fatal assertion needs a function returning void, and it leaves this function alone: after a
  // failed write the calling test carries on.
  ASSERT_TRUE(out.good()) << path;
}

// The texts are pasted into the configuration as they are, without escaping. That lets a test hand
// the runner settings with bytes that are not UTF-8, but the caller has to supply valid JSON
// wherever it wants it.
struct Device {
  std::uint32_t data_id;
  std::string address;
  std::string settings;  // JSON text
};

// With ticks at 0 the key is left out; such runs are ended by --ticks on the command line or by
// SIGTERM. For example, one device 7 at "a:1" with settings "{}", "0.2" and 1 tick gives
// "tick_seconds": 0.2, "ticks": 1, "devices": [{"data_id": 7, "address": "a:1", "settings": {}}].
std::string config(const std::vector<Device>& devices, const char* tick_seconds, int ticks = 0) {
  std::string text = "{\"plugin\": \"" TAVREL_PLUGIN_PATH "\", \"tick_seconds\": ";
  text += tick_seconds;
  if (ticks > 0) text += ", \"ticks\": " + std::to_string(ticks);
  text += ", \"devices\": [";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    text += (i ? ", " : "") + std::string("{\"data_id\": ") + std::to_string(devices[i].data_id) +
            ", \"address\": \"" + devices[i].address + "\", \"settings\": " + devices[i].settings +
            "}";
  }
  return text + "]}";
}

// The records the runner printed from rounds (not restores), in order.
std::vector<Json::Value> round_records(const Child& child) {
  std::vector<Json::Value> out;
  for (const std::string& line : child.out_lines()) {
    const Json::Value v = parse_json(line);
    // The value is const, so looking up a missing key yields null, which reads as an empty string:
    // lines of another shape drop out here.
    if (v["event"].asString() == "record" && v["source"].asString() == "round") out.push_back(v);
  }
  return out;
}

// The exporter's port, read from the runner's start-up line; 0 when the
// line does not come.
std::uint16_t exporter_port(Child& child, const std::string& host = "127.0.0.1") {
  // The tests ask for port 0, so the number in this line is the one source for the port really
  // bound. An IPv6 host has to be passed with its brackets, as the runner prints it.
  const std::string prefix = "smdhost: metrics on http://" + host + ":";
  if (!child.wait_for_err(prefix, 20s)) return 0;
  const std::size_t at = child.err().find(prefix) + prefix.size();
  return static_cast<std::uint16_t>(std::strtoul(child.err().c_str() + at, nullptr, 10));
}

// The record field's name for an OID suffix: "1.1.1.0" -> "oid_1_1_1_0".
std::string name_of(const std::string& suffix) {
  std::string name = "oid_" + suffix;
  std::replace(name.begin(), name.end(), '.', '_');
  return name;
}

std::string field_name(const FieldRow& row) { return name_of(row.suffix); }

// One scrape's samples: "name{labels}" -> value text.
std::map<std::string, std::string> samples(const std::string& exposition) {
  std::map<std::string, std::string> out;
  for (const std::string& line : split_lines(exposition)) {
    if (line.empty() || line[0] == '#') continue;
    // Split at the last space, because label values can hold spaces themselves: in f{text="say
    // hi"} 1 the key runs up to the closing brace and the value is 1. This relies on samples that
    // carry no timestamp after the value.
    const std::size_t space = line.rfind(' ');
    if (space == std::string::npos) continue;
    out[line.substr(0, space)] = line.substr(space + 1);
  }
  return out;
}

// Samples of one family for one device.
std::size_t count_of(const std::map<std::string, std::string>& all, const std::string& family,
                     std::uint32_t data_id) {
  // The closing quote belongs to the prefix; without it device 1 would also count the series of
  // devices 10 to 19. Further labels may follow.
  const std::string prefix = family + "{data_id=\"" + std::to_string(data_id) + "\"";
  std::size_t n = 0;
  for (const auto& [key, value] : all) n += key.rfind(prefix, 0) == 0;
  return n;
}

std::string value_of(const std::map<std::string, std::string>& all, const std::string& family,
                     std::uint32_t data_id) {
  // The whole key must match, so this finds families whose single label is data_id. An absent
  // series gives an empty string, which callers can tell from a value of "0".
  const auto found = all.find(family + "{data_id=\"" + std::to_string(data_id) + "\"}");
  return found == all.end() ? std::string() : found->second;
}

// promtool's verdict on a scrape: its exit status and what it said.
Finished promtool_check(const TempDir& dir, const std::string& exposition) {
  write_file(dir / "scrape.txt", exposition);
  // With exec the shell is replaced by promtool, so the status is promtool's own. Its error output
  // is folded into the standard output, which is what failing tests print.
  return run_program(
      {"/bin/sh", "-c", "exec promtool check metrics < '" + (dir / "scrape.txt") + "' 2>&1"});
}

SnmpSim::Options served(const std::string& dir, const std::string& community) {
  SnmpSim::Options options;
  options.data_dir = dir;
  options.probe_community = community;
  return options;
}

// The demo's device: mode 5 with a threshold on the moving supply value.
const char kLiveSettings[] =
    R"({"appSetting": {"b_mode": "5", "community": "live", "check_values": "1",
                       "timeout_ms": "300", "retries": "0"},
        "thresholdSetting": {"supply": {"ID": "7001", "SignalName": "oid_7_1_3_1_1_0",
                             "UpValue": "245", "UpReconverValue": "215", "UpAlarmLevel": "2"}}})";

// The blocks build on each other and must stay in this order: the first needs the scrapes gathered
// during the 16 seconds, the second a device that still answers, and the third stops the simulator
// for good.
TEST(PrometheusEndToEnd, TheServerStoresWhatTheRunnerSawAndSeesItGoDown) {
  SnmpSim sim(served(profile_dir(), "live"));
  TempDir tmp;
  write_file(tmp / "run.json", config({{7, sim.address(), kLiveSettings}}, "0.5"));
  Child run(runner({tmp / "run.json", "--json", "--metrics", "127.0.0.1:0"}));
  const std::uint16_t port = exporter_port(run);
  ASSERT_NE(port, 0) << run.err();
  PrometheusServer prometheus({"127.0.0.1:" + std::to_string(port)});
  // Passed to each wait on the server, so that the runner's output keeps being taken in while the
  // test waits; round_records later depends on it.
  const auto idle = [&] { run.pump_for(200ms); };

  ASSERT_TRUE(
      prometheus.wait_for(R"(up{job="tavrel"})", [](double v) { return v == 1; }, idle, 20s))
      << prometheus.log();

  // The supply value moves as 230 + 30 sin(t/2): 16 s of one-second
  // scrapes see it above 245 and below 215.
  const auto until = std::chrono::steady_clock::now() + 16s;
  while (std::chrono::steady_clock::now() < until) idle();

  {
    SCOPED_TRACE("an alarm's state follows the moving value");
    // The [30s] selector returns the raw samples with their scrape times, not one evaluated value,
    // and reaches back over the whole 16 second wait.
    const Json::Value values =
        prometheus.query(R"(tavrel_field_value{data_id="7",field="oid_7_1_3_1_1_0"}[30s])");
    const Json::Value states = prometheus.query(
        R"(tavrel_alarm_active{data_id="7",alarm_id="7001001",signal="oid_7_1_3_1_1_0"}[30s])");
    ASSERT_EQ(values.size(), 1u) << values;
    ASSERT_EQ(states.size(), 1u) << states;
    EXPECT_EQ(values[0]["metric"]["oid"].asString(), kRoot + ".7.1.3.1.1.0");
    // Field and alarm come from the same scrape and so carry the same timestamp, which makes an
    // exact match on a double sound as the pairing key.
    std::map<double, double> value_at;  // scrape time -> value
    for (const Json::Value& s : values[0]["values"]) value_at[s[0].asDouble()] = sample_value(s);
    int paired = 0;
    int active = 0;
    int inactive = 0;
    for (const Json::Value& s : states[0]["values"]) {
      const auto found = value_at.find(s[0].asDouble());
      if (found == value_at.end()) continue;
      ++paired;
      const double v = found->second;
      const double state = sample_value(s);
      (state == 1 ? active : inactive) += 1;
      // Between the two bounds the state depends on the way there: at 230 the alarm is off while
      // the value rises from 215 and on while it falls from 245. So just the values at or beyond a
      // bound are checked.
      if (v >= 245) {
        EXPECT_EQ(state, 1) << "value " << v << " at " << found->first;
      }
      if (v <= 215) {
        EXPECT_EQ(state, 0) << "value " << v << " at " << found->first;
      }
    }
    // Without these three counts the loop would also pass with no pairs at all, or with an alarm
    // that never changed.
    EXPECT_GE(paired, 10);
    EXPECT_GT(active, 0) << "the alarm was never seen active";
    EXPECT_GT(inactive, 0) << "the alarm was never seen cleared";
  }

  {
    SCOPED_TRACE("every float field equals the runner's JSON record of the same round");
    // Both families are asked for in one query, so that the round counter and the values belong
    // together. Two queries could straddle a scrape and compare the values with the wrong record.
    const Json::Value result = prometheus.query(
        R"({__name__=~"tavrel_field_value|tavrel_device_rounds_committed_total",data_id="7"})");
    std::set<double> times;
    std::uint64_t round = 0;
    for (const Json::Value& s : result) {
      times.insert(s["value"][0].asDouble());
      if (s["metric"]["__name__"].asString() == "tavrel_device_rounds_committed_total") {
        round = static_cast<std::uint64_t>(sample_value(s["value"]));
      }
    }
    ASSERT_EQ(times.size(), 1u) << "samples of more than one scrape: " << result;
    ASSERT_GE(round, 1u);
    std::vector<Json::Value> records = round_records(run);
    // The server may know of a round before its JSON line has been read from the runner, so this
    // gives the line up to 50 x 200 ms, or 10 s, to come.
    for (int i = 0; i < 50 && records.size() < round; ++i) {
      run.pump_for(200ms);
      records = round_records(run);
    }
    ASSERT_GE(records.size(), round);
    // The counter starts at 1 with the first committed round and the one device prints one record
    // per round, so round 3 is records[2].
    const Json::Value& record = records[round - 1];
    std::map<std::string, std::string> oid_of;
    std::size_t finite = 0;
    for (const FieldRow& row : kRecordFields) {
      if (row.kind != FieldKind::kFloat) continue;
      oid_of[field_name(row)] = kRoot + "." + row.suffix;
      // Counts the float fields that the JSON shows as numbers. The exporter must show exactly as
      // many series, no more and no fewer.
      finite += record[field_name(row)].isNumeric();
    }
    std::size_t compared = 0;
    for (const Json::Value& s : result) {
      if (s["metric"]["__name__"].asString() != "tavrel_field_value") continue;
      const std::string field = s["metric"]["field"].asString();
      SCOPED_TRACE(field);
      ASSERT_TRUE(record[field].isNumeric()) << record[field];
      // The record holds 4-byte floats while both texts are read as doubles. Comparing as float
      // removes digits that differ just in how each side printed the same value.
      EXPECT_EQ(static_cast<float>(sample_value(s["value"])), record[field].asFloat());
      EXPECT_EQ(s["metric"]["oid"].asString(), oid_of[field]);
      ++compared;
    }
    // The loop looks at series that exist, so this is what notices a missing one. The next line
    // guards against a record that is almost empty.
    EXPECT_EQ(compared, finite);
    EXPECT_GT(compared, 50u);
  }

  {
    SCOPED_TRACE("the simulator stops: communication 0, the record's series dropped");
    // Read before the simulator stops, as the lower limit for the later check: the counter may
    // still grow by a round under way, but must not start over.
    const std::string rounds_before =
        prometheus.query(R"(tavrel_device_rounds_committed_total{data_id="7"})")[0]["value"][1]
            .asString();
    sim.stop();
    ASSERT_TRUE(prometheus.wait_for(R"(tavrel_device_up{data_id="7"})",
                                    [](double v) { return v == 0; }, idle, 20s))
        << run.err();
    // The query comes after the device was seen down, so an empty result means that the server was
    // told the series ended, not that it has yet to scrape.
    EXPECT_TRUE(prometheus.query(R"(tavrel_field_value{data_id="7"})").empty());
    EXPECT_TRUE(prometheus.query(R"(tavrel_field_text_info{data_id="7"})").empty());
    const Json::Value rounds =
        prometheus.query(R"(tavrel_device_rounds_committed_total{data_id="7"})");
    ASSERT_EQ(rounds.size(), 1u);
    EXPECT_GE(sample_value(rounds[0]["value"]), std::strtod(rounds_before.c_str(), nullptr));
    EXPECT_EQ(
        prometheus.query(R"(tavrel_device_last_record_timestamp_seconds{data_id="7"})").size(), 1u);
    const Json::Value failed =
        prometheus.query(R"(tavrel_device_consecutive_failed_rounds{data_id="7"})");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_GE(sample_value(failed[0]["value"]), 1);
    // Two different signals: up is the server's own verdict on the scrape, tavrel_device_up the
    // exporter's on the device. Losing the device must not touch the first.
    EXPECT_TRUE(
        prometheus.wait_for(R"(up{job="tavrel"})", [](double v) { return v == 1; }, idle, 5s))
        << "the exporter itself stays up";
  }

  run.signal(SIGTERM);
  EXPECT_EQ(run.wait(30s), 0) << run.err();
}

// Texts no real agent serves on demand, as the agent sends them, the label
// value the exposition must carry and the text Prometheus must store.
struct TextCase {
  const char* name;
  const char* suffix;  // a text field of the record
  // A std::string and not a C string, so that a case can hold a NUL: "before\0after" is 6 + 1 + 5
  // = 12 bytes, the length given with it below.
  std::string served;
  std::string exposed;  // between the quotes of text="..."
  std::string stored;
};

const std::vector<TextCase>& text_cases() {
  // Each byte that is no part of a valid character becomes one U+FFFD, the bytes EF BF BD, so a
  // three-byte character cut after two bytes gives two of them. In the width case 45 letters and 3
  // bytes make 48; 47 are kept, which leaves two bytes of the character and again two
  // replacements.
  static const std::vector<TextCase> cases = {
      {"quotes", "1.1.1.0", "say \"hi\"", "say \\\"hi\\\"", "say \"hi\""},
      {"backslashes", "1.1.2.0", "C:\\dir\\", "C:\\\\dir\\\\", "C:\\dir\\"},
      {"new line", "1.1.6.0", "two\nlines", "two\\nlines", "two\nlines"},
      {"tab and carriage return", "1.1.7.0", "a\tb\rc", "a\tb\rc", "a\tb\rc"},
      {"lone invalid byte", "1.1.10.0", "bad \xFF byte", "bad \xEF\xBF\xBD byte",
       "bad \xEF\xBF\xBD byte"},
      {"sequence cut short", "1.1.13.0", "cut \xE6\xB8", "cut \xEF\xBF\xBD\xEF\xBF\xBD",
       "cut \xEF\xBF\xBD\xEF\xBF\xBD"},
      // 45 letters and a three-byte character: the field keeps 47 bytes.
      {"character cut by the width", "1.3.1.2.1", std::string(45, 'a') + "\xE6\xB8\xA9",
       std::string(45, 'a') + "\xEF\xBF\xBD\xEF\xBF\xBD",
       std::string(45, 'a') + "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"NUL inside", "1.4.1.1.2.1", std::string("before\0after", 12), "before", "before"},
      {"valid UTF-8", "1.4.2.1.2.1", "\xE6\xB8\xA9\xE5\xBA\xA6 \"A\"",
       "\xE6\xB8\xA9\xE5\xBA\xA6 \\\"A\\\"", "\xE6\xB8\xA9\xE5\xBA\xA6 \"A\""},
  };
  return cases;
}

std::size_t offset_of(const std::string& suffix) {
  for (const FieldRow& row : kRecordFields) {
    if (suffix == row.suffix) return row.offset;
  }
  // Not fatal: the test is marked as failed and goes on with offset 0, so an unknown suffix makes
  // the caller write to the start of the record.
  ADD_FAILURE() << "no field " << suffix;
  return 0;
}

// Runs the runner twice on one database. The first run polls the agent once and saves a record,
// the test then changes that record in the database, and the second run restores it and exports
// the mixture of restored and freshly read fields.
TEST(Exposition, HostileTextsAndNonFiniteValuesPassPromtoolAndReachPrometheus) {
  std::vector<Binding> table = {Binding::integer(make_oid(kRoot + ".7.1.3.1.1.0"), 230)};
  for (const TextCase& c : text_cases()) {
    table.push_back(Binding::octets(make_oid(kRoot + "." + c.suffix), c.served));
  }
  ScriptedAgent agent(serve_table(table));
  TempDir tmp;
  const std::string settings = R"({"appSetting": {"community": "c", "timeout_ms": "2000"}})";
  write_file(tmp / "run.json", config({{7, agent.address(), settings}}, "0.3"));
  const std::string db = tmp / "history.db";
  // The configuration sets no ticks, so --ticks 1 is what ends this run; run_program waits for the
  // exit.
  const Finished first = run_program(runner({tmp / "run.json", "--ticks", "1", "--history", db}));
  ASSERT_EQ(first.status, 0) << first.err;

  // Non-finite floats and a text filling its whole width reach a record
  // only through a restore: put them in the saved one. A round keeps what
  // the agent does not serve.
  const auto rows = history_rows(db);
  ASSERT_EQ(rows.size(), 1u);
  std::vector<unsigned char> saved = rows[0].record;
  // Has to hold before the copies below, which write at fixed offsets into this buffer.
  ASSERT_EQ(saved.size(), kRecordSize);
  struct FloatCase {
    const char* suffix;
    float value;
  };
  const FloatCase floats[] = {{"7.1.3.1.2.0", std::numeric_limits<float>::quiet_NaN()},
                              {"7.1.3.1.4.0", std::numeric_limits<float>::infinity()},
                              {"7.1.3.1.6.0", -std::numeric_limits<float>::infinity()},
                              {"7.1.3.1.7.0", 1.5f}};
  // Copies the bytes of the float, so NaN and the infinities arrive as they are and the offset
  // needs no alignment.
  for (const FloatCase& f : floats) std::memcpy(saved.data() + offset_of(f.suffix), &f.value, 4);
  const char* wide = "1.4.3.1.2.1";  // not served: 48 bytes and no NUL
  // Fills the field to its last byte, leaving no room for a terminator; the exporter is expected
  // to show 47 of the 48 letters.
  std::memset(saved.data() + offset_of(wide), 'w', kTextWidth);
  {
    // The block releases the database before the second runner opens it.
    HistoryDb handle = open_history(db);
    sqlite3_stmt* s = nullptr;
    // No WHERE clause is needed, as the table was found to hold a single row.
    ASSERT_EQ(sqlite3_prepare_v2(handle.get(), "UPDATE history SET record = ?", -1, &s, nullptr),
              SQLITE_OK);
    sqlite3_bind_blob(s, 1, saved.data(), static_cast<int>(saved.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
    // The statement must be finalized before the handle goes, since SQLite does not close a
    // connection that still has statements.
    sqlite3_finalize(s);
  }

  Child run(runner(
      {tmp / "run.json", "--json", "--history", db, "--restore", "--metrics", "127.0.0.1:0"}));
  const std::uint16_t port = exporter_port(run);
  ASSERT_NE(port, 0) << run.err();
  ASSERT_TRUE(run.wait_for_lines(2, 20s)) << run.err();  // the restore and a round
  run.pump_for(500ms);
  const HttpReply scrape = http_get(port, "/metrics");
  ASSERT_EQ(scrape.status, 200) << scrape.error;

  const Finished lint = promtool_check(tmp, scrape.body);
  EXPECT_EQ(lint.status, 0) << lint.out << "\n" << scrape.body;
  const auto all = samples(scrape.body);

  {
    SCOPED_TRACE("compressed, as Prometheus asks: the same series");
    const HttpReply packed = http_get(port, "/metrics", 5s, false, "Accept-Encoding: gzip\r\n");
    ASSERT_EQ(packed.status, 200) << packed.error;
    EXPECT_NE(packed.head.find("Content-Encoding: gzip"), std::string::npos) << packed.head;
    EXPECT_LT(packed.body.size(), scrape.body.size() / 2);
    write_file(tmp / "scrape.gz", packed.body);
    const Finished unpacked =
        run_program({"/bin/sh", "-c", "exec gzip -dc < '" + (tmp / "scrape.gz") + "'"});
    ASSERT_EQ(unpacked.status, 0) << unpacked.err;
    EXPECT_EQ(promtool_check(tmp, unpacked.out).status, 0);
    const auto again = samples(unpacked.out);
    // Rounds go on between the two scrapes, so values such as counters may differ; the keys alone
    // are compared. Both maps are sorted, so equal sets of series give equal vectors.
    std::vector<std::string> keys;
    std::vector<std::string> keys_again;
    for (const auto& [key, value] : all) keys.push_back(key);
    for (const auto& [key, value] : again) keys_again.push_back(key);
    EXPECT_EQ(keys, keys_again);
  }
  // The keys are compared as text, so the tests also pin the order of the labels: data_id, field,
  // oid, text.
  const std::string device = "data_id=\"7\",field=\"";
  for (const TextCase& c : text_cases()) {
    SCOPED_TRACE(c.name);
    const std::string key = "tavrel_field_text_info{" + device + name_of(c.suffix) + "\",oid=\"" +
                            kRoot + "." + c.suffix + "\",text=\"" + c.exposed + "\"}";
    // The count comes first because at() throws on a missing key; this way a missing series is
    // reported with the scrape and does not abort the test.
    EXPECT_TRUE(all.count(key) == 1 && all.at(key) == "1") << key << "\n" << scrape.body;
  }
  const std::string wide_key = "tavrel_field_text_info{" + device + "oid_1_4_3_1_2_1\",oid=\"" +
                               kRoot + ".1.4.3.1.2.1\",text=\"" + std::string(47, 'w') + "\"}";
  EXPECT_EQ(all.count(wide_key), 1u) << "a full-width text is cut at 47 bytes";
  for (const FloatCase& f : floats) {
    SCOPED_TRACE(f.suffix);
    // Looks for the field in the whole scrape, in whatever family. The quote after the name keeps
    // a longer field name from matching. Of the four values just 1.5 may show up.
    const bool shown = scrape.body.find("field=\"" + name_of(f.suffix) + "\"") != std::string::npos;
    EXPECT_EQ(shown, std::isfinite(f.value));
  }
  EXPECT_EQ(all.count("tavrel_field_value{" + device + "oid_7_1_3_1_7_0\",oid=\"" + kRoot +
                      ".7.1.3.1.7.0\"}"),
            1u);

  // What the real server makes of it: the texts as stored.
  PrometheusServer prometheus({"127.0.0.1:" + std::to_string(port)});
  const auto idle = [&] { run.pump_for(200ms); };
  ASSERT_TRUE(
      prometheus.wait_for(R"(up{job="tavrel"})", [](double v) { return v == 1; }, idle, 20s))
      << prometheus.log();
  std::map<std::string, std::string> stored;
  for (const Json::Value& s : prometheus.query(R"(tavrel_field_text_info{data_id="7"})")) {
    stored[s["metric"]["field"].asString()] = s["metric"]["text"].asString();
  }
  for (const TextCase& c : text_cases()) {
    SCOPED_TRACE(c.name);
    // A text the server did not store reads as an empty string from the map, which differs from
    // each expected text.
    EXPECT_EQ(stored[name_of(c.suffix)], c.stored);
  }
  // The NaN field again, this time from the server's side: the series must not exist there, not
  // merely hold NaN.
  EXPECT_TRUE(prometheus.query(R"(tavrel_field_value{field="oid_7_1_3_1_2_0"})").empty());

  run.signal(SIGTERM);
  EXPECT_EQ(run.wait(30s), 0) << run.err();
}

TEST(Exposition, DownDevicesKeepOnlyTheirStateAndScrapesDoNotWaitForRounds) {
  const std::vector<Binding> profile =
      bindings_from_snmprec(read_snmprec(profile_file("controller")));
  ScriptedAgent good(serve_table(profile));
  ScriptedAgent fading(serve_table(profile));
  ScriptedAgent silent([](const Request&, int) { return Reply::none(); });
  const std::string fast = R"({"appSetting": {"non_repeaters": "0", "timeout_ms": "2000",
                                                "retries": "0"}})";
  const std::string slow = R"({"appSetting": {"timeout_ms": "1500", "retries": "0"}})";
  std::vector<Device> devices;
  for (std::uint32_t id = 1; id <= 16; ++id) devices.push_back({id, good.address(), fast});
  constexpr std::uint32_t kFading = 17;
  devices.push_back({kFading, fading.address(), fast});
  for (std::uint32_t id = 18; id <= 21; ++id) devices.push_back({id, silent.address(), slow});

  TempDir tmp;
  write_file(tmp / "run.json", config(devices, "0.2"));
  // One worker: the silent devices' rounds hold the tick one after another.
  Child run(runner({tmp / "run.json", "--metrics", "127.0.0.1:0", "--tick-workers", "1"}));
  const std::uint16_t port = exporter_port(run);
  ASSERT_NE(port, 0) << run.err();

  // Scrapes until done(samples) holds; every scrape must answer promptly,
  // also while a silent device holds the tick for its timeout.
  std::chrono::steady_clock::duration slowest{};
  int scrapes = 0;
  std::string last;
  const auto scrape_until = [&](auto done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const HttpReply r = http_get(port, "/metrics", 5s);
      EXPECT_EQ(r.status, 200) << r.error;
      if (r.status != 200) return false;
      slowest = std::max(slowest, r.elapsed);
      ++scrapes;
      last = r.body;
      if (done(samples(r.body))) return true;
      run.pump_for(50ms);
    }
    return false;
  };

  // The first tick: the answering devices commit, then four silent ones
  // hold it for 4 x 1.5 s. Scrape through that.
  ASSERT_TRUE(scrape_until(
      [&](const auto& s) {
        return value_of(s, "tavrel_device_rounds_committed_total", kFading) == "1";
      },
      20s))
      << last;
  const auto held_until = std::chrono::steady_clock::now() + 3s;
  EXPECT_TRUE(
      scrape_until([&](const auto&) { return std::chrono::steady_clock::now() > held_until; }, 5s));
  const auto during = samples(last);
  EXPECT_EQ(value_of(during, "tavrel_device_rounds_committed_total", kFading), "1")
      << "the tick was still held";
  const std::string stamp =
      value_of(during, "tavrel_device_last_record_timestamp_seconds", kFading);
  ASSERT_FALSE(stamp.empty());

  fading.set_script([](const Request&, int) { return Reply::none(); });
  ASSERT_TRUE(scrape_until(
      [&](const auto& s) {
        return value_of(s, "tavrel_device_up", kFading) == "0" &&
               value_of(s, "tavrel_device_consecutive_failed_rounds", 21) == "1";
      },
      30s))
      << last;
  const auto after = samples(last);
  const std::size_t floats = count_of(after, "tavrel_field_value", 1);
  EXPECT_GT(floats, 50u);
  for (const Device& d : devices) {
    SCOPED_TRACE("device " + std::to_string(d.data_id));
    const bool answering = d.data_id < kFading;
    EXPECT_EQ(value_of(after, "tavrel_device_up", d.data_id), answering ? "1" : "0");
    EXPECT_EQ(count_of(after, "tavrel_field_value", d.data_id), answering ? floats : 0u);
    EXPECT_EQ(count_of(after, "tavrel_field_text_info", d.data_id), answering ? 16u : 0u);
    if (d.data_id == kFading) {
      EXPECT_EQ(value_of(after, "tavrel_device_last_record_timestamp_seconds", d.data_id), stamp);
      EXPECT_EQ(value_of(after, "tavrel_device_rounds_committed_total", d.data_id), "1");
      EXPECT_EQ(value_of(after, "tavrel_device_consecutive_failed_rounds", d.data_id), "1");
    } else if (!answering) {
      EXPECT_EQ(count_of(after, "tavrel_device_last_record_timestamp_seconds", d.data_id), 0u);
      EXPECT_EQ(value_of(after, "tavrel_device_rounds_committed_total", d.data_id), "0");
      EXPECT_EQ(value_of(after, "tavrel_device_consecutive_failed_rounds", d.data_id), "1");
    } else {
      EXPECT_EQ(value_of(after, "tavrel_device_consecutive_failed_rounds", d.data_id), "0");
    }
  }
  const Finished lint = promtool_check(tmp, last);
  EXPECT_EQ(lint.status, 0) << lint.out;

  std::printf("%d scrapes, slowest %.1f ms\n", scrapes,
              std::chrono::duration<double, std::milli>(slowest).count());
  EXPECT_LT(slowest, 1s) << "a scrape waited (for a round?)";
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait(30s), 0) << run.err();
}

// A sampler's change reaches /metrics when the runner learns it, also while
// the only tick worker is held by a silent tick-mode device for its 20 s
// timeout; the tick, once it ends, is counted late.
TEST(Exposition, ASamplersDownShowsWhileATickModeRoundHoldsTheTick) {
  const std::vector<Binding> profile =
      bindings_from_snmprec(read_snmprec(profile_file("controller")));
  ScriptedAgent fading(serve_table(profile));
  ScriptedAgent silent([](const Request&, int) { return Reply::none(); });
  const std::vector<Device> devices = {
      {1, fading.address(),
       R"({"appSetting": {"non_repeaters": "0", "timeout_ms": "500", "retries": "0",
                          "use_thread": "1"}})"},
      {2, silent.address(), R"({"appSetting": {"timeout_ms": "20000", "retries": "0"}})"},
  };
  TempDir tmp;
  write_file(tmp / "run.json", config(devices, "1"));
  Child run(
      runner({tmp / "run.json", "--json", "--metrics", "127.0.0.1:0", "--tick-workers", "1"}));
  const std::uint16_t port = exporter_port(run);
  ASSERT_NE(port, 0) << run.err();
  std::string last;
  const auto scrape_until = [&](auto done, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      const HttpReply r = http_get(port, "/metrics", 5s);
      if (r.status == 200) {
        last = r.body;
        if (done(samples(r.body))) return true;
      }
      run.pump_for(50ms);
    }
    return false;
  };
  // No tick has ended: the series of the last tick is not there yet.
  const auto tick_held = [](const auto& s) {
    return s.count("tavrel_runner_last_tick_duration_seconds") == 0;
  };
  ASSERT_TRUE(
      scrape_until([&](const auto& s) { return value_of(s, "tavrel_device_up", 1) == "1"; }, 15s))
      << last;
  EXPECT_TRUE(tick_held(samples(last))) << last;
  fading.set_script([](const Request&, int) { return Reply::none(); });
  ASSERT_TRUE(
      scrape_until([&](const auto& s) { return value_of(s, "tavrel_device_up", 1) == "0"; }, 15s))
      << last;
  EXPECT_TRUE(tick_held(samples(last))) << "the down waited for the tick\n" << last;
  EXPECT_EQ(samples(last)[R"(tavrel_device_downs_total{data_id="1",reason="no answer"})"], "1")
      << last;
  // The 20 s round ends the first tick, 19 s past its period.
  ASSERT_TRUE(scrape_until([&](const auto& s) { return !tick_held(s); }, 40s)) << last;
  EXPECT_EQ(samples(last)["tavrel_runner_ticks_late_total"], "1") << last;
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait(40s), 0) << run.err();
  const std::string said =
      "past its period of 1.0 s: the ticks it overran are skipped (said once; "
      "--metrics counts each late tick)";
  EXPECT_NE(run.err().find("smdhost: tick 1 took 20."), std::string::npos) << run.err();
  EXPECT_NE(run.err().find(said), std::string::npos) << run.err();
}

// Threshold IDs come from the settings, not from the device: bytes that
// are not UTF-8 there, and the characters the format escapes, must leave a
// scrape that promtool and Prometheus take.
TEST(Exposition, SettingsTextsAsLabelsPassPromtoolAndReachPrometheus) {
  ScriptedAgent agent(serve_table({Binding::integer(make_oid(kRoot + ".7.1.3.1.1.0"), 230),
                                   Binding::integer(make_oid(kRoot + ".7.1.3.1.2.0"), 20),
                                   Binding::octets(make_oid(kRoot + ".1.1.1.0"), "ok")}));
  struct LabelCase {
    const char* name;
    const char* signal;
    std::string id;       // as the settings file holds it (JSON escapes included)
    std::string exposed;  // between the quotes of alarm_id="...", less the upper bound's "001"
    std::string stored;
  };
  const LabelCase cases[] = {
      {"invalid byte", "oid_7_1_3_1_1_0",
       "70\xFF"
       "1",
       "70\xEF\xBF\xBD"
       "1",
       "70\xEF\xBF\xBD"
       "1"},
      {"quote, backslash, new line and a cut sequence", "oid_7_1_3_1_2_0", "q\\\"b\\\\n\\n\xE6\xB8",
       "q\\\"b\\\\n\\n\xEF\xBF\xBD\xEF\xBF\xBD", "q\"b\\n\n\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  std::string bounds;
  for (const LabelCase& c : cases) {
    bounds += std::string(bounds.empty() ? "" : ", ") + "\"" + c.signal + "\": {\"ID\": \"" + c.id +
              "\", \"SignalName\": \"" + c.signal +
              "\", \"UpValue\": \"500\", \"UpReconverValue\": \"400\", \"UpAlarmLevel\": \"2\"}";
  }
  const std::string settings =
      R"({"appSetting": {"b_mode": "5", "community": "c", "check_values": "1",
                         "timeout_ms": "2000", "retries": "0"}, "thresholdSetting": {)" +
      bounds + "}}";
  TempDir tmp;
  write_file(tmp / "run.json", config({{7, agent.address(), settings}}, "0.3"));
  Child run(runner({tmp / "run.json", "--json", "--metrics", "127.0.0.1:0"}));
  const std::uint16_t port = exporter_port(run);
  ASSERT_NE(port, 0) << run.err();

  std::map<std::string, std::string> all;
  std::string body;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    const HttpReply r = http_get(port, "/metrics");
    ASSERT_EQ(r.status, 200) << r.error;
    body = r.body;
    all = samples(body);
    std::size_t alarms = 0;
    for (const auto& [key, value] : all) alarms += key.rfind("tavrel_alarm_active{", 0) == 0;
    if (alarms == std::size(cases)) break;
    run.pump_for(100ms);
  }
  for (const LabelCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = std::string("tavrel_alarm_active{data_id=\"7\",alarm_id=\"") +
                            c.exposed + "001\",signal=\"" + c.signal + "\",level=\"2\"}";
    EXPECT_EQ(all.count(key), 1u) << key << "\n" << body;
  }
  const Finished lint = promtool_check(tmp, body);
  EXPECT_EQ(lint.status, 0) << lint.out << "\n" << body;

  {
    SCOPED_TRACE("Accept-Encoding with q-values");
    struct EncodingCase {
      const char* header;
      bool gzip;
    };
    const EncodingCase encodings[] = {{"gzip", true},
                                      {"gzip;q=0.000", false},
                                      {"identity;q=0, gzip;q=0.5", true},
                                      {"*;q=0", false}};
    for (const EncodingCase& e : encodings) {
      SCOPED_TRACE(e.header);
      const HttpReply r = http_get(port, "/metrics", 5s, false,
                                   std::string("Accept-Encoding: ") + e.header + "\r\n");
      ASSERT_EQ(r.status, 200) << r.error;
      EXPECT_EQ(r.head.find("Content-Encoding: gzip") != std::string::npos, e.gzip) << r.head;
      EXPECT_EQ(r.body.rfind("# HELP", 0) == 0, !e.gzip);
    }
  }

  PrometheusServer prometheus({"127.0.0.1:" + std::to_string(port)});
  const auto idle = [&] { run.pump_for(200ms); };
  ASSERT_TRUE(prometheus.wait_for(R"(count(tavrel_alarm_active{data_id="7"}))",
                                  [](double v) { return v == 2; }, idle, 20s))
      << prometheus.log();
  std::map<std::string, std::string> stored;
  for (const Json::Value& s : prometheus.query(R"(tavrel_alarm_active{data_id="7"})")) {
    stored[s["metric"]["signal"].asString()] = s["metric"]["alarm_id"].asString();
  }
  for (const LabelCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(stored[c.signal], c.stored + "001");
  }
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait(30s), 0) << run.err();
}

// A TCP connection to 127.0.0.1:port that has sent the first half of a
// request and then stalls; -1 when it cannot connect.
int half_sent_request(std::uint16_t port) {
  const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (s >= 0) close(s);
    return -1;
  }
  // The empty line that would end the headers is left out, so the server has to keep waiting for
  // the rest. The terminator of the literal is not sent, hence the -1 below.
  const char half[] = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  if (send(s, half, sizeof half - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof half - 1)) {
    close(s);
    return -1;
  }
  // The caller now owns the descriptor and has to close it.
  return s;
}

// True when the server ends the connection (EOF or reset) within limit.
bool closed_by_server(int s, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[512];
  while (std::chrono::steady_clock::now() < deadline) {
    // Limits each recv to 200 ms, so the deadline is looked at again even if the server stays
    // quiet.
    timeval wait{0, 200 * 1000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // Bytes that arrive, such as an error answer, are dropped and the loop goes on: what counts is
    // the end of the connection. A reset comes back as an error other than those listed below and
    // counts as closed.
    const ssize_t n = recv(s, buffer, sizeof buffer, 0);
    if (n == 0) return true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
  }
  return false;
}

// No agent is needed: tavrel_device_up is exported for a device that does not answer, too, and
// that is the series looked for in the scrape.
TEST(Exporter, ScrapesAreServedWhileClientsStallHalfwayThroughARequest) {
  TempDir tmp;
  write_file(tmp / "run.json",
             config({{7, "127.0.0.1:9", R"({"appSetting": {"timeout_ms": "100"}})"}}, "0.2"));
  Child run(runner({tmp / "run.json", "--metrics", "127.0.0.1:0"}));
  const std::uint16_t port = exporter_port(run);
  ASSERT_NE(port, 0) << run.err();
  struct Case {
    const char* name;
    int stalled;
    std::chrono::seconds bound;  // for one scrape among them
  };
  // A few stalled clients leave threads free, a crowd larger than the
  // threads is dropped at the request timeout: the scrape then waits for
  // that, but not for long.
  const Case cases[] = {{"eight stalled clients", 8, 2s}, {"a crowd of thirty", 30, 12s}};
  // Both cases use the same runner. Each closes its sockets at the end, so the crowd of thirty
  // starts without the eight.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> stalled;
    for (int i = 0; i < c.stalled; ++i) {
      const int s = half_sent_request(port);
      ASSERT_GE(s, 0) << "connection " << i;
      stalled.push_back(s);
    }
    run.pump_for(300ms);  // let the server take them up
    // The client's own limit of 30 s lies above both bounds, so a slow scrape still completes and
    // fails on its time, with the figure printed.
    const HttpReply r = http_get(port, "/metrics", 30s);
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_LT(r.elapsed, c.bound) << std::chrono::duration<double>(r.elapsed).count() << " s";
    EXPECT_NE(r.body.find("tavrel_device_up{data_id=\"7\"}"), std::string::npos);
    std::size_t ended = 0;
    // Waits on one socket after the other, but those dropped in the meantime report their end at
    // once, so the waits do not add up to 20 s each.
    for (const int s : stalled) ended += closed_by_server(s, 20s);
    EXPECT_EQ(ended, stalled.size()) << "the server drops a request that does not arrive";
    for (const int s : stalled) close(s);
  }
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait(30s), 0) << run.err();
}

// A record restored for a device whose agent is gone: the exporter shows
// it measured when it was, and the device neither up nor counted.
TEST(Exposition, ARestoredRecordOfAGoneAgentIsNeitherUpNorFresh) {
  const std::vector<Binding> profile =
      bindings_from_snmprec(read_snmprec(profile_file("controller")));
  ScriptedAgent agent(serve_table(profile));
  TempDir tmp;
  const std::string settings =
      R"({"appSetting": {"community": "c", "timeout_ms": "200", "retries": "0"}})";
  write_file(tmp / "run.json", config({{7, agent.address(), settings}}, "0.3"));
  const std::string db = tmp / "history.db";
  // This run gets a real record from the live agent into the database; the test then changes just
  // the date in it.
  const Finished first = run_program(runner({tmp / "run.json", "--ticks", "1", "--history", db}));
  ASSERT_EQ(first.status, 0) << first.err;

  // Date the saved record 2001-01-01 00:00:00, local time, as the host stamps.
  const auto rows = history_rows(db);
  ASSERT_EQ(rows.size(), 1u);
  std::vector<unsigned char> saved = rows[0].record;
  ASSERT_EQ(saved.size(), kRecordSize);
  // The stamp fills the last seven bytes of the record: the year in two bytes, low byte first,
  // 0x07D1 = 2001, then month, day, hour, minute and second.
  const unsigned char old_stamp[7] = {0xD1, 0x07, 1, 1, 0, 0, 0};
  std::memcpy(saved.data() + kRecordSize - 7, old_stamp, sizeof old_stamp);
  {
    HistoryDb handle = open_history(db);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(handle.get(), "UPDATE history SET record = ?", -1, &s, nullptr),
              SQLITE_OK);
    sqlite3_bind_blob(s, 1, saved.data(), static_cast<int>(saved.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
    sqlite3_finalize(s);
  }
  std::tm old_tm{};
  // tm_year counts from 1900, so 101 is 2001, and tm_mon, left at 0, is January. With tm_isdst at
  // -1 mktime decides about summer time itself, which makes the expected value right in whatever
  // zone the test runs.
  old_tm.tm_year = 101;
  old_tm.tm_mday = 1;
  old_tm.tm_isdst = -1;
  const double measured = static_cast<double>(std::mktime(&old_tm));

  const std::string gone = "127.0.0.1:" + std::to_string(free_udp_port());
  // Keeps the data_id and the settings and changes the address alone, so the restored record
  // belongs to a device that no longer answers.
  write_file(tmp / "gone.json", config({{7, gone, settings}}, "0.3"));
  Child run(runner(
      {tmp / "gone.json", "--json", "--history", db, "--restore", "--metrics", "127.0.0.1:0"}));
  const std::uint16_t port = exporter_port(run);
  ASSERT_NE(port, 0) << run.err();
  std::map<std::string, std::string> now;
  std::string body;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    const HttpReply r = http_get(port, "/metrics", 5s);
    ASSERT_EQ(r.status, 200) << r.error;
    body = r.body;
    now = samples(body);
    // Two failed rounds show that the runner has really tried the device since the restore.
    // Polling every 100 ms against ticks of 0.3 s keeps the count from slipping past 2 unseen.
    if (value_of(now, "tavrel_device_consecutive_failed_rounds", 7) == "2") break;
    run.pump_for(100ms);
  }
  ASSERT_EQ(value_of(now, "tavrel_device_consecutive_failed_rounds", 7), "2") << body;
  EXPECT_EQ(value_of(now, "tavrel_device_up", 7), "0") << body;
  // A restored record is not a round of this process, so the counter stays at 0 although a time
  // stamp is exported.
  EXPECT_EQ(value_of(now, "tavrel_device_rounds_committed_total", 7), "0") << body;
  const std::string stamp = value_of(now, "tavrel_device_last_record_timestamp_seconds", 7);
  ASSERT_FALSE(stamp.empty()) << body;
  EXPECT_DOUBLE_EQ(std::strtod(stamp.c_str(), nullptr), measured) << body;
  EXPECT_EQ(count_of(now, "tavrel_field_value", 7), 0u) << body;
  EXPECT_EQ(promtool_check(tmp, body).status, 0) << body;
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait(30s), 0) << run.err();
  // Neither the restore nor the failed rounds may add a row to the history.
  EXPECT_EQ(history_rows(db).size(), 1u);
}

bool ipv6_loopback() {
  const int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  // Binding to ::1 with port 0 asks the real question: opening an IPv6 socket can succeed on a
  // machine that has no such address.
  const bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

TEST(Exposition, BuildInfoNamesTheVersionThatVersionPrints) {
  const Finished version = run_program(runner({"--version"}));
  ASSERT_EQ(version.status, 0);
  ASSERT_EQ(version.out.rfind("smdhost ", 0), 0u) << version.out;
  // back() needs a text that is not empty, which the check before this one ensures.
  ASSERT_EQ(version.out.back(), '\n') << version.out;
  // Cuts the 8 characters of "smdhost " and the new line at the end: "smdhost 1.2\n" has 12
  // characters, so 12 - 9 = 3 are taken from position 8, "1.2".
  const std::string text = version.out.substr(8, version.out.size() - 9);
  // Compares the beginning alone, so the printed version may carry something after the project's
  // number. The metric below must show the full printed text.
  EXPECT_EQ(text.rfind(TAVREL_PROJECT_VERSION, 0), 0u) << text;

  TempDir tmp;
  write_file(
      tmp / "run.json",
      config({{7, "127.0.0.1:9", R"({"appSetting": {"timeout_ms": "200", "retries": "0"}})"}},
             "0.2"));
  Child run(runner({tmp / "run.json", "--metrics", "127.0.0.1:0"}));
  const std::uint16_t port = exporter_port(run);
  ASSERT_NE(port, 0) << run.err();
  const HttpReply r = http_get(port, "/metrics", 5s);
  ASSERT_EQ(r.status, 200) << r.error;
  std::size_t infos = 0;
  for (const auto& [key, value] : samples(r.body)) {
    if (key.rfind("tavrel_runner_build_info{", 0) != 0) continue;
    ++infos;
    EXPECT_EQ(value, "1");
    EXPECT_EQ(key.rfind("tavrel_runner_build_info{version=\"" + text + "\",", 0), 0u) << key;
  }
  // The loop would also pass with no such series, so this asks for exactly one.
  EXPECT_EQ(infos, 1u) << r.body;
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait(60s), 0) << run.err();
}

TEST(MetricsOption, ListensOnlyWhereToldAndRefusesWhatItCannotUse) {
  TempDir tmp;
  write_file(tmp / "run.json", config({{7, "127.0.0.1:9", "{}"}}, "0.2", 1));
  struct Case {
    const char* name;
    const char* address;
    const char* problem;
  };
  const Case cases[] = {
      {"host name", "localhost:9100", "--metrics needs IPV4:PORT or [IPV6]:PORT"},
      {"no port", "127.0.0.1", "--metrics needs"},
      {"port too large", "127.0.0.1:65536", "--metrics needs"},
      {"IPv6 without brackets", "::1:9100", "--metrics needs"},
      {"brackets without colon", "[::1]9100", "--metrics needs"},
      {"colon without port", ":", "--metrics needs IPV4:PORT or [IPV6]:PORT, not \":\""},
      {"colon and a port too large", ":65536", "--metrics needs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Finished run = run_program(runner({tmp / "run.json", "--metrics", c.address}));
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.problem), std::string::npos) << run.err;
  }

  {
    SCOPED_TRACE("a port taken by another program");
    const int taken = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    socklen_t len = sizeof a;
    getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string address = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    const std::string db = tmp / "history.db";
    const Finished run =
        run_program(runner({tmp / "run.json", "--history", db, "--metrics", address}));
    close(taken);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("smdhost: --metrics " + address + ": cannot listen"), std::string::npos)
        << run.err;
    EXPECT_NE(access(db.c_str(), F_OK), 0) << "nothing written";
  }

  write_file(tmp / "until-stopped.json",
             config({{7, "127.0.0.1:9", R"({"appSetting": {"timeout_ms": "100"}})"}}, "0.2"));
  {
    SCOPED_TRACE(":PORT listens on every IPv4 address");
    Child run(runner({tmp / "until-stopped.json", "--metrics", ":0"}));
    const std::uint16_t port = exporter_port(run, "0.0.0.0");
    ASSERT_NE(port, 0) << run.err();
    const HttpReply r = http_get(port, "/metrics", 5s);
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_NE(r.body.find("\ntavrel_runner_start_time_seconds "), std::string::npos) << r.body;
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(30s), 0);
  }
  if (ipv6_loopback()) {
    SCOPED_TRACE("IPv6 loopback");
    Child run(runner({tmp / "until-stopped.json", "--metrics", "[::1]:0"}));
    const std::uint16_t port = exporter_port(run, "[::1]");
    ASSERT_NE(port, 0) << run.err();
    // The start-up line comes before the devices are set up: scrape until
    // the device shows.
    HttpReply v6;
    for (int i = 0; i < 50; ++i) {
      v6 = http_get(port, "/metrics", 5s, true);
      if (v6.status != 200 ||
          v6.body.find("tavrel_device_up{data_id=\"7\"}") != std::string::npos) {
        break;
      }
      run.pump_for(200ms);
    }
    EXPECT_EQ(v6.status, 200) << v6.error;
    EXPECT_NE(v6.body.find("tavrel_device_up{data_id=\"7\"}"), std::string::npos) << v6.body;
    EXPECT_EQ(http_get(port, "/metrics", 2s).status, 0) << "not on IPv4 too";
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(30s), 0);
  }
  if (ipv6_loopback()) {
    SCOPED_TRACE("[::] listens on every IPv6 address, and on IPv4 as the system maps it");
    std::ifstream only("/proc/sys/net/ipv6/bindv6only");
    int v6_only = 0;
    only >> v6_only;
    Child run(runner({tmp / "until-stopped.json", "--metrics", "[::]:0"}));
    const std::uint16_t port = exporter_port(run, "[::]");
    ASSERT_NE(port, 0) << run.err();
    EXPECT_EQ(http_get(port, "/metrics", 5s, true).status, 200);
    EXPECT_EQ(http_get(port, "/metrics", 5s).status, v6_only != 0 ? 0 : 200);
    run.signal(SIGTERM);
    EXPECT_EQ(run.wait(30s), 0);
  }
}

}  // namespace
