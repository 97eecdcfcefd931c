// The plug-in as a guest in a host process, seen from outside: the stand-in
// host runner loads the real plug-in in a child process whose environment,
// resolver and peers the test controls, and the scripted agent records what
// came over the wire.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ber.h"
#include "process.h"
#include "runner_child.h"
#include "scripted_agent.h"
#include "temp_dir.h"

namespace {

using namespace tavrel_test;
using namespace std::chrono_literals;

constexpr std::size_t kStampOffset = 1104;  // the 7 time-stamp bytes end the record
constexpr std::size_t kLogLinesPerRound = 10;
const char kRoot[] = "1.3.6.1.4.1.2011.6.178.1.1";

Oid at(const std::string& suffix) { return make_oid(std::string(kRoot) + "." + suffix); }

std::vector<Binding> small_table() {
  return {Binding::integer(at("7.1.3.1.1.0"), 230), Binding::octets(at("1.1.1.0"), "TVR"),
          Binding::octets(at("7.1.3.2.80.0"), "12.5"),
          Binding::unsigned32(at("7.1.3.1.2.0"), ASN_GAUGE, 17)};
}

Json::Value app_setting(long timeout_ms, long retries) {
  Json::Value app(Json::objectValue);
  app["community"] = "public";
  app["timeout_ms"] = static_cast<Json::Int64>(timeout_ms);
  app["retries"] = static_cast<Json::Int64>(retries);
  Json::Value settings(Json::objectValue);
  settings["appSetting"] = app;
  return settings;
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

// Lines of the device layer itself, one set per device and per round.
bool layer_line(const std::string& line) {
  for (const char* own : {"data_id:", "parse ini/yaml filename:", "rvSize is "}) {
    if (line.rfind(own, 0) == 0) return true;
  }
  return false;
}

// Standard error without the runner's own tick lines, each agent's address
// replaced by its role.
std::vector<std::string> error_lines(
    const std::string& err, const std::vector<std::pair<std::string, std::string>>& names) {
  std::vector<std::string> out;
  for (std::string line : split_lines(err)) {
    if (line.rfind("smdhost: tick ", 0) == 0) continue;
    for (const auto& [address, role] : names) {
      for (std::size_t at = line.find(address); at != std::string::npos; at = line.find(address)) {
        line.replace(at, address.size(), role);
      }
    }
    out.push_back(line);
  }
  return out;
}

// ---- the hostile environment

struct RunResult {
  Finished finished;
  std::vector<std::string> err;  // error_lines of the run
  std::vector<Request> served;   // what the answering agent saw
  std::vector<Request> silent;   // what the silent agent saw
};

RunResult run_in(const Environment& env, const TempDir& tmp) {
  ScriptedAgent serving(serve_table(small_table()));
  ScriptedAgent silent([](const Request&, int) { return Reply::none(); });
  write_file(tmp / "run.json", runner_config({{7, serving.address(), app_setting(2000, 0)},
                                              {8, silent.address(), app_setting(700, 1)}},
                                             2, 0.1));
  RunResult run;
  run.finished = run_program(runner_command({tmp / "run.json", "--json"}, env));
  run.err =
      error_lines(run.finished.err, {{serving.address(), "SERVING"}, {silent.address(), "SILENT"}});
  run.served = serving.requests();
  run.silent = silent.requests();
  EXPECT_TRUE(serving.errors().empty());
  return run;
}

void expect_same_shape(const std::vector<Request>& clean, const std::vector<Request>& hostile) {
  ASSERT_EQ(clean.size(), hostile.size());
  for (std::size_t i = 0; i < clean.size(); ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    EXPECT_EQ(hostile[i].version, clean[i].version);
    EXPECT_EQ(hostile[i].community, clean[i].community);
    EXPECT_EQ(hostile[i].pdu_type, clean[i].pdu_type);
    EXPECT_EQ(hostile[i].non_repeaters, clean[i].non_repeaters);
    EXPECT_EQ(hostile[i].max_repetitions, clean[i].max_repetitions);
    EXPECT_EQ(hostile[i].names, clean[i].names);
    EXPECT_EQ(hostile[i].types, clean[i].types);
  }
}

// Waits between the requests of each round of the silent device: its own
// timeout, once per retry.
std::vector<double> retry_gaps(const std::vector<Request>& requests) {
  std::vector<double> gaps;
  for (std::size_t i = 1; i < requests.size(); i += 2) {
    gaps.push_back(
        std::chrono::duration<double>(requests[i].received - requests[i - 1].received).count());
  }
  return gaps;
}

TEST(HostileEnvironment, ConfigurationFilesMibsAndStateFoldersChangeNothing) {
  TempDir clean_tmp("tavrel-guest-clean");
  TempDir tmp("tavrel-guest-hostile");
  // Every default a client could take from snmp.conf, and the library's
  // debug and packet dumps on standard error.
  const std::string conf =
      "defVersion 1\n"
      "defCommunity forged\n"
      "defaultPort 9\n"
      "timeout 7\n"
      "retries 4\n"
      "mibs +ALL\n"
      "dumpPacket yes\n"
      "doDebugging 1\n"
      "debugTokens all\n"
      "logTimestamp yes\n"
      "persistentDir " +
      (tmp / "persist-conf") + "\n";
  std::filesystem::create_directories(tmp / "conf");
  std::filesystem::create_directories(tmp / "home/.snmp");
  std::filesystem::create_directories(tmp / "persist");
  write_file(tmp / "conf/snmp.conf", conf);
  write_file(tmp / "conf/tavrel.conf", conf);
  write_file(tmp / "home/.snmp/snmp.conf", conf);
  const Environment hostile = {{"SNMPCONFPATH", tmp / "conf"},
                               {"HOME", tmp / "home"},
                               {"SNMP_PERSISTENT_DIR", tmp / "persist"},
                               {"MIBS", "ALL"},
                               {"MIBDIRS", "/usr/share/snmp/mibs"},
                               {"SNMP_PERSISTENT_FILE", tmp / "persist/forced.conf"}};

  const RunResult clean = run_in({}, clean_tmp);
  const RunResult bad = run_in(hostile, tmp);
  // The silent device is down at the end of both finite runs: exit 1.
  ASSERT_EQ(clean.finished.status, 1) << clean.finished.err;
  ASSERT_EQ(bad.finished.status, 1) << bad.finished.err;

  // The wire: same requests, v2c with the device's community.
  ASSERT_FALSE(clean.served.empty());
  EXPECT_EQ(clean.served.front().version, SNMP_VERSION_2c);
  EXPECT_EQ(clean.served.front().community, "public");
  EXPECT_EQ(clean.served.front().pdu_type, SNMP_MSG_GETBULK);
  expect_same_shape(clean.served, bad.served);
  expect_same_shape(clean.silent, bad.silent);
  // The device's wait and retries: two rounds of one request and one retry,
  // 0.7 s apart, not the 7 s and 4 retries of the configuration.
  ASSERT_EQ(bad.silent.size(), 4u);
  for (const double gap : retry_gaps(bad.silent)) {
    EXPECT_GT(gap, 0.5);
    EXPECT_LT(gap, 3.0);
  }

  // The records, but for the round's time stamp.
  const auto clean_records = json_records(clean.finished.out);
  const auto bad_records = json_records(bad.finished.out);
  ASSERT_EQ(clean_records.size(), 2u) << clean.finished.out;
  ASSERT_EQ(bad_records.size(), clean_records.size());
  for (std::size_t i = 0; i < clean_records.size(); ++i) {
    EXPECT_EQ(bad_records[i].first, clean_records[i].first);
    ASSERT_EQ(bad_records[i].second.size(), clean_records[i].second.size());
    EXPECT_TRUE(std::equal(clean_records[i].second.begin(),
                           clean_records[i].second.begin() + kStampOffset,
                           bad_records[i].second.begin()));
  }

  // Standard error: no MIB warnings, dumps or debug lines, only the
  // plug-in's own failure lines for the silent device.
  // (The runner's closing summary names each record's time: left out.)
  const auto without_times = [](std::vector<std::string> lines) {
    for (std::string& line : lines) {
      const std::size_t at = line.find(", last record ");
      if (line.rfind("smdhost: device ", 0) == 0 && at != std::string::npos) line.erase(at);
    }
    return lines;
  };
  EXPECT_EQ(without_times(bad.err), without_times(clean.err));
  // No state file written anywhere the environment points.
  EXPECT_TRUE(std::filesystem::is_empty(tmp / "persist"));
  EXPECT_FALSE(std::filesystem::exists(tmp / "persist-conf"));
  std::vector<std::string> home;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(tmp / "home")) {
    home.push_back(entry.path().lexically_relative(tmp / "home").string());
  }
  std::sort(home.begin(), home.end());
  EXPECT_EQ(home, (std::vector<std::string>{".snmp", ".snmp/snmp.conf"}));
}

// ---- the log flood

constexpr std::size_t kFloods = 60;

// Before every answer: datagrams for another request id, with a forged
// community and with the right id, each of which net-snmp's parser reports.
Script flooding_table() {
  return [table = sort_table(small_table())](const Request& r, int) {
    Reply first;
    first.raw = bad_type_flood(r.request_id + 7, "public", 1, make_oid(kRoot));
    for (std::size_t i = 1; i < kFloods; ++i) {
      Reply more;
      const long id = i % 3 == 0 ? r.request_id + static_cast<long>(i) : r.request_id;
      more.raw = bad_type_flood(id, i % 3 == 1 ? "forged" : "public", 1 + i % 10, make_oid(kRoot));
      first.then.push_back(more);
    }
    first.then.push_back(answer_from_table(table, r));
    return first;
  };
}

bool held_back_line(const std::string& line) {
  return line.rfind("tavrel: ", 0) == 0 &&
         line.find(" more SNMP library log lines of this round held back") != std::string::npos;
}

TEST(LogFlood, ARoundWritesAtMostTheBoundOfLibraryLines) {
  ScriptedAgent agent(flooding_table());
  TempDir tmp("tavrel-guest-flood");
  constexpr int kTicks = 3;
  write_file(tmp / "run.json",
             runner_config({{7, agent.address(), app_setting(3000, 0)}}, kTicks, 0.1));
  const Finished run = run_program(runner_command({tmp / "run.json", "--json"}));
  ASSERT_EQ(run.status, 0) << run.err.substr(0, 2000);
  EXPECT_TRUE(agent.errors().empty());
  EXPECT_EQ(json_records(run.out).size(), static_cast<std::size_t>(kTicks))
      << "the real answers still make every round";

  // The runner writes one tick line after each round: the lines between
  // two of them are that round's.
  std::vector<std::vector<std::string>> rounds(1);
  for (const std::string& line : split_lines(run.err)) {
    if (line.find(" past its period of ") != std::string::npos) {
      continue;  // a late tick on a slow machine, said once
    } else if (line.rfind("smdhost: tick ", 0) == 0) {
      rounds.emplace_back();
    } else if (line.rfind("smdhost: device ", 0) == 0) {
      continue;  // the runner's summary of each device at the end
    } else if (!layer_line(line)) {
      rounds.back().push_back(line);
    }
  }
  ASSERT_EQ(rounds.size(), static_cast<std::size_t>(kTicks) + 1) << run.err.substr(0, 2000);
  EXPECT_TRUE(rounds.back().empty());
  for (int i = 0; i < kTicks; ++i) {
    SCOPED_TRACE("round " + std::to_string(i + 1));
    const std::vector<std::string>& lines = rounds[i];
    ASSERT_EQ(lines.size(), kLogLinesPerRound + 1) << run.err.substr(0, 2000);
    for (std::size_t k = 0; k < kLogLinesPerRound; ++k) {
      EXPECT_NE(lines[k].find("bad type returned"), std::string::npos) << lines[k];
    }
    // A line per datagram, five requests a round; the socket's buffer may
    // drop some datagrams of a burst.
    const std::string& last = lines.back();
    ASSERT_TRUE(held_back_line(last)) << last;
    const unsigned long held = std::stoul(last.substr(8));
    EXPECT_GE(held, kFloods);
    EXPECT_EQ(last, "tavrel: " + std::to_string(held) +
                        " more SNMP library log lines of this round held back");
  }
}

TEST(LogFlood, RoundsOnSeveralSamplerThreadsEachHaveTheirOwnBound) {
  // Three flooded devices whose rounds overlap: each round is bounded by
  // itself, not by what the others wrote.
  ScriptedAgent a(flooding_table());
  ScriptedAgent b(flooding_table());
  ScriptedAgent c(flooding_table());
  Json::Value threaded = app_setting(3000, 0);
  threaded["appSetting"]["use_thread"] = 1;
  TempDir tmp("tavrel-guest-flood-threads");
  write_file(tmp / "run.json", runner_config({{7, a.address(), threaded},
                                              {8, b.address(), threaded},
                                              {9, c.address(), threaded}},
                                             2, 1.0));
  const Finished run = run_program(runner_command({tmp / "run.json", "--json"}));
  ASSERT_EQ(run.status, 0) << run.err.substr(0, 2000);
  const std::size_t rounds = json_records(run.out).size();
  ASSERT_GE(rounds, 3u) << "one committed round per device at least";

  // The device layer writes some of its lines in pieces, so other threads'
  // lines may land inside them: count texts, not lines.
  const auto occurrences = [&](const std::string& text) {
    std::size_t n = 0;
    for (std::size_t at = run.err.find(text); at != std::string::npos;
         at = run.err.find(text, at + text.size())) {
      ++n;
    }
    return n;
  };
  const std::size_t held = occurrences(" more SNMP library log lines of this round held back\n");
  const std::size_t library = occurrences("bad type returned (48)\n");
  EXPECT_EQ(held, rounds) << "one count line per round";
  EXPECT_EQ(library, rounds * kLogLinesPerRound);
}

// ---- name lookup

// A DNS server on 127.0.0.x:53 that answers names starting with "nosuch"
// with NXDOMAIN and never answers any other.
class FakeResolver {
 public:
  explicit FakeResolver(const char* address) {
    sock_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(53);
    inet_pton(AF_INET, address, &sa.sin_addr);
    timeval tv{0, 100000};
    setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (bind(sock_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      close(sock_);
      sock_ = -1;
      return;
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeResolver() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (sock_ >= 0) close(sock_);
  }
  bool ok() const { return sock_ >= 0; }
  std::size_t unanswered() const { return unanswered_; }

 private:
  void serve() {
    while (!stop_) {
      unsigned char buf[512];
      sockaddr_in peer{};
      socklen_t len = sizeof peer;
      const ssize_t n =
          recvfrom(sock_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len);
      if (n < 13) continue;
      // The question's first label follows the 12-byte header.
      const std::string label(reinterpret_cast<char*>(buf + 13),
                              std::min<std::size_t>(buf[12], static_cast<std::size_t>(n - 13)));
      if (label.rfind("nosuch", 0) != 0) {
        ++unanswered_;
        continue;
      }
      buf[2] = static_cast<unsigned char>(buf[2] | 0x80);               // a response
      buf[3] = static_cast<unsigned char>((buf[3] & 0xF0) | 0x80 | 3);  // NXDOMAIN
      sendto(sock_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&peer), len);
    }
  }

  int sock_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> unanswered_{0};
  std::thread thread_;
};

TEST(NameLookup, AHangingLookupHoldsUpOnlyItsOwnDevice) {
  if (geteuid() != 0 || run_program({"/usr/bin/unshare", "-m", "/bin/true"}).status != 0) {
    GTEST_SKIP() << "needs root for a private mount namespace and port 53";
  }
  FakeResolver resolver("127.0.0.153");
  if (!resolver.ok()) GTEST_SKIP() << "127.0.0.153:53 is taken";
  TempDir tmp("tavrel-guest-dns");
  // The child alone sees this resolver configuration, through a bind mount
  // in a mount namespace of its own.
  write_file(tmp / "resolv.conf", "nameserver 127.0.0.153\noptions timeout:12 attempts:1\n");

  ScriptedAgent agent(serve_table(small_table()));
  Json::Value threaded = app_setting(2000, 0);
  threaded["appSetting"]["use_thread"] = 1;
  const std::string port = std::to_string(agent.port());
  const std::string unknown = "nosuch.tavrel.test:" + port;
  write_file(tmp / "run.json", runner_config({{7, "hang.tavrel.test:" + port, threaded},
                                              {8, agent.address(), threaded},
                                              {9, unknown, app_setting(2000, 0)}},
                                             9, 1.0));
  const std::vector<std::string> in_namespace = {
      "/usr/bin/unshare",
      "-m",
      "/bin/sh",
      "-c",
      "mount --make-rprivate / && mount --bind \"$0\" /etc/resolv.conf && "
      "snmpget -v2c -c public \"$1\" 1.3.6.1 2> \"$2\"; shift 2; exec \"$@\"",
      tmp / "resolv.conf",
      unknown,
      tmp / "reference.txt"};
  const Finished run = run_program(runner_command({tmp / "run.json", "--json"}, {}, in_namespace),
                                   "", std::chrono::seconds(120));
  // Exit 1: the two devices named by host names are down at the end.
  ASSERT_EQ(run.status, 1) << run.err;
  EXPECT_GE(resolver.unanswered(), 1u)
      << "the lookup of hang.tavrel.test went to the silent resolver";

  // The device with an address starts its rounds 5 s apart while the other
  // one waits 12 s for its name.
  std::vector<std::chrono::steady_clock::time_point> starts;
  for (const Request& r : agent.requests()) {
    if (r.names.size() == 1 && r.names.front() == make_oid(kRoot)) starts.push_back(r.received);
  }
  ASSERT_GE(starts.size(), 2u) << run.err;
  for (std::size_t i = 1; i < starts.size(); ++i) {
    EXPECT_LT(std::chrono::duration<double>(starts[i] - starts[i - 1]).count(), 8.0);
  }
  for (const auto& record : json_records(run.out)) EXPECT_EQ(record.first, 8u);

  // An unknown name fails as the library reports it for its own tools. The
  // library ends that line with whatever errno last held, which differs
  // between two processes (and under the emulator), so the texts are
  // compared up to the host name only.
  std::ifstream in(tmp / "reference.txt");
  std::string reference((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string host_part = "Unknown host (" + unknown + ")";
  ASSERT_EQ(reference.rfind("snmpget: " + host_part, 0), 0u) << reference;
  const std::string expected = "snmpbulkwalk: " + host_part;
  std::istringstream lines(run.err);
  bool found = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind(expected, 0) != 0) continue;
    found = true;
    const std::string rest = line.substr(expected.size());
    EXPECT_TRUE(rest.empty() || (rest.rfind(" (", 0) == 0 && rest.back() == ')')) << line;
  }
  EXPECT_TRUE(found) << run.err;

  // The runner tells the device whose name is unknown down, and why.
  std::vector<std::string> reasons;
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  for (const std::string& line : split_lines(run.out)) {
    Json::Value event;
    std::string errors;
    if (!reader->parse(line.data(), line.data() + line.size(), &event, &errors)) continue;
    if (event["event"].asString() == "comm" && event["data_id"].asUInt() == 9) {
      reasons.push_back(event["state"].asString() + ": " + event["reason"].asString());
    }
  }
  ASSERT_FALSE(reasons.empty()) << run.out;
  EXPECT_EQ(reasons.front(), "down: unknown host") << run.out;
}

}  // namespace
