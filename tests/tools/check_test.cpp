// `smdhost check`: one configuration per finding, the line it prints and the
// exit status; a clean configuration gives no finding at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include <json/json.h>

#include "check.h"
#include "temp_dir.h"

namespace {

using smdhost::check_config;
using smdhost::check_exit_status;
using smdhost::format_finding;

// A device that gives no finding: mode 5, one complete bound on a number
// field, values reaching the checks.
Json::Value clean_device() {
  // Cases start from this value and change as little as they can, so that each finding can be
  // traced to its edit. Whatever is added here has to stay free of findings, or the extra line
  // shows up in nearly every expected list.
  Json::Value d;
  // The number comes back in the expected prefix "device 7: " and in the dictionary names
  // ini/7.ini and ini/7.yaml, so it can't be changed alone.
  d["data_id"] = 7;
  d["address"] = "127.0.0.1:16100";
  // The mode has to be given: a device without b_mode is treated as mode 1, which looks for a
  // dictionary and adds an "ini" line. It is text here and the integer 1 in some mode 1 cases;
  // both forms are accepted.
  d["settings"]["appSetting"]["b_mode"] = "5";
  d["settings"]["appSetting"]["check_values"] = "1";
  // jsoncpp's operator[] creates missing members on the way down, so this one line builds
  // settings.thresholdSetting.t. The reference stays bound to that member while the lines below
  // fill it.
  Json::Value& t = d["settings"]["thresholdSetting"]["t"];
  t["ID"] = "A";
  // This has to name a number field. A text field such as oid_1_1_7_0 or an unknown name gives a
  // finding of its own.
  t["SignalName"] = "oid_7_1_3_1_1_0";
  // UpValue and UpReconverValue are needed together, since a bound with only one of the two is
  // reported as not loaded. The recovery value must also lie below the bound: 28 is below 30,
  // while 30 against 30 would be reported.
  t["UpValue"] = "30";
  t["UpReconverValue"] = "28";
  t["UpAlarmLevel"] = "2";
  return d;
}

// Runs the check with the working folder set to a fresh folder holding the
// configuration and the given files; "{cwd}" in expected lines stands for it.
class Check : public ::testing::Test {
 protected:
  // The check looks for dictionaries in the ini folder under the working folder, so the process
  // has to move there before any case runs. The old folder is saved first, because after the
  // change it could no longer be asked for.
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  // googletest calls this before it destroys the fixture, so the process has left the folder by
  // the time dir_ goes away, and the next test starts from the old working folder.
  void TearDown() override { std::filesystem::current_path(previous_); }

  // Writes a file below the test's folder, creating parent folders as needed and replacing earlier
  // content. Binary mode keeps bytes such as "\r" and "\xE9" as given. The path must be relative:
  // an absolute one would replace the folder in the join. The stream is a temporary, so the file
  // is flushed and closed before this returns.
  void Write(const std::string& relative, const std::string& content) {
    const std::filesystem::path path = std::filesystem::path(dir_.path()) / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
  }

  // Checks a configuration of one device, written with mode (0600 unless
  // a case is about who may read it: several hold passphrases).
  std::pair<std::vector<std::string>, int> Run(const Json::Value& device, mode_t mode = 0600) {
    // Only the device varies between cases; the keys around it are fixed values that give no
    // findings, so every line returned comes from the device or from the mode of the file.
    Json::Value config;
    config["plugin"] = "tavrel.so";
    config["tick_seconds"] = 1;
    config["devices"].append(device);
    Write("config.json", Json::writeString(Json::StreamWriterBuilder(), config));
    // The mode is set after writing, since a new file gets its mode from the umask and a rewritten
    // one keeps the mode it had. chmod is not subject to the umask, so the file ends with exactly
    // the mode asked for.
    EXPECT_EQ(chmod((std::filesystem::path(dir_.path()) / "config.json").c_str(), mode), 0);
    const auto findings = check_config(dir_ / "config.json");
    std::vector<std::string> lines;
    for (const auto& f : findings) lines.push_back(format_finding(f));
    // The status is taken from the findings and not from the number of lines: a single line can go
    // with 0, as for an address without a port, or with 1, as for an unknown key.
    return {lines, check_exit_status(findings)};
  }

  // Asks the system for the folder instead of using dir_.path(), because the two texts can differ,
  // for example when the temporary folder is reached through a symbolic link. Expected lines need
  // the form the running process sees.
  std::string Cwd() const { return std::filesystem::current_path().string(); }

  // googletest builds a new fixture object for each test, so each TEST_F gets its own folder. The
  // cases inside one test share it and have to clear away what would disturb the next case.
  tavrel_test::TempDir dir_{"smdhost-check"};
  std::filesystem::path previous_;
};

// Replaces each "{cwd}" (5 characters) with the folder, so "under {cwd}/ini" becomes "under
// /tmp/x/ini" for a folder /tmp/x. The search starts again from the front after each replacement,
// so it ends only if cwd does not itself contain "{cwd}".
std::string replace_cwd(std::string line, const std::string& cwd) {
  for (std::size_t at = line.find("{cwd}"); at != std::string::npos; at = line.find("{cwd}")) {
    line.replace(at, 5, cwd);
  }
  return line;
}

// Each row edits a fresh clean device, writes its files, runs the check and compares the full list
// of lines and the exit status. Despite the test's name a row may expect no line or two: some
// edits have a second effect, such as a misspelt key that also leaves its bound incomplete.
TEST_F(Check, OneFindingPerConfiguration) {
  using Edit = void (*)(Json::Value&);
  // The edit is a plain function pointer, so the lambdas in the table can't capture anything; a
  // row that needs local values has to get them another way. files holds pairs of relative path
  // and content, written before the check runs.
  struct Case {
    const char* name;
    Edit edit;
    std::vector<std::pair<std::string, std::string>> files;
    std::vector<std::string> lines;
    // 0 goes with no finding or with notes only, 1 with at least one warning. The status for an
    // unusable configuration, 2, is covered by a separate test.
    int status;
  };
  const std::string p = "smdhost: check: device 7: ";
  // A dictionary that loads, counted as "1 AI, 0 ALARM". The empty [ALARM] section is needed:
  // without it loading fails with "No such node (ALARM)", which a later row shows.
  const std::string ini = "[AI]\ntemp=0123456789,Temperature\n[ALARM] ; none yet\n";
  const Case cases[] = {
      {"clean", [](Json::Value&) {}, {}, {}, 0},
      {"misspelt key",
       [](Json::Value& d) { d["settings"]["appSetting"]["comunity"] = "site"; },
       {},
       {p + "appSetting.comunity: unknown key, the plug-in ignores it; did you mean "
            "\"community\"?"},
       1},
      {"unknown key far from any",
       [](Json::Value& d) { d["settings"]["appSetting"]["polling_interval_minutes"] = 5; },
       {},
       {p + "appSetting.polling_interval_minutes: unknown key, the plug-in ignores it"},
       1},
      {"not an object",
       [](Json::Value& d) { d["settings"]["appSetting"] = "5"; },
       {},
       {p + "appSetting: is not an object: the plug-in reads none of it",
        p + "ini: mode 1 finds no dictionary file under {cwd}/ini (by data id or \"tavrel\", "
            ".yaml or .ini, also in ini/altnet): nothing is loaded"},
       1},
      {"integer that is no number",
       [](Json::Value& d) { d["settings"]["appSetting"]["use_thread"] = "yes"; },
       {},
       {p + "appSetting.use_thread: \"yes\" is not an integer: the plug-in reads 0"},
       1},
      {"boolean where an integer is read",
       [](Json::Value& d) { d["settings"]["appSetting"]["use_thread"] = true; },
       {},
       {p + "appSetting.use_thread: \"true\" is not an integer: the plug-in reads 0"},
       1},
      {"integer beyond its member",
       [](Json::Value& d) { d["settings"]["appSetting"]["use_thread"] = "4294967296"; },
       {},
       {p + "appSetting.use_thread: \"4294967296\" is beyond -2147483648..2147483647: the "
            "plug-in reads 2147483647"},
       1},
      {"integer with a rest",
       [](Json::Value& d) { d["settings"]["appSetting"]["timeout_ms"] = "5000ms"; },
       {},
       {p + "appSetting.timeout_ms: \"5000ms\" reads as 5000, the rest is ignored"},
       1},
      {"level as a JSON fraction",
       [](Json::Value& d) {
         // Written as a double, this reaches the file as 99999999999.0. Reading it as an integer
         // stops at the point, and the digits before it exceed the int range, so one line reports
         // both the limit 2147483647 and the ignored rest.
         d["settings"]["thresholdSetting"]["t"]["UpAlarmLevel"] = 99999999999.0;
       },
       {},
       {p + "thresholdSetting.t.UpAlarmLevel: \"99999999999.0\" is beyond "
            "-2147483648..2147483647: the plug-in reads 2147483647; the rest is ignored"},
       1},
      {"walk setting out of range",
       [](Json::Value& d) { d["settings"]["appSetting"]["timeout_ms"] = 0; },
       {},
       {p + "appSetting.timeout_ms: \"0\" reads as 0, out of range 1..600000: the plug-in uses "
            "10000"},
       1},
      {"walk setting that is no number",
       [](Json::Value& d) { d["settings"]["appSetting"]["max_repetitions"] = "many"; },
       {},
       {p + "appSetting.max_repetitions: \"many\" is not an integer: the plug-in reads 0, out "
            "of range 1..1000, so it uses 100"},
       1},
      {"empty community",
       [](Json::Value& d) { d["settings"]["appSetting"]["community"] = ""; },
       {},
       {p + "appSetting.community: is empty: the default community is used"},
       1},
      {"threshold that is no number",
       [](Json::Value& d) {
         // "abc" reads as 0, so the recovery value has to move too: the usual 28 is not below 0
         // and would add a second finding. With -5 the pair is in order and only the unreadable
         // number is reported.
         d["settings"]["thresholdSetting"]["t"]["UpValue"] = "abc";
         d["settings"]["thresholdSetting"]["t"]["UpReconverValue"] = "-5";
       },
       {},
       {p + "thresholdSetting.t.UpValue: \"abc\" is not a number: the plug-in reads 0"},
       1},
      {"threshold with a decimal comma",
       [](Json::Value& d) { d["settings"]["thresholdSetting"]["t"]["UpValue"] = "30,5"; },
       {},
       {p + "thresholdSetting.t.UpValue: \"30,5\" reads as 30, the rest is ignored"},
       1},
      {"level beyond int",
       [](Json::Value& d) {
         // The value is too large for int, hence the 64-bit type. It is written without a
         // fraction, so unlike the row with 99999999999.0 the line says nothing of an ignored
         // rest.
         d["settings"]["thresholdSetting"]["t"]["UpAlarmLevel"] = Json::Int64(99999999999);
       },
       {},
       {p + "thresholdSetting.t.UpAlarmLevel: \"99999999999\" is beyond "
            "-2147483648..2147483647: the plug-in reads 2147483647"},
       1},
      {"signal that names no field",
       [](Json::Value& d) { d["settings"]["thresholdSetting"]["t"]["SignalName"] = "temperature"; },
       {},
       {p + "thresholdSetting.t.SignalName: \"temperature\" names no record field: this alarm "
            "never fires"},
       1},
      {"signal that names a text field",
       [](Json::Value& d) { d["settings"]["thresholdSetting"]["t"]["SignalName"] = "oid_1_1_7_0"; },
       {},
       {p + "thresholdSetting.t.SignalName: \"oid_1_1_7_0\" is a text field: only number "
            "fields reach the checks"},
       1},
      {"upper recovery at its bound",
       [](Json::Value& d) { d["settings"]["thresholdSetting"]["t"]["UpReconverValue"] = "30"; },
       {},
       {p + "thresholdSetting.t.UpReconverValue: 30 is not below UpValue 30: a value of 30 "
            "raises the alarm and clears it in turn"},
       1},
      {"lower recovery below its bound",
       [](Json::Value& d) {
         // Adds a complete lower bound beside the upper one, so that only the order of its two
         // values is wrong. A lower recovery has to lie above the bound; with 8 against 10.5 a
         // value of 9 meets both conditions, raising the alarm and clearing it in turn.
         Json::Value& t = d["settings"]["thresholdSetting"]["t"];
         t["LowValue"] = "10.5";
         t["LowReconverValue"] = "8";
         t["LowAlarmLevel"] = "1";
       },
       {},
       {p + "thresholdSetting.t.LowReconverValue: 8 is not above LowValue 10.5: a value from 8 "
            "to 10.5 raises the alarm and clears it in turn"},
       1},
      {"misspelt bound key",
       [](Json::Value& d) {
         // Moves the value to the misspelt key: copied first, then removed from the right one. Two
         // lines follow, one for the unknown key and one for UpValue, which has now lost its
         // partner.
         Json::Value& t = d["settings"]["thresholdSetting"]["t"];
         t["UpRecoverValue"] = t["UpReconverValue"];
         t.removeMember("UpReconverValue");
       },
       {},
       {p + "thresholdSetting.t.UpRecoverValue: unknown key, the plug-in ignores it; did you "
            "mean \"UpReconverValue\"?",
        p + "thresholdSetting.t.UpValue: without UpReconverValue: the plug-in does not load "
            "this bound"},
       1},
      {"misspelt threshold value key",
       [](Json::Value& d) {
         // The mirror of the row above. Here the bound itself is missing, so the line about the
         // incomplete pair is attached to UpReconverValue, the half that is still there.
         Json::Value& t = d["settings"]["thresholdSetting"]["t"];
         t["UpVaule"] = t["UpValue"];
         t.removeMember("UpValue");
       },
       {},
       {p + "thresholdSetting.t.UpVaule: unknown key, the plug-in ignores it; did you mean "
            "\"UpValue\"?",
        p + "thresholdSetting.t.UpReconverValue: without UpValue: the plug-in does not load "
            "this bound"},
       1},
      {"misspelt appSetting section",
       [](Json::Value& d) {
         // Renaming the section hides everything in it, b_mode included. The device therefore
         // falls back to mode 1, and the missing dictionary is reported although the misspelt
         // section says mode 5. The status of 1 comes from the unknown section, since a missing
         // dictionary alone gives 0.
         d["settings"]["appSettings"] = d["settings"]["appSetting"];
         d["settings"].removeMember("appSetting");
       },
       {},
       {p + "appSettings: unknown section, the plug-in ignores it; did you mean "
            "\"appSetting\"?",
        p + "ini: mode 1 finds no dictionary file under {cwd}/ini (by data id or \"tavrel\", "
            ".yaml or .ini, also in ini/altnet): nothing is loaded"},
       1},
      {"section in the wrong case",
       [](Json::Value& d) { d["settings"]["ThresholdSetting"] = Json::objectValue; },
       {},
       {p + "ThresholdSetting: unknown section, the plug-in ignores it; did you mean "
            "\"thresholdSetting\"?"},
       1},
      {"top-level key far from every section",
       [](Json::Value& d) { d["settings"]["site"] = "hall 3"; },
       {},
       {},
       0},
      {"element without ID",
       [](Json::Value& d) { d["settings"]["thresholdSetting"]["t"].removeMember("ID"); },
       {},
       {p + "thresholdSetting.t: has no ID: the plug-in loads no bound from it"},
       1},
      {"mode 5 without thresholds",
       [](Json::Value& d) { d["settings"].removeMember("thresholdSetting"); },
       {},
       {p + "thresholdSetting: mode 5 without a thresholdSetting object: no bound is loaded"},
       1},
      {"mode 5 with check_values off",
       [](Json::Value& d) { d["settings"]["appSetting"]["check_values"] = "0"; },
       {},
       {p + "appSetting.check_values: off in mode 5: no values reach the checks"},
       1},
      {"mode 1 picks a dictionary that loads",
       [](Json::Value& d) { d["settings"]["appSetting"]["b_mode"] = 1; },
       {{"ini/7.ini", ini}},
       {p + "ini: mode 1 picks ./ini/7.ini (from {cwd}): 1 AI, 0 ALARM"},
       0},
      {"mode 1 by device type in altnet",
       [](Json::Value& d) { d["settings"]["appSetting"].removeMember("b_mode"); },
       {{"ini/altnet/tavrel.ini", ini}},
       {p + "ini: mode 1 picks ./ini/altnet/tavrel.ini (from {cwd}): 1 AI, 0 ALARM"},
       0},
      {"mode 1 picks .yaml before .ini",
       [](Json::Value& d) { d["settings"]["appSetting"]["b_mode"] = 1; },
       {{"ini/7.ini", ini}, {"ini/7.yaml", "AI: {}\n"}},
       {p + "ini: mode 1 picks ./ini/7.yaml (from {cwd}): a .yaml file loads nothing"},
       0},
      {"mode 1 with check_values off",
       [](Json::Value& d) {
         // The dictionary is one that loads, which alone gives a note and status 0, so the status
         // of 1 here can only come from check_values being off.
         d["settings"]["appSetting"]["b_mode"] = 1;
         d["settings"]["appSetting"]["check_values"] = 0;
       },
       {{"ini/7.ini", ini}},
       {p + "ini: mode 1 picks ./ini/7.ini (from {cwd}): 1 AI, 0 ALARM",
        p + "appSetting.check_values: off in mode 1: no values reach the checks"},
       1},
      {"mode 1 dictionary that does not parse",
       [](Json::Value& d) { d["settings"]["appSetting"]["b_mode"] = 1; },
       {{"ini/7.ini", "[AI]\njust words\n"}},
       {p + "ini: mode 1 picks ./ini/7.ini (from {cwd}), which does not load: "
            "./ini/7.ini(2): '=' character not found in line; InitSetting will throw"},
       1},
      {"mode 1 dictionary without ALARM",
       [](Json::Value& d) { d["settings"]["appSetting"]["b_mode"] = 1; },
       {{"ini/7.ini", "[AI]\ntemp=0123456789,T\n"}},
       {p + "ini: mode 1 picks ./ini/7.ini (from {cwd}), which does not load: No such node "
            "(ALARM); InitSetting will throw"},
       1},
      {"mode 1 without a dictionary",
       [](Json::Value& d) { d["settings"]["appSetting"]["b_mode"] = "1"; },
       {},
       {p + "ini: mode 1 finds no dictionary file under {cwd}/ini (by data id or \"tavrel\", "
            ".yaml or .ini, also in ini/altnet): nothing is loaded"},
       0},
      {"port out of range",
       [](Json::Value& d) { d["address"] = "127.0.0.1:70000"; },
       {},
       {p + "address: \"127.0.0.1:70000\": port \"70000\" is not 1..65535"},
       1},
      {"port that is no number",
       [](Json::Value& d) { d["address"] = "127.0.0.1:snmp"; },
       {},
       {p + "address: \"127.0.0.1:snmp\": port \"snmp\" is not 1..65535"},
       1},
      {"no port",
       [](Json::Value& d) { d["address"] = "127.0.0.1"; },
       {},
       {p + "address: \"127.0.0.1\" has no port: the session uses 161"},
       0},
      {"host name", [](Json::Value& d) { d["address"] = "ctrl-1.site.example:161"; }, {}, {}, 0},
      {"broken IPv4 address",
       [](Json::Value& d) { d["address"] = "999.1.1.1:161"; },
       {},
       {p + "address: \"999.1.1.1:161\": \"999.1.1.1\" is neither an IPv4 address nor a host "
            "name"},
       1},
      {"no host",
       [](Json::Value& d) { d["address"] = ":161"; },
       {},
       {p + "address: \":161\" has no host"},
       1},
      // The transport's other forms: a UDP domain before the host, and
      // IPv6 in brackets.
      {"IPv6 in brackets", [](Json::Value& d) { d["address"] = "[::1]:16100"; }, {}, {}, 0},
      {"udp6 domain", [](Json::Value& d) { d["address"] = "udp6:[fd00::7]:161"; }, {}, {}, 0},
      {"udp domain", [](Json::Value& d) { d["address"] = "udp:127.0.0.1:16100"; }, {}, {}, 0},
      {"IPv6 without a port",
       [](Json::Value& d) { d["address"] = "udp6:[::1]"; },
       {},
       {p + "address: \"udp6:[::1]\" has no port: the session uses 161"},
       0},
      {"IPv6 without brackets",
       [](Json::Value& d) { d["address"] = "::1:161"; },
       {},
       {p + "address: \"::1:161\": \"::1\" is neither an IPv4 address nor a host name (an "
            "IPv6 address goes in brackets, [IPV6]:PORT)"},
       1},
      {"text after the brackets",
       [](Json::Value& d) { d["address"] = "[::1]161"; },
       {},
       {p + "address: \"[::1]161\": an IPv6 address goes in brackets, [IPV6]:PORT"},
       1},
      {"broken IPv6 address",
       [](Json::Value& d) { d["address"] = "[fe80::zz]:161"; },
       {},
       {p + "address: \"[fe80::zz]:161\": \"fe80::zz\" is not an IPv6 address"},
       1},
  };
  for (const Case& c : cases) {
    // Adds the row's name to each failure reported in this pass; without it a failed comparison
    // would not tell which row it belongs to.
    SCOPED_TRACE(c.name);
    // All rows share one folder, and a dictionary left by an earlier row would be picked by a
    // later mode 1 row that expects none. config.json needs no such step, as Run overwrites it. A
    // folder that does not exist is no error for remove_all.
    std::filesystem::remove_all(std::filesystem::path(dir_.path()) / "ini");
    for (const auto& [file, content] : c.files) Write(file, content);
    // Built anew for each row, so that one row's edit can't reach the next.
    Json::Value device = clean_device();
    c.edit(device);
    const auto [lines, status] = Run(device);
    std::vector<std::string> expected;
    // The placeholder is filled in here because the folder's name is only known at run time.
    for (const std::string& line : c.lines) expected.push_back(replace_cwd(line, Cwd()));
    // Comparing whole lists also checks the order of the lines and fails on a finding too many,
    // which a search for the expected text would miss.
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(status, c.status);
  }
}

// A configuration that can't be used at all ends in exactly one finding of severity Unusable and
// exit status 2, which sets it apart from a usable one with warnings, status 1.
TEST_F(Check, AFileTheRunnerRefusesIsUnusable) {
  struct Case {
    const char* name;
    std::string text;
    std::string says;
  };
  const Case cases[] = {
      {"no devices", R"({"plugin": "tavrel.so", "tick_seconds": 1, "devices": []})",
       "devices: no device configured"},
      {"not JSON", "{\"plugin\": ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("bad.json", c.text);
    const auto findings = check_config(dir_ / "bad.json");
    // This one is an assertion that stops the test, since the lines below read findings[0], which
    // does not exist in an empty list.
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0].severity, smdhost::Finding::Severity::Unusable);
    const std::string line = format_finding(findings[0]);
    // rfind with position 0 can only match at the very start, so this tests the prefix. No "device
    // N" follows it here, because the finding is about the file and not about one device.
    EXPECT_EQ(line.rfind("smdhost: check: ", 0), 0u) << line;
    EXPECT_NE(line.find("bad.json"), std::string::npos) << line;
    EXPECT_NE(line.find(c.says), std::string::npos) << line;
    EXPECT_EQ(check_exit_status(findings), 2);
  }
  // A file that does not exist ends with the same status as one that can't be read as a
  // configuration.
  EXPECT_EQ(check_exit_status(check_config(dir_ / "missing.json")), 2);
}

// The check reads a dictionary as the plug-in does: what set-up refuses is
// reported as not loading, and a FIFO in its place is not waited on.
TEST_F(Check, ADictionaryTheDeviceRefusesDoesNotLoad) {
  const std::string p = "smdhost: check: device 7: ";
  // A relative path, valid because SetUp has made the test's folder the working folder. The same
  // name serves to create the file, to open the FIFO again and, with "./" before it, in the
  // expected line.
  const std::string ini = "ini/7.ini";
  struct Case {
    const char* name;
    // A std::function and not a plain pointer, because these lambdas capture the path and the
    // fixture.
    std::function<void()> make;
    const char* reason;
  };
  // The link to /dev/zero leads to a device whose reading never ends, so its kind has to be looked
  // at, not just its content. The large file holds 262144 letters plus 15 bytes of sections,
  // semicolon and line ends, 15 over the limit. The letters stand behind ";" as a comment, so only
  // the size is at fault.
  const Case cases[] = {
      {"FIFO", [&] { ASSERT_EQ(mkfifo(ini.c_str(), 0600), 0); }, "not a regular file"},
      {"symbolic link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", ini); },
       "not a regular file"},
      {"past the size limit",
       [&] { Write(ini, "[AI]\n[ALARM]\n;" + std::string(256 * 1024, 'x') + "\n"); },
       "larger than 262144 bytes"},
  };
  // Mode 1 makes the check look for ini/7.ini. The device is shared by all cases, as they differ
  // only in what lies at that path.
  Json::Value device = clean_device();
  device["settings"]["appSetting"]["b_mode"] = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(std::filesystem::path(dir_.path()) / "ini");
    // mkfifo and create_symlink don't create parent folders as Write does, so the folder has to be
    // there before make runs.
    std::filesystem::create_directories(std::filesystem::path(dir_.path()) / "ini");
    c.make();
    // Opening a FIFO for reading blocks until a writer comes, so the check runs in its own thread
    // and this one watches the time. launch::async is needed: a deferred call would not start
    // until get(), and would then run in this thread with nobody to end the wait.
    auto pending = std::async(std::launch::async, [&] { return Run(device); });
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the check waited on the file";
      // A writer that opens and closes the FIFO releases a reader blocked in open and then gives
      // it end of file, so that get() below can return and the test fails instead of hanging. With
      // O_NONBLOCK this open does not block in turn; if nobody is reading it fails, hence the test
      // of fd.
      const int fd = open(ini.c_str(), O_WRONLY | O_NONBLOCK);  // ends the wait
      if (fd >= 0) close(fd);
    }
    const auto [lines, status] = pending.get();
    // Exactly one line is expected, with the reason after the path as the check names it. The
    // status is 1, while a dictionary that is simply absent gives 0: here one was picked and
    // set-up would throw.
    EXPECT_EQ(lines, std::vector<std::string>{replace_cwd(
                         p +
                             "ini: mode 1 picks ./ini/7.ini (from {cwd}), which does not load: "
                             "./ini/7.ini: " +
                             c.reason + "; InitSetting will throw",
                         Cwd())});
    EXPECT_EQ(status, 1);
  }
}

// A passphrase file is opened as the plug-in opens it: what is no regular
// file is refused at once with its own reason, and a FIFO is not waited on.
TEST_F(Check, APassphraseFileThatIsNoFileIsRefusedAtOnce) {
  const std::string p = "smdhost: check: device 7: ";
  // An absolute path, since it goes into the setting as it is and the expected line repeats it in
  // full.
  const std::string file = (std::filesystem::path(dir_.path()) / "auth.pass").string();
  // A second path for the FIFO itself, needed where auth.pass is only the link that leads to it.
  const std::string fifo = (std::filesystem::path(dir_.path()) / "fifo").string();
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string reason;
  };
  const Case cases[] = {
      {"FIFO", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }, " is not a file"},
      {"symbolic link to a FIFO",
       [&] {
         // The setting names the link, so the refusal has to rest on what the link leads to, not
         // on the link itself.
         ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
         std::filesystem::create_symlink(fifo, file);
       },
       " is not a file"},
      {"symbolic link to /dev/zero", [&] { std::filesystem::create_symlink("/dev/zero", file); },
       " is not a file"},
      {"folder", [&] { std::filesystem::create_directory(file); }, " is not a file"},
      {"link loop",
       [&] {
         // auth.pass leads to auth.pass.b and that one back to auth.pass, so resolving either
         // never arrives at a file. The first link can be made before its target exists, because
         // create_symlink does not look at the target.
         std::filesystem::create_symlink(file + ".b", file);
         std::filesystem::create_symlink(file, file + ".b");
       },
       " is a link loop"},
      {"link to itself", [&] { std::filesystem::create_symlink(file, file); }, " is a link loop"},
  };
  // Mode 5 keeps dictionary lines out of the result. The level authNoPriv is set because the
  // default, authPriv, would also demand a privacy passphrase, and the refusal could then be about
  // that instead of the file.
  Json::Value device = clean_device();
  Json::Value& app = device["settings"]["appSetting"];
  app["version"] = "3";
  app["security_name"] = "ops";
  app["security_level"] = "authNoPriv";
  app["auth_passphrase_file"] = file;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes everything a case may have created, whichever case ran before; otherwise mkfifo and
    // create_symlink would fail on a name already taken. remove_all deletes a symbolic link itself
    // and does not follow it, so /dev/zero is left alone and link loops do no harm.
    for (const std::string& path : {file, file + ".b", fifo}) std::filesystem::remove_all(path);
    c.make();
    auto pending = std::async(std::launch::async, [&] { return Run(device); });
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "the check waited on the file";
      // Depending on the case the FIFO is at one path or the other, so both are tried. An open
      // that fails, as on a folder or a link loop, gives a negative fd and is skipped.
      for (const std::string& path : {file, fifo}) {
        const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);  // ends the wait
        if (fd >= 0) close(fd);
      }
    }
    const auto [lines, status] = pending.get();
    // The reason follows the path directly, which is why each text in the table begins with a
    // space. The refusal is the only line: no note on the SNMPv3 settings is printed beside it.
    EXPECT_EQ(lines, std::vector<std::string>{p +
                                              "appSetting.auth_passphrase_file: SNMPv3 settings "
                                              "refused: appSetting.auth_passphrase_file " +
                                              file + c.reason + "; the plug-in runs no rounds"});
    EXPECT_EQ(status, 1);
  }
}

// Device 9 stands before device 3 in the array and has to come first in the output too, so an
// order by data_id would fail this test. It writes its own file because Run builds a configuration
// with one device only.
TEST_F(Check, FindingsNameEachDeviceInFileOrder) {
  Json::Value config;
  config["plugin"] = "tavrel.so";
  config["tick_seconds"] = 1;
  Json::Value first = clean_device();
  first["data_id"] = 9;
  // One above the allowed range 0..10. The value used instead is 1, the default, and not the
  // nearest limit.
  first["settings"]["appSetting"]["retries"] = "11";
  Json::Value second = clean_device();
  second["data_id"] = 3;
  // 0 is a number but lies below the lowest port, 1, and is reported in the same words as a port
  // that is no number.
  second["address"] = "127.0.0.1:0";
  config["devices"].append(first);
  config["devices"].append(second);
  Write("two.json", Json::writeString(Json::StreamWriterBuilder(), config));
  std::vector<std::string> lines;
  for (const auto& f : check_config(dir_ / "two.json")) lines.push_back(format_finding(f));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "smdhost: check: device 9: appSetting.retries: \"11\" reads as 11, out of "
                       "range 0..10: the plug-in uses 1",
                       "smdhost: check: device 3: address: \"127.0.0.1:0\": port \"0\" is not "
                       "1..65535"}));
}

// Texts that are not UTF-8 cannot come through jsoncpp's writer (it puts
// U+FFFD in their place), so the file is written byte for byte.
TEST_F(Check, SettingsTextsThatAreNotUtf8AreNamedOneLineEach) {
  // Three texts hold a byte that is not UTF-8: the community, the ID and the second entry of Note.
  // The literal is split after \xFF because a hex escape takes in all hex digits that follow, and
  // the "1" meant as the next character would become part of it.
  Write("bytes.json",
        "{\"plugin\": \"tavrel.so\", \"tick_seconds\": 1, \"devices\": [{\"data_id\": 7, "
        "\"address\": \"127.0.0.1:16100\", \"settings\": {\"appSetting\": {\"b_mode\": \"5\", "
        "\"check_values\": \"1\", \"community\": \"pub\xE9\"}, \"thresholdSetting\": {\"t\": "
        "{\"ID\": \"70\xFF"
        "1\", \"SignalName\": \"oid_7_1_3_1_1_0\", \"UpValue\": \"30\", "
        "\"UpReconverValue\": \"28\", \"UpAlarmLevel\": \"2\", \"Note\": [\"ok\", \"\xC0\"]}}}}]}");
  const auto findings = check_config(dir_ / "bytes.json");
  std::vector<std::string> lines;
  for (const auto& f : findings) lines.push_back(format_finding(f));
  const std::string p = "smdhost: check: device 7: ";
  const std::string says =
      ": is not UTF-8: the plug-in keeps its bytes, the output (alarms, "
      "labels) shows it as ";
  // U+FFFD in UTF-8, three bytes that stand in the output for the one bad byte: "70", the byte FF
  // and "1" are shown as "70", this mark and "1".
  const std::string bad = "\xEF\xBF\xBD";
  // Note appears twice, once for the bad text at index 1 (index 0, "ok", gives nothing) and once
  // as an unknown key. The lines about texts come before the one about the key.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       p + "appSetting.community" + says + "\"pub" + bad + "\"",
                       p + "thresholdSetting.t.ID" + says + "\"70" + bad + "1\"",
                       p + "thresholdSetting.t.Note[1]" + says + "\"" + bad + "\"",
                       p + "thresholdSetting.t.Note: unknown key, the plug-in ignores it"}));
  EXPECT_EQ(check_exit_status(findings), 1);
}

}  // namespace

namespace {

// The SNMPv3 keys as the plug-in reads them: one line per refusal, a note
// with the level and where each passphrase comes from, and a warning for
// MD5 and DES. The passphrases themselves never appear in a line.
TEST_F(Check, SnmpV3SettingsAreReadAsThePluginReadsThem) {
  // Both are longer than the minimum of 8 characters, so that no case fails on length by accident,
  // and distinctive enough that finding one in an output line can only mean it was printed.
  const std::string authPass = "auth-Passphrase-1";
  const std::string privPass = "priv-Passphrase-2";
  // Made here with the modes each case needs: git keeps no 0600.
  const auto make_file = [&](const std::string& name, const std::string& text, mode_t mode) {
    // The added line end closes the first line, which is the part the passphrase is taken from.
    // Texts below that hold "\r" therefore end in "\r\n".
    Write(name, text + "\n");
    const std::string path = (std::filesystem::path(dir_.path()) / name).string();
    // Some cases depend on a mode of 0640 or 0604 being there exactly, which the umask could
    // prevent on creation, so it is set afterwards.
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  };
  const std::string ownOnly = make_file("auth.pass", authPass, 0600);
  const std::string readOnly = make_file("priv.pass", privPass, 0400);
  const std::string groupReads = make_file("group.pass", privPass, 0640);
  const std::string othersRead = make_file("others.pass", privPass, 0604);
  // "seven77" has 7 characters, one short of the minimum of 8.
  const std::string shortOne = make_file("short.pass", "seven77", 0600);
  // The longest line accepted: 1024 bytes and then a carriage return, which does not count towards
  // the length. The next file has 1025 bytes of text and is refused, so the pair pins the limit
  // from both sides.
  const std::string longest = make_file("longest.pass", std::string(1024, 'y') + "\r", 0600);
  const std::string tooLong = make_file("long.pass", std::string(1025, 'x'), 0600);
  // The first line holds only a carriage return and counts as empty. A usable passphrase follows
  // on the second line, which shows that later lines are not tried.
  const std::string blankFirst = make_file("blank.pass", "\r\n" + privPass, 0600);
  const std::string p = "smdhost: check: device 7: ";
  const std::string refused = ": SNMPv3 settings refused: ";
  const std::string noRounds = "; the plug-in runs no rounds";

  struct Case {
    const char* name;
    // Keys and text values put into appSetting on top of the clean device; the rest of the device
    // stays as it is and gives no lines.
    std::vector<std::pair<std::string, std::string>> keys;
    std::vector<std::string> lines;
    int status;
  };
  // An unknown version is treated in two ways. Alone it gives a warning, and sampling goes on over
  // SNMPv2c; beside a version 3 key the settings are refused, even if that key is an empty
  // context_name. The version has to match exactly ("2C" and "3 " do not), while "sha-512" is
  // accepted in lower case and shown as SHA-512. The note on accepted settings leaves the status
  // at 0.
  const Case cases[] = {
      {"v2c keys only", {{"version", "2c"}}, {}, 0},
      {"a v3 key with v2c",
       {{"security_name", "ops"}},
       {p + "appSetting.security_name: is for version 3 only: with version 2c the plug-in "
            "ignores it"},
       1},
      {"authPriv with the defaults, inline",
       {{"version", "3"},
        {"security_name", "ops"},
        {"auth_passphrase", authPass},
        {"priv_passphrase", privPass}},
       {p + "appSetting.version: SNMPv3 as user \"ops\", authPriv, SHA-256 with passphrase (set), "
            "AES with passphrase (set)"},
       0},
      {"passphrases from files of mode 0600 and 0400",
       {{"version", "3"},
        {"security_name", "ops"},
        {"context_name", "ctrl"},
        {"auth_protocol", "sha-512"},
        {"priv_protocol", "AES-256"},
        {"auth_passphrase_file", ownOnly},
        {"priv_passphrase_file", readOnly}},
       {p + "appSetting.version: SNMPv3 as user \"ops\", authPriv, SHA-512 with passphrase (from " +
        ownOnly + "), AES-256 with passphrase (from " + readOnly + "), context \"ctrl\""},
       0},
      {"a file the group can read",
       {{"version", "3"},
        {"security_name", "ops"},
        {"auth_passphrase", authPass},
        {"priv_passphrase_file", groupReads}},
       {p + "appSetting.priv_passphrase_file" + refused + "appSetting.priv_passphrase_file " +
        groupReads + " can be read by group or others (mode 0640): make it 0600 or 0400" +
        noRounds},
       1},
      {"a file others can read",
       {{"version", "3"},
        {"security_name", "ops"},
        {"auth_passphrase_file", othersRead},
        {"security_level", "authNoPriv"}},
       {p + "appSetting.auth_passphrase_file" + refused + "appSetting.auth_passphrase_file " +
        othersRead + " can be read by group or others (mode 0604): make it 0600 or 0400" +
        noRounds},
       1},
      {"a missing file",
       {{"version", "3"},
        {"security_name", "ops"},
        {"security_level", "authNoPriv"},
        {"auth_passphrase_file", "/nonexistent/auth.pass"}},
       {p + "appSetting.auth_passphrase_file" + refused +
        "appSetting.auth_passphrase_file /nonexistent/auth.pass: No such file or directory" +
        noRounds},
       1},
      {"a passphrase from a file too short",
       {{"version", "3"},
        {"security_name", "ops"},
        {"security_level", "authNoPriv"},
        {"auth_passphrase_file", shortOne}},
       {p + "appSetting.auth_passphrase" + refused + "appSetting.auth_passphrase (from " +
        shortOne + ") is shorter than 8 characters" + noRounds},
       1},
      {"a first line of 1024 bytes, then a carriage return",
       {{"version", "3"},
        {"security_name", "ops"},
        {"security_level", "authNoPriv"},
        {"auth_passphrase_file", longest}},
       {p +
        "appSetting.version: SNMPv3 as user \"ops\", authNoPriv, SHA-256 with passphrase (from " +
        longest + ")"},
       0},
      {"a first line longer than 1024 bytes",
       {{"version", "3"},
        {"security_name", "ops"},
        {"security_level", "authNoPriv"},
        {"auth_passphrase_file", tooLong}},
       {p + "appSetting.auth_passphrase_file" + refused + "appSetting.auth_passphrase_file " +
        tooLong + " has a first line longer than 1024 bytes" + noRounds},
       1},
      {"a file whose first line is empty",
       {{"version", "3"},
        {"security_name", "ops"},
        {"auth_passphrase", authPass},
        {"priv_passphrase_file", blankFirst}},
       {p + "appSetting.priv_passphrase_file" + refused + "appSetting.priv_passphrase_file " +
        blankFirst + " has an empty first line" + noRounds},
       1},
      {"an inline passphrase too short",
       {{"version", "3"},
        {"security_name", "ops"},
        {"auth_passphrase", "seven77"},
        {"priv_passphrase", privPass}},
       {p + "appSetting.auth_passphrase" + refused +
        "appSetting.auth_passphrase (set) is shorter than 8 characters" + noRounds},
       1},
      {"authPriv without a privacy passphrase",
       {{"version", "3"}, {"security_name", "ops"}, {"auth_passphrase", authPass}},
       {p + "appSetting.security_level" + refused +
        "authPriv without a privacy passphrase (appSetting.priv_passphrase or "
        "priv_passphrase_file)" +
        noRounds},
       1},
      {"both forms of one passphrase",
       {{"version", "3"},
        {"security_name", "ops"},
        {"auth_passphrase", authPass},
        {"auth_passphrase_file", ownOnly},
        {"priv_passphrase", privPass}},
       {p + "appSetting.auth_passphrase" + refused +
        "appSetting.auth_passphrase and appSetting.auth_passphrase_file are both given: keep "
        "one" +
        noRounds},
       1},
      {"no user",
       {{"version", "3"}, {"auth_passphrase", authPass}, {"priv_passphrase", privPass}},
       {p + "appSetting.security_name" + refused +
        "appSetting.security_name is missing: version 3 needs the user name" + noRounds},
       1},
      {"an empty version", {{"version", ""}}, {}, 0},
      {"an unknown version alone",
       {{"version", "1"}},
       {p + "appSetting.version: \"1\" is neither \"2c\" nor \"3\": the plug-in samples over "
            "SNMPv2c"},
       1},
      {"2C alone",
       {{"version", "2C"}},
       {p + "appSetting.version: \"2C\" is neither \"2c\" nor \"3\": the plug-in samples over "
            "SNMPv2c"},
       1},
      {"an unknown version beside the user name",
       {{"version", "v3"}, {"security_name", "ops"}},
       {p + "appSetting.version" + refused +
        "appSetting.version \"v3\" is neither \"2c\" nor \"3\"" + noRounds},
       1},
      {"an unknown version beside a passphrase file",
       {{"version", "3 "}, {"auth_passphrase_file", ownOnly}},
       {p + "appSetting.version" + refused +
        "appSetting.version \"3 \" is neither \"2c\" nor \"3\"" + noRounds},
       1},
      {"an unknown version beside an empty context",
       {{"version", "2"}, {"context_name", ""}},
       {p + "appSetting.version" + refused +
        "appSetting.version \"2\" is neither \"2c\" nor \"3\"" + noRounds},
       1},
      {"an unknown protocol",
       {{"version", "3"},
        {"security_name", "ops"},
        {"priv_protocol", "AES-128"},
        {"auth_passphrase", authPass},
        {"priv_passphrase", privPass}},
       {p + "appSetting.priv_protocol" + refused +
        "appSetting.priv_protocol \"AES-128\" is none of AES, AES-192, AES-256, DES" + noRounds},
       1},
      {"MD5 and DES",
       {{"version", "3"},
        {"security_name", "old"},
        {"auth_protocol", "MD5"},
        {"priv_protocol", "DES"},
        {"auth_passphrase", authPass},
        {"priv_passphrase", privPass}},
       {p + "appSetting.auth_protocol: MD5 is broken: prefer SHA-256 or stronger",
        p + "appSetting.priv_protocol: DES is broken: prefer AES",
        p + "appSetting.version: SNMPv3 as user \"old\", authPriv, MD5 with passphrase (set), "
            "DES with passphrase (set)"},
       1},
      {"noAuthNoPriv with an unused passphrase",
       {{"version", "3"},
        {"security_name", "ops"},
        {"security_level", "noAuthNoPriv"},
        {"auth_passphrase", authPass}},
       {p + "appSetting.version: SNMPv3 as user \"ops\", noAuthNoPriv",
        p + "appSetting.auth_passphrase: noAuthNoPriv does not use it"},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh device for each case, since keys left over from the last one, such as a second
    // passphrase, would change the result. The files were made once before the loop, as no case
    // alters them.
    Json::Value device = clean_device();
    for (const auto& [key, value] : c.keys) device["settings"]["appSetting"][key] = value;
    const auto [lines, status] = Run(device);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(status, c.status);
    // Runs for every case, so refusals and notes alike are searched for both passphrases. On
    // failure the line is printed with it.
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find(authPass), std::string::npos) << line;
      EXPECT_EQ(line.find(privPass), std::string::npos) << line;
    }
  }
}

// A passphrase written inline in a configuration that group or others can
// read is warned of, as a passphrase file of that mode is refused; one
// from a file is not, whatever the configuration's mode.
TEST_F(Check, AnInlinePassphraseInAFileOthersCanReadIsWarnedOf) {
  const std::string pass = "auth-Passphrase-1";
  const std::string file = (std::filesystem::path(dir_.path()) / "auth.pass").string();
  Write("auth.pass", pass + "\n");
  // The passphrase file needs 0600 whatever the configuration's mode is, or it would be refused
  // and the warnings under test would not appear. It stops the test on failure for that reason.
  ASSERT_EQ(chmod(file.c_str(), 0600), 0);
  const std::string p = "smdhost: check: device 7: ";
  // The warning names the configuration by its full path, which has to be the file that Run
  // writes.
  const std::string config = (std::filesystem::path(dir_.path()) / "config.json").string();
  const std::string version =
      p + "appSetting.version: SNMPv3 as user \"ops\", authPriv, SHA-256 with passphrase ";
  // Builds the expected warning from "auth" or "priv", which goes into both the key that was used
  // and the _file key offered instead. The mode is passed as the text shown, four octal digits.
  const auto warning = [&](const char* key, const char* mode) {
    return p + "appSetting." + key + "_passphrase: written inline in " + config +
           ", which group or others can read (mode " + mode + "): move it to appSetting." + key +
           "_passphrase_file (a file at 0600) or make the configuration 0600";
  };
  struct Case {
    const char* name;
    mode_t mode;
    bool from_file;  // the authentication passphrase comes from a file
    std::vector<std::string> lines;
  };
  // The middle row gives one warning only: with the authentication passphrase in a file, 0640 on
  // the configuration exposes just the privacy passphrase, which is still inline.
  const Case cases[] = {
      {"0644, both inline",
       0644,
       false,
       {version + "(set), AES with passphrase (set)", warning("auth", "0644"),
        warning("priv", "0644")}},
      {"0640, one from a file",
       0640,
       true,
       {version + "(from " + file + "), AES with passphrase (set)", warning("priv", "0640")}},
      {"0600, both inline", 0600, false, {version + "(set), AES with passphrase (set)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value device = clean_device();
    Json::Value& app = device["settings"]["appSetting"];
    app["version"] = "3";
    app["security_name"] = "ops";
    // The same flag picks both the key and the value. They have to agree, or the path itself would
    // be taken as the passphrase.
    app[c.from_file ? "auth_passphrase_file" : "auth_passphrase"] = c.from_file ? file : pass;
    app["priv_passphrase"] = "priv-Passphrase-2";
    const auto [lines, status] = Run(device, c.mode);
    EXPECT_EQ(lines, c.lines);
    // The first line is the note on the SNMPv3 settings, which alone gives 0. Each further line is
    // a warning, so a list longer than one means status 1.
    EXPECT_EQ(status, c.lines.size() > 1 ? 1 : 0);
    for (const std::string& line : lines) EXPECT_EQ(line.find(pass), std::string::npos) << line;
  }
}

// A passphrase that is not UTF-8 is named, never shown, also in part.
TEST_F(Check, APassphraseThatIsNotUtf8IsNotShown) {
  // Written by hand as in the test with other texts that are not UTF-8. The escapes need no split
  // here, because the "t" after each is no hex digit. No b_mode is given, so the device is in mode
  // 1, and the line about the missing dictionary belongs to the result.
  Write("bytes.json",
        "{\"plugin\": \"tavrel.so\", \"tick_seconds\": 1, \"devices\": [{\"data_id\": 7, "
        "\"address\": \"127.0.0.1:16100\", \"settings\": {\"appSetting\": {\"version\": \"3\", "
        "\"security_name\": \"ops\", \"auth_passphrase\": \"Secr\xE9tAuth1\", "
        "\"priv_passphrase\": \"Secr\xFFtPriv2\"}}}]}");
  // At 0600 the warning about inline passphrases does not apply, which leaves the lines about the
  // bytes to be seen alone.
  ASSERT_EQ(chmod((std::filesystem::path(dir_.path()) / "bytes.json").c_str(), 0600), 0);
  const auto findings = check_config(dir_ / "bytes.json");
  std::vector<std::string> lines;
  for (const auto& f : findings) lines.push_back(format_finding(f));
  const std::string p = "smdhost: check: device 7: ";
  // Both passphrases are still accepted, as the SNMPv3 note shows. Unlike the community in the
  // earlier test, these lines quote nothing of the value, not even with the bad byte replaced.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       p + "appSetting.auth_passphrase: is not UTF-8: the plug-in uses its bytes "
                           "as they are",
                       p + "appSetting.priv_passphrase: is not UTF-8: the plug-in uses its bytes "
                           "as they are",
                       p + "appSetting.version: SNMPv3 as user \"ops\", authPriv, SHA-256 with "
                           "passphrase (set), AES with passphrase (set)",
                       p + "ini: mode 1 finds no dictionary file under " + Cwd() +
                           "/ini (by data id or \"tavrel\", .yaml or .ini, also in ini/altnet): "
                           "nothing is loaded"}));
  // The pieces on either side of the bad byte are searched for one by one. A search for the whole
  // passphrase would miss a line that shows it with the byte replaced by U+FFFD.
  for (const std::string& line : lines) {
    EXPECT_EQ(line.find("Secr"), std::string::npos) << line;
    EXPECT_EQ(line.find("Auth1"), std::string::npos) << line;
    EXPECT_EQ(line.find("tPriv2"), std::string::npos) << line;
  }
}

}  // namespace
