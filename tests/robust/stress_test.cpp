// Stress: 32 devices with sampler threads in one smdhost runner, for a
// bounded time, against agents that answer, answer slowly, fail with error
// statuses, never answer, and one simulator that is killed and restarted
// in the middle of the run. The run must not crash or hang, every device
// that can be reached must keep committing rounds, every committed round
// must be in the history, and SIGTERM must end it within about one round.
//
// TAVREL_STRESS_SECONDS sets the run time (default 120, at least 60).
#include <stdlib.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "runner_output.h"
#include "temp_dir.h"
#include "process.h"
#include "profile.h"
#include "record_layout.h"
#include "scripted_agent.h"
#include "snmpsim.h"

namespace {

using namespace tavrel_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double seconds_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

int stress_seconds() {
  const char* text = std::getenv("TAVREL_STRESS_SECONDS");
  const int value = text != nullptr ? std::atoi(text) : 60;
  return value < 60 ? 60 : value;
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  if (!out.good()) throw std::runtime_error("cannot write " + path);
}

std::vector<std::string> profile_lines() {
  std::ifstream in(profile_file());
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);
  }
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

bool under_root(const std::string& line) {
  return line.rfind(std::string(kControllerRoot) + ".", 0) == 0;
}

// The controller profile with `variation` applied to plain INTEGER entries
// below the root: entries number first, first + step, ... (count of them).
// `variation` gets OID and value and returns the new line.
template <typename F>
std::string vary_integers(std::size_t first, std::size_t step, std::size_t count, F variation) {
  std::vector<std::string> lines = profile_lines();
  std::size_t seen = 0;
  std::size_t changed = 0;
  for (std::string& line : lines) {
    if (!under_root(line)) continue;
    const std::size_t bar1 = line.find('|');
    const std::size_t bar2 = line.find('|', bar1 + 1);
    if (line.substr(bar1 + 1, bar2 - bar1 - 1) != "2") continue;
    if (seen++ < first || (seen - 1 - first) % step != 0 || changed == count) continue;
    line = variation(line.substr(0, bar1), line.substr(bar2 + 1));
    ++changed;
  }
  if (changed != count) throw std::runtime_error("the profile has too few INTEGER entries");
  return join_lines(lines);
}

// Delayed answers: each of these objects costs the simulator this long.
constexpr int kDelayedObjects = 6;
constexpr int kDelayMs = 100;


// A UDP socket on loopback that never reads or answers.
class SilentPeer {
 public:
  SilentPeer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      throw std::runtime_error("cannot bind a silent UDP socket");
    }
    port_ = ntohs(a.sin_port);
  }
  ~SilentPeer() { ::close(fd_); }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A small controller table for the scripted agents: three objects, one per
// answer under the default request shape.
std::vector<Binding> scripted_table() {
  const std::string root = kControllerRoot;
  return sort_table({Binding::integer(make_oid(root + ".7.1.3.1.1.0"), 231),
                     Binding::octets(make_oid(root + ".1.1.1.0"), "scripted"),
                     Binding::unsigned32(make_oid(root + ".11.1.0"), ASN_GAUGE, 4000000000u)});
}

// Fails every other round with error status 5 on the round's second
// request; a round starts with a request for the root itself.
Script every_other_round_fails() {
  auto rounds = std::make_shared<std::atomic<int>>(0);
  const auto table = scripted_table();
  const Oid root = make_oid(kControllerRoot);
  return [rounds, table, root](const Request& r, int) {
    const bool first = !r.names.empty() && r.names.front() == root;
    const int round = first ? ++*rounds : rounds->load();
    if (round % 2 == 0 && !first) return Reply::error(SNMP_ERR_GENERR, 1);
    return answer_from_table(table, r);
  };
}

// Values in the first answer of a round, error status 5 in the second.
Script values_then_error() {
  const auto table = scripted_table();
  const Oid root = make_oid(kControllerRoot);
  return [table, root](const Request& r, int) {
    if (!r.names.empty() && r.names.front() == root) return answer_from_table(table, r);
    return Reply::error(SNMP_ERR_GENERR, 1);
  };
}

enum class Kind { Fast, Restarted, Slow, SimError, Intermittent, ScriptedError, Unreachable };

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Fast: return "answering";
    case Kind::Restarted: return "restarted simulator";
    case Kind::Slow: return "slow";
    case Kind::SimError: return "error variation, stalls";
    case Kind::Intermittent: return "fails every other round";
    case Kind::ScriptedError: return "values then error status";
    case Kind::Unreachable: return "unreachable";
  }
  return "?";
}

bool reachable(Kind k) {
  return k == Kind::Fast || k == Kind::Restarted || k == Kind::Slow || k == Kind::Intermittent;
}

struct Device {
  std::uint32_t data_id;
  Kind kind;
  std::string address;
  Json::Value app;
};

Json::Value app(const char* community, long timeout_ms, long retries, bool wide) {
  Json::Value a(Json::objectValue);
  a["use_thread"] = "1";
  a["community"] = community;
  a["timeout_ms"] = static_cast<Json::Int64>(timeout_ms);
  a["retries"] = static_cast<Json::Int64>(retries);
  if (wide) {
    a["non_repeaters"] = 0;
    a["max_repetitions"] = 64;
  }
  return a;
}

SnmpSim::Options served(const std::string& dir, const std::string& community) {
  SnmpSim::Options o;
  o.data_dir = dir;
  o.probe_community = community;
  return o;
}

TEST(Stress, ThirtyTwoSamplerDevicesUnderFaultsKeepCommittingAndStopPromptly) {
  const int seconds = stress_seconds();
  TempDir tmp;
  for (const char* d : {"fast", "slow", "restart"}) ASSERT_EQ(mkdir((tmp / d).c_str(), 0755), 0);
  const std::string controller = join_lines(profile_lines());
  write_file(tmp / "fast/controller.snmprec", controller);
  // An object in the middle of the subtree fails with genErr. snmpsimd
  // turns that, in a GETBULK answer, into a binding that repeats the
  // requested name with a NULL value, so these rounds stop as stalled.
  write_file(tmp / "fast/failing.snmprec", vary_integers(20, 1, 1, [](const std::string& o, const std::string& v) {
               return o + "|2:error|status=genError,value=" + v;
             }));
  write_file(tmp / "slow/slow.snmprec",
             vary_integers(0, 3, kDelayedObjects, [](const std::string& o, const std::string& v) {
               return o + "|2:delay|value=" + v + ",wait=" + std::to_string(kDelayMs);
             }));
  write_file(tmp / "restart/controller.snmprec", controller);

  SnmpSim fast(served(tmp / "fast", "controller"));
  SnmpSim slow(served(tmp / "slow", "slow"));
  SnmpSim restarted(served(tmp / "restart", "controller"));
  ScriptedAgent intermittent_a(every_other_round_fails());
  ScriptedAgent intermittent_b(every_other_round_fails());
  ScriptedAgent error_a(values_then_error());
  ScriptedAgent error_b(values_then_error());
  SilentPeer silent[4];

  std::vector<Device> devices;
  std::uint32_t id = 100;
  const auto add = [&](Kind kind, const std::string& address, Json::Value a) {
    devices.push_back({id++, kind, address, std::move(a)});
  };
  for (int i = 0; i < 12; ++i) add(Kind::Fast, fast.address(), app("controller", 2000, 1, i % 2 == 0));
  for (int i = 0; i < 4; ++i) add(Kind::Restarted, restarted.address(), app("controller", 1000, 1, i % 2 == 0));
  for (int i = 0; i < 4; ++i) add(Kind::Slow, slow.address(), app("slow", 3000, 1, i % 2 == 0));
  for (int i = 0; i < 4; ++i) add(Kind::SimError, fast.address(), app("failing", 2000, 1, i % 2 == 0));
  add(Kind::Intermittent, intermittent_a.address(), app("public", 1000, 1, false));
  add(Kind::Intermittent, intermittent_b.address(), app("public", 1000, 1, false));
  add(Kind::ScriptedError, error_a.address(), app("public", 1000, 1, false));
  add(Kind::ScriptedError, error_b.address(), app("public", 1000, 1, false));
  for (auto& s : silent) add(Kind::Unreachable, s.address(), app("controller", 300, 1, false));
  ASSERT_EQ(devices.size(), 32u);

  Json::Value config(Json::objectValue);
  config["plugin"] = TAVREL_PLUGIN_PATH;
  config["tick_seconds"] = 1;
  for (const Device& d : devices) {
    Json::Value entry(Json::objectValue);
    entry["data_id"] = d.data_id;
    entry["address"] = d.address;
    entry["settings"]["appSetting"] = d.app;
    config["devices"].append(entry);
  }
  write_file(tmp / "run.json", Json::writeString(Json::StreamWriterBuilder(), config));
  const std::string db = tmp / "history.db";

  // Runs the runner, noting when each output line arrived.
  const auto start = Clock::now();
  Child child({TAVREL_RUNNER_PATH, tmp / "run.json", "--json", "--history", db}, tmp.path());
  std::vector<double> arrival;  // seconds since start, per complete stdout line
  const auto pump_until = [&](Clock::time_point until) {
    while (Clock::now() < until) {
      (void)child.wait_for_lines(~std::size_t{0}, 1s);
      std::size_t lines = 0;
      for (char c : child.out()) lines += c == '\n';
      while (arrival.size() < lines) arrival.push_back(seconds_between(start, Clock::now()));
    }
  };

  const auto at = [&](double s) { return start + std::chrono::milliseconds(static_cast<long>(s * 1000)); };
  const double kill_at = seconds / 2.0;
  const double down_for = std::min(12.0, seconds / 8.0);
  pump_until(at(kill_at));
  restarted.stop();
  pump_until(at(kill_at + down_for));
  restarted.start();
  const double restarted_at = seconds_between(start, Clock::now());
  pump_until(at(seconds));

  // Destroying the devices: each waits for its round in progress at most.
  const auto term = Clock::now();
  child.signal(SIGTERM);
  const int status = child.wait(120s);
  const double stop_seconds = seconds_between(term, Clock::now());
  {
    std::size_t lines = 0;
    for (char c : child.out()) lines += c == '\n';
    while (arrival.size() < lines) arrival.push_back(seconds_between(start, Clock::now()));
  }
  ASSERT_EQ(status, 0) << "runner ended with " << status << "\n" << child.err().substr(0, 4000);
  EXPECT_NE(child.err().find("smdhost: stop requested"), std::string::npos);

  // The longest round: a slow device whose every delayed object waits
  // behind the other slow devices' delays, or an unreachable device's
  // two attempts; the margin covers scheduling on a loaded machine.
  const double longest_round = kDelayedObjects * kDelayMs * 4 / 1000.0 + 2.0;
  EXPECT_LT(stop_seconds, longest_round + 10.0) << "SIGTERM to exit";

  // Records per device and third of the run.
  const std::vector<std::string> lines = split_lines(child.out());
  ASSERT_EQ(lines.size(), arrival.size());
  std::map<std::uint32_t, std::vector<std::vector<unsigned char>>> published;
  std::map<std::uint32_t, std::array<int, 3>> per_third;
  std::map<std::uint32_t, double> last_record_at;
  std::vector<unsigned char> reference;  // a profile record, bytes 4..1103
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    Json::Value v;
    std::string errors;
    ASSERT_TRUE(reader->parse(lines[i].data(), lines[i].data() + lines[i].size(), &v, &errors)) << lines[i];
    if (v["event"].asString() == "comm") continue;  // the devices' state changes
    ASSERT_EQ(v["event"].asString(), "record") << lines[i];
    const std::uint32_t device = v["device"].asUInt();
    EXPECT_EQ(v["data_id"].asUInt(), device);
    published[device].push_back(from_hex(v["record_hex"].asString()));
    const int third = std::min(2, static_cast<int>(arrival[i] * 3 / seconds));
    ++per_third[device][third];
    last_record_at[device] = arrival[i];
  }

  const std::string root = kControllerRoot;
  std::uint64_t committed = 0;
  std::uint64_t rows_total = 0;
  // Rows of the history per data id, each as the record bytes, in save order.
  std::map<std::uint32_t, std::vector<std::vector<unsigned char>>> rows;
  for (HistoryRow& r : history_rows(db)) {
    rows[static_cast<std::uint32_t>(r.data_id)].push_back(std::move(r.record));
  }
  for (const Device& d : devices) {
    SCOPED_TRACE(std::to_string(d.data_id) + " (" + kind_name(d.kind) + ", " + d.address + ")");
    const auto& mine = published[d.data_id];
    committed += mine.size();
    const auto found = rows.find(d.data_id);
    const std::size_t saved = found == rows.end() ? 0 : found->second.size();
    rows_total += saved;
    EXPECT_EQ(saved, mine.size()) << "history rows against published records";
    if (found != rows.end()) {
      for (std::size_t i = 0; i < std::min(saved, mine.size()); ++i) {
        EXPECT_EQ(found->second[i], mine[i]) << "row " << i;
      }
    }
    const std::string history_line = "holds " + std::to_string(saved) + " records of device " +
                                     std::to_string(d.data_id) + "\n";
    EXPECT_NE(child.err().find(history_line), std::string::npos);

    const std::string failed = "tavrel: SNMP walk failed for " + d.address + " (status=";
    if (reachable(d.kind)) {
      const auto& thirds = per_third[d.data_id];
      for (int t = 0; t < 3; ++t) EXPECT_GE(thirds[t], 1) << "no record in third " << t + 1;
      for (const auto& record : mine) {
        ASSERT_EQ(record.size(), tavrel_test::kRecordSize);
        std::uint32_t in_record = 0;
        std::memcpy(&in_record, record.data(), sizeof in_record);
        EXPECT_EQ(in_record, d.data_id);
        if (d.kind == Kind::Intermittent) {
          float supply = 0;
          std::memcpy(&supply, record.data() + kRecordFields[0].offset, sizeof supply);
          EXPECT_EQ(supply, 231.0f);
          continue;
        }
        // Every profile-served device commits the same values, whichever
        // simulator, request shape or delay served them.
        if (reference.empty()) reference.assign(record.begin() + 4, record.begin() + 1104);
        EXPECT_TRUE(std::equal(reference.begin(), reference.end(), record.begin() + 4))
            << "record differs from the other profile devices";
      }
    } else if (d.kind == Kind::SimError) {
      // Their message names no address; counted for all four below.
      EXPECT_TRUE(mine.empty()) << "a device that never ends a walk cleanly published a record";
    } else {
      EXPECT_TRUE(mine.empty()) << "a device that never ends a walk cleanly published a record";
      const std::string expect = failed + (d.kind == Kind::Unreachable ? "2, errstat=-1)" : "0, errstat=5)");
      std::size_t count = 0;
      for (std::size_t p = child.err().find(expect); p != std::string::npos; p = child.err().find(expect, p + 1)) {
        ++count;
      }
      // The device kept trying: about one round per pause.
      EXPECT_GE(count, static_cast<std::size_t>(seconds / 6 / 2)) << expect;
    }
    if (d.kind == Kind::Restarted) {
      EXPECT_NE(child.err().find(failed), std::string::npos) << "no failed round while the simulator was down";
      EXPECT_GT(last_record_at[d.data_id], restarted_at) << "no record after the restart";
    }
  }
  EXPECT_EQ(committed, rows_total);
  std::size_t stalled = 0;
  const std::string stall = "tavrel: SNMP OID did not advance\n";
  for (std::size_t p = child.err().find(stall); p != std::string::npos; p = child.err().find(stall, p + 1)) {
    ++stalled;
  }
  EXPECT_GE(stalled, static_cast<std::size_t>(4 * (seconds / 6 / 2))) << "error-variation rounds";
  ASSERT_FALSE(reference.empty());
  float supply = 0;
  std::memcpy(&supply, reference.data() + kRecordFields[0].offset - 4, sizeof supply);
  EXPECT_EQ(supply, 230.0f);

  std::printf("stress: %d s, %zu devices, %llu rounds committed, %llu history rows, stop took %.2f s\n",
              seconds, devices.size(), static_cast<unsigned long long>(committed),
              static_cast<unsigned long long>(rows_total), stop_seconds);
  RecordProperty("rounds_committed", static_cast<int>(committed));
  RecordProperty("history_rows", static_cast<int>(rows_total));
  EXPECT_TRUE(intermittent_a.errors().empty());
  EXPECT_TRUE(error_a.errors().empty());
}

}  // namespace
