// The stand-in host runner end to end: the smdhost program loads the real
// plug-in and samples snmpsimd; what it prints, saves and restores is
// checked against the served profile and read back with SQLite.
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "runner_output.h"
#include "temp_dir.h"
#include "convert.h"
#include "process.h"
#include "profile.h"
#include "record_layout.h"
#include "snmprec.h"
#include "snmpsim.h"

namespace {

using namespace tavrel_test;
using namespace std::chrono_literals;

constexpr std::uint32_t kDataId = 7;
constexpr std::size_t kStampOffset = 1104;  // the 7 time-stamp bytes end the record

std::vector<std::string> runner(const std::vector<std::string>& args) {
  std::vector<std::string> command;
  const std::string emulator = TAVREL_RUNNER_EMULATOR;
  std::size_t start = 0;
  while (start < emulator.size()) {
    const std::size_t end = std::min(emulator.find('|', start), emulator.size());
    if (end > start) command.push_back(emulator.substr(start, end - start));
    start = end + 1;
  }
  command.push_back(TAVREL_RUNNER_PATH);
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

bool exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// A runner configuration for one device; settings is JSON text.
std::string config(const std::string& address, const std::string& settings, int ticks,
                   const char* tick_seconds = "0.2") {
  std::string text = "{\"plugin\": \"" TAVREL_PLUGIN_PATH "\", \"tick_seconds\": ";
  text += tick_seconds;
  if (ticks > 0) text += ", \"ticks\": " + std::to_string(ticks);
  text += ", \"devices\": [{\"data_id\": " + std::to_string(kDataId) + ", \"address\": \"" +
          address + "\", \"settings\": " + settings + "}]}";
  return text;
}

Json::Value parse_json(const std::string& line) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(line.data(), line.data() + line.size(), &value, &errors)) {
    ADD_FAILURE() << "not a JSON line: " << line << "\n" << errors;
  }
  return value;
}

// Every JSON line of the output, in order.
std::vector<Json::Value> json_lines(const std::string& out) {
  std::vector<Json::Value> values;
  for (const std::string& line : split_lines(out)) values.push_back(parse_json(line));
  return values;
}

std::vector<Json::Value> of_kind(const std::vector<Json::Value>& lines, const char* kind) {
  std::vector<Json::Value> out;
  for (const Json::Value& v : lines) {
    if (v["event"].asString() == kind) out.push_back(v);
  }
  return out;
}


std::string field_name(const FieldRow& row) {
  std::string name = std::string("oid_") + row.suffix;
  for (char& c : name) {
    if (c == '.') c = '_';
  }
  return name;
}

float float_at(const std::vector<unsigned char>& record, std::size_t offset) {
  float value = 0.0f;
  std::memcpy(&value, record.data() + offset, sizeof(value));
  return value;
}

std::string text_at(const std::vector<unsigned char>& record, std::size_t offset) {
  const auto* start = reinterpret_cast<const char*>(record.data() + offset);
  return std::string(start, strnlen(start, kTextWidth));
}

// The record a round over this profile yields: each field filled from the
// profile's object at its OID, converted the way a binding value is.
std::vector<unsigned char> expected_record(const std::vector<SnmprecEntry>& profile) {
  std::vector<unsigned char> record(kRecordSize, 0);
  std::memcpy(record.data(), &kDataId, sizeof(kDataId));
  for (const FieldRow& row : kRecordFields) {
    const SnmprecEntry* e =
        find_entry(profile, parse_oid(std::string(kControllerRoot) + "." + row.suffix));
    if (e == nullptr) continue;
    unsigned char* field = record.data() + row.offset;
    if (e->has_integer) {
      // net-snmp hands every integer type over in a long.
      const long value = e->tag == 2 ? static_cast<long>(e->integer)
                                     : static_cast<long>(e->unsigned_integer);
      if (row.kind == FieldKind::kFloat) (void)store_float(e->asn_type(), &value, sizeof value, field);
    } else if (row.kind == FieldKind::kFloat) {
      (void)store_float(e->asn_type(), e->octets.data(), e->octets.size(), field);
    } else {
      (void)store_text(e->asn_type(), e->octets.data(), e->octets.size(), field);
    }
  }
  return record;
}

SnmpSim::Options served(const std::string& dir, const std::string& community) {
  SnmpSim::Options options;
  options.data_dir = dir;
  options.probe_community = community;
  return options;
}

const char kControllerSettings[] = R"({"appSetting": {"community": "controller"}})";

TEST(Runner, JsonRecordsCarryTheProfileValuesFieldByField) {
  SnmpSim sim(served(profile_dir(), "controller"));
  TempDir tmp;
  write_file(tmp / "run.json", config(sim.address(), kControllerSettings, 2));

  const Finished run = run_program(runner({tmp / "run.json", "--json"}));
  ASSERT_EQ(run.status, 0) << run.err;
  const auto lines = json_lines(run.out);
  const auto records = of_kind(lines, "record");
  ASSERT_EQ(records.size(), 2u) << run.out;
  EXPECT_EQ(records.size(), lines.size()) << "no events without check values";

  const std::vector<unsigned char> expected = expected_record(read_snmprec(profile_file()));
  for (const Json::Value& r : records) {
    EXPECT_EQ(r["source"].asString(), "round");
    EXPECT_EQ(r["device"].asUInt(), kDataId);
    EXPECT_EQ(r["data_id"].asUInt(), kDataId);
    EXPECT_FALSE(r["update_time"].asString().empty());
    const std::vector<unsigned char> bytes = from_hex(r["record_hex"].asString());
    ASSERT_EQ(bytes.size(), kRecordSize);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + kStampOffset, expected.begin()))
        << "published bytes differ from the profile's record";

    int named = 0;
    for (const std::string& member : r.getMemberNames()) named += member.rfind("oid_", 0) == 0;
    EXPECT_EQ(named, 99);
    for (const FieldRow& row : kRecordFields) {
      const std::string name = field_name(row);
      SCOPED_TRACE(name);
      ASSERT_TRUE(r.isMember(name));
      if (row.kind == FieldKind::kFloat) {
        ASSERT_TRUE(r[name].isNumeric()) << r[name];
        EXPECT_EQ(r[name].asFloat(), float_at(expected, row.offset));
      } else {
        EXPECT_EQ(r[name].asString(), text_at(expected, row.offset));
      }
    }
  }
  // A few values read off the profile by eye.
  EXPECT_EQ(records[0]["oid_7_1_3_1_1_0"].asFloat(), 230.0f);
  EXPECT_EQ(records[0]["oid_7_1_3_1_29_0"].asFloat(), 21.5f);
  EXPECT_EQ(records[0]["oid_1_1_1_0"].asString(), "TVR-9000 Controller");
  EXPECT_EQ(records[0]["oid_7_1_3_2_38_0"].asString(), "\u6e29\u5ea6\u4f20\u611f\u5668 A");
}

TEST(Runner, HistoryHoldsOneRowPerRoundAndExportsIt) {
  SnmpSim sim(served(profile_dir(), "controller"));
  TempDir tmp;
  write_file(tmp / "run.json", config(sim.address(), kControllerSettings, 3));
  const std::string db = tmp / "history.db";

  const Finished run = run_program(runner({tmp / "run.json", "--json", "--history", db}));
  ASSERT_EQ(run.status, 0) << run.err;
  const auto records = of_kind(json_lines(run.out), "record");
  ASSERT_EQ(records.size(), 3u);

  const auto rows = history_rows(db);
  ASSERT_EQ(rows.size(), records.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(rows[i].data_id, kDataId);
    EXPECT_FALSE(rows[i].saved_at.empty());
    EXPECT_EQ(rows[i].record, from_hex(records[i]["record_hex"].asString()));
  }
  EXPECT_EQ(query_text(db, "PRAGMA journal_mode"), "wal");

  const Finished csv = run_program(
      runner({"history", "--db", db, "--data-id", std::to_string(kDataId), "--csv"}));
  ASSERT_EQ(csv.status, 0) << csv.err;
  const auto lines = split_lines(csv.out);
  ASSERT_EQ(lines.size(), 1 + rows.size()) << csv.out;
  EXPECT_EQ(lines[0].rfind("id,saved_at,data_id,update_time,oid_7_1_3_1_1_0,", 0), 0u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string& line = lines[i + 1];
    EXPECT_EQ(line.rfind(std::to_string(rows[i].id) + "," + rows[i].saved_at + ",7,", 0), 0u);
    // A text with a comma is quoted; the first float follows update_time.
    EXPECT_NE(line.find(",\"Power distribution unit, left rack column, #003\","),
              std::string::npos);
    EXPECT_NE(line.find(records[i]["update_time"].asString() + ",230,"), std::string::npos);
  }

  // Another device's rows: none, and no output but the header.
  const Finished other =
      run_program(runner({"history", "--db", db, "--data-id", "8", "--csv"}));
  EXPECT_EQ(other.status, 0);
  EXPECT_EQ(split_lines(other.out).size(), 1u);
}

TEST(Runner, RestorePublishesTheSavedRecordFirstWithANewTimeStamp) {
  SnmpSim sim(served(profile_dir(), "controller"));
  TempDir tmp;
  write_file(tmp / "run.json", config(sim.address(), kControllerSettings, 1));
  const std::string db = tmp / "history.db";
  ASSERT_EQ(run_program(runner({tmp / "run.json", "--history", db})).status, 0);

  // Mark the saved record so that it cannot be mistaken for a sampled one,
  // and date it long ago.
  const std::size_t supply = kRecordFields[0].offset;  // oid_7_1_3_1_1_0
  const auto first_rows = history_rows(db);
  ASSERT_EQ(first_rows.size(), 1u);
  std::vector<unsigned char> saved = first_rows.back().record;
  ASSERT_EQ(saved.size(), kRecordSize);
  const float marker = 12345.5f;
  std::memcpy(saved.data() + supply, &marker, sizeof marker);
  const unsigned char old_stamp[7] = {0xD1, 0x07, 1, 1, 0, 0, 0};  // 2001-01-01 00:00:00
  std::memcpy(saved.data() + kStampOffset, old_stamp, sizeof old_stamp);
  {
    HistoryDb handle = open_history(db);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(handle.get(),
                                 "UPDATE history SET record = ? WHERE id = (SELECT max(id) FROM history)",
                                 -1, &s, nullptr),
              SQLITE_OK);
    sqlite3_bind_blob(s, 1, saved.data(), static_cast<int>(saved.size()), SQLITE_TRANSIENT);
    ASSERT_EQ(sqlite3_step(s), SQLITE_DONE);
    sqlite3_finalize(s);
  }

  const Finished run =
      run_program(runner({tmp / "run.json", "--json", "--history", db, "--restore"}));
  ASSERT_EQ(run.status, 0) << run.err;
  const auto records = of_kind(json_lines(run.out), "record");
  ASSERT_EQ(records.size(), 2u) << run.out;

  const Json::Value& restored = records[0];
  EXPECT_EQ(restored["source"].asString(), "restore");
  EXPECT_EQ(restored["oid_7_1_3_1_1_0"].asFloat(), marker);
  const auto bytes = from_hex(restored["record_hex"].asString());
  ASSERT_EQ(bytes.size(), kRecordSize);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + kStampOffset, saved.begin()));
  EXPECT_NE(restored["update_time"].asString(), "2001-01-01 00:00:00");
  EXPECT_FALSE(restored["update_time"].asString().empty());

  EXPECT_EQ(records[1]["source"].asString(), "round");
  EXPECT_EQ(records[1]["oid_7_1_3_1_1_0"].asFloat(), 230.0f);

  // The restored round is saved like any other.
  const auto rows = history_rows(db);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].record, bytes);
}

// Two one-value controllers: the supply reads 90 on "hot" and 10 on "cool".
void write_hot_and_cool(const TempDir& dir) {
  const std::string supply = std::string(kControllerRoot) + ".7.1.3.1.1.0";
  write_file(dir / "hot.snmprec", "1.3.6.1.2.1.1.1.0|4|hot\n" + supply + "|2|90\n");
  write_file(dir / "cool.snmprec", "1.3.6.1.2.1.1.1.0|4|cool\n" + supply + "|2|10\n");
}

std::string mode_five(const char* community, const char* check_values) {
  std::string app = std::string("{\"b_mode\": \"5\", \"community\": \"") + community + "\"";
  if (check_values != nullptr) app += std::string(", \"check_values\": ") + check_values;
  app += "}";
  return "{\"appSetting\": " + app +
         R"(, "thresholdSetting": {"supply": {"ID": "7001", "SignalName": "oid_7_1_3_1_1_0",
             "UpValue": "60", "UpReconverValue": "40", "UpAlarmLevel": "2"}}})";
}

TEST(Runner, WithoutCheckValuesNoCheckReachesTheHost) {
  TempDir profiles;
  write_hot_and_cool(profiles);
  SnmpSim sim(served(profiles.path(), "hot"));
  TempDir tmp;
  // Mode 1 reads its dictionary from ./ini/ under the runner's folder.
  ASSERT_EQ(mkdir((tmp / "ini").c_str(), 0755), 0);
  write_file(tmp / "ini/7.ini", "[AI]\noid_7_1_3_1_1_0=010203040506,Supply\n[ALARM]\nsupply_high=010203040506,high\n");
  const std::string mode_one_off = R"({"appSetting": {"b_mode": "1", "community": "hot"}})";
  const std::string mode_one_on =
      R"({"appSetting": {"b_mode": "1", "community": "hot", "check_values": "1"}})";

  struct Case {
    const char* name;
    std::string settings;
    std::size_t checks;  // threshold and alarm events expected per round
  };
  const Case cases[] = {
      {"mode 5, check_values absent", mode_five("hot", nullptr), 0},
      {"mode 5, check_values \"0\"", mode_five("hot", "\"0\""), 0},
      {"mode 5, check_values 0", mode_five("hot", "0"), 0},
      {"mode 5, check_values text without number", mode_five("hot", "\"yes\""), 0},
      {"mode 1, check_values absent", mode_one_off, 0},
      {"mode 1, check_values 1", mode_one_on, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(tmp / "run.json", config(sim.address(), c.settings, 2));
    const Finished run = run_program(runner({tmp / "run.json", "--json"}), tmp.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = json_lines(run.out);
    ASSERT_EQ(of_kind(lines, "record").size(), 2u);
    const auto thresholds = of_kind(lines, "threshold");
    EXPECT_EQ(of_kind(lines, "alarm").size() + thresholds.size() + of_kind(lines, "report").size(),
              2 * c.checks)
        << run.out;
    for (const Json::Value& t : thresholds) {
      // The signal id with its fourth and ninth characters rewritten.
      EXPECT_EQ(t["id"].asString(), "010603041506");
      EXPECT_EQ(t["name"].asString(), "Supply");
      EXPECT_EQ(t["value"].asFloat(), 90.0f);
    }
  }
}

TEST(Runner, WithCheckValuesAThresholdIsRaisedAndCleared) {
  TempDir profiles;
  write_hot_and_cool(profiles);
  SnmpSim sim(served(profiles.path(), "hot"));
  TempDir tmp;
  const std::string db = tmp / "history.db";

  // Hot: the supply is above the threshold from the first round on.
  write_file(tmp / "hot.json", config(sim.address(), mode_five("hot", "\"1\""), 1));
  const Finished hot = run_program(runner({tmp / "hot.json", "--json", "--history", db}));
  ASSERT_EQ(hot.status, 0) << hot.err;
  const auto hot_alarms = of_kind(json_lines(hot.out), "alarm");
  ASSERT_EQ(hot_alarms.size(), 1u) << hot.out;

  // Cool, after the hot record is restored: raised on it, cleared by the
  // first sampled round.
  write_file(tmp / "cool.json", config(sim.address(), mode_five("cool", "1"), 1));
  const Finished cool =
      run_program(runner({tmp / "cool.json", "--json", "--history", db, "--restore"}));
  ASSERT_EQ(cool.status, 0) << cool.err;
  const auto lines = json_lines(cool.out);
  const auto alarms = of_kind(lines, "alarm");
  ASSERT_EQ(alarms.size(), 2u) << cool.out;
  ASSERT_EQ(lines.size(), 4u) << cool.out;
  EXPECT_EQ(lines[0]["event"].asString(), "record");
  EXPECT_EQ(lines[1]["event"].asString(), "alarm");
  EXPECT_EQ(lines[2]["event"].asString(), "record");
  EXPECT_EQ(lines[3]["event"].asString(), "alarm");

  struct Case {
    const char* name;
    Json::Value alarm;
    const char* value;
    bool active;
    const char* state;
    const char* message;
  };
  const Case cases[] = {
      {"hot round", hot_alarms[0], "90", true, "raised", "当前值90高于阈值:60"},
      {"restored hot record", alarms[0], "90", true, "raised", "当前值90高于阈值:60"},
      {"cool round", alarms[1], "10", false, "cleared", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.alarm["signal"].asString(), "oid_7_1_3_1_1_0");
    EXPECT_EQ(c.alarm["alarm_id"].asString(), "7001001");
    EXPECT_EQ(c.alarm["level"].asInt(), 2);
    EXPECT_EQ(c.alarm["value"].asString(), c.value);
    EXPECT_EQ(c.alarm["active"].asBool(), c.active);
    EXPECT_EQ(c.alarm["state"].asString(), c.state);
    EXPECT_EQ(c.alarm["message"].asString(), c.message);
    EXPECT_EQ(c.alarm["flag"].asInt(), 1);
  }
}

TEST(Runner, BadConfigurationsGetOneErrorLineExitTwoAndWriteNothing) {
  TempDir tmp;
  const std::string good_device = R"({"data_id": 7, "address": "127.0.0.1:9", "settings": {}})";
  const std::string plugin = TAVREL_PLUGIN_PATH;
  struct Case {
    const char* name;
    std::string text;  // empty: no file at all
    std::string problem;
  };
  const Case cases[] = {
      {"missing file", "", "cannot read: No such file or directory"},
      {"invalid JSON", R"({"plugin": ")" + plugin + R"(", "tick_seconds": 1,)", "invalid JSON at line 1"},
      {"comment", "// note\n{}", "invalid JSON"},
      {"top level not an object", "[1]", "the top level: expected an object, got an array"},
      {"unknown key", R"({"plugin": ")" + plugin + R"(", "tick_seconds": 1, "tick": 2, "devices": [)" +
                          good_device + "]}",
       "unknown key \"tick\""},
      {"unknown device key",
       R"({"plugin": ")" + plugin +
           R"(", "tick_seconds": 1, "devices": [{"data_id": 7, "address": "a", "community": "x"}]})",
       "unknown key \"community\" in devices[0]"},
      {"tick_seconds as text",
       R"({"plugin": ")" + plugin + R"(", "tick_seconds": "1", "devices": [)" + good_device + "]}",
       "tick_seconds: expected a number, got a string"},
      {"ticks negative",
       R"({"plugin": ")" + plugin + R"(", "tick_seconds": 1, "ticks": -1, "devices": [)" +
           good_device + "]}",
       "ticks: expected a whole number"},
      {"data_id as text",
       R"({"plugin": ")" + plugin +
           R"(", "tick_seconds": 1, "devices": [{"data_id": "7", "address": "a"}]})",
       "devices[0].data_id: expected an unsigned 32-bit integer, got a string"},
      {"settings not an object",
       R"({"plugin": ")" + plugin +
           R"(", "tick_seconds": 1, "devices": [{"data_id": 7, "address": "a", "settings": []}]})",
       "devices[0].settings: expected an object, got an array"},
      {"no devices", R"({"plugin": ")" + plugin + R"(", "tick_seconds": 1, "devices": []})",
       "devices: no device configured"},
      {"missing plug-in",
       R"({"plugin": "/nonexistent/tavrel.so", "tick_seconds": 1, "devices": [)" + good_device +
           "]}",
       "plugin /nonexistent/tavrel.so: No such file or directory"},
      {"library without get_providers",
       R"({"plugin": ")" TAVREL_HOST_LIBRARY R"(", "tick_seconds": 1, "devices": [)" +
           good_device + "]}",
       "exports no get_providers function"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp / "bad.json";
    std::remove(path.c_str());
    if (!c.text.empty()) write_file(path, c.text);
    const std::string db = tmp / "history.db";
    const Finished run = run_program(runner({path, "--json", "--history", db, "--restore"}));
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    const auto errors = split_lines(run.err);
    ASSERT_EQ(errors.size(), 1u) << run.err;
    EXPECT_EQ(errors[0].rfind("smdhost: " + path + ": ", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find(c.problem), std::string::npos) << errors[0];
    EXPECT_FALSE(exists(db));
    EXPECT_FALSE(exists(db + "-wal"));
  }
}

TEST(Runner, StopSignalsEndTheRunCleanlyWithEverySavedRecordKept) {
  SnmpSim sim(served(profile_dir(), "controller"));
  struct Case {
    const char* name;
    std::string settings;
    std::size_t records_before_stop;
  };
  const Case cases[] = {
      {"rounds on the ticks", kControllerSettings, 3},
      {"sampler thread", R"({"appSetting": {"community": "controller", "use_thread": "1"}})", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    write_file(tmp / "run.json", config(sim.address(), c.settings, 0, "0.3"));
    const std::string db = tmp / "history.db";
    Child child(runner({tmp / "run.json", "--json", "--history", db}));
    ASSERT_TRUE(child.wait_for_lines(c.records_before_stop, 120s)) << child.err();
    child.signal(SIGTERM);
    child.signal(SIGINT);  // a second signal while it shuts down
    ASSERT_EQ(child.wait(120s), 0) << child.err();
    EXPECT_NE(child.err().find("smdhost: stop requested"), std::string::npos) << child.err();

    const auto records = of_kind(json_lines(child.out()), "record");
    ASSERT_GE(records.size(), c.records_before_stop);
    EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
    const auto rows = history_rows(db);
    ASSERT_EQ(rows.size(), records.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].record, from_hex(records[i]["record_hex"].asString())) << i;
    }
  }
}

}  // namespace
