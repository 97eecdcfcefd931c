// The stand-in host runner end to end: the smdhost program loads the real
// plug-in and samples snmpsimd; what it prints, saves and restores is
// checked against the served profile and read back with SQLite.
#include <locale.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "convert.h"
#include "json_read.h"
#include "process.h"
#include "profile.h"
#include "record_layout.h"
#include "runner_output.h"
#include "scripted_agent.h"
#include "snmprec.h"
#include "snmpsim.h"
#include "temp_dir.h"

namespace {

using namespace tavrel_test;
using namespace std::chrono_literals;

// The expected messages, CSV prefixes and the file name ini/7.ini spell this number out as text,
// so a change here has to be made there too.
constexpr std::uint32_t kDataId = 7;
// Comparisons of sampled values end before this offset, because the stamp behind it changes with
// the time of the round.
constexpr std::size_t kStampOffset = 1104;  // the 7 time-stamp bytes end the record

// The arguments leave out the program's name. Running the program through this one helper lets the
// same test work natively and under an emulator.
std::vector<std::string> runner(const std::vector<std::string>& args) {
  return emulated_command(TAVREL_RUNNER_EMULATOR, TAVREL_RUNNER_PATH, args);
}

void write_file(const std::string& path, const std::string& text) {
  // An earlier file of that name is replaced, which the loops over cases rely on when they write
  // run.json again.
  std::ofstream out(path, std::ios::binary);
  out << text;
  // A fatal assertion returns from this helper only; the calling test goes on. It is allowed here
  // because the function returns void.
  ASSERT_TRUE(out.good()) << path;
}

bool exists(const std::string& path) {
  struct stat st {};
  // Any failure of stat reads as "not there", not just an absent file.
  return stat(path.c_str(), &st) == 0;
}

// A runner configuration for one device; settings is JSON text.
std::string config(const std::string& address, const std::string& settings, int ticks,
                   const char* tick_seconds = "0.2") {
  // The address and settings are pasted in as they are, so they must already be valid inside JSON.
  // The tick length is text too and reaches the runner exactly as the test wrote it, such as
  // "0.2".
  std::string text = "{\"plugin\": \"" TAVREL_PLUGIN_PATH "\", \"tick_seconds\": ";
  text += tick_seconds;
  // Zero leaves the key out, and the run then goes on until a signal stops it.
  if (ticks > 0) text += ", \"ticks\": " + std::to_string(ticks);
  text += ", \"devices\": [{\"data_id\": " + std::to_string(kDataId) + ", \"address\": \"" +
          address + "\", \"settings\": " + settings + "}]}";
  return text;
}

// Every JSON line of the output, in order.
std::vector<Json::Value> json_lines(const std::string& out) {
  std::vector<Json::Value> values;
  // An empty line fails to parse as well, so stray text or blank lines between the events are
  // caught.
  for (const std::string& line : split_lines(out)) values.push_back(parse_json(line));
  return values;
}

std::vector<Json::Value> of_kind(const std::vector<Json::Value>& lines, const char* kind) {
  std::vector<Json::Value> out;
  for (const Json::Value& v : lines) {
    // A line without an "event" member reads as "" here and is left out. The order of the lines is
    // kept, so the n-th result is the n-th event of that kind.
    if (v["event"].asString() == kind) out.push_back(v);
  }
  return out;
}

std::string field_name(const FieldRow& row) {
  // The suffix "7.1.3.1.1.0" becomes "oid_7_1_3_1_1_0", the name the runner uses for JSON members,
  // CSV columns and --fields.
  std::string name = std::string("oid_") + row.suffix;
  for (char& c : name) {
    if (c == '.') c = '_';
  }
  return name;
}

float float_at(const std::vector<unsigned char>& record, std::size_t offset) {
  float value = 0.0f;
  // Copied bytewise, as the offset need not be aligned for a float. The record must reach at least
  // four bytes past the offset; nothing here checks it.
  std::memcpy(&value, record.data() + offset, sizeof(value));
  return value;
}

std::string text_at(const std::vector<unsigned char>& record, std::size_t offset) {
  const auto* start = reinterpret_cast<const char*>(record.data() + offset);
  // A text that fills its field has no zero byte behind it, so the search for the end stops at
  // kTextWidth.
  return std::string(start, strnlen(start, kTextWidth));
}

// The record a round over this profile yields: each field filled from the
// profile's object at its OID, converted the way a binding value is.
std::vector<unsigned char> expected_record(const std::vector<SnmprecEntry>& profile) {
  // What no step below fills stays zero, the time stamp included; callers therefore compare only
  // the bytes before kStampOffset.
  std::vector<unsigned char> record(kRecordSize, 0);
  // The record opens with the device number in the machine's own byte order.
  std::memcpy(record.data(), &kDataId, sizeof(kDataId));
  for (const FieldRow& row : kRecordFields) {
    const SnmprecEntry* e =
        find_entry(profile, parse_oid(std::string(kControllerRoot) + "." + row.suffix));
    // A field whose object the profile lacks keeps its zeros.
    if (e == nullptr) continue;
    unsigned char* field = record.data() + row.offset;
    if (e->has_integer) {
      // net-snmp hands every integer type over in a long.
      const long value =
          e->tag == 2 ? static_cast<long>(e->integer) : static_cast<long>(e->unsigned_integer);
      // An integer meant for a text field is not stored, which leaves that field empty.
      if (row.kind == FieldKind::kFloat)
        (void)store_float(e->asn_type(), &value, sizeof value, field);
    } else if (row.kind == FieldKind::kFloat) {
      (void)store_float(e->asn_type(), e->octets.data(), e->octets.size(), field);
    } else {
      (void)store_text(e->asn_type(), e->octets.data(), e->octets.size(), field);
    }
  }
  return record;
}

// snmpsimd picks its data file by the community name: "hot" is answered from hot.snmprec in this
// folder. The same name is set for the probe, so it asks for a profile that exists.
SnmpSim::Options served(const std::string& dir, const std::string& community) {
  SnmpSim::Options options;
  options.data_dir = dir;
  options.probe_community = community;
  return options;
}

// Just the community is set, so a device with these settings runs on the plug-in's defaults for
// waits, mode and checks.
const char kControllerSettings[] = R"({"appSetting": {"community": "controller"}})";

// Two rounds are sampled over the shared profile and compared twice: as raw bytes from record_hex,
// and field by field through the named JSON members. The expected record is built from the profile
// file itself, so an error on the way through the agent, the plug-in or the printing shows up as a
// difference.
TEST(Runner, JsonRecordsCarryTheProfileValuesFieldByField) {
  SnmpSim sim(served(profile_dir(), "controller"));
  TempDir tmp;
  write_file(tmp / "run.json", config(sim.address(), kControllerSettings, 2));

  const Finished run = run_program(runner({tmp / "run.json", "--json"}));
  ASSERT_EQ(run.status, 0) << run.err;
  const auto lines = json_lines(run.out);
  const auto records = of_kind(lines, "record");
  ASSERT_EQ(records.size(), 2u) << run.out;
  const auto comm = of_kind(lines, "comm");
  // A comm event marks a change of state, so two good rounds give one.
  ASSERT_EQ(comm.size(), 1u) << run.out;
  EXPECT_EQ(comm[0]["state"].asString(), "up");
  EXPECT_EQ(records.size() + comm.size(), lines.size()) << "no other events without check values";

  const std::vector<unsigned char> expected = expected_record(read_snmprec(profile_file()));
  for (const Json::Value& r : records) {
    EXPECT_EQ(r["source"].asString(), "round");
    EXPECT_EQ(r["device"].asUInt(), kDataId);
    EXPECT_EQ(r["data_id"].asUInt(), kDataId);
    EXPECT_FALSE(r["update_time"].asString().empty());
    const std::vector<unsigned char> bytes = from_hex(r["record_hex"].asString());
    ASSERT_EQ(bytes.size(), kRecordSize);
    // record_hex holds the record as published; the comparison covers the device number and the
    // fields and leaves the stamp out.
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + kStampOffset, expected.begin()))
        << "published bytes differ from the profile's record";

    int named = 0;
    // rfind with position 0 can match only at the start, so this is a prefix test, and its true or
    // false adds 1 or 0.
    for (const std::string& member : r.getMemberNames()) named += member.rfind("oid_", 0) == 0;
    // The loop below looks up known names and would not notice an extra member; this count would.
    EXPECT_EQ(named, 99);
    for (const FieldRow& row : kRecordFields) {
      const std::string name = field_name(row);
      SCOPED_TRACE(name);
      ASSERT_TRUE(r.isMember(name));
      if (row.kind == FieldKind::kFloat) {
        // A null would read as 0 through asFloat and could match an empty field, so the type is
        // checked first.
        ASSERT_TRUE(r[name].isNumeric()) << r[name];
        // Exact equality is intended: the printed number has to lead back to the same float.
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
  // The escapes are non-ASCII characters, which must come through the text field and the JSON
  // output as UTF-8.
  EXPECT_EQ(records[0]["oid_7_1_3_2_38_0"].asString(), "\u6e29\u5ea6\u4f20\u611f\u5668 A");
}

// The same three rounds are seen in three ways: as printed JSON, as rows read with SQLite, and as
// the CSV of the history command. Rows and records are paired by position, since rows are read in
// id order and the records in the order they were printed.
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
    // The saved bytes include the time stamp, so this also shows that the printed and the saved
    // record come from the same round.
    EXPECT_EQ(rows[i].record, from_hex(records[i]["record_hex"].asString()));
  }
  // WAL mode is stored in the database file, so a new connection still reports it after the runner
  // has gone.
  EXPECT_EQ(query_text(db, "PRAGMA journal_mode"), "wal");

  const Finished csv =
      run_program(runner({"history", "--db", db, "--data-id", std::to_string(kDataId), "--csv"}));
  ASSERT_EQ(csv.status, 0) << csv.err;
  const auto lines = split_lines(csv.out);
  // One header line, then one line for each row: four lines for three rounds.
  ASSERT_EQ(lines.size(), 1 + rows.size()) << csv.out;
  EXPECT_EQ(lines[0].rfind("id,saved_at,data_id,update_time,oid_7_1_3_1_1_0,", 0), 0u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string& line = lines[i + 1];
    // The prefix ends in ",7,", so the data_id column must be exactly 7 and not merely begin with
    // it.
    EXPECT_EQ(line.rfind(std::to_string(rows[i].id) + "," + rows[i].saved_at + ",7,", 0), 0u);
    // A text with a comma is quoted; the first float follows update_time.
    EXPECT_NE(line.find(",\"Power distribution unit, left rack column, #003\","),
              std::string::npos);
    // The whole number 230 is written without a decimal point or zeros behind it.
    EXPECT_NE(line.find(records[i]["update_time"].asString() + ",230,"), std::string::npos);
  }

  // Another device's rows: none, and no output but the header.
  const Finished other = run_program(runner({"history", "--db", db, "--data-id", "8", "--csv"}));
  EXPECT_EQ(other.status, 0);
  EXPECT_EQ(split_lines(other.out).size(), 1u);
}

// A first run saves one record, the test alters that row in the database, and a second run
// restores it before sampling. The altered value and date tell the restored record from a sampled
// one at each later step.
TEST(Runner, RestorePublishesTheSavedRecordFirstUnderItsOwnTime) {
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
  // 12345.5 is exact in a float, so it can be compared with == after its way through JSON, and it
  // is far from the profile's 230.
  const float marker = 12345.5f;
  std::memcpy(saved.data() + supply, &marker, sizeof marker);
  // The year comes first as two bytes, low byte first: 0x07D1 is 2001. Month, day, hour, minute
  // and second follow, one byte each.
  const unsigned char old_stamp[7] = {0xD1, 0x07, 1, 1, 0, 0, 0};  // 2001-01-01 00:00:00
  std::memcpy(saved.data() + kStampOffset, old_stamp, sizeof old_stamp);
  {
    // The inner block closes this connection before the second run opens the file. The statement
    // is finalized first, because sqlite3_close refuses while one is still open.
    HistoryDb handle = open_history(db);
    sqlite3_stmt* s = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(handle.get(),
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
  // One tick was asked for, so two records mean the restored one and one round.
  ASSERT_EQ(records.size(), 2u) << run.out;

  const Json::Value& restored = records[0];
  EXPECT_EQ(restored["source"].asString(), "restore");
  EXPECT_EQ(restored["restored"], Json::Value(true));
  EXPECT_EQ(restored["oid_7_1_3_1_1_0"].asFloat(), marker);
  // The bytes as the plug-in restamped them; the time shown is the saved one.
  const auto bytes = from_hex(restored["record_hex"].asString());
  ASSERT_EQ(bytes.size(), kRecordSize);
  EXPECT_TRUE(std::equal(bytes.begin(), bytes.begin() + kStampOffset, saved.begin()));
  // The stamp bytes are those of the restore, yet update_time below shows the saved 2001 date. The
  // two are checked apart because they come from different places.
  EXPECT_FALSE(std::equal(bytes.begin() + kStampOffset, bytes.end(), saved.begin() + kStampOffset));
  // Only the date and time are compared, as the offset behind them depends on the zone the test
  // runs in.
  EXPECT_EQ(restored["update_time"].asString().rfind("2001-01-01T00:00:00", 0), 0u)
      << restored["update_time"];

  EXPECT_EQ(records[1]["source"].asString(), "round");
  EXPECT_FALSE(records[1].isMember("restored"));
  // The round overwrites the marker with the sampled value, so nothing of the restored record
  // lingers.
  EXPECT_EQ(records[1]["oid_7_1_3_1_1_0"].asFloat(), 230.0f);

  // The restored record is not saved again; the round is.
  const auto rows = history_rows(db);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].record, saved);
  EXPECT_EQ(float_at(rows[1].record, supply), 230.0f);
  // One committed round, not two: the restore is not counted.
  EXPECT_NE(run.err.find("smdhost: device 7: up, rounds committed 1, last record "),
            std::string::npos)
      << run.err;
}

// Two one-value controllers: the supply reads 90 on "hot" and 10 on "cool".
void write_hot_and_cool(const TempDir& dir) {
  // A profile line reads OID|tag|value, where tag 2 is an integer and tag 4 a text. The first line
  // of each file is the system description, the second the supply value the threshold watches.
  const std::string supply = std::string(kControllerRoot) + ".7.1.3.1.1.0";
  write_file(dir / "hot.snmprec", "1.3.6.1.2.1.1.1.0|4|hot\n" + supply + "|2|90\n");
  write_file(dir / "cool.snmprec", "1.3.6.1.2.1.1.1.0|4|cool\n" + supply + "|2|10\n");
}

// check_values is pasted in as JSON text, so a caller chooses between the text "\"1\"" and the
// number "1", and nullptr leaves the member out. With these limits the hot 90 lies above UpValue
// 60 and the cool 10 below UpReconverValue 40, so one raises the alarm and the other clears it.
std::string mode_five(const char* community, const char* check_values) {
  std::string app = std::string("{\"b_mode\": \"5\", \"community\": \"") + community + "\"";
  if (check_values != nullptr) app += std::string(", \"check_values\": ") + check_values;
  app += "}";
  return "{\"appSetting\": " + app +
         R"(, "thresholdSetting": {"supply": {"ID": "7001", "SignalName": "oid_7_1_3_1_1_0",
             "UpValue": "60", "UpReconverValue": "40", "UpAlarmLevel": "2"}}})";
}

// A float field keeps its sign in the JSON lines, live and from the
// history, also a negative zero (an agent's "-0.0" reading).
TEST(Runner, JsonFloatsKeepTheirSignAlsoAtZero) {
  TempDir profiles;
  const std::string base = std::string(kControllerRoot) + ".7.1.3.1.";
  write_file(profiles / "signs.snmprec", "1.3.6.1.2.1.1.1.0|4|signs\n" + base + "2.0|4|-0.0\n" +
                                             base + "4.0|2|0\n" + base + "6.0|2|-7\n" + base +
                                             "7.0|4|-0.25\n");
  SnmpSim sim(served(profiles.path(), "signs"));
  TempDir tmp;
  const std::string db = tmp / "history.db";
  // A low bound on the negative zero: its alarm carries the value too.
  write_file(tmp / "run.json",
             config(sim.address(), R"({"appSetting": {"community": "signs", "b_mode": "5",
                 "check_values": "1"}, "thresholdSetting": {"zero": {"ID": "7002",
                 "SignalName": "oid_7_1_3_1_2_0", "LowValue": "5", "LowReconverValue": "10",
                 "LowAlarmLevel": "2"}}})",
                    1));
  const Finished run = run_program(runner({tmp / "run.json", "--json", "--history", db}));
  ASSERT_EQ(run.status, 0) << run.err;
  const auto live = of_kind(json_lines(run.out), "record");
  ASSERT_EQ(live.size(), 1u) << run.out;
  const auto alarms = of_kind(json_lines(run.out), "alarm");
  ASSERT_EQ(alarms.size(), 1u) << run.out;
  EXPECT_TRUE(alarms[0]["active"].asBool()) << alarms[0];
  ASSERT_TRUE(alarms[0]["value"].isNumeric()) << alarms[0];
  EXPECT_EQ(alarms[0]["value"].asDouble(), 0.0) << alarms[0];
  EXPECT_TRUE(std::signbit(alarms[0]["value"].asDouble())) << alarms[0];
  const Finished saved =
      run_program(runner({"history", "--db", db, "--data-id", std::to_string(kDataId), "--json"}));
  ASSERT_EQ(saved.status, 0) << saved.err;
  const auto rows = json_lines(saved.out);
  ASSERT_EQ(rows.size(), 1u) << saved.out;
  struct Case {
    const char* name;
    const char* field;
    float value;
  };
  const Case cases[] = {{"negative zero", "oid_7_1_3_1_2_0", -0.0f},
                        {"zero", "oid_7_1_3_1_4_0", 0.0f},
                        {"negative integer", "oid_7_1_3_1_6_0", -7.0f},
                        {"negative fraction", "oid_7_1_3_1_7_0", -0.25f}};
  for (const Json::Value* record : {&live[0], &rows[0]}) {
    SCOPED_TRACE(record == &live[0] ? "live" : "history");
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const Json::Value& v = (*record)[c.field];
      ASSERT_TRUE(v.isNumeric()) << v;
      EXPECT_EQ(v.asFloat(), c.value);
      EXPECT_EQ(std::signbit(v.asFloat()), std::signbit(c.value)) << v;
    }
    // Integral values stay integers.
    EXPECT_TRUE((*record)["oid_7_1_3_1_4_0"].isIntegral());
    EXPECT_TRUE((*record)["oid_7_1_3_1_6_0"].isIntegral());
  }
}

// Each case samples a value that is above the threshold or listed in the dictionary, so checks
// would have something to report. A count of zero therefore shows that they were switched off, and
// the last case, which differs from the one before it by check_values alone, shows that they work
// when switched on.
TEST(Runner, WithoutCheckValuesNoCheckReachesTheHost) {
  TempDir profiles;
  write_hot_and_cool(profiles);
  SnmpSim sim(served(profiles.path(), "hot"));
  TempDir tmp;
  // Mode 1 reads its dictionary from ./ini/ under the runner's folder.
  ASSERT_EQ(mkdir((tmp / "ini").c_str(), 0755), 0);
  write_file(tmp / "ini/7.ini",
             "[AI]\noid_7_1_3_1_1_0=010203040506,Supply\n[ALARM]\nsupply_high=010203040506,high\n");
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
    // The temporary folder is the working folder here, so that ./ini/7.ini is found. The file is
    // named after the device's number.
    const Finished run = run_program(runner({tmp / "run.json", "--json"}), tmp.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = json_lines(run.out);
    ASSERT_EQ(of_kind(lines, "record").size(), 2u);
    const auto thresholds = of_kind(lines, "threshold");
    // Alarm, threshold and report events are added up, so a check that came out under another kind
    // would still be counted. With two ticks the last case expects 2 * 1 = 2 and the others 0.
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

// A dictionary that is no regular file, or is too large to be one, ends the
// run at set-up with one line that names it; a FIFO is not waited on.
TEST(Runner, ARefusedDictionaryFailsSetUpWithOneLineNamingIt) {
  TempDir tmp;
  const std::string ini = tmp / "ini/7.ini";
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* reason;
  };
  const Case cases[] = {
      {"FIFO", [&] { ASSERT_EQ(mkfifo(ini.c_str(), 0600), 0); }, "not a regular file"},
      {"symbolic link to /dev/zero", [&] { ASSERT_EQ(symlink("/dev/zero", ini.c_str()), 0); },
       "not a regular file"},
      {"folder", [&] { ASSERT_EQ(mkdir(ini.c_str(), 0755), 0); }, "not a regular file"},
      {"5 GiB (sparse)",
       [&] {
         write_file(ini, "[AI]\n");
         ASSERT_EQ(truncate64(ini.c_str(), off64_t{5} << 30), 0);
       },
       "larger than 262144 bytes"},
  };
  // Set-up fails before any round: the address is never sent to.
  write_file(tmp / "run.json", config("127.0.0.1:9", R"({"appSetting": {"b_mode": 1}})", 2));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(tmp / "ini");
    ASSERT_EQ(mkdir((tmp / "ini").c_str(), 0755), 0);
    c.make();
    const Finished run = run_program(runner({tmp / "run.json"}), tmp.path(), 60s);
    EXPECT_EQ(run.status, 1) << run.err;
    const auto errors = split_lines(run.err);
    EXPECT_EQ(std::count(errors.begin(), errors.end(),
                         std::string("smdhost: device set-up failed: ./ini/7.ini: ") + c.reason),
              1)
        << run.err;
  }
}

// Two runs share one history file. The hot run raises the alarm and saves its record; the cool run
// restores that record and then samples a value low enough to clear the alarm. The order of the
// two runs matters, as the second one needs the row the first one leaves.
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

  // Cool, after the hot record is restored: restored on it (not raised
  // again), cleared by the first sampled round.
  write_file(tmp / "cool.json", config(sim.address(), mode_five("cool", "1"), 1));
  const Finished cool =
      run_program(runner({tmp / "cool.json", "--json", "--history", db, "--restore"}));
  ASSERT_EQ(cool.status, 0) << cool.err;
  std::vector<Json::Value> lines;
  for (const Json::Value& v : json_lines(cool.out)) {
    // comm events are dropped, so that the order of records and alarms can be checked by index.
    if (v["event"].asString() != "comm") lines.push_back(v);
  }
  const auto alarms = of_kind(lines, "alarm");
  ASSERT_EQ(alarms.size(), 2u) << cool.out;
  // The four lines are the restored record, its alarm, the sampled record and its alarm; an alarm
  // follows the record it was found in.
  ASSERT_EQ(lines.size(), 4u) << cool.out;
  EXPECT_EQ(lines[0]["event"].asString(), "record");
  EXPECT_EQ(lines[1]["event"].asString(), "alarm");
  EXPECT_EQ(lines[2]["event"].asString(), "record");
  EXPECT_EQ(lines[3]["event"].asString(), "alarm");

  struct Case {
    const char* name;
    // A copy of the event, so that alarms from two different runs can go through the same checks.
    Json::Value alarm;
    int value;
    bool active;
    const char* state;
    const char* message;
  };
  // The message says that the current value 90 is above the threshold 60. The cleared alarm has no
  // message, and its value is the new reading of 10.
  const Case cases[] = {
      {"hot round", hot_alarms[0], 90, true, "raised", "当前值90高于阈值:60"},
      {"restored hot record", alarms[0], 90, true, "restored", "当前值90高于阈值:60"},
      {"cool round", alarms[1], 10, false, "cleared", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.alarm["signal"].asString(), "oid_7_1_3_1_1_0");
    // The id begins with the ID 7001 that mode_five gives the threshold.
    EXPECT_EQ(c.alarm["alarm_id"].asString(), "7001001");
    EXPECT_EQ(c.alarm["level"].asInt(), 2);
    // This refuses a text or a number with a fraction before asInt converts it.
    ASSERT_TRUE(c.alarm["value"].isInt()) << c.alarm["value"];
    EXPECT_EQ(c.alarm["value"].asInt(), c.value);
    EXPECT_EQ(c.alarm["active"].asBool(), c.active);
    EXPECT_EQ(c.alarm["state"].asString(), c.state);
    EXPECT_EQ(c.alarm["message"].asString(), c.message);
    EXPECT_EQ(c.alarm["flag"].asInt(), 1);
  }
}

// Each case has one problem and must end with status 2, one line on stderr that names the file, an
// empty stdout and no history file. The history options are passed although the run is refused, to
// show that the database is not created before the configuration is accepted.
TEST(Runner, BadConfigurationsGetOneErrorLineExitTwoAndWriteNothing) {
  TempDir tmp;
  // A valid device for the cases whose problem lies elsewhere, so that the expected message is the
  // one they get.
  const std::string good_device = R"({"data_id": 7, "address": "127.0.0.1:9", "settings": {}})";
  const std::string plugin = TAVREL_PLUGIN_PATH;
  struct Case {
    const char* name;
    std::string text;  // empty: no file at all
    // A part of the error line, not all of it: the line also carries the program's name and the
    // path.
    std::string problem;
  };
  // The limits are tried from both sides where that is cheap. 64 nested arrays pass the depth
  // check and fail on their type, while 65 fail on the depth. The oversized text is padded with 17
  // << 20 = 17825792 spaces, above the 16777216 bytes allowed, and 10001 devices are one more than
  // the limit.
  const Case cases[] = {
      {"missing file", "", "cannot read: No such file or directory"},
      {"invalid JSON", R"({"plugin": ")" + plugin + R"(", "tick_seconds": 1,)",
       "invalid JSON at line 1"},
      {"comment", "// note\n{}", "invalid JSON"},
      {"top level not an object", "[1]", "the top level: expected an object, got an array"},
      {"unknown key",
       R"({"plugin": ")" + plugin + R"(", "tick_seconds": 1, "tick": 2, "devices": [)" +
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
      {"nested deeper than the reader goes",
       R"({"plugin": ")" + plugin +
           R"(", "tick_seconds": 1, "devices": [{"data_id": 7, "address": "a", "settings": {"x": )" +
           std::string(100000, '[') + std::string(100000, ']') + "}}]}",
       "nested deeper than 64 levels"},
      {"as deep as allowed", std::string(64, '[') + std::string(64, ']'),
       "the top level: expected an object, got an array"},
      {"one level too deep", std::string(65, '[') + std::string(65, ']'),
       "nested deeper than 64 levels"},
      {"larger than a configuration can be",
       R"({"plugin": ")" + plugin + R"(", "tick_seconds": 1, "devices": [)" + good_device + "]" +
           std::string(17u << 20, ' ') + "}",
       "larger than 16777216 bytes"},
      {"more devices than one runner takes",
       [&] {
         std::string text = R"({"plugin": ")" + plugin + R"(", "tick_seconds": 1, "devices": [)";
         for (int i = 0; i < 10001; ++i) {
           // The numbers run from 0 to 10000 without a repeat, so the count is the thing wrong
           // with this list. A comma goes in front of each entry but the first.
           text += (i == 0 ? "" : ",") + std::string(R"({"data_id": )") + std::to_string(i) +
                   R"(, "address": "a"})";
         }
         return text + "]}";
       }(),
       "devices: 10001 devices, more than the 10000 one runner takes"},
      {"library without get_providers",
       R"({"plugin": ")" TAVREL_HOST_LIBRARY R"(", "tick_seconds": 1, "devices": [)" + good_device +
           "]}",
       "exports no get_providers function"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = tmp / "bad.json";
    // The file of the case before is removed, because an empty text writes nothing and the path
    // must then really be absent.
    std::remove(path.c_str());
    if (!c.text.empty()) write_file(path, c.text);
    const std::string db = tmp / "history.db";
    const Finished run = run_program(runner({path, "--json", "--history", db, "--restore"}));
    EXPECT_EQ(run.status, 2);
    // Even with --json the error does not go to stdout, so a reader of the JSON lines sees no half
    // output.
    EXPECT_EQ(run.out, "");
    const auto errors = split_lines(run.err);
    ASSERT_EQ(errors.size(), 1u) << run.err;
    // The line begins with the path of the configuration, which tells a user which file to look
    // at.
    EXPECT_EQ(errors[0].rfind("smdhost: " + path + ": ", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find(c.problem), std::string::npos) << errors[0];
    EXPECT_FALSE(exists(db));
    // A database opened in WAL mode may leave this side file, so its absence is checked as well.
    EXPECT_FALSE(exists(db + "-wal"));
  }
}

// The configuration has no tick count, so the run ends just because of SIGTERM. What was printed
// up to that moment must match the rows in the database one for one, both when rounds run on the
// ticks and when a sampler thread runs them.
TEST(Runner, StopSignalsEndTheRunCleanlyWithEverySavedRecordKept) {
  SnmpSim sim(served(profile_dir(), "controller"));
  struct Case {
    const char* name;
    std::string settings;
    // One is enough for the sampler case, whose rounds are seconds apart.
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
    // Declared after tmp, so when an assertion returns early the child is killed before its folder
    // is removed.
    Child child(runner({tmp / "run.json", "--json", "--history", db}));
    // Each record is followed by the device's first comm event.
    ASSERT_TRUE(child.wait_for_lines(c.records_before_stop + 1, 120s)) << child.err();
    child.signal(SIGTERM);
    // wait reads both pipes to their end, so the output and the database are final from here on.
    ASSERT_EQ(child.wait(120s), 0) << child.err();
    EXPECT_NE(child.err().find("smdhost: stop requested"), std::string::npos) << child.err();

    const auto records = of_kind(json_lines(child.out()), "record");
    // More records than waited for are fine: a round can finish between the last line read and the
    // signal.
    ASSERT_GE(records.size(), c.records_before_stop);
    // Stopped on purpose: the device is summed up, and the status is 0 even
    // if its last round had failed.
    EXPECT_NE(child.err().find("smdhost: device 7: up, rounds committed"), std::string::npos)
        << child.err();
    EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
    const auto rows = history_rows(db);
    // Equal counts, so a record that was printed during the stop was saved too.
    ASSERT_EQ(rows.size(), records.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].record, from_hex(records[i]["record_hex"].asString())) << i;
    }
  }
}

// A configuration of several devices: (data id, address, settings JSON).
struct DeviceSpec {
  std::uint32_t data_id;
  std::string address;
  std::string settings;
};
// Builds the same text as config(), but with a list of devices in the order given. As there,
// addresses and settings are pasted in unescaped, and zero ticks means a run without an end.
std::string config_of(const std::vector<DeviceSpec>& devices, int ticks, const char* tick_seconds) {
  std::string text = "{\"plugin\": \"" TAVREL_PLUGIN_PATH "\", \"tick_seconds\": ";
  text += tick_seconds;
  if (ticks > 0) text += ", \"ticks\": " + std::to_string(ticks);
  text += ", \"devices\": [";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    // The separator goes in front of each device but the first, because JSON allows no comma
    // behind the last.
    text += (i == 0 ? "" : ", ") + std::string("{\"data_id\": ") +
            std::to_string(devices[i].data_id) + ", \"address\": \"" + devices[i].address +
            "\", \"settings\": " + devices[i].settings + "}";
  }
  return text + "]}";
}

// Controller settings with short SNMP waits; thread mode when threaded.
std::string quick(bool threaded, const char* community = "controller") {
  // With 150 ms and no retry an unanswered exchange is given up after 150 ms, which keeps the
  // tests with silent devices short. The numbers are passed as text, as in "timeout_ms": "150".
  return std::string(R"({"appSetting": {"community": ")") + community +
         R"(", "timeout_ms": "150", "retries": "0", "use_thread": ")" + (threaded ? "1" : "0") +
         "\"}}";
}

// The port was free at the time of the call and no agent is started on it, so a round sent there
// ends with "no answer".
std::string silent_address() { return "127.0.0.1:" + std::to_string(free_udp_port()); }

TEST(RunnerCommandLine, HelpVersionAndTheFieldList) {
  for (const char* command : {"run", "history", "fields", "check"}) {
    SCOPED_TRACE(command);
    const Finished help = run_program(runner({command, "--help"}));
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.err, "");
    for (const char* part : {"usage: smdhost", "options:", "exit status:", "example:"}) {
      EXPECT_NE(help.out.find(part), std::string::npos) << part << "\n" << help.out;
    }
  }
  const Finished top = run_program(runner({"--help"}));
  EXPECT_EQ(top.status, 0);
  EXPECT_NE(top.out.find("configuration (JSON):"), std::string::npos) << top.out;
  // The project's version, with the commit when built from a checkout.
  const Finished version = run_program(runner({"--version"}));
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(std::regex_match(
      version.out,
      std::regex("smdhost " +
                 std::regex_replace(std::string(TAVREL_PROJECT_VERSION), std::regex("\\."), "\\.") +
                 "(\\+g[0-9a-f]{7,}(\\.dirty)?)?\n")))
      << version.out;

  const Finished bad = run_program(runner({"run", "x.json", "--fields", "--ticks", "1"}));
  EXPECT_EQ(bad.status, 2);
  // One line: what is wrong and where to read more, not the whole usage.
  EXPECT_EQ(bad.err, "smdhost: option --fields needs a value; see smdhost help run\n");
  EXPECT_EQ(bad.out, "");
  // Without any argument the reader is shown the usage of every command.
  const Finished none = run_program(runner({}));
  EXPECT_EQ(none.status, 2);
  EXPECT_NE(none.err.find("usage: smdhost [run] CONFIG"), std::string::npos) << none.err;
  EXPECT_NE(none.err.find("smdhost reload --socket PATH"), std::string::npos) << none.err;
  // Options that do nothing together are told, in the form of the runner's
  // lines, before the run goes on (here to a file that is not there).
  const Finished warned =
      run_program(runner({"run", "missing.json", "-q", "-v", "--log-format", "json"}));
  EXPECT_EQ(warned.status, 2);
  const auto warned_lines = split_lines(warned.err);
  ASSERT_EQ(warned_lines.size(), 2u) << warned.err;
  const Json::Value warning = parse_json(warned_lines[0]);
  EXPECT_EQ(warning["level"].asString(), "warning");
  EXPECT_EQ(warning["msg"].asString(), "-q and -v exclude each other: the last given, -v, counts");

  // Every record field, as the layout places it.
  const Finished fields = run_program(runner({"fields", "--json"}));
  ASSERT_EQ(fields.status, 0) << fields.err;
  const auto rows = json_lines(fields.out);
  ASSERT_EQ(rows.size(), kRecordFields.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const FieldRow& row = kRecordFields[i];
    SCOPED_TRACE(field_name(row));
    EXPECT_EQ(rows[i]["name"].asString(), field_name(row));
    EXPECT_EQ(rows[i]["oid"].asString(), std::string(kControllerRoot) + "." + row.suffix);
    EXPECT_EQ(rows[i]["kind"].asString(), row.kind == FieldKind::kFloat ? "float" : "text");
    EXPECT_EQ(rows[i]["offset"].asUInt(), row.offset);
    EXPECT_EQ(rows[i]["width"].asUInt(), row.kind == FieldKind::kFloat ? 4u : kTextWidth);
  }
  const Finished table = run_program(runner({"fields"}));
  ASSERT_EQ(table.status, 0);
  const auto lines = split_lines(table.out);
  ASSERT_EQ(lines.size(), 1 + kRecordFields.size());
  EXPECT_EQ(
      lines[1].rfind("oid_7_1_3_1_1_0    " + std::string(kControllerRoot) + ".7.1.3.1.1.0", 0), 0u)
      << lines[1];
}

TEST(RunnerCommandLine, CheckAndRunCheckPrintTheFindings) {
  TempDir tmp;
  // Mode 3 loads no dictionary file, so not even a note is due.
  write_file(tmp / "clean.json",
             config("127.0.0.1:161", R"({"appSetting": {"community": "x", "b_mode": "3"}})", 1));
  write_file(tmp / "broken.json", "{\"plugin\": ");
  const Finished clean = run_program(runner({"check", tmp / "clean.json"}));
  EXPECT_EQ(clean.status, 0) << clean.out << clean.err;
  // Only where it ran and that the plug-in loads.
  EXPECT_EQ(clean.out, "smdhost: check: working folder " + tmp.path() +
                           " (./ini is read from here; --chdir DIR for the service's own)\n"
                           "smdhost: check: plugin " TAVREL_PLUGIN_PATH
                           " loads and gives 1 provider\n");
  EXPECT_EQ(clean.err, "");

  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"check", tmp / "broken.json"},
        std::vector<std::string>{"run", tmp / "broken.json", "--check"}}) {
    SCOPED_TRACE(args[0]);
    const Finished broken = run_program(runner(args));
    EXPECT_EQ(broken.status, 2);
    const std::string& shown = args[0] == "check" ? broken.out : broken.err;
    auto lines = split_lines(shown);
    // check opens with its working folder.
    if (args[0] == "check" && !lines.empty()) lines.erase(lines.begin());
    ASSERT_EQ(lines.size(), 1u) << broken.out << broken.err;
    EXPECT_EQ(lines[0].rfind("smdhost: check: " + tmp / "broken.json" + ": invalid JSON", 0), 0u)
        << lines[0];
  }
}

// The comm events of a finished run, and the summary line of device 7.
struct CommRun {
  int status;
  std::vector<Json::Value> events;
  std::string summary;
  std::string err;
};
// Runs a configuration to its end and keeps what the comm tests look at. The one requested field
// keeps the record lines short. The summary is found by its prefix on stderr and stays empty when
// device 7 has none, so a later comparison fails with the whole stderr shown.
CommRun comm_run(const std::string& config_text, const TempDir& tmp) {
  write_file(tmp / "run.json", config_text);
  const Finished run = run_program(runner({tmp / "run.json", "--json", "--fields", "oid_1_1_1_0"}));
  CommRun out{run.status, of_kind(json_lines(run.out), "comm"), "", run.err};
  for (const std::string& line : split_lines(run.err)) {
    // If several lines have this prefix, the last one is kept.
    if (line.rfind("smdhost: device 7: ", 0) == 0) out.summary = line;
  }
  return out;
}

// A silent port and a working agent are each tried on the ticks and on a sampler thread. The exit
// status, the comm event, the summary line and the progress line all have to tell the same story
// about the device.
TEST(RunnerComm, AFiniteRunEndsOneWhenADeviceIsDown) {
  SnmpSim sim(served(profile_dir(), "controller"));
  struct Case {
    const char* name;
    std::string address;
    bool threaded;
    int status;
    std::vector<std::string> states;
    const char* summary;  // start of device 7's summary line
  };
  // Two ticks commit two rounds, while the sampler commits one, since its next round would come
  // after the run's two seconds. The 2 that ends "last record 2" is the first digit of the year;
  // the rest of the time varies.
  const Case cases[] = {
      {"silent port, ticks",
       silent_address(),
       false,
       1,
       {"down"},
       "smdhost: device 7: down (it never committed a round), rounds committed 0, last record -"},
      {"silent port, thread",
       silent_address(),
       true,
       1,
       {"down"},
       "smdhost: device 7: down (it never committed a round), rounds committed 0, last record -"},
      {"snmpsimd, ticks",
       sim.address(),
       false,
       0,
       {"up"},
       "smdhost: device 7: up, rounds committed 2, last record 2"},
      {"snmpsimd, thread",
       sim.address(),
       true,
       0,
       {"up"},
       "smdhost: device 7: up, rounds committed 1, last record 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // A sampler's first round gets a second, also under an emulator.
    const CommRun run =
        comm_run(config(c.address, quick(c.threaded), 2, c.threaded ? "1" : "0.3"), tmp);
    EXPECT_EQ(run.status, c.status) << run.err;
    // Fatal, because the loop below reads events by index.
    ASSERT_EQ(run.events.size(), c.states.size()) << run.err;
    for (std::size_t i = 0; i < c.states.size(); ++i) {
      const Json::Value& e = run.events[i];
      EXPECT_EQ(e["data_id"].asUInt(), kDataId);
      EXPECT_EQ(e["state"].asString(), c.states[i]);
      // A device that never answered is told down once its first round had
      // its time, with the reason its round gave.
      const bool up = c.states[i] == "up";
      // A device without a record has a null here, not an empty text.
      EXPECT_EQ(e["last_record"].isString(), up) << e;
      EXPECT_TRUE(e["down_seconds"].isNumeric()) << e;
      EXPECT_GE(e["down_seconds"].asDouble(), 0.0);
      // The up event comes with the first record, so it counts one round even when the run goes on
      // to commit two.
      EXPECT_EQ(e["rounds_committed"].asUInt64(), up ? 1u : 0u) << e;
      EXPECT_EQ(e["reason"].asString(), up ? "" : "no answer") << e;
      EXPECT_EQ(e.isMember("reason"), !up) << e;
      // The time itself varies, so only its length is compared: 29 characters, with milliseconds
      // and offset.
      EXPECT_EQ(e["time"].asString().size(), std::string("2026-12-21T14:00:00.000+00:00").size())
          << e;
    }
    EXPECT_EQ(run.summary.rfind(c.summary, 0), 0u) << run.summary << "\n" << run.err;
    // The progress lines count the device where it stands (a sampler's
    // first round may end after the last progress line).
    const bool up = c.status == 0;
    if (!up || !c.threaded) {
      EXPECT_NE(run.err.find(up ? "devices 1, up 1, down 0" : "devices 1, up 0, down 1"),
                std::string::npos)
          << run.err;
    }
    if (up && !c.threaded) {
      // The same event in the table.
      write_file(tmp / "table.json", config(c.address, quick(false), 1, "0.1"));
      const Finished table = run_program(runner({tmp / "table.json", "--fields", "oid_1_1_1_0"}));
      EXPECT_EQ(table.status, 0) << table.err;
      // As in the summary, the 2 is the start of the year.
      EXPECT_NE(table.out.find("\ncomm    device 7  up  at 2"), std::string::npos) << table.out;
      EXPECT_NE(table.out.find("  first record after "), std::string::npos) << table.out;
    }
    if (!c.threaded) {
      // Both ticks fail against the silent port, which gives 2. A sampler run prints no such
      // count, as the other branch checks.
      EXPECT_NE(run.err.find(up ? "failed rounds 0" : "failed rounds 2"), std::string::npos)
          << run.err;
    } else {
      EXPECT_EQ(run.err.find("failed rounds"), std::string::npos) << run.err;
    }
  }
}

// The agent is stopped once the device is up, and the test follows the events while the child
// runs. With a restart the device must come back and the run end with status 0; without one it
// stays down and the status is 1.
TEST(RunnerComm, AnAgentKilledHalfwayIsLostAndRegained) {
  struct Case {
    const char* name;
    bool threaded;
    bool restart;  // start the agent again after the loss
    // Ticks times tick length is the length of the run: 40 * 0.25 s gives 10 s for the loss and
    // the return, and 16 * 0.5 s gives 8 s, long enough for the sampler's second round to fail
    // after 5 s.
    int ticks;
    const char* tick_seconds;
  };
  // A sampler thread rounds every 5 s, so its run is longer.
  const Case cases[] = {
      {"ticks, agent back", false, true, 40, "0.25"},
      {"thread, agent gone", true, false, 16, "0.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SnmpSim sim(served(profile_dir(), "controller"));
    TempDir tmp;
    write_file(tmp / "run.json", config(sim.address(), quick(c.threaded), c.ticks, c.tick_seconds));
    Child child(runner({tmp / "run.json", "--json", "--fields", "oid_1_1_1_0"}));
    // Parses everything captured so far anew on each call, as the output keeps growing.
    const auto events_now = [&] { return json_lines(child.out()); };
    ASSERT_TRUE(child.wait_for_lines(2, 60s)) << child.err();  // a record and comm up
    sim.stop();
    // Waits until the last line is a comm event in this state.
    const auto wait_for_state = [&](const char* state) {
      // Lines that are already there do not count: the first turn asks for one more than that, and
      // each further turn for another one. The loop ends with false when no further line comes in
      // time or the child closes its output.
      for (std::size_t n = split_lines(child.out()).size() + 1;; ++n) {
        if (!child.wait_for_lines(n, 60s)) return false;
        const auto lines = events_now();
        if (lines.back()["event"] == "comm" && lines.back()["state"] == state) return true;
      }
    };
    ASSERT_TRUE(wait_for_state("down")) << child.err();
    if (c.restart) {
      sim.start();
      ASSERT_TRUE(wait_for_state("up")) << child.err();
    }
    // The tick count is finite, so the child ends by itself and no signal is sent.
    const int status = child.wait(120s);
    const auto comm = of_kind(json_lines(child.out()), "comm");
    std::vector<std::string> states;
    for (const Json::Value& e : comm) states.push_back(e["state"].asString());
    const std::vector<std::string> expected = c.restart
                                                  ? std::vector<std::string>{"up", "down", "up"}
                                                  : std::vector<std::string>{"up", "down"};
    // The whole list is compared, so a state told twice or a brief return in between would fail
    // the test. The indexes used below depend on it.
    ASSERT_EQ(states, expected) << child.out();
    // Down: since the last record; back up: how long it was gone.
    EXPECT_EQ(comm[1]["last_record"], comm[0]["last_record"]);
    EXPECT_GE(comm[1]["rounds_committed"].asUInt64(), 1u);
    if (c.restart) {
      // Both count from the last record, so the time told on the return covers more than the time
      // told at the loss.
      EXPECT_GT(comm[2]["down_seconds"].asDouble(), comm[1]["down_seconds"].asDouble());
      EXPECT_GT(comm[2]["rounds_committed"].asUInt64(), comm[1]["rounds_committed"].asUInt64());
      EXPECT_EQ(status, 0) << child.err();
      EXPECT_NE(child.err().find("smdhost: device 7: up,"), std::string::npos) << child.err();
    } else {
      EXPECT_EQ(status, 1) << child.err();
      EXPECT_NE(child.err().find("smdhost: device 7: down (its last round failed), rounds "
                                 "committed 1, last record " +
                                 comm[0]["last_record"].asString()),
                std::string::npos)
          << child.err();
      // "lost" counts a device that was up in this run and went down, unlike one that never
      // answered.
      EXPECT_NE(child.err().find("down 1, lost 1"), std::string::npos) << child.err();
    }
  }
}

// A restore against an agent that is gone: the record and its alarm are
// shown as restored, under the time they were measured at, and nothing of
// it passes for the device answering.
TEST(RunnerComm, ARestoreIsNotARoundOfTheDevice) {
  // The first run of each turn samples a live agent and saves a hot record. The second run has the
  // same device number and history but a silent address, so what it shows of device 7 can come
  // only from the restore.
  TempDir profiles;
  write_hot_and_cool(profiles);
  SnmpSim sim(served(profiles.path(), "hot"));
  // The same supply threshold as in mode_five, with short waits added so that the silent runs end
  // soon, and with a choice of ticks or sampler thread.
  const auto settings = [](bool threaded) {
    return std::string(R"({"appSetting": {"b_mode": "5", "community": "hot", "check_values": "1",
        "timeout_ms": "150", "retries": "0", "use_thread": ")") +
           (threaded ? "1" : "0") +
           R"("}, "thresholdSetting": {"supply": {"ID": "7001", "SignalName": "oid_7_1_3_1_1_0",
             "UpValue": "60", "UpReconverValue": "40", "UpAlarmLevel": "2"}}})";
  };
  for (const bool threaded : {false, true}) {
    SCOPED_TRACE(threaded ? "thread" : "ticks");
    TempDir tmp;
    const std::string db = tmp / "history.db";
    // This first run is on the ticks in both turns; the mode under test applies to the run against
    // the silent port.
    write_file(tmp / "hot.json", config(sim.address(), settings(false), 1));
    const Finished hot = run_program(runner({tmp / "hot.json", "--json", "--history", db}));
    ASSERT_EQ(hot.status, 0) << hot.err;
    const auto hot_records = of_kind(json_lines(hot.out), "record");
    ASSERT_EQ(hot_records.size(), 1u) << hot.out;
    // Kept as text, because the later events must repeat it character for character.
    const std::string measured = hot_records[0]["update_time"].asString();
    ASSERT_FALSE(measured.empty());
    ASSERT_EQ(history_rows(db).size(), 1u);

    write_file(tmp / "gone.json",
               config(silent_address(), settings(threaded), 2, threaded ? "1" : "0.3"));
    const Finished gone =
        run_program(runner({tmp / "gone.json", "--json", "--history", db, "--restore"}));
    // A restored record does not make the device count as up, so the run still ends with status 1.
    EXPECT_EQ(gone.status, 1) << gone.err;
    const auto lines = json_lines(gone.out);
    const auto records = of_kind(lines, "record");
    ASSERT_EQ(records.size(), 1u) << gone.out;
    EXPECT_EQ(records[0]["source"].asString(), "restore");
    EXPECT_EQ(records[0]["restored"], Json::Value(true));
    // The time of the measurement, not that of the restore.
    EXPECT_EQ(records[0]["update_time"].asString(), measured);
    EXPECT_EQ(records[0]["oid_7_1_3_1_1_0"].asFloat(), 90.0f);
    const auto alarms = of_kind(lines, "alarm");
    ASSERT_EQ(alarms.size(), 1u) << gone.out;
    EXPECT_EQ(alarms[0]["state"].asString(), "restored");
    EXPECT_TRUE(alarms[0]["active"].asBool());
    const auto comm = of_kind(lines, "comm");
    ASSERT_EQ(comm.size(), 1u) << gone.out;
    EXPECT_EQ(comm[0]["reason"].asString(), "no answer") << comm[0];
    for (const Json::Value& e : comm) {
      EXPECT_EQ(e["state"].asString(), "down") << e;
      // The restore is left out of the count, although last_record below names its time and marks
      // it as restored.
      EXPECT_EQ(e["rounds_committed"].asUInt64(), 0u) << e;
      EXPECT_EQ(e["last_record"].asString(), measured) << e;
      EXPECT_EQ(e["last_record_restored"], Json::Value(true)) << e;
    }
    EXPECT_EQ(history_rows(db).size(), 1u) << "the restored record is not saved again";
    EXPECT_NE(gone.err.find("smdhost: device 7: down (it never committed a round), rounds "
                            "committed 0, last record " +
                            measured + " (restored)\n"),
              std::string::npos)
        << gone.err;
    // No progress line may count the device as up, not even right after the restore. The next
    // check wants "lost 0", since a device that was not up in this run cannot be lost.
    EXPECT_EQ(gone.err.find(", up 1,"), std::string::npos) << gone.err;
    EXPECT_NE(gone.err.find("up 0, down 1, lost 0, rounds committed 0"), std::string::npos)
        << gone.err;

    // The table is checked in one mode only; it is one tick of 0.1 s on the same silent kind of
    // address.
    if (!threaded) {
      // The table says so too.
      write_file(tmp / "table.json", config(silent_address(), settings(false), 1, "0.1"));
      const Finished table = run_program(
          runner({tmp / "table.json", "--history", db, "--restore", "--fields", "oid_1_1_1_0"}));
      EXPECT_NE(
          table.out.find("record (restore) device 7  restored  data_id 7  update_time " + measured),
          std::string::npos)
          << table.out;
      EXPECT_NE(table.out.find("alarm   device 7  restored  oid_7_1_3_1_1_0"), std::string::npos)
          << table.out;
    }
  }
}

// A device that never commits is told down once, in either mode, with the
// reason its round's line gave.
TEST(RunnerComm, ADeviceThatNeverAnswersIsToldDownWithItsReason) {
  // Four kinds of bad answers are scripted, and each is run on the ticks and on a sampler thread.
  // In all of them no round is committed, and what differs is the reason the comm event gives.
  struct Case {
    const char* name;
    Script script;
    // It is pasted behind the last member of the object, so a text that is not empty has to begin
    // with a comma.
    const char* extra;  // more appSetting members
    const char* reason;
  };
  // Appends a 1 to the requested name, so the answer lies just behind it: a request for x.5 gets
  // x.5.1, and the next one x.5.1.1. The walk thus advances without ever reaching an end. A
  // request without names falls back to the controller's root.
  const auto below = [](const Request& r) {
    Oid name = r.names.empty() ? make_oid(kControllerRoot) : r.names[0];
    name.push_back(1);
    return name;
  };
  // The silent agent sends nothing, the second one answers with an SNMP error, and the third
  // repeats the requested name, which would keep a walk in place. The last one would go on for
  // good, so max_exchanges 2 is what ends its round.
  const Case cases[] = {
      {"silent agent", [](const Request&, int) { return Reply::none(); }, "", "no answer"},
      {"error status", [](const Request&, int) { return Reply::error(SNMP_ERR_GENERR, 1); }, "",
       "walk failed"},
      {"the requested name again",
       [](const Request& r, int) { return Reply::with({Binding::integer(r.names.at(0), 1)}); }, "",
       "did not advance"},
      {"endless, two exchanges at most",
       [below](const Request& r, int) { return Reply::with({Binding::integer(below(r), 1)}); },
       R"(, "max_exchanges": "2")", "abandoned"},
  };
  for (const bool threaded : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (threaded ? ", thread" : ", ticks"));
      // A new agent for each turn, so that its request count starts anew.
      ScriptedAgent agent(c.script);
      TempDir tmp;
      const std::string settings =
          std::string(R"({"appSetting": {"community": "c", "timeout_ms": "150", "retries": "0",)") +
          R"( "use_thread": ")" + (threaded ? "1" : "0") + "\"" + c.extra + "}}";
      const CommRun run =
          comm_run(config(agent.address(), settings, 2, threaded ? "1" : "0.3"), tmp);
      EXPECT_EQ(run.status, 1) << run.err;
      // One event although two ticks may each have failed: the state is told when it changes, not
      // once per round.
      ASSERT_EQ(run.events.size(), 1u) << run.err;
      const Json::Value& e = run.events[0];
      EXPECT_EQ(e["state"].asString(), "down") << e;
      EXPECT_EQ(e["reason"].asString(), c.reason) << e << "\n" << run.err;
      EXPECT_TRUE(e["last_record"].isNull()) << e;
      EXPECT_EQ(e["rounds_committed"].asUInt64(), 0u) << e;
      // Shows that the round really reached the agent, so the reason comes from its answers and
      // not from a request that was never sent.
      EXPECT_GT(agent.request_count(), 0u);
      // The plug-in's line is still on standard error, once per failed round.
      EXPECT_NE(run.err.find("tavrel: SNMP "), std::string::npos) << run.err;
      // The table form is tried for one case in one mode. The reason is a plain char pointer, so
      // it is made a string to compare the text and not the address.
      if (!threaded && std::string(c.reason) == "no answer") {
        write_file(tmp / "table.json", config(agent.address(), settings, 1, "0.1"));
        const Finished table = run_program(runner({tmp / "table.json", "--fields", "oid_1_1_1_0"}));
        EXPECT_NE(table.out.find("comm    device 7  down  at "), std::string::npos) << table.out;
        EXPECT_NE(table.out.find("  last record -  down for "), std::string::npos) << table.out;
        EXPECT_NE(table.out.find(" s  reason no answer\n"), std::string::npos) << table.out;
      }
    }
  }
}

// A device whose SNMPv3 settings are refused runs no round and is told down
// for that, in either mode. The refusal names no address: beside it a device
// of the same address that fails for want of an answer is told down with its
// own reason, and the refused one is not told down with that device's.
TEST(RunnerComm, ADeviceWhoseV3SettingsAreRefusedIsToldDownForThat) {
  const std::string refusal =
      "tavrel: SNMPv3 settings refused: appSetting.security_name is missing: version 3 needs "
      "the user name; no rounds run";
  for (const bool threaded : {false, true}) {
    SCOPED_TRACE(threaded ? "thread" : "ticks");
    ScriptedAgent agent([](const Request&, int) { return Reply::none(); });
    const std::string mode = std::string(R"("use_thread": ")") + (threaded ? "1" : "0") + "\"";
    const std::vector<DeviceSpec> devices = {
        {8, agent.address(),
         R"({"appSetting": {"community": "c", "timeout_ms": "150", "retries": "0", )" + mode +
             "}}"},
        {kDataId, agent.address(), R"({"appSetting": {"version": "3", )" + mode + "}}"},
    };
    TempDir tmp;
    const CommRun run = comm_run(config_of(devices, 2, threaded ? "1" : "0.3"), tmp);
    EXPECT_EQ(run.status, 1) << run.err;
    std::map<std::uint32_t, std::string> reasons;
    for (const Json::Value& e : run.events) {
      EXPECT_EQ(e["state"].asString(), "down") << e;
      EXPECT_TRUE(reasons.emplace(e["data_id"].asUInt(), e["reason"].asString()).second) << e;
    }
    EXPECT_EQ(reasons, (std::map<std::uint32_t, std::string>{{8, "no answer"},
                                                             {kDataId, "settings refused"}}))
        << run.err;
    // The line itself, on the runner's standard error (there from both of
    // the plug-in's streams).
    const std::vector<std::string> err = split_lines(run.err);
    EXPECT_EQ(std::count(err.begin(), err.end(), refusal), 2) << run.err;
  }
}

// Two devices on one agent's address and port fail for reasons of their
// own: an SNMPv3 device whose passphrase is wrong (its agent answers at
// once, with a report) and a v2c device whose community the agent ignores.
// In thread mode the v2c device's line comes after the v3 device's and
// before the v3 device is told down (once its first round has had its
// time); each is still told down with the reason of its own line.
TEST(RunnerComm, DevicesSharingAnAddressAreEachToldTheirOwnReason) {
  SnmpSim::Options o = served(profile_dir(), "controller");
  o.extra_args = {"--v3-user=runner", "--v3-auth-key=runner-Auth-Secret-1",
                  "--v3-auth-proto=SHA256"};
  SnmpSim sim(o);
  for (const bool threaded : {false, true}) {
    SCOPED_TRACE(threaded ? "thread" : "ticks");
    const std::string mode = std::string(R"("use_thread": ")") + (threaded ? "1" : "0") + "\"";
    const std::vector<DeviceSpec> devices = {
        {kDataId, sim.address(),
         R"({"appSetting": {"version": "3", "security_name": "runner", )"
         R"("security_level": "authNoPriv", "auth_passphrase": "not-the-Auth-Secret", )"
         R"("context_name": "controller", "timeout_ms": "300", "retries": "0", )" +
             mode + "}}"},
        {8, sim.address(),
         R"({"appSetting": {"community": "nobody-serves-this", "timeout_ms": "1000", )"
         R"("retries": "0", )" +
             mode + "}}"},
    };
    TempDir tmp;
    const CommRun run = comm_run(config_of(devices, 2, threaded ? "2" : "0.5"), tmp);
    EXPECT_EQ(run.status, 1) << run.err;
    // Both lines are there, naming the same address.
    EXPECT_NE(run.err.find("tavrel: SNMPv3 failed for " + sim.address() + " (wrong digest)"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("tavrel: SNMP walk failed for " + sim.address() + " (status=2"),
              std::string::npos)
        << run.err;
    std::map<std::uint32_t, std::string> reasons;
    for (const Json::Value& e : run.events) {
      EXPECT_EQ(e["state"].asString(), "down") << e;
      EXPECT_TRUE(reasons.emplace(e["data_id"].asUInt(), e["reason"].asString()).second) << e;
    }
    EXPECT_EQ(reasons,
              (std::map<std::uint32_t, std::string>{{kDataId, "wrong digest"}, {8, "no answer"}}))
        << run.err;
  }
}

// Devices under an open-file limit the runner cannot raise (the hard limit
// is as low as the soft one): a device whose round finds no descriptor says
// so with its address after the library's line, and is told down with the
// reason no descriptors, in either mode.
TEST(RunnerComm, ADeviceOutOfDescriptorsSaysSoAndIsToldDownForIt) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer build pairs AddressSanitizer with UBSan, whose virtual-call
  // check probes memory through a pipe of its own: with no descriptor left it
  // reports every virtual call as one on a bad object and ends the runner.
  GTEST_SKIP() << "UBSan's virtual-call check needs descriptors this test takes away";
#endif
  SnmpSim sim(served(profile_dir(), "controller"));
  constexpr unsigned long kLimit = 24;
  constexpr std::uint32_t kDevices = 40;  // more than the limit in sampler wakes alone
  const std::string ours_for = "tavrel: no file descriptor left for ";
  const auto limit_text = [](unsigned long limit) {
    return " (open-file limit " + std::to_string(limit) + ")";
  };
  struct Case {
    const char* name;
    bool tick_device;  // device 7 runs in tick mode beside samplers that hold the descriptors
  };
  const Case cases[] = {{"thread mode", false}, {"tick mode", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<DeviceSpec> devices;
    if (c.tick_device) {
      // Samplers waiting on a silent agent hold their wake and their socket
      // for 20 s at a time. Their first rounds race each other (and the
      // runner's own set-up) for descriptors, and those that lose try again
      // 5 s later; so device 7's tick rounds find nothing left after a
      // while, not at once.
      const std::string silent = silent_address();
      const std::string hog = R"({"appSetting": {"community": "x", "timeout_ms": "20000", )"
                              R"("retries": "0", "use_thread": "1"}})";
      for (std::uint32_t i = 0; i < kDevices; ++i) devices.push_back({100 + i, silent, hog});
      devices.push_back({kDataId, sim.address(), quick(false)});
    } else {
      for (std::uint32_t i = 0; i < kDevices; ++i)
        devices.push_back({kDataId + i, sim.address(), quick(true)});
    }
    Finished run;
    unsigned long limit = kLimit;
    if (c.tick_device) {
      // The samplers hold descriptors in pairs: when the runner's own leave
      // an odd number, one stays free for device 7 almost always. Of two
      // runs under adjacent limits, one leaves an even number.
      TempDir tmp;
      write_file(tmp / "run.json", config_of(devices, 0, "0.65"));
      std::vector<std::unique_ptr<Child>> children;
      for (const unsigned long each : {kLimit, kLimit + 1}) {
        children.push_back(std::make_unique<Child>(runner({tmp / "run.json", "--json", "-v"}), "",
                                                   FileLimit{each, each}));
      }
      // Until device 7 was told down for it, then stopped: exit status 0.
      // A sampler that lost to one of device 7's rounds tries again 5 s
      // later: a tick that divides 5 s would meet that round every time.
      std::size_t told = children.size();
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(120);
      while (told == children.size() && std::chrono::steady_clock::now() < until) {
        for (std::size_t i = 0; i < children.size() && told == children.size(); ++i) {
          if (children[i]->wait_for_err(ours_for + sim.address() + limit_text(kLimit + i) + "\n",
                                        std::chrono::seconds(1))) {
            told = i;
          }
        }
      }
      ASSERT_LT(told, children.size()) << children[0]->err() << children[1]->err();
      limit = kLimit + told;
      Child& child = *children[told];
      child.pump_for(std::chrono::milliseconds(1500));  // its comm event
      child.signal(SIGTERM);
      run = {child.wait(std::chrono::seconds(60)), child.out(), child.err()};
      EXPECT_EQ(run.status, 0) << run.err;
    } else {
      TempDir tmp;
      write_file(tmp / "run.json", config_of(devices, 3, "1"));
      run = run_program(runner({tmp / "run.json", "--json", "-v"}), "", std::chrono::seconds(120),
                        FileLimit{kLimit, kLimit});
      EXPECT_EQ(run.status, 1) << run.err;
    }
    EXPECT_EQ(run.err.find("open-file limit raised"), std::string::npos)
        << "the hard limit leaves nothing to raise";
    const std::vector<std::string> err = split_lines(run.err);
    const auto has_line = [&](const std::string& line) {
      return std::find(err.begin(), err.end(), line) != err.end();
    };
    std::size_t down = 0;
    for (const Json::Value& e : of_kind(json_lines(run.out), "comm")) {
      const std::uint32_t id = e["data_id"].asUInt();
      if (c.tick_device && id != kDataId) continue;
      if (e["state"].asString() != "down") continue;
      ++down;
      // Every device here fails for want of a descriptor and nothing else.
      EXPECT_EQ(e["reason"].asString(), "no descriptors") << e << "\n" << run.err;
    }
    EXPECT_GE(down, 1u) << run.err;
    // The line names the device's address and the limit in force.
    EXPECT_TRUE(has_line(ours_for + sim.address() + limit_text(limit))) << run.err;
    if (c.tick_device) {
      // A session that cannot be opened: the library's own line comes
      // first, unchanged, and ours after it.
      const auto library =
          std::find(err.begin(), err.end(),
                    "snmpbulkwalk: Unknown host (" + sim.address() + ") (Too many open files)");
      ASSERT_NE(library, err.end()) << run.err;
      EXPECT_NE(std::find(library, err.end(), ours_for + sim.address() + limit_text(limit)),
                err.end())
          << run.err;
    }
  }
}

// Tick-mode rounds on workers: four silent devices (1 s each) and one that
// answers, every 2.5 s. With a worker for each, their waits overlap and the
// ticks keep their period; with one, each tick takes 4 s and more, which
// the runner says once, however many ticks run late. Either way each
// device has its one round a tick.
TEST(RunnerTicks, WorkersOverlapTickModeRoundsAndALateTickIsSaidOnce) {
  SnmpSim sim(served(profile_dir(), "controller"));
  const std::string silent = silent_address();
  const std::string wait = R"({"appSetting": {"timeout_ms": "1000", "retries": "0"}})";
  std::vector<DeviceSpec> devices;
  for (std::uint32_t id = 101; id <= 104; ++id) devices.push_back({id, silent, wait});
  devices.push_back({kDataId, sim.address(), quick(false)});
  const std::string late =
      "past its period of 2.5 s: the ticks it overran are skipped (said "
      "once; --metrics counts each late tick)";
  struct Case {
    const char* workers;
    std::size_t late_lines;
  };
  for (const Case& c : {Case{"5", 0}, Case{"1", 1}}) {
    SCOPED_TRACE(std::string("workers ") + c.workers);
    TempDir tmp;
    write_file(tmp / "run.json", config_of(devices, 3, "2.5"));
    const Finished run = run_program(runner({tmp / "run.json", "--json", "--fields", "oid_1_1_1_0",
                                             "--tick-workers", c.workers}),
                                     "", std::chrono::seconds(60));
    EXPECT_EQ(run.status, 1) << run.err;  // the silent ones are down
    std::size_t said = 0;
    for (const std::string& line : split_lines(run.err)) {
      if (line.find(late) == std::string::npos) continue;
      ++said;
      EXPECT_EQ(line.rfind("smdhost: tick 1 took ", 0), 0u) << line;
    }
    EXPECT_EQ(said, c.late_lines) << run.err;
    EXPECT_EQ(of_kind(json_lines(run.out), "record").size(), 3u) << run.out;
    EXPECT_NE(run.err.find("smdhost: device 7: up, rounds committed 3"), std::string::npos)
        << run.err;
    for (std::uint32_t id = 101; id <= 104; ++id) {
      EXPECT_NE(run.err.find("smdhost: device " + std::to_string(id) +
                             ": down (it never committed a round), rounds committed 0"),
                std::string::npos)
          << run.err;
    }
    EXPECT_NE(run.err.find("failed rounds 12"), std::string::npos) << run.err;
  }
}

// With -v the runner says when it raised its open-file limit to the hard one.
TEST(RunnerComm, VerboseTellsTheRaisedOpenFileLimit) {
  struct Case {
    const char* name;
    FileLimit files;
    const char* flag;
    const char* line;  // null: none
  };
  const Case cases[] = {
      {"soft below hard, -v", {256, 512}, "-v", "smdhost: open-file limit raised from 256 to 512"},
      {"soft below hard, no -v", {256, 512}, "--json", nullptr},
      {"soft at hard, -v", {512, 512}, "-v", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    write_file(tmp / "run.json", config(silent_address(), quick(false), 1, "0.1"));
    const Finished run =
        run_program(runner({tmp / "run.json", c.flag}), "", std::chrono::seconds(60), c.files);
    const std::vector<std::string> err = split_lines(run.err);
    const std::size_t told = std::count_if(err.begin(), err.end(), [](const std::string& l) {
      return l.rfind("smdhost: open-file limit", 0) == 0;
    });
    EXPECT_EQ(told, c.line != nullptr ? 1u : 0u) << run.err;
    if (c.line != nullptr) {
      EXPECT_NE(std::find(err.begin(), err.end(), c.line), err.end()) << run.err;
    }
  }
}

// The runner caps glibc's malloc arenas unless the environment chose a cap
// (MALLOC_ARENA_MAX, or the tunable), whose choice stands; -v says which.
TEST(RunnerComm, VerboseTellsTheMallocArenaCapUnlessTheEnvironmentSetsOne) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's allocator replaces glibc's: its mallopt takes no cap.
  GTEST_SKIP() << "the sanitizer's allocator has no glibc arenas to cap";
#endif
  struct Case {
    const char* name;
    const char* env;  // null: none added
    const char* flag;
    bool told;
  };
  const Case cases[] = {
      {"no cap in the environment, -v", nullptr, "-v", true},
      {"no cap in the environment, no -v", nullptr, "--json", false},
      {"MALLOC_ARENA_MAX, -v", "MALLOC_ARENA_MAX=3", "-v", false},
      {"the glibc tunable, -v", "GLIBC_TUNABLES=glibc.malloc.arena_max=3", "-v", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    write_file(tmp / "run.json", config(silent_address(), quick(false), 1, "0.1"));
    std::vector<std::string> argv{"/usr/bin/env", "-u", "MALLOC_ARENA_MAX"};
    if (c.env != nullptr) argv.emplace_back(c.env);
    for (const std::string& a : runner({tmp / "run.json", c.flag})) argv.push_back(a);
    const Finished run = run_program(argv, "", std::chrono::seconds(60));
    const std::vector<std::string> err = split_lines(run.err);
    const std::size_t told = std::count_if(err.begin(), err.end(), [](const std::string& l) {
      return l.rfind("smdhost: malloc arenas", 0) == 0;
    });
    EXPECT_EQ(told, c.told ? 1u : 0u) << run.err;
    if (c.told) {
      // 64, or glibc's own cap where that is lower (a machine of few cores).
      const std::regex line(
          R"(smdhost: malloc arenas capped at ([0-9]+) \(MALLOC_ARENA_MAX sets another cap\))");
      const auto found = std::find_if(
          err.begin(), err.end(), [&](const std::string& l) { return std::regex_match(l, line); });
      ASSERT_NE(found, err.end()) << run.err;
      std::smatch m;
      ASSERT_TRUE(std::regex_match(*found, m, line));
      const int cap = std::stoi(m[1].str());
      EXPECT_GE(cap, 2) << *found;
      EXPECT_LE(cap, 64) << *found;
    }
  }
}

TEST(RunnerSignals, ASecondStopSignalExitsAtOnceKeepingTheSavedRows) {
  SnmpSim sim(served(profile_dir(), "controller"));
  struct Case {
    int first;
    int second;
    int status;
  };
  const Case cases[] = {{SIGTERM, SIGINT, 130}, {SIGINT, SIGTERM, 143}, {SIGTERM, SIGTERM, 143}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + " then " + std::to_string(c.second));
    TempDir tmp;
    // Device 8 holds each tick up for 20 s on a silent port: the first
    // signal waits for that round, the second does not.
    const std::string silent =
        R"({"appSetting": {"community": "x", "timeout_ms": "20000", "retries": "0"}})";
    write_file(
        tmp / "run.json",
        config_of({{7, sim.address(), quick(false)}, {8, silent_address(), silent}}, 0, "0.1"));
    const std::string db = tmp / "history.db";
    Child child(runner({tmp / "run.json", "--json", "--history", db, "--fields", "oid_1_1_1_0"}));
    ASSERT_TRUE(child.wait_for_lines(2, 60s)) << child.err();  // device 7's record and comm
    usleep(300 * 1000);                                        // device 8's round has begun
    const auto first = std::chrono::steady_clock::now();
    child.signal(c.first);
    // Two of the same signal pending at once are one: press again only
    // once the first was taken, as an operator does on seeing this line.
    ASSERT_TRUE(child.wait_for_err("press Ctrl-C again to quit\n", 10s)) << child.err();
    const auto second = std::chrono::steady_clock::now();
    child.signal(c.second);
    EXPECT_EQ(child.wait(60s), c.status) << child.err();
    EXPECT_LT(std::chrono::steady_clock::now() - second, 3s) << "the round was waited for";
    EXPECT_LT(std::chrono::steady_clock::now() - first, 15s) << "the 20 s round was waited for";
    EXPECT_NE(child.err().find("smdhost: second stop signal, exiting at once"), std::string::npos)
        << child.err();

    // Every committed save is there, whole.
    EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
    const auto records = of_kind(json_lines(child.out()), "record");
    const auto rows = history_rows(db);
    ASSERT_GE(rows.size(), 1u);
    ASSERT_LE(rows.size(), records.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].record, from_hex(records[i]["record_hex"].asString())) << i;
    }
  }
}

TEST(RunnerSignals, TheFirstStopSignalSaysAtOnceHowLongTheRoundMayStillTake) {
  SnmpSim sim(served(profile_dir(), "controller"));
  struct Case {
    const char* name;
    std::string app;    // device 8's appSetting members on a silent port
    long long longest;  // s: the least of round_timeout_ms + one wait, max_exchanges waits
    // Beyond ten minutes the latest end is not told, but the wait of one
    // request, within which a silent agent ends the round.
    bool told_silent;
  };
  const Case cases[] = {
      {"one exchange of two tries",
       R"("timeout_ms": "10000", "retries": "1", "max_exchanges": "1")", 20, false},
      {"the round's deadline plus one wait",
       R"("timeout_ms": "4000", "retries": "4", "round_timeout_ms": "1000")", 21, false},
      {"default round bounds: a silent agent's wait", R"("timeout_ms": "20000", "retries": "0")",
       20, true},
      {"a round bound just under ten minutes",
       R"("timeout_ms": "20000", "retries": "0", "round_timeout_ms": "570000")", 590, false},
      {"out of range: the defaults", R"("timeout_ms": "0", "retries": "11", "max_exchanges": "2")",
       40, false},
  };
  const std::regex said(
      "smdhost: stopping after the round in progress \\(up to ([0-9]+) s\\); press Ctrl-C again "
      "to quit\n");
  const std::regex said_silent(
      "smdhost: stopping after the round in progress \\(a silent agent ends it within ([0-9]+) "
      "s\\); press Ctrl-C again to quit\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string silent = R"({"appSetting": {"community": "x", )" + c.app + "}}";
    write_file(
        tmp / "run.json",
        config_of({{7, sim.address(), quick(false)}, {8, silent_address(), silent}}, 0, "0.1"));
    const std::string db = tmp / "history.db";
    Child child(runner({tmp / "run.json", "--json", "--history", db, "--fields", "oid_1_1_1_0"}));
    ASSERT_TRUE(child.wait_for_lines(2, 60s)) << child.err();  // device 7's record and comm
    usleep(300 * 1000);                                        // device 8's round has begun
    const auto sent = std::chrono::steady_clock::now();
    child.signal(SIGINT);
    ASSERT_TRUE(child.wait_for_err("press Ctrl-C again to quit\n", 10s)) << child.err();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s);
    std::smatch match;
    const std::string err = child.err();
    ASSERT_TRUE(std::regex_search(err, match, c.told_silent ? said_silent : said)) << err;
    const long long told = std::stoll(match[1].str());
    if (c.told_silent) {
      EXPECT_EQ(told, c.longest);
    } else {
      // Rounded up from what is left of the round, which began well under
      // 10 s before the signal.
      EXPECT_LE(told, c.longest);
      EXPECT_GT(told, c.longest - 10);
    }
    EXPECT_EQ(err.find("smdhost: stop requested"), std::string::npos) << "the round is waited for";

    child.signal(SIGINT);
    EXPECT_EQ(child.wait(60s), 130) << child.err();
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 8s) << "the round was waited for";
    EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
    const auto records = of_kind(json_lines(child.out()), "record");
    const auto rows = history_rows(db);
    ASSERT_GE(rows.size(), 1u);
    ASSERT_LE(rows.size(), records.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].record, from_hex(records[i]["record_hex"].asString())) << i;
    }
  }

  // Rounds on samplers: a stop ends them at once, with nothing to wait for
  // and so nothing to say but the usual line.
  TempDir tmp;
  const std::string silent =
      R"({"appSetting": {"community": "x", "timeout_ms": "20000", "use_thread": "1"}})";
  write_file(tmp / "run.json",
             config_of({{7, sim.address(), quick(true)}, {8, silent_address(), silent}}, 0, "0.1"));
  Child child(runner({tmp / "run.json", "--json"}));
  ASSERT_TRUE(child.wait_for_lines(2, 60s)) << child.err();
  usleep(300 * 1000);
  const auto sent = std::chrono::steady_clock::now();
  child.signal(SIGINT);
  EXPECT_EQ(child.wait(60s), 0) << child.err();
  EXPECT_LT(std::chrono::steady_clock::now() - sent, 5s) << "the sampler's wait held the stop";
  EXPECT_NE(child.err().find("smdhost: stop requested, shutting down"), std::string::npos)
      << child.err();
  EXPECT_EQ(child.err().find("stopping after the round"), std::string::npos) << child.err();
}

// One configuration is run with different options. Device 7 raises an alarm and device 8 is silent
// and has a setting out of range, so a single run yields informational lines, a warning, a
// failure, progress lines and alarms, and each option must hide just its own part.
TEST(RunnerOutput, QuietKeepsFailuresAndAlarmChangesKeepOnlyChanges) {
  TempDir profiles;
  write_hot_and_cool(profiles);
  SnmpSim sim(served(profiles.path(), "hot"));
  TempDir tmp;
  // Device 8 also has a setting out of range, a warning the plug-in writes
  // to its standard output.
  const std::string silent_settings =
      R"({"appSetting": {"timeout_ms": "150", "retries": "0", "max_repetitions": "0"}})";
  write_file(tmp / "run.json", config_of({{7, sim.address(), mode_five("hot", "1")},
                                          {8, silent_address(), silent_settings}},
                                         3, "0.1"));
  struct Case {
    std::vector<std::string> options;
    bool informational;        // InitSetting, rvSize and the threshold listing shown
    std::size_t alarm_events;  // of device 7 over 3 rounds
  };
  // Device 7 is above its limit in all three rounds, which gives three alarm events, or one when
  // only changes are asked for. -v changes nothing here, and --alarms is tried with a space and
  // with an equals sign.
  const Case cases[] = {
      {{}, true, 3},
      {{"-v"}, true, 3},
      {{"-q"}, false, 3},
      {{"--alarms", "changes"}, true, 1},
      {{"-q", "--alarms=changes"}, false, 1},
  };
  for (const Case& c : cases) {
    std::string name;
    for (const auto& o : c.options) name += o + " ";
    SCOPED_TRACE(name);
    std::vector<std::string> args = {tmp / "run.json", "--json", "--fields", "oid_1_1_1_0"};
    // The options go behind the common arguments of the runner's own command line.
    args.insert(args.end(), c.options.begin(), c.options.end());
    std::vector<std::string> argv = runner(args);
    // Under AddressSanitizer, LeakSanitizer's own tracer thread crashes in
    // this run's exit check ("Tracer caught signal 11"), before any finding:
    // the leak check is left out for this one child until that is found.
    if (const char* asan = std::getenv("ASAN_OPTIONS")) {
      // env goes to the very front, before an emulator if there is one. The options already set
      // are kept, and the added one stands behind them.
      argv.insert(argv.begin(),
                  {"/usr/bin/env", std::string("ASAN_OPTIONS=") + asan + ":detect_leaks=0"});
    }
    const Finished run = run_program(argv);
    EXPECT_EQ(run.status, 1) << run.err;  // device 8 is down
    for (const char* line :
         {"InitSetting 7 b_mode_:5", "rvSize is 0", "parse ini/yaml filename:"}) {
      // Compares "was found" with "should be found", so one check covers both the runs that show
      // these lines and the quiet ones that hide them.
      EXPECT_EQ(run.err.find(line) != std::string::npos, c.informational) << line << "\n"
                                                                          << run.err;
    }
    // These lines must be there in every case, with -q too: the failed walk, the last progress
    // line, the summary of the device that is down and the warning about the setting.
    for (const char* line :
         {"tavrel: SNMP walk failed for 127.0.0.1:", "smdhost: tick 3/3:",
          "smdhost: device 8: down",
          "tavrel: appSetting.max_repetitions 0 is out of range 1..1000, using 100"}) {
      EXPECT_NE(run.err.find(line), std::string::npos) << line << "\n" << run.err;
    }
    const auto alarms = of_kind(json_lines(run.out), "alarm");
    ASSERT_EQ(alarms.size(), c.alarm_events) << run.out;
    // The first event is the change from no alarm to an alarm, so it is there whether or not
    // repeats are printed.
    EXPECT_EQ(alarms[0]["state"].asString(), "raised");
    EXPECT_TRUE(alarms[0]["value"].isInt()) << alarms[0];
    EXPECT_EQ(alarms[0]["value"].asInt(), 90);
  }
}

TEST(RunnerHistory, JsonFieldsLimitAndSince) {
  SnmpSim sim(served(profile_dir(), "controller"));
  TempDir tmp;
  write_file(tmp / "run.json", config(sim.address(), kControllerSettings, 4, "0.6"));
  const std::string db = tmp / "history.db";
  ASSERT_EQ(run_program(runner({tmp / "run.json", "--history", db})).status, 0);
  const auto rows = history_rows(db);
  ASSERT_EQ(rows.size(), 4u);
  for (const auto& row : rows) {
    // ISO 8601 with the offset: 2026-12-21T14:00:00.000+00:00
    ASSERT_EQ(row.saved_at.size(), 29u) << row.saved_at;
    EXPECT_EQ(row.saved_at[10], 'T');
    EXPECT_TRUE(row.saved_at[23] == '+' || row.saved_at[23] == '-') << row.saved_at;
  }
  const std::string supply_oid = std::string(kControllerRoot) + ".7.1.3.1.1.0";
  const std::vector<std::string> base = {"history", "--db", db, "--data-id", "7"};
  const auto history = [&](std::vector<std::string> more) {
    std::vector<std::string> args = base;
    args.insert(args.end(), more.begin(), more.end());
    return run_program(runner(args));
  };

  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::size_t> rows;  // indexes into rows, in output order
  };
  const Case cases[] = {
      {"all", {"--json"}, {0, 1, 2, 3}},
      {"newest two", {"--json", "--limit", "2"}, {2, 3}},
      {"more than there are", {"--json", "--limit=10"}, {0, 1, 2, 3}},
      {"since the third", {"--json", "--since", rows[2].saved_at}, {2, 3}},
      {"since the second, newest one",
       {"--json", "--since", rows[1].saved_at, "--limit", "1"},
       {3}},
      {"since later", {"--json", "--since", "2999-01-01T00:00:00Z"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> options = c.options;
    // The raw bytes come with --fields only when named among them.
    options.insert(options.end(), {"--fields", "oid_1_1_1_0,record_hex,." + supply_oid});
    const Finished run = history(options);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = json_lines(run.out);
    ASSERT_EQ(lines.size(), c.rows.size()) << run.out;
    if (lines.empty()) {
      // Rows there are, only none that late.
      EXPECT_EQ(run.err,
                "smdhost: " + db + ": no records of data id 7 saved since 2999-01-01T00:00:00Z\n");
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const auto& row = rows[c.rows[i]];
      EXPECT_EQ(lines[i]["id"].asInt64(), row.id);
      EXPECT_EQ(lines[i]["saved_at"].asString(), row.saved_at);
      EXPECT_EQ(from_hex(lines[i]["record_hex"].asString()), row.record);
      int named = 0;
      for (const std::string& m : lines[i].getMemberNames()) named += m.rfind("oid_", 0) == 0;
      EXPECT_EQ(named, 2);
      EXPECT_EQ(lines[i]["oid_7_1_3_1_1_0"].asFloat(), 230.0f);
      EXPECT_EQ(lines[i]["oid_1_1_1_0"].asString(), "TVR-9000 Controller");
    }
  }
  struct Hex {
    const char* name;
    std::vector<std::string> options;
    bool hex;
    bool every_field;
  };
  const Hex hex_cases[] = {
      {"fields without record_hex", {"--json", "--fields", supply_oid}, false, false},
      {"no fields", {"--json"}, true, true},
      {"record_hex alone: every field", {"--json", "--fields", "record_hex"}, true, true},
  };
  for (const Hex& c : hex_cases) {
    SCOPED_TRACE(c.name);
    const Finished run = history(c.options);
    ASSERT_EQ(run.status, 0) << run.err;
    const auto lines = json_lines(run.out);
    ASSERT_EQ(lines.size(), rows.size()) << run.out;
    EXPECT_EQ(lines[0].isMember("record_hex"), c.hex) << run.out;
    if (c.hex) EXPECT_EQ(from_hex(lines[0]["record_hex"].asString()), rows[0].record);
    EXPECT_EQ(lines[0].isMember("oid_1_1_1_0"), c.every_field);
    EXPECT_TRUE(lines[0].isMember("oid_7_1_3_1_1_0"));
  }
  const Finished csv = history({"--csv", "--fields", supply_oid, "--limit", "1"});
  ASSERT_EQ(csv.status, 0) << csv.err;
  const auto lines = split_lines(csv.out);
  ASSERT_EQ(lines.size(), 2u) << csv.out;
  EXPECT_EQ(lines[0], "id,saved_at,data_id,update_time,oid_7_1_3_1_1_0");
  EXPECT_EQ(lines[1].rfind(std::to_string(rows[3].id) + "," + rows[3].saved_at + ",7,", 0), 0u);
  EXPECT_EQ(lines[1].substr(lines[1].size() - 4), ",230");
}

TEST(RunnerConfig, ADeepSettingsObjectWithinTheLimitRuns) {
  TempDir tmp;
  std::string settings =
      R"({"appSetting": {"community": "x", "timeout_ms": "100", "retries": "0"}, "extra": )";
  // The 50 arrays sit inside the top object, the device list, the device and its settings, which
  // makes 54 levels and stays under the limit of 64. An unknown member of the settings is not
  // refused, unlike an unknown key of the device.
  settings += std::string(50, '[') + std::string(50, ']') + "}";
  write_file(tmp / "run.json", config(silent_address(), settings, 1, "0.1"));
  const Finished run = run_program(runner({tmp / "run.json"}));
  EXPECT_EQ(run.status, 1) << run.err;  // it ran; the silent device is down
  EXPECT_NE(run.err.find("smdhost: tick 1/1:"), std::string::npos) << run.err;
}

// The runner takes the user's locale as hosts do (setlocale(LC_ALL, "")).
// Under a decimal-comma locale the device still reads "21.5" and "85.5" as
// numbers, and the runner still writes its own numbers in the C form.
TEST(RunnerLocale, ADecimalCommaUserLocaleChangesNoNumber) {
  const char* kLocale = "de_DE.UTF-8";
  // The locale is only looked up to see whether it is installed, then released; the test process
  // keeps its own.
  if (locale_t l = newlocale(LC_ALL_MASK, kLocale, nullptr)) {
    freelocale(l);
  } else {
    GTEST_SKIP() << kLocale << " is not installed (scripts/deps.sh makes it)";
  }
  TempDir profiles;
  const std::string root = kControllerRoot;
  // 21.5 has tag 4, a text, so the device's value must be turned from text into a number, the step
  // where a decimal comma could matter.
  write_file(profiles / "comma.snmprec", "1.3.6.1.2.1.1.1.0|4|comma\n" + root +
                                             ".7.1.3.1.1.0|2|90\n" + root +
                                             ".7.1.3.1.2.0|4|21.5\n");
  SnmpSim sim(served(profiles.path(), "comma"));
  TempDir tmp;
  // UpValue has a fraction, so reading it by the wrong decimal sign would change the number and
  // the text of the alarm.
  write_file(tmp / "run.json",
             config(sim.address(), R"({"appSetting": {"b_mode": "5", "community": "comma",
               "check_values": "1"}, "thresholdSetting": {"supply": {"ID": "7001",
               "SignalName": "oid_7_1_3_1_1_0", "UpValue": "85.5", "UpReconverValue": "40.25",
               "UpAlarmLevel": "2"}}})",
                    1));
  struct Run {
    std::string table;
    std::vector<Json::Value> json;
  };
  // Runs the same configuration once as a table and once as JSON, with LC_ALL set for the child
  // alone. The lambdas hold references to tmp, which has to outlive them.
  auto run_under = [&](const char* locale) {
    auto with_locale = [&](std::vector<std::string> args) {
      std::vector<std::string> command = runner(args);
      command.insert(command.begin(), {"/usr/bin/env", std::string("LC_ALL=") + locale});
      return command;
    };
    Run r;
    const Finished table = run_program(with_locale({tmp / "run.json"}));
    EXPECT_EQ(table.status, 0) << table.err;
    r.table = table.out;
    const Finished json = run_program(with_locale({tmp / "run.json", "--json"}));
    EXPECT_EQ(json.status, 0) << json.err;
    r.json = json_lines(json.out);
    return r;
  };
  const Run c = run_under("C");
  const Run de = run_under(kLocale);

  // The same checks run on both results, so the C locale shows what is expected and the other one
  // has to match it.
  for (const Run* r : {&c, &de}) {
    SCOPED_TRACE(r == &c ? "C" : kLocale);
    const auto records = of_kind(r->json, "record");
    const auto alarms = of_kind(r->json, "alarm");
    ASSERT_EQ(records.size(), 1u);
    ASSERT_EQ(alarms.size(), 1u);
    EXPECT_EQ(records[0]["oid_7_1_3_1_2_0"].asFloat(), 21.5f);
    EXPECT_EQ(alarms[0]["message"].asString(), "当前值90高于阈值:85.5");
    EXPECT_NE(r->table.find("21.5"), std::string::npos) << r->table;
    // The comma form must not appear anywhere in the table, even if the right form is there as
    // well.
    EXPECT_EQ(r->table.find("21,5"), std::string::npos) << r->table;
  }
  const auto hex = [](const Run& r) {
    const std::string text = of_kind(r.json, "record").at(0)["record_hex"].asString();
    // Two digits stand for one byte, so the part before the stamp is 2 * 1104 = 2208 characters
    // long.
    return text.substr(0, 2 * kStampOffset);  // the time stamp may differ
  };
  EXPECT_EQ(hex(de), hex(c));
}

// argv run with the time zone TZ set to zone.
std::vector<std::string> in_zone(const std::string& zone, const std::vector<std::string>& argv) {
  // The zone is set through env for the child alone, so the test's own clock functions are not
  // affected.
  std::vector<std::string> out = {"/usr/bin/env", "TZ=" + zone};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

// Milliseconds since the epoch of "YYYY-MM-DDTHH:MM:SS[.mmm]+HH:MM" (or
// -HH:MM), read here without the runner's parser; -1 when not of that form.
std::int64_t instant_ms(const std::string& text) {
  std::tm tm{};
  int used = 0;
  // %n stores the number of characters read and is not counted among the six values. The check for
  // 19 refuses short forms such as a one-digit month, which the widths alone would let through.
  if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                  &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &used) != 6 ||
      used != 19) {
    return -1;
  }
  // The tm structure counts years from 1900 and months from 0.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  std::size_t at = 19;
  int millis = 0;
  // A fraction has exactly three digits. It is optional because update_time from the history may
  // come without one while saved_at has it.
  if (at < text.size() && text[at] == '.') {
    if (text.size() < at + 4) return -1;
    millis = std::stoi(text.substr(at + 1, 3));
    at += 4;
  }
  int oh = 0;
  int om = 0;
  // Exactly six characters may remain, sign and HH:MM, so anything behind the offset is refused.
  if (text.size() != at + 6 || (text[at] != '+' && text[at] != '-') ||
      std::sscanf(text.c_str() + at + 1, "%2d:%2d", &oh, &om) != 2) {
    return -1;
  }
  const std::int64_t offset = (oh * 3600 + om * 60) * (text[at] == '-' ? -1 : 1);
  // timegm takes the fields as UTC whatever the test's zone is, and an offset east of UTC is then
  // taken off: 01:22:00+08:00 is 17:22:00 UTC of the day before.
  return (static_cast<std::int64_t>(timegm(&tm)) - offset) * 1000 + millis;
}

// A zone whose daylight saving (one hour ahead) ends at now + shift: 20
// minutes either side of it, its clock reads now a time it reads twice.
// Empty when the change would fall on the first day of the year.
std::string zone_with_fall_back_at(std::time_t shift) {
  // The standard time of this zone equals UTC and its summer time is one hour ahead. A zone rule
  // gives the end of summer time by the clock still in force, so a change at 14:20:00 UTC is
  // written as 15:20:00.
  const std::time_t ends = std::time(nullptr) + shift;
  const std::time_t summer_reading = ends + 3600;  // the summer clock then
  std::tm at{};
  gmtime_r(&summer_reading, &at);
  // Summer time begins on day 0 at midnight, so an end on that same day would leave no proper
  // summer.
  if (at.tm_yday == 0) return {};
  char zone[64];
  // The day number counts from 0 with leap days included, just as tm_yday does. The sign in a TZ
  // text is reversed, so XDT-1 means one hour ahead of UTC.
  std::snprintf(zone, sizeof(zone), "XST0XDT-1,0/0,%d/%02d:%02d:%02d", at.tm_yday, at.tm_hour,
                at.tm_min, at.tm_sec);
  return zone;
}

// A history is written in each of four zones and read in each of six, and the times are compared
// as instants. The two made-up zones have their clock change 20 minutes before or after now, so a
// local time stored without its offset would be ambiguous there.
TEST(RunnerTimes, AHistoryNamesTheSameInstantsInEveryReadersZone) {
  const std::string before_fall_back = zone_with_fall_back_at(20 * 60);
  const std::string after_fall_back = zone_with_fall_back_at(-20 * 60);
  if (before_fall_back.empty() || after_fall_back.empty()) {
    GTEST_SKIP() << "the made-up zone's change would fall on 1 January";
  }
  SnmpSim sim(served(profile_dir(), "controller"));
  TempDir tmp;
  write_file(tmp / "run.json", config(sim.address(), kControllerSettings, 2));
  const std::vector<std::string> writers = {"Asia/Shanghai", "America/New_York", before_fall_back,
                                            after_fall_back};
  struct Reader {
    const char* name;
    std::string zone;
  };
  const Reader readers[] = {{"UTC", "UTC"},
                            {"east of UTC", "Asia/Shanghai"},
                            {"west of UTC", "America/New_York"},
                            {"half an hour off", "Asia/Kolkata"},
                            {"just before a fall-back", before_fall_back},
                            {"just past a fall-back", after_fall_back}};
  for (std::size_t w = 0; w < writers.size(); ++w) {
    SCOPED_TRACE("written in " + writers[w]);
    // Each writer gets a database of its own, so the rows of one zone do not mix with another's.
    const std::string db = tmp / ("history" + std::to_string(w) + ".db");
    const Finished run =
        run_program(in_zone(writers[w], runner({tmp / "run.json", "--json", "--history", db})));
    ASSERT_EQ(run.status, 0) << run.err;
    const auto records = of_kind(json_lines(run.out), "record");
    ASSERT_EQ(records.size(), 2u) << run.out;
    const auto comm = of_kind(json_lines(run.out), "comm");
    ASSERT_FALSE(comm.empty());
    // The live line and the comm event name the instant of the round: the
    // comm event comes right after it, within a generous bound.
    std::vector<std::int64_t> live;
    for (const Json::Value& r : records) live.push_back(instant_ms(r["update_time"].asString()));
    const std::int64_t seen = instant_ms(comm[0]["time"].asString());
    // Compared as instants, so the two texts may differ in how they are written.
    EXPECT_EQ(instant_ms(comm[0]["last_record"].asString()), live[0]);
    EXPECT_GE(seen, live[0]);
    // Ten minutes is loose enough for a slow machine and still well under an hour, so a time off
    // by one daylight-saving step would fail.
    EXPECT_LT(seen - live[0], 600 * 1000) << records[0]["update_time"] << " " << comm[0]["time"];

    for (const Reader& r : readers) {
      SCOPED_TRACE(std::string("read ") + r.name);
      const std::vector<std::string> base = {"history", "--db", db, "--data-id", "7"};
      std::vector<std::string> json_args = base;
      json_args.push_back("--json");
      const Finished json = run_program(in_zone(r.zone, runner(json_args)));
      ASSERT_EQ(json.status, 0) << json.err;
      const auto rows = json_lines(json.out);
      ASSERT_EQ(rows.size(), live.size());
      std::vector<std::string> csv_args = base;
      csv_args.push_back("--csv");
      const Finished csv = run_program(in_zone(r.zone, runner(csv_args)));
      ASSERT_EQ(csv.status, 0) << csv.err;
      const auto lines = split_lines(csv.out);
      ASSERT_EQ(lines.size(), 1 + live.size());
      for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string update_time = rows[i]["update_time"].asString();
        // This holds in the reader's zone as well as the writer's, whatever offset is printed.
        EXPECT_EQ(instant_ms(update_time), live[i]) << update_time;
        // Saved right after the round stamped it.
        const std::int64_t saved = instant_ms(rows[i]["saved_at"].asString());
        EXPECT_GE(saved, live[i]);
        EXPECT_LT(saved - live[i], 600 * 1000);
        // CSV: id,saved_at,data_id,update_time,...
        const std::string& line = lines[i + 1];
        std::size_t start = 0;
        // Skipping three commas leaves start at the fourth column. The columns before it hold
        // numbers and a time, so no quoted comma gets in the way.
        for (int comma = 0; comma < 3; ++comma) start = line.find(',', start) + 1;
        const std::string csv_time = line.substr(start, line.find(',', start) - start);
        EXPECT_EQ(instant_ms(csv_time), live[i]) << csv_time;
      }
    }
  }
}

// A record restored by a runner in another zone than the one that saved it
// is shown under the instant it was measured at, with the offset it was
// written with, not its clock reading under the restoring zone's offset.
TEST(RunnerTimes, ARestoreInAnotherZoneNamesTheInstantTheRecordWasMeasuredAt) {
  SnmpSim sim(served(profile_dir(), "controller"));
  TempDir tmp;
  const std::string db = tmp / "history.db";
  write_file(tmp / "run.json", config(sim.address(), kControllerSettings, 1));
  const Finished saved =
      run_program(in_zone("Asia/Kathmandu", runner({tmp / "run.json", "--json", "--history", db})));
  ASSERT_EQ(saved.status, 0) << saved.err;
  const auto saved_records = of_kind(json_lines(saved.out), "record");
  ASSERT_EQ(saved_records.size(), 1u) << saved.out;
  const std::string measured = saved_records[0]["update_time"].asString();
  ASSERT_EQ(measured.substr(19), "+05:45") << measured;

  write_file(tmp / "gone.json",
             config(silent_address(),
                    R"({"appSetting": {"community": "controller", "timeout_ms": "150",
                        "retries": "0"}})",
                    1));
  for (const char* zone : {"America/St_Johns", "UTC"}) {
    SCOPED_TRACE(zone);
    const Finished gone = run_program(
        in_zone(zone, runner({tmp / "gone.json", "--json", "--history", db, "--restore"})));
    EXPECT_EQ(gone.status, 1) << gone.err;
    const auto lines = json_lines(gone.out);
    const auto records = of_kind(lines, "record");
    ASSERT_EQ(records.size(), 1u) << gone.out;
    EXPECT_EQ(records[0]["source"].asString(), "restore");
    EXPECT_EQ(records[0]["update_time"].asString(), measured);
    const auto comm = of_kind(lines, "comm");
    ASSERT_EQ(comm.size(), 1u) << gone.out;
    EXPECT_EQ(comm[0]["last_record"].asString(), measured) << comm[0];
    EXPECT_EQ(instant_ms(comm[0]["last_record"].asString()), instant_ms(measured)) << comm[0];
    EXPECT_NE(gone.err.find("last record " + measured + " (restored)\n"), std::string::npos)
        << gone.err;
  }
}

// The history table as it was before the record stamp's offset was kept.
void make_old_history(const std::string& path, const std::vector<unsigned char>& record) {
  sqlite3* raw = nullptr;
  ASSERT_EQ(
      sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
      SQLITE_OK);
  // Takes ownership right away, so the assertions below can return early and the connection is
  // still closed.
  HistoryDb db(raw);
  // The table has four columns and none for the offset, and the rows inserted below therefore say
  // nothing of the zone their record was stamped in.
  ASSERT_EQ(sqlite3_exec(db.get(),
                         "PRAGMA journal_mode=WAL;"
                         "CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT,"
                         " data_id INTEGER NOT NULL, saved_at TEXT NOT NULL, record BLOB NOT NULL);"
                         "CREATE INDEX history_by_device ON history(data_id, id);",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  // The saved time and the stamp in the record are both 01:22:00 on 22 December, but the +08:00
  // stands only in saved_at.
  ASSERT_EQ(sqlite3_prepare_v2(db.get(),
                               "INSERT INTO history(data_id, saved_at, record)"
                               " VALUES(7, '2026-12-22T01:22:00.250+08:00', ?)",
                               -1, &s, nullptr),
            SQLITE_OK);
  sqlite3_bind_blob(s, 1, record.data(), static_cast<int>(record.size()), SQLITE_TRANSIENT);
  EXPECT_EQ(sqlite3_step(s), SQLITE_DONE);
  sqlite3_finalize(s);
}

// A hand-made file with the older table is read in two zones, then extended by a run and read
// again. The old row must go on reading as it did, and the new row must keep its instant.
TEST(RunnerHistory, AnOlderHistoryReadsInTheReadersZoneAndTakesTheNewColumn) {
  SnmpSim sim(served(profile_dir(), "controller"));
  TempDir tmp;
  write_file(tmp / "run.json", config(sim.address(), kControllerSettings, 1));
  // Zeros but for the device number and the stamp, as the test looks at times and not at values.
  std::vector<unsigned char> record(kRecordSize, 0);
  std::memcpy(record.data(), &kDataId, sizeof kDataId);
  // The low byte of the year comes first: 0x07EA is 2026.
  const unsigned char stamp[7] = {0xEA, 0x07, 12, 22, 1, 22, 0};  // 2026-12-22 01:22:00
  std::memcpy(record.data() + kStampOffset, stamp, sizeof stamp);
  const std::string db = tmp / "old.db";
  make_old_history(db, record);

  // Gives "" when there is no row, so the comparison at the call fails instead of an index going
  // wrong.
  const auto first_time = [&](const char* zone) {
    const Finished run =
        run_program(in_zone(zone, runner({"history", "--db", db, "--data-id", "7", "--json"})));
    EXPECT_EQ(run.status, 0) << run.err;
    const auto rows = json_lines(run.out);
    return rows.empty() ? std::string() : rows[0]["update_time"].asString();
  };
  // Its rows carry no zone: they read in the reader's, as they always did,
  // and reading does not change the file.
  EXPECT_EQ(first_time("UTC"), "2026-12-22T01:22:00+00:00");
  // The clock reading is the same as in UTC and just the offset differs, so the two are not the
  // same instant: the reader's zone has been applied.
  EXPECT_EQ(first_time("Asia/Shanghai"), "2026-12-22T01:22:00+08:00");
  // Still four columns after two reads; the run below makes it five.
  EXPECT_EQ(query_text(db, "SELECT count(*) FROM pragma_table_info('history')"), "4");

  // A run adds the column; the old row still reads as before, the new one
  // names its instant in any zone.
  const Finished run =
      run_program(in_zone("Asia/Shanghai", runner({tmp / "run.json", "--json", "--history", db})));
  ASSERT_EQ(run.status, 0) << run.err;
  const auto records = of_kind(json_lines(run.out), "record");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(query_text(db, "SELECT count(*) FROM pragma_table_info('history')"), "5");
  // Read in UTC although the run was in another zone, so that a stored offset can be told from the
  // reader's own.
  const Finished after =
      run_program(in_zone("UTC", runner({"history", "--db", db, "--data-id", "7", "--json"})));
  ASSERT_EQ(after.status, 0) << after.err;
  const auto rows = json_lines(after.out);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0]["update_time"].asString(), "2026-12-22T01:22:00+00:00");
  // The first 19 characters are date and time, so the rest is the offset, and it is the writer's.
  EXPECT_EQ(rows[1]["update_time"].asString().substr(19), "+08:00");
  EXPECT_EQ(instant_ms(rows[1]["update_time"].asString()),
            instant_ms(records[0]["update_time"].asString()));
}

// A run that could not save its records must stop before it samples. A good run first fills the
// file, then writing is barred by the file's mode or by a read-only mount, and the same command
// has to fail with one line and leave the rows as they were.
TEST(RunnerHistory, AHistoryThatCannotBeWrittenIsRefusedAtTheStart) {
  SnmpSim sim(served(profile_dir(), "controller"));
  // File modes do not hold root back, so as root the first case must run as another user, while
  // the second case works only as root.
  const bool root = geteuid() == 0;
  struct Case {
    const char* name;
    bool read_only_mount;  // else a 0444 file (written by nobody when run as root)
  };
  const Case cases[] = {{"a 0444 file", false}, {"a read-only mount", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string dir = tmp / "store";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    write_file(tmp / "run.json", config(sim.address(), kControllerSettings, 2));
    const std::string db = dir + "/history.db";
    ASSERT_EQ(run_program(runner({tmp / "run.json", "--history", db})).status, 0);
    // Counted before writing is barred, to compare with the count at the end.
    const std::size_t saved = history_rows(db).size();
    ASSERT_EQ(saved, 2u);

    std::vector<std::string> argv = runner({tmp / "run.json", "--json", "--history", db});
    if (c.read_only_mount) {
      if (!root) {
        std::printf("skipped: a bind mount needs root\n");
        // Leaves out this case alone; the other one still runs.
        continue;
      }
      // Tries out a private mount namespace first, so that a system without one is told apart from
      // a runner that fails.
      if (run_program({"/usr/bin/unshare", "-m", "/bin/true"}).status != 0) {
        std::printf("skipped: no private mount namespace here\n");
        continue;
      }
      // The folder arrives in the script as $0 and the runner's command as "$@". The mount covers
      // the folder with a read-only view of itself and is gone when the child ends. Through && the
      // runner starts only after a successful mount, and exec makes its exit status the one seen
      // here.
      std::vector<std::string> wrapped = {"/usr/bin/unshare",
                                          "-m",
                                          "/bin/sh",
                                          "-c",
                                          "mount --bind -o ro \"$0\" \"$0\" && exec \"$@\"",
                                          dir};
      wrapped.insert(wrapped.end(), argv.begin(), argv.end());
      argv = wrapped;
    } else {
      ASSERT_EQ(chmod(db.c_str(), 0444), 0);
      if (root) {
        // Root writes a 0444 file; nobody, owning the folder, may not.
        if (run_program({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                         "/bin/true"})
                .status != 0) {
          std::printf("skipped: setpriv cannot run as nobody here\n");
          continue;
        }
        // These words go in front of a command to run it as nobody, without root's groups.
        const std::vector<std::string> as_nobody = {"/usr/bin/setpriv", "--reuid=nobody",
                                                    "--regid=nogroup", "--clear-groups"};
        // A build under a folder nobody cannot enter (a checkout in /root)
        // cannot be run as nobody at all.
        std::vector<std::string> version = as_nobody;
        for (const std::string& arg : runner({"--version"})) version.push_back(arg);
        if (run_program(version).status != 0) {
          std::printf("skipped: nobody cannot reach the build\n");
          continue;
        }
        // nobody has to be able to enter the folder and, after the chown, owns everything in it.
        // The mode of the database file is then the one thing that bars writing.
        ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
        ASSERT_EQ(run_program({"/bin/chown", "-R", "nobody:nogroup", tmp.path()}).status, 0);
        std::vector<std::string> wrapped = as_nobody;
        wrapped.insert(wrapped.end(), argv.begin(), argv.end());
        argv = wrapped;
      }
    }
    const Finished run = run_program(argv);
    // Status 2, as for a refused configuration, and not the 1 of a run that ended with a device
    // down.
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_TRUE(run.out.empty()) << run.out.substr(0, 200);  // not a round was sampled
    const auto err = split_lines(run.err);
    ASSERT_EQ(err.size(), 1u) << run.err;
    EXPECT_EQ(err[0].rfind("smdhost: " + db + ": cannot open history: ", 0), 0u) << err[0];
    // SQLite opens a file it may not write for reading instead, so the rows can still be counted.
    EXPECT_EQ(history_rows(db).size(), saved);
  }
}

// The runner's own lines of a run: those that begin "smdhost: " in the plain
// form, "{" in the JSON form, a UTC time in the time form; every other line
// of standard error is the plug-in's (or its library's).
bool runner_line(const std::string& line, const std::string& format) {
  if (format == "json") return !line.empty() && line[0] == '{';
  if (format == "time") return std::regex_search(line, std::regex(R"(^\d{4}-\d\d-\d\dT)"));
  return line.rfind("smdhost: ", 0) == 0;
}

// A line with every run of digits as "N": the counts of two runs of one
// configuration may differ by a round that took too long.
std::string digits_masked(const std::string& line) {
  return std::regex_replace(line, std::regex("[0-9]+"), "N");
}

// Milliseconds since the epoch of "YYYY-MM-DDTHH:MM:SS.mmmZ"; -1 otherwise.
std::int64_t utc_ms(const std::string& text) {
  std::smatch m;
  if (!std::regex_match(text, m,
                        std::regex(R"((\d{4})-(\d\d)-(\d\d)T(\d\d):(\d\d):(\d\d)\.(\d{3})Z)"))) {
    return -1;
  }
  std::tm tm{};
  tm.tm_year = std::stoi(m[1]) - 1900;
  tm.tm_mon = std::stoi(m[2]) - 1;
  tm.tm_mday = std::stoi(m[3]);
  tm.tm_hour = std::stoi(m[4]);
  tm.tm_min = std::stoi(m[5]);
  tm.tm_sec = std::stoi(m[6]);
  return static_cast<std::int64_t>(timegm(&tm)) * 1000 + std::stoi(m[7]);
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The device a runner line is about, read off its plain text.
std::optional<std::uint32_t> device_named(const std::string& plain) {
  static const std::regex about(R"(^smdhost: (?:check: )?device (\d+)\b)");
  static const std::regex history(R"(^smdhost: history .* records of device (\d+))");
  std::smatch m;
  if (std::regex_search(plain, m, about) || std::regex_search(plain, m, history)) {
    return static_cast<std::uint32_t>(std::stoul(m[1]));
  }
  return std::nullopt;
}

// The same run in each --log-format: the runner's lines carry the same
// texts (the JSON ones as "msg", the timed ones after the time and the
// device), with the device where the line names one; the plug-in's lines
// are the same in every form (under json each whole in the "msg" of an
// object of its own, with "source":"plugin" and its level), and so are the
// events on standard output.
TEST(RunnerLogFormat, EveryRunnerLineTakesTheFormatAndNothingElseChanges) {
  SnmpSim sim(served(profile_dir(), "controller"));
  TempDir tmp;
  // Device 8 answers nothing and has a setting out of range: a warning of
  // the check at the start and a line of the plug-in's own.
  const std::string silent =
      R"({"appSetting": {"timeout_ms": "150", "retries": "0", "max_repetitions": "0"}})";
  write_file(
      tmp / "run.json",
      config_of({{7, sim.address(), quick(false)}, {8, silent_address(), silent}}, 2, "0.2"));
  struct Run {
    std::string format;
    Finished result;
    std::int64_t start;
    std::int64_t end;
  };
  std::vector<Run> runs;
  for (const char* format : {"plain", "time", "json"}) {
    SCOPED_TRACE(format);
    std::remove((tmp / "h.db").c_str());
    std::remove((tmp / "h.db-wal").c_str());
    std::remove((tmp / "h.db-shm").c_str());
    // One tick worker: the two devices' rounds, and so their lines, come
    // in the same order in every run.
    std::vector<std::string> args = {tmp / "run.json", "--json", "--history",      tmp / "h.db",
                                     "--history-rows", "5",      "--tick-workers", "1"};
    if (std::string(format) != "plain") {
      args.push_back("--log-format");
      args.push_back(format);
    }
    const std::int64_t start = now_ms();
    Finished result = run_program(runner(args), tmp.path());
    runs.push_back({format, std::move(result), start, now_ms()});
    EXPECT_EQ(runs.back().result.status, 1) << runs.back().result.err;  // device 8 is down
  }

  // The plain run's lines, as every form is compared with them. Whether a
  // tick ran late depends on the machine's pace, not on the format: that
  // line is left out of the comparison.
  const auto late = [](const std::string& masked) {
    return masked.rfind("smdhost: tick N took ", 0) == 0;
  };
  std::vector<std::string> plain_runner;
  std::vector<std::string> plain_plugin;
  for (const std::string& line : split_lines(runs[0].result.err)) {
    if (late(digits_masked(line))) continue;
    (runner_line(line, "plain") ? plain_runner : plain_plugin).push_back(digits_masked(line));
  }
  for (
      const std::string& line : std::vector<std::string>{
          "smdhost: check: device N: appSetting.max_repetitions: \"N\" reads as N, out of range "
          "N..N: the plug-in uses N",
          "smdhost: tick N/N: devices N, up N, down N, lost N, rounds committed N, failed rounds N",
          "smdhost: device N: down (it never committed a round), rounds committed N, last record -",
          "smdhost: history " + digits_masked(tmp / "h.db") +
              " holds N records of device N (pruned N)"}) {
    EXPECT_NE(std::find(plain_runner.begin(), plain_runner.end(), line), plain_runner.end())
        << line << "\n"
        << runs[0].result.err;
  }
  ASSERT_FALSE(plain_plugin.empty()) << "the plug-in's lines are there too";

  for (const Run& run : runs) {
    SCOPED_TRACE(run.format);
    std::vector<std::string> as_plain;
    std::vector<std::string> plugin;
    std::int64_t previous = 0;
    for (const std::string& line : split_lines(run.result.err)) {
      if (!runner_line(line, run.format)) {
        plugin.push_back(digits_masked(line));
        continue;
      }
      std::string plain = line;
      std::optional<std::uint32_t> device;
      std::string time;
      if (run.format == "json") {
        const Json::Value v = parse_json(line);
        ASSERT_TRUE(v.isObject()) << line;
        if (v["source"].asString() == "plugin") {
          EXPECT_EQ(v.getMemberNames().size(), 4u) << line;
          const std::string text = v["msg"].asString();
          // The silent device's failure line is an error; the others inform
          // or warn.
          const bool failure = text.rfind("tavrel: SNMP walk failed for ", 0) == 0;
          const std::string level = v["level"].asString();
          EXPECT_TRUE(failure ? level == "error" : level == "info" || level == "warning") << line;
          const std::int64_t at = utc_ms(v["time"].asString());
          EXPECT_GE(at, run.start - 1) << line;
          EXPECT_LE(at, run.end + 1) << line;
          plugin.push_back(digits_masked(text));
          continue;
        }
        for (const std::string& member : v.getMemberNames()) {
          EXPECT_TRUE(member == "time" || member == "level" || member == "device" ||
                      member == "msg")
              << line;
        }
        time = v["time"].asString();
        if (v.isMember("device")) device = v["device"].asUInt();
        plain = "smdhost: " + v["msg"].asString();
        const std::string level = v["level"].asString();
        const bool warns = plain.rfind("smdhost: check: ", 0) == 0 || late(digits_masked(plain));
        EXPECT_EQ(level, warns ? "warning" : "info") << line;
      } else if (run.format == "time") {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, std::regex(R"((\S+) (device=(\d+) )?(smdhost: .*))")))
            << line;
        time = m[1];
        if (m[3].matched) device = static_cast<std::uint32_t>(std::stoul(m[3]));
        plain = m[4];
      }
      if (run.format != "plain") {
        const std::int64_t at = utc_ms(time);
        EXPECT_GE(at, run.start - 1) << line;
        EXPECT_LE(at, run.end + 1) << line;
        EXPECT_GE(at, previous) << "lines come in time order: " << line;
        previous = at;
        EXPECT_EQ(device, device_named(plain)) << line;
      }
      if (!late(digits_masked(plain))) as_plain.push_back(digits_masked(plain));
    }
    EXPECT_EQ(as_plain, plain_runner) << run.result.err;
    EXPECT_EQ(plugin, plain_plugin) << run.result.err;
    // Standard output: the same events, and nothing of the log.
    const auto events = json_lines(run.result.out);
    const auto first = json_lines(runs[0].result.out);
    ASSERT_EQ(events.size(), first.size()) << run.result.out;
    for (std::size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i]["event"].asString(), first[i]["event"].asString()) << i;
      EXPECT_FALSE(events[i].isMember("msg")) << events[i];
    }
  }
}

// The settings check's warnings open every run, one line each on standard
// error before the first tick; its notes only with --check; --no-check
// leaves it out. check itself exits 1 on a warning and 0 on notes alone.
TEST(RunnerChecks, TheCheckWarnsAtTheStartOfEveryRunUnlessToldNot) {
  TempDir tmp;
  const std::string quick_app = R"("timeout_ms": "150", "retries": "0")";
  // Device 7: a misspelt bound key in mode 5, which loses the alarm.
  const std::string misspelt_key =
      R"({"appSetting": {"b_mode": "5", "check_values": "1", )" + quick_app +
      R"(}, "thresholdSetting": {"t": {"ID": "7001", "SignalName": "oid_7_1_3_1_1_0",)"
      R"( "UpVaule": "30", "UpReconverValue": "28", "UpAlarmLevel": "2"}}})";
  // Device 8: a misspelt section.
  const std::string misspelt_section =
      R"({"appSetting": {"b_mode": "3", )" + quick_app + R"(}, "thresholdSettings": {}})";
  // Device 9: mode 1 without a dictionary file, which is a note.
  const std::string note_only = R"({"appSetting": {"b_mode": "1", )" + quick_app + "}}";
  write_file(tmp / "warned.json", config_of({{7, silent_address(), misspelt_key},
                                             {8, silent_address(), misspelt_section},
                                             {9, silent_address(), note_only}},
                                            1, "0.1"));
  write_file(tmp / "noted.json", config_of({{9, silent_address(), note_only}}, 1, "0.1"));
  const std::string p = "smdhost: check: device ";
  const std::vector<std::string> warnings = {
      p + "7: thresholdSetting.t.UpVaule: unknown key, the plug-in ignores it; did you mean "
          "\"UpValue\"?",
      p + "7: thresholdSetting.t.UpReconverValue: without UpValue: the plug-in does not load "
          "this bound",
      p + "8: thresholdSettings: unknown section, the plug-in ignores it; did you mean "
          "\"thresholdSetting\"?",
  };
  const std::string note = p + "9: ini: mode 1 finds no dictionary file under " + tmp.path() +
                           "/ini (by data id or \"tavrel\", .yaml or .ini, also in ini/altnet): "
                           "nothing is loaded";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> lines;  // the check's lines, in order
    bool on_stdout;                  // check prints to standard output
  };
  std::vector<std::string> with_note = warnings;
  with_note.push_back(note);
  // check alone says where it runs and that the plug-in loads.
  const std::string folder = "smdhost: check: working folder " + tmp.path() +
                             " (./ini is read from here; --chdir DIR for the service's own)";
  const std::string loads =
      "smdhost: check: plugin " TAVREL_PLUGIN_PATH " loads and gives 1 provider";
  std::vector<std::string> checked_all = {folder};
  checked_all.insert(checked_all.end(), with_note.begin(), with_note.end());
  checked_all.push_back(loads);
  const Case cases[] = {
      {"run", {tmp / "warned.json"}, 1, warnings, false},
      {"run --check", {"run", tmp / "warned.json", "--check"}, 1, with_note, false},
      {"run --no-check", {tmp / "warned.json", "--no-check"}, 1, {}, false},
      {"run of notes only", {tmp / "noted.json"}, 1, {}, false},
      {"check", {"check", tmp / "warned.json"}, 1, checked_all, true},
      {"check of notes only", {"check", tmp / "noted.json"}, 0, {folder, note, loads}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Finished run = run_program(runner(c.args), tmp.path());
    EXPECT_EQ(run.status, c.status) << run.err;
    std::vector<std::string> checked;
    const auto lines = split_lines(c.on_stdout ? run.out : run.err);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].rfind("smdhost: check: ", 0) != 0) continue;
      checked.push_back(lines[i]);
    }
    EXPECT_EQ(checked, c.lines) << (c.on_stdout ? run.out : run.err);
    if (c.on_stdout) {
      EXPECT_EQ(run.err, "");
      continue;
    }
    // Before anything of the run: the plug-in's first line is its settings'.
    std::size_t first_run_line = 0;
    while (first_run_line < lines.size() &&
           lines[first_run_line].rfind("smdhost: check: ", 0) == 0) {
      ++first_run_line;
    }
    EXPECT_EQ(first_run_line, checked.size()) << run.err;
    EXPECT_NE(run.err.find("smdhost: tick 1/1"), std::string::npos) << run.err;
  }
}

// Retention on a real run: a row limit keeps each device's newest rows,
// and an age limit then prunes, at the next run's saves, what that run
// left behind; the history stays whole and readable.
// A tick that overruns its period (device 8's first request is never
// answered) is followed by the next tick on the period's grid, not by the
// ticks it missed run back to back: device 7's rounds stay a period apart.
TEST(RunnerTicks, AnOverrunTickSkipsTheTicksItMissed) {
  SnmpSim sim(served(profile_dir(), "controller"));
  ScriptedAgent once_silent([](const Request& r, int index) {
    if (index == 0) return Reply::none();
    return Reply::with({Binding::exception(r.names.at(0), SNMP_ENDOFMIBVIEW)});
  });
  const std::string slow_once =
      R"({"appSetting": {"community": "c", "timeout_ms": "1500", "retries": "0"}})";
  TempDir tmp;
  write_file(tmp / "run.json",
             config_of({{7, sim.address(), quick(false)}, {8, once_silent.address(), slow_once}}, 6,
                       "0.3"));
  const std::string db = tmp / "h.db";
  const Finished run = run_program(runner({tmp / "run.json", "--history", db, "--no-check"}));
  ASSERT_NE(run.status, 2) << run.err;
  std::vector<std::int64_t> saved;
  for (const HistoryRow& row : history_rows(db)) {
    if (row.data_id == 7) saved.push_back(instant_ms(row.saved_at));
  }
  ASSERT_EQ(saved.size(), 6u) << run.err;
  EXPECT_GE(saved[1] - saved[0], 1200) << "the first tick waited for device 8";
  // The last five a period apart (1.2 s in all), where the missed ticks run
  // back to back would take only their rounds' time (about 0.1 s here, 0.45 s
  // on two busy cores); a busy machine only widens the grid's span.
  EXPECT_GE(saved[5] - saved[1], 800) << run.err;
}

TEST(RunnerHistory, RetentionPrunesAtEachSaveAndKeepsTheNewest) {
  SnmpSim sim(served(profile_dir(), "controller"));
  TempDir tmp;
  const std::string db = tmp / "h.db";
  write_file(tmp / "five.json", config(sim.address(), quick(false), 5, "0.1"));
  const Finished rows = run_program(
      runner({tmp / "five.json", "--history", db, "--history-rows", "2", "--no-check"}));
  ASSERT_EQ(rows.status, 0) << rows.err;
  auto saved = history_rows(db);
  ASSERT_EQ(saved.size(), 2u);
  // The ids count the rows ever saved: the newest two stay.
  const std::int64_t first_run = std::stoll(query_text(db, "SELECT seq FROM sqlite_sequence"));
  EXPECT_GE(first_run, 3) << rows.err;
  EXPECT_EQ(saved[0].id, first_run - 1);
  EXPECT_EQ(saved[1].id, first_run);
  EXPECT_NE(rows.err.find("smdhost: history " + db + " holds 2 records of device 7 (pruned " +
                          std::to_string(first_run - 2) + ")\n"),
            std::string::npos)
      << rows.err;

  usleep(1100 * 1000);  // the first run's rows are now more than a second old
  // Six saves 0.5 s apart span 2.5 s, so some are more than a second older
  // than the last, even when a loaded machine delays a tick.
  write_file(tmp / "six.json", config(sim.address(), quick(false), 6, "0.5"));
  const Finished kept =
      run_program(runner({tmp / "six.json", "--history", db, "--history-keep", "1s", "--json"}));
  ASSERT_EQ(kept.status, 0) << kept.err;
  saved = history_rows(db);
  ASSERT_FALSE(saved.empty());
  EXPECT_LT(saved.size(), 6u) << "rows saved more than a second before the last went\n" << kept.err;
  EXPECT_GT(saved.front().id, first_run) << "the first run's rows went";
  const std::int64_t newest = instant_ms(saved.back().saved_at);
  for (const auto& row : saved) {
    SCOPED_TRACE(row.saved_at);
    EXPECT_GE(instant_ms(row.saved_at), newest - 1000);
  }
  EXPECT_NE(kept.err.find(
                "smdhost: history " + db + " holds " + std::to_string(saved.size()) +
                " records of device 7 (pruned " +
                std::to_string(2 + std::stoll(query_text(db, "SELECT seq FROM sqlite_sequence")) -
                               first_run - static_cast<std::int64_t>(saved.size())) +
                ")\n"),
            std::string::npos)
      << kept.err;
  EXPECT_EQ(query_text(db, "PRAGMA integrity_check"), "ok");
  const Finished read = run_program(runner({"history", "--db", db, "--data-id", "7", "--json"}));
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(split_lines(read.out).size(), saved.size());
}

}  // namespace
