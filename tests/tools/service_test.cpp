// The runner as a service: reloads asked over its control socket with
// their outcome and gauges, the records it prints, passphrase files from
// systemd's credentials, and the check as the service will see its files.
// The real smdhost against snmpsimd, and `smdhost reload` as ExecReload=
// runs it.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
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

// Puts smdhost's arguments behind its path, and behind the emulator the build names, so background
// runs through Child and finished runs through run_program start the program the same way.
std::vector<std::string> runner(const std::vector<std::string>& args) {
  return emulated_command(TAVREL_RUNNER_EMULATOR, TAVREL_RUNNER_PATH, args);
}

// Replaces the whole file. The stream closes on return, so a program started afterwards reads the
// complete text. The ASSERT leaves this helper alone, which is why it returns void; the calling
// test goes on.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

// One device per community, tick mode, on the simulator at address.
std::string config(const std::string& address, const std::vector<std::string>& communities,
                   const std::string& app = "") {
  // The plug-in path is a macro holding a string literal, joined to its neighbours when compiled.
  std::string text =
      "{\"plugin\": \"" TAVREL_PLUGIN_PATH "\", \"tick_seconds\": 0.3, \"devices\": [";
  for (std::size_t i = 0; i < communities.size(); ++i) {
    // Devices are numbered from 1 in the order of the communities: {"controller", "live"} gives
    // data_id 1 and 2. The app text goes in raw behind the community's closing quote, so it must
    // bring its own leading comma, as in , "timeout_ms": "100".
    text += (i ? ", " : "") + std::string("{\"data_id\": ") + std::to_string(i + 1) +
            ", \"address\": \"" + address +
            "\", \"settings\": {\"appSetting\": {\"community\": \"" + communities[i] + "\"" + app +
            "}}}";
  }
  return text + "]}";
}

// Reads back the port that the runner got for --metrics with port 0, where the system picks a free
// one. strtoul stops at the first character that is no digit, so the rest of the line does no
// harm. Returns 0 when the line does not come within 20 seconds; callers have to test for that
// before they scrape.
std::uint16_t exporter_port(Child& child) {
  const std::string prefix = "smdhost: metrics on http://127.0.0.1:";
  if (!child.wait_for_err(prefix, 20s)) return 0;
  const std::size_t at = child.err().find(prefix) + prefix.size();
  return static_cast<std::uint16_t>(std::strtoul(child.err().c_str() + at, nullptr, 10));
}

// The value of an unlabelled series in one scrape; -1 when absent.
double gauge(const std::string& scrape, const std::string& name) {
  // The name must stand at the start of a line and be followed by a space. That passes over the
  // HELP and TYPE lines, series with labels and longer names that begin the same way. The name
  // enters the pattern unescaped, so it must hold no regex characters.
  const std::regex line("(^|\n)" + name + " ([^\n]+)");
  std::smatch m;
  // Group 1 is the line start, group 2 the value; stod also takes the exponent form. The gauges
  // read here are flags and times, so -1 cannot be mistaken for one of them.
  return std::regex_search(scrape, m, line) ? std::stod(m[2]) : -1;
}

// The simulator options the tests share. Returned by value, so the records test can change
// probe_community on its own copy.
SnmpSim::Options profiles() {
  SnmpSim::Options o;
  o.data_dir = profile_dir();
  o.probe_community = "controller";
  return o;
}

// A unix stream socket connected to path, sending nothing; -1 when refused.
int silent_client(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed and the copy leaves out the last byte, so the path stays terminated; a
  // longer path would be cut short.
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // A refused descriptor is closed here, so the caller has one to close only when the result is
    // not -1.
    close(fd);
    return -1;
  }
  return fd;
}

// One runner lives through the whole test. Its configuration file is rewritten and reloaded case
// by case, and after each reload the client's output and the gauges must tell the same outcome.
// The end covers a malformed request, the shutdown and a reload with nobody there to answer.
TEST(RunnerService, ReloadOverTheControlSocketTellsItsOutcomeAndTheGauges) {
  SnmpSim sim(profiles());
  TempDir tmp;
  const std::string path = tmp / "run.json";
  const std::string socket = tmp / "control";
  // The first reload case writes this same text again, which is what makes its answer "1 kept".
  write_file(path, config(sim.address(), {"controller"}));
  Child child(
      runner({path, "--records", "none", "--metrics", "127.0.0.1:0", "--control-socket", socket}));
  const std::uint16_t port = exporter_port(child);
  ASSERT_NE(port, 0) << child.err();
  const HttpReply first = http_get(port, "/metrics");
  ASSERT_EQ(first.status, 200) << first.error;
  const double start = gauge(first.body, "tavrel_runner_start_time_seconds");
  EXPECT_EQ(gauge(first.body, "tavrel_runner_config_last_reload_successful"), 1);
  // Loading the configuration at the start counts as the first success, so both times are equal
  // until a reload succeeds.
  EXPECT_EQ(gauge(first.body, "tavrel_runner_config_last_reload_success_timestamp_seconds"), start);
  struct stat st {};
  // lstat looks at the path itself, so a symbolic link to a socket would not pass.
  ASSERT_EQ(lstat(socket.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));

  // Clients that connect and say nothing hold neither the server nor the
  // run: a reload with a short wait is still answered.
  const int idle_a = silent_client(socket);
  const int idle_b = silent_client(socket);
  ASSERT_GE(idle_a, 0);
  ASSERT_GE(idle_b, 0);

  // One reload: the file it finds and what the client, its exit status and the success gauge must
  // say. The text in said is a prefix, since the reason for a refusal depends on the parser.
  struct Case {
    const char* name;
    std::string text;  // the configuration written before the reload
    int status;
    const char* said;  // the start of what smdhost reload prints
    bool on_stdout;
    double successful;
  };
  // The order matters, as the counts are relative to the configuration the runner holds. The
  // refused file leaves the single device running, so the last case reports 1 added and 1 kept
  // rather than 2 added.
  const Case cases[] = {
      {"the same file", config(sim.address(), {"controller"}), 0,
       "smdhost: reloaded: 0 added, 0 removed, 0 changed, 1 kept\n", true, 1},
      {"a file that does not load", "{\"plugin\": ", 1, "smdhost: reload refused: ", false, 0},
      {"another device", config(sim.address(), {"controller", "controller"}), 0,
       "smdhost: reloaded: 1 added, 0 removed, 0 changed, 1 kept\n", true, 1},
  };
  double last_success = start;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, c.text);
    // The 4 second limit makes a reload held up by the idle clients fail here instead of stalling
    // the test.
    const Finished reload = run_program(runner({"reload", "--socket", socket, "--timeout", "4s"}));
    EXPECT_EQ(reload.status, c.status) << reload.out << reload.err;
    const std::string& said = c.on_stdout ? reload.out : reload.err;
    // rfind with position 0 tries the very start only, so this is a prefix test.
    EXPECT_EQ(said.rfind(c.said, 0), 0u) << reload.out << reload.err;
    // The outcome is exactly one line on one stream; the other stream must stay empty.
    EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
    EXPECT_EQ((c.on_stdout ? reload.err : reload.out), "");
    const HttpReply scrape = http_get(port, "/metrics");
    ASSERT_EQ(scrape.status, 200) << scrape.error;
    EXPECT_EQ(gauge(scrape.body, "tavrel_runner_config_last_reload_successful"), c.successful);
    const double success =
        gauge(scrape.body, "tavrel_runner_config_last_reload_success_timestamp_seconds");
    // A refusal keeps the time of the last success; a success moves it on.
    if (c.successful == 1) {
      // Not strictly greater, since a quick reload may fall on the same time stamp as the success
      // before it.
      EXPECT_GE(success, last_success);
    } else {
      EXPECT_EQ(success, last_success);
    }
    // After a refusal this stores the same value again, so the next case still compares with the
    // last real success.
    last_success = success;
    write_file(tmp / "scrape.txt", scrape.body);
    // promtool has to be on the PATH. With exec the status is promtool's own, and 2>&1 brings its
    // complaints into lint.out for the failure message.
    const Finished lint = run_program(
        {"/bin/sh", "-c", "exec promtool check metrics < '" + (tmp / "scrape.txt") + "' 2>&1"});
    EXPECT_EQ(lint.status, 0) << lint.out;
  }
  close(idle_a);
  close(idle_b);
  // A line that is no request is told so and closed.
  {
    const int fd = silent_client(socket);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "stop\n", 5), 5);
    char buffer[256] = {};
    std::string got;
    // Reads until the other end closes, so the loop ending shows that the server hung up after its
    // answer.
    for (ssize_t n; (n = read(fd, buffer, sizeof(buffer))) > 0;) got.append(buffer, n);
    close(fd);
    EXPECT_EQ(got, "unknown request (only \"reload\" is served)\n");
  }
  // The refusal from the second case must also stand in the runner's own error output, not just in
  // the client's.
  EXPECT_TRUE(child.wait_for_err("smdhost: reload refused: ", 10s)) << child.err();
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(60s), 0) << child.err();
  // The socket goes with the runner, and then nobody answers.
  EXPECT_NE(lstat(socket.c_str(), &st), 0);
  // Status 2 tells a missing runner from a refused reload, which gave 1 above.
  const Finished none = run_program(runner({"reload", "--socket", socket}));
  EXPECT_EQ(none.status, 2);
  EXPECT_EQ(none.err.rfind("smdhost: reload: no runner answers on " + socket + ": ", 0), 0u)
      << none.err;
}

TEST(RunnerService, TheControlSocketReplacesAStaleOneAndRefusesAnythingElse) {
  TempDir tmp;
  const std::string path = tmp / "run.json";
  // A silent port: what matters here is only whether the runner starts.
  write_file(path, config("127.0.0.1:9", {"controller"}, ", \"timeout_ms\": \"100\""));
  // A stale socket, as a runner killed with -9 leaves it: bound, nobody listening.
  const std::string stale = tmp / "stale";
  {
    // Binding creates the socket file and closing the descriptor does not remove it, so the path
    // stays behind with nobody listening.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, stale.c_str(), sizeof(address.sun_path) - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    close(fd);
  }
  write_file(tmp / "file", "not a socket");
  struct Case {
    const char* name;
    std::string socket;
    const char* refusal;  // empty: the runner starts and answers
  };
  // The 120 characters of the last name alone exceed sun_path, which holds 108 bytes on Linux,
  // wherever the temporary folder lies.
  const Case cases[] = {
      {"a stale socket", stale, ""},
      {"a regular file", tmp / "file", "exists and is not a socket"},
      {"a folder", tmp.path(), "exists and is not a socket"},
      {"a path too long", tmp / std::string(120, 's'), "not a usable socket path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {path, "--records", "none", "--control-socket", c.socket};
    // A refused runner exits by itself, so run_program can wait for it. The comparison takes in
    // the whole error output: the refusal is the one line printed.
    if (*c.refusal != '\0') {
      const Finished run = run_program(runner(args));
      EXPECT_EQ(run.status, 2);
      EXPECT_EQ(run.err, "smdhost: --control-socket " + c.socket + ": " + c.refusal + "\n");
      continue;
    }
    Child child(runner(args));
    // The socket listens before the first tick.
    ASSERT_TRUE(child.wait_for_err("smdhost: tick 1:", 20s)) << child.err();
    // An answered reload shows that the stale file was replaced by a socket that is really served.
    const Finished reload = run_program(runner({"reload", "--socket", c.socket}));
    EXPECT_EQ(reload.status, 0) << reload.err << child.err();
    // A second runner on the same socket is refused while the first listens.
    const Finished second = run_program(runner(args));
    EXPECT_EQ(second.status, 2);
    EXPECT_EQ(second.err,
              "smdhost: --control-socket " + c.socket + ": another process listens on it\n");
    // The first runner must still end cleanly after the second was turned away.
    child.signal(SIGTERM);
    EXPECT_EQ(child.wait(60s), 0) << child.err();
  }
}

// Runs the same two devices for 4 rounds under each --records choice and counts the records per
// device. The comm events are counted alongside, to show that the choice does not touch them.
TEST(RunnerService, RecordsAllChangesOrNoneAndTheEventsAlways) {
  SnmpSim sim([] {
    SnmpSim::Options o = profiles();
    o.probe_community = "live";
    return o;
  }());
  TempDir tmp;
  // Device 1's profile holds still; device 2's counts up with the time.
  write_file(tmp / "run.json", config(sim.address(), {"controller", "live"}));
  // The count for device 1 is exact. For device 2 it is a lower bound, except that 1 stands for
  // exactly one record.
  struct Case {
    const char* name;
    std::vector<std::string> options;
    int still;  // records of device 1 over the 4 rounds
    int moving_at_least;
  };
  // With changes, the first record of a device is printed even though nothing came before it,
  // hence 1 for the still device. The moving one needs 2, which is the first and at least one
  // change; 4 would demand a new value in every round. Limited to a field that holds still, device
  // 2 also falls to 1.
  const Case cases[] = {
      {"all, the default", {}, 4, 4},
      {"all", {"--records", "all"}, 4, 4},
      {"changes", {"--records", "changes"}, 1, 2},
      {"changes of a field that holds still",
       {"--records=changes", "--fields", "oid_1_1_1_0"},
       1,
       1},
      {"none", {"--records", "none"}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {tmp / "run.json", "--json", "--ticks", "4"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const Finished run = run_program(runner(args));
    EXPECT_EQ(run.status, 0) << run.err;
    // Keyed by device number. Looking up a device without records makes an empty list, which is
    // what the "none" case counts as 0.
    std::map<std::uint32_t, std::vector<Json::Value>> records;
    int comm = 0;
    for (const std::string& line : split_lines(run.out)) {
      const Json::Value v = parse_json(line);
      if (v["event"].asString() == "record") records[v["device"].asUInt()].push_back(v);
      comm += v["event"].asString() == "comm";
    }
    // One comm event for each of the two devices, also with --records none.
    EXPECT_EQ(comm, 2) << "events always";
    EXPECT_EQ(static_cast<int>(records[1].size()), c.still) << run.out;
    const auto& moving = records[2];
    if (c.moving_at_least == 1) {
      EXPECT_EQ(moving.size(), 1u) << run.out;
    } else {
      EXPECT_GE(static_cast<int>(moving.size()), c.moving_at_least) << run.out;
    }
    // Picks the plain changes case. The size is tested first, so options[1] is not read for the
    // default's empty list. The case with --fields expects a single record and has no pair to
    // compare.
    if (c.options.size() == 2 && c.options[1] == "changes") {
      // Each one printed differs from the one before in a value, not only
      // in its time stamp.
      for (std::size_t i = 1; i < moving.size(); ++i) {
        Json::Value a = moving[i - 1];
        Json::Value b = moving[i];
        // Pointers, so that the members are removed from a and b themselves and not from copies in
        // the list.
        for (Json::Value* v : {&a, &b}) {
          for (const char* m : {"update_time", "record_hex"}) v->removeMember(m);
        }
        EXPECT_NE(a, b) << i;
      }
    }
  }
}

// First a real run without and with CREDENTIALS_DIRECTORY, then the check under several ways of
// naming the files. The check has to work outside the service, where systemd has not set the
// variable.
TEST(RunnerService, PassphraseFilesComeFromTheCredentialsDirectoryAsTheServiceSeesThem) {
  TempDir tmp;
  const std::string sources = tmp / "secrets";
  const std::string credentials = tmp / "credentials";
  ASSERT_EQ(mkdir(sources.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(credentials.c_str(), 0700), 0);
  // The same names and contents in both folders: only the path in the output tells which folder a
  // passphrase was read from.
  for (const std::string& folder : {sources, credentials}) {
    for (const char* name : {"201.auth", "201.priv"}) {
      write_file(folder + "/" + name, std::string("credential-") + name + "\n");
      ASSERT_EQ(chmod((folder + "/" + name).c_str(), 0600), 0);
    }
  }
  const std::string path = tmp / "v3.json";
  // The ${CREDENTIALS_DIRECTORY} goes into the file literally, for smdhost to resolve. One tick, a
  // 100 ms timeout and no retries let the run against the silent port end soon.
  write_file(path,
             "{\"plugin\": \"" TAVREL_PLUGIN_PATH
             "\", \"tick_seconds\": 0.3, \"ticks\": 1, "
             "\"devices\": [{\"data_id\": 201, \"address\": \"127.0.0.1:9\", \"settings\": "
             "{\"appSetting\": {\"version\": \"3\", \"security_name\": \"m\", \"security_level\": "
             "\"authPriv\", \"timeout_ms\": \"100\", \"retries\": \"0\", "
             "\"auth_passphrase_file\": \"${CREDENTIALS_DIRECTORY}/201.auth\", "
             "\"priv_passphrase_file\": \"${CREDENTIALS_DIRECTORY}/201.priv\"}}}]}");
  // Puts env in front of the command. With a folder the result is env CREDENTIALS_DIRECTORY=dir
  // smdhost ..., with an empty one env -u CREDENTIALS_DIRECTORY smdhost .... Unsetting it
  // explicitly matters when the tests themselves run with the variable set.
  const auto with_env = [](const std::string& dir, std::vector<std::string> argv) {
    argv.insert(argv.begin(),
                {"/usr/bin/env", dir.empty() ? "-u" : "CREDENTIALS_DIRECTORY=" + dir});
    // Position 2 is right behind env and -u, so the name becomes the argument of -u.
    if (dir.empty()) argv.insert(argv.begin() + 2, "CREDENTIALS_DIRECTORY");
    return argv;
  };

  // Unset, the run refuses the file with one line and nothing written.
  const Finished unset = run_program(with_env("", runner({path, "--json"})));
  EXPECT_EQ(unset.status, 2);
  EXPECT_EQ(unset.err, "smdhost: " + path +
                           ": devices[0].settings.appSetting.auth_passphrase_file: "
                           "${CREDENTIALS_DIRECTORY} is not set (systemd sets it for "
                           "LoadCredential=)\n");
  EXPECT_EQ(unset.out, "");
  // Set, the plug-in reads the files there: the device is set up and its
  // round fails for the silent port, not for its settings.
  const Finished set = run_program(with_env(credentials, runner({path, "--json"})));
  // Status 1 is a run that started and whose round failed, against 2 for the configuration refused
  // above.
  EXPECT_EQ(set.status, 1) << set.err;
  EXPECT_EQ(set.err.find("settings refused"), std::string::npos) << set.err;
  EXPECT_NE(set.err.find("tavrel: SNMP walk failed for 127.0.0.1:9"), std::string::npos) << set.err;

  const std::string note = "smdhost: check: device 201: appSetting.";
  struct Case {
    const char* name;
    std::string dir;  // CREDENTIALS_DIRECTORY; empty: unset
    std::vector<std::string> options;
    int status;
    std::vector<std::string> lines;  // in the output
  };
  // A credential that cannot be checked is a note and leaves the status at 0, while a named source
  // that is missing gives 1. In the relative case the credentials folder has no secrets folder
  // inside, so the name resolves only if it is taken from the caller's folder and not from
  // --chdir.
  const Case cases[] = {
      {"no source given",
       "",
       {},
       0,
       {note + "auth_passphrase_file: cannot check ${CREDENTIALS_DIRECTORY}/201.auth: "
               "${CREDENTIALS_DIRECTORY} is set only for the service; give --credential "
               "201.auth=FILE as its LoadCredential= names the file"}},
      {"the sources",
       "",
       {"--credential", "201.auth=" + sources + "/201.auth", "--credential",
        "201.priv=" + sources + "/201.priv"},
       0,
       {note +
            "auth_passphrase_file: the service's credential \"201.auth\", checked as its "
            "source " +
            sources + "/201.auth",
        "with passphrase (from " + sources + "/201.auth)"}},
      {"a source that is missing",
       "",
       {"--credential", "201.auth=" + sources + "/gone", "--credential",
        "201.priv=" + sources + "/201.priv"},
       1,
       {"SNMPv3 settings refused: ", sources + "/gone"}},
      {"a source named from the caller's folder, relative",
       "",
       {"--credential", "201.auth=secrets/201.auth", "--credential", "201.priv=secrets/201.priv",
        "--chdir", credentials},
       0,
       {"checked as its source " + sources + "/201.auth"}},
      {"the environment's folder",
       credentials,
       {},
       0,
       {"with passphrase (from " + credentials + "/201.auth)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"check", path};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // The check starts in the temporary folder, which is what secrets/201.auth is relative to.
    const Finished check = run_program(with_env(c.dir, runner(args)), tmp.path());
    EXPECT_EQ(check.status, c.status) << check.out << check.err;
    for (const std::string& line : c.lines) {
      EXPECT_NE(check.out.find(line), std::string::npos) << line << "\n" << check.out;
    }
  }
}

// Shows which working folder the check assumes, seen by where it looks for the ini dictionary, and
// how it reports a plug-in that cannot be used.
TEST(RunnerService, TheCheckLoadsThePluginAndReadsIniFromTheServiceFolder) {
  TempDir tmp;
  const std::string service = tmp / "service";
  const std::string elsewhere = tmp / "elsewhere";
  for (const std::string& d : {service, service + "/ini", elsewhere}) {
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
  }
  write_file(service + "/ini/9.ini", "[AI]\noid_7_1_3_1_1_0=AI0000101,Supply voltage\n[ALARM]\n");
  write_file(tmp / "not-a-library.so", "text");
  // The configurations differ in the plug-in path alone, so a different outcome comes from the
  // plug-in.
  const auto with_plugin = [](const std::string& plugin) {
    return "{\"plugin\": \"" + plugin +
           "\", \"tick_seconds\": 1, \"devices\": [{\"data_id\": 9, \"address\": "
           "\"127.0.0.1:161\", \"settings\": {\"appSetting\": {\"b_mode\": \"1\", "
           "\"check_values\": \"1\"}}}]}";
  };
  write_file(service + "/site.json", with_plugin(TAVREL_PLUGIN_PATH));
  write_file(service + "/missing.json", with_plugin(tmp / "gone.so"));
  write_file(service + "/text.json", with_plugin(tmp / "not-a-library.so"));
  // This one does load as a library, so the check gets as far as looking for get_providers.
  write_file(service + "/other.json", with_plugin(TAVREL_HOST_LIBRARY));
  const std::string picks = "smdhost: check: device 9: ini: mode 1 picks ./ini/9.ini (from ";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string cwd;
    int status;
    std::vector<std::string> lines;
  };
  // The first two cases start from a folder other than the expected one, so using the caller's
  // folder would show. Without --chdir the configuration's folder counts; with it, the folder
  // given. Finding no dictionary there is reported but keeps status 0, while an unusable plug-in
  // or folder gives 2.
  const Case cases[] = {
      {"from elsewhere: the configuration's folder",
       {"check", service + "/site.json"},
       elsewhere,
       0,
       {"smdhost: check: working folder " + service + " (", picks + service + ")",
        "smdhost: check: plugin " TAVREL_PLUGIN_PATH " loads and gives 1 provider"}},
      {"--chdir",
       {"check", service + "/site.json", "--chdir", elsewhere},
       service,
       0,
       {"smdhost: check: working folder " + elsewhere + " (",
        "mode 1 finds no dictionary file under " + elsewhere + "/ini"}},
      {"a missing plug-in",
       {"check", service + "/missing.json"},
       elsewhere,
       2,
       {"smdhost: check: " + service + "/missing.json: plugin " + tmp / "gone.so" +
        ": No such file or directory"}},
      {"a file that is no library",
       {"check", service + "/text.json"},
       elsewhere,
       2,
       {": plugin " + tmp / "not-a-library.so" + ": cannot load: "}},
      {"a library without get_providers",
       {"check", service + "/other.json"},
       elsewhere,
       2,
       {": plugin " TAVREL_HOST_LIBRARY ": exports no get_providers function"}},
      {"a folder that is not there",
       {"check", service + "/site.json", "--chdir", tmp / "nowhere"},
       elsewhere,
       2,
       {"smdhost: check: cannot run in " + tmp / "nowhere" + ": No such file or directory"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Finished check = run_program(runner(c.args), c.cwd);
    EXPECT_EQ(check.status, c.status) << check.out << check.err;
    for (const std::string& line : c.lines) {
      // Searched in the standard output for the failing cases too: the check reports its errors
      // there.
      EXPECT_NE(check.out.find(line), std::string::npos) << line << "\n" << check.out;
    }
  }
}

}  // namespace
