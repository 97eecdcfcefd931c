// Round benchmark: one snmpsimd serving the controller profile, our UDP
// relay in front of it (counting datagrams, optionally delaying them), and
// in turn through the same relay: committed rounds of the plug-in (stand-in
// host, default request shape and non_repeaters 0) and snmpbulkwalk with
// the same shapes, with its own defaults and on an empty subtree (its
// process start-up). Prints Markdown tables, and the plug-in's CPU per
// exchange next to two references: an in-process UDP echo (udp_echo)
// measured right before each of its rounds, and a replay of the very request
// datagrams of that round (captured by the relay), sent again one at a time
// to the same agent through the same relay right after it, each waited for
// in a blocking poll: the same exchanges without the plug-in's code.
// The default-shape rounds run once more under SNMPv3 authPriv (SHA-256,
// AES; the context selects the same profile), side by side with v2c.
//
//   round_bench [--reps N] [--delays MS,MS...] [--relay-port N] [--plugin-only]
//
// --relay-port puts the relay, the one address every round talks to, on
// that port of 127.0.0.1 (default: a free one). --plugin-only runs only the
// plug-in rows (for profiling its rounds).
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "call_translator.h"
#include "devices.h"
#include "event_format.h"
#include "history_sink.h"
#include "ledger.h"
#include "metrics_feed.h"
#include "profile.h"
#include "run_output.h"
#include "snmprec.h"
#include "snmpsim.h"
#include "stand_in_host.h"
#include "tavrel.h"
#include "udp_exchange.h"
#include "udp_relay.h"

#include <net-snmp/library/snmp_impl.h>

extern char** environ;

namespace {

constexpr std::size_t kAgentCap = 64;  // snmpsimd's most bindings per response

// The USM user snmpsimd serves for the authPriv rounds.
constexpr const char* kV3User = "bench-sha256-aes";
constexpr const char* kV3AuthPass = "bench-auth-Passphrase";
constexpr const char* kV3PrivPass = "bench-priv-Passphrase";

// The device's settings for the v2c rounds: the profile by community.
Json::Value v2c_setting(int non_repeaters) {
  Json::Value app(Json::objectValue);
  app["community"] = "controller";
  if (non_repeaters >= 0) app["non_repeaters"] = std::to_string(non_repeaters);
  return app;
}

// The same default shape under authPriv: the profile by context name.
Json::Value v3_setting() {
  Json::Value app(Json::objectValue);
  app["version"] = "3";
  app["security_name"] = kV3User;
  app["security_level"] = "authPriv";
  app["context_name"] = "controller";
  app["auth_protocol"] = "SHA-256";
  app["auth_passphrase"] = kV3AuthPass;
  app["priv_protocol"] = "AES";
  app["priv_passphrase"] = kV3PrivPass;
  return app;
}

struct Sample {
  double wall_ms = 0;
  double cpu_ms = 0;
  std::uint64_t exchanges = 0;
  long switches = 0;  // voluntary context switches of the running thread (plug-in rows)
  double user_ms = 0, system_ms = 0;  // the running thread's split (plug-in rows)
  long faults = 0;                    // its minor page faults (plug-in rows)
  bool ok = false;
};

// Variants with equal shape strings are compared with each other in the tables, so the strings
// must match exactly.
struct Variant {
  std::string name;   // row label
  std::string shape;  // request shape, for pairing rows
  std::function<Sample()> run;
  std::map<int, std::vector<Sample>> samples;  // by delay
};

// Reads the calling thread's CPU clock, so work done by other threads during a round is not
// included.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

long thread_voluntary_switches() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return u.ru_nvcsw;
}

// Takes a copy, so sorting leaves the caller's order alone. An even count averages the two middle
// values: 1, 2, 4, 10 gives 3. An empty list gives NAN.
double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The runner's side of the host as `smdhost run` sets it up for the service
// (the unit's --metrics, --history and --records none): every host call of
// a round goes through its call translator on the round's own thread, to
// the ledger, the event output (here /dev/null, records left out as the
// unit has them), the exporter (on a free loopback port, never scraped
// here) and the history (a file of its own), so a round's CPU holds the
// host's share as in the field.
class RunnerHost {
 public:
  explicit RunnerHost(const std::string& history_path)
      : sink_(std::fopen("/dev/null", "w")),
        format_(smdhost::make_event_format(false)),
        output_(sink_, *format_, smdhost::FieldFilter(), smdhost::AlarmFilter::All,
                smdhost::RecordFilter::None),
        ledger_(output_),
        metrics_("127.0.0.1:0", 5),
        history_(history_path, smdhost::HistoryRetention{}),
        translator_(ledger_, &history_, &metrics_) {}
  ~RunnerHost() {
    smdhost::CallTranslator::stop_listening();
    std::fclose(sink_);
  }
  RunnerHost(const RunnerHost&) = delete;
  RunnerHost& operator=(const RunnerHost&) = delete;

  smdhost::Ledger& ledger() { return ledger_; }
  smdhost::MetricsFeed& metrics() { return metrics_; }
  // After every device is added, before the first round.
  void listen() { translator_.listen(); }

 private:
  std::FILE* sink_;
  std::unique_ptr<smdhost::EventFormat> format_;
  smdhost::RunOutput output_;
  smdhost::Ledger ledger_;
  smdhost::MetricsFeed metrics_;
  smdhost::HistorySink history_;
  smdhost::CallTranslator translator_;
};

// The plug-in, created and driven like the stand-in host runner does: a
// tick-mode device whose round runs on the calling thread, known to the
// runner's ledger and exporter.
class PluginRound {
 public:
  PluginRound(RunnerHost& host, const std::string& address, unsigned id, Json::Value app) {
    app["use_thread"] = "0";
    smdhost::DeviceConfig config;
    config.data_id = id;
    config.address = address;
    config.settings["appSetting"] = std::move(app);
    smdhost::PluginDevice plugin(new tavrel());
    StandInHostAccess::set_data_id(*plugin, id);
    StandInHostAccess::set_address(*plugin, address);
    device_ = std::make_unique<smdhost::Device>(config, std::move(plugin), false,
                                                std::chrono::system_clock::now());
    host.ledger().add(*device_);
    host.metrics().add(device_->plugin.get(), id, address, true);
  }
  // After the host listens: InitSetting, as the runner's set-up calls it.
  void set_up() { device_->plugin->InitSetting(device_->config.settings); }

  Sample run(tavrel_bench::UdpRelay& relay) {
    Sample s;
    const std::uint64_t before = device_->comm.committed();
    relay.reset_counts();
    const tavrel_bench::ThreadUsage usage0 = tavrel_bench::ThreadUsage::now();
    const long switches0 = thread_voluntary_switches();
    const double cpu0 = thread_cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    device_->plugin->RefreshStatus();
    const auto t1 = std::chrono::steady_clock::now();
    s.cpu_ms = thread_cpu_ms() - cpu0;
    s.switches = thread_voluntary_switches() - switches0;
    const tavrel_bench::ThreadUsage usage1 = tavrel_bench::ThreadUsage::now();
    s.user_ms = (usage1.user_us - usage0.user_us) / 1e3;
    s.system_ms = (usage1.system_us - usage0.system_us) / 1e3;
    s.faults = usage1.faults - usage0.faults;
    s.wall_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
    s.exchanges = relay.counts().requests;
    s.ok = device_->comm.committed() == before + 1;
    return s;
  }

 private:
  std::unique_ptr<smdhost::Device> device_;
};

// The replay once more, doing per exchange the SNMP work that no walk
// through the library skips: each request built by the library from a
// fresh GETBULK PDU (the captured name and request id, so the same bytes),
// each answer parsed by the library into a PDU, both freed. No session,
// no callback, none of the plug-in's checks. `mismatched` counts requests
// whose built bytes differ from the captured ones (they are sent anyway).
tavrel_bench::ExchangeResult replay_with_codec(
    std::uint16_t port, const std::vector<std::vector<unsigned char>>& requests, long& mismatched) {
  tavrel_bench::ExchangeResult result;
  mismatched = 0;
  struct Request {
    long reqid = 0;
    long non_repeaters = 0, max_repetitions = 0;
    std::vector<oid> name;
  };
  // Untimed: each captured request's id, shape and name.
  std::vector<Request> parsed;
  for (std::vector<unsigned char> bytes : requests) {
    u_char community[256];
    size_t community_len = sizeof community;
    long version = 0;
    size_t length = bytes.size();
    u_char* data = snmp_comstr_parse(bytes.data(), &length, community, &community_len, &version);
    auto* pdu = static_cast<netsnmp_pdu*>(std::calloc(1, sizeof(netsnmp_pdu)));
    Request r;
    if (data != nullptr && pdu != nullptr && snmp_pdu_parse(pdu, data, &length) == 0 &&
        pdu->variables != nullptr) {
      r.reqid = pdu->reqid;
      r.non_repeaters = pdu->errstat;
      r.max_repetitions = pdu->errindex;
      r.name.assign(pdu->variables->name, pdu->variables->name + pdu->variables->name_length);
    }
    snmp_free_pdu(pdu);
    if (r.name.empty()) return result;
    parsed.push_back(std::move(r));
  }
  netsnmp_session settings;
  snmp_sess_init(&settings);
  settings.version = SNMP_VERSION_2c;
  static char community[] = "controller";
  settings.community = reinterpret_cast<u_char*>(community);
  settings.community_len = std::strlen(community);

  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    if (fd >= 0) close(fd);
    return result;
  }
  std::vector<unsigned char> reply(65536);
  const tavrel_bench::ThreadUsage usage0 = tavrel_bench::ThreadUsage::now();
  const double cpu0 = thread_cpu_ms();
  const auto t0 = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    const Request& r = parsed[i];
    netsnmp_pdu* request = snmp_pdu_create(SNMP_MSG_GETBULK);
    // What the session's send fills in before it builds.
    request->version = SNMP_VERSION_2c;
    request->reqid = r.reqid;
    request->non_repeaters = r.non_repeaters;
    request->max_repetitions = r.max_repetitions;
    snmp_add_null_var(request, r.name.data(), r.name.size());
    size_t size = 2048, offset = 0;
    auto* packet = static_cast<u_char*>(std::malloc(size));
    const bool built = snmp_build(&packet, &size, &offset, &settings, request) == 0;
    // Reverse encoding writes the message at the end of the buffer.
    const u_char* message = packet + size - offset;
    if (!built || offset != requests[i].size() ||
        std::memcmp(message, requests[i].data(), offset) != 0) {
      ++mismatched;
      message = requests[i].data();
      offset = requests[i].size();
    }
    iovec out{const_cast<u_char*>(message), offset};
    msghdr m{};
    m.msg_iov = &out;
    m.msg_iovlen = 1;
    (void)sendmsg(fd, &m, 0);
    std::free(packet);
    snmp_free_pdu(request);
    pollfd p{fd, POLLIN, 0};
    const timespec wait{10, 0};
    if (ppoll(&p, 1, &wait, nullptr) != 1) break;
    const ssize_t got = recv(fd, reply.data(), reply.size(), 0);
    if (got <= 0) break;
    u_char answer_community[256];
    size_t answer_community_len = sizeof answer_community;
    long version = 0;
    size_t length = static_cast<size_t>(got);
    u_char* data =
        snmp_comstr_parse(reply.data(), &length, answer_community, &answer_community_len, &version);
    auto* answer = static_cast<netsnmp_pdu*>(std::calloc(1, sizeof(netsnmp_pdu)));
    answer->version = version;
    const bool read = data != nullptr && snmp_pdu_parse(answer, data, &length) == 0 &&
                      answer->variables != nullptr;
    snmp_free_pdu(answer);
    if (!read) break;
    ++result.answered;
  }
  const double wall =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = (thread_cpu_ms() - cpu0) * 1e3;
  const tavrel_bench::ThreadUsage usage1 = tavrel_bench::ThreadUsage::now();
  close(fd);
  const double n = static_cast<double>(requests.size());
  result.cpu_us = cpu / n;
  result.wall_us = wall / n;
  result.switches = static_cast<double>(usage1.switches - usage0.switches) / n;
  return result;
}

// One snmpbulkwalk process; ok when it exited 0 and printed `lines` lines.
Sample run_walk(tavrel_bench::UdpRelay& relay, const std::vector<std::string>& args,
                std::size_t lines, const std::string& out_path) {
  Sample s;
  // The pointers refer to the strings in args, which must stay unchanged until the spawn. The list
  // must end with a null pointer.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // O_TRUNC drops the lines of the previous walk, which would otherwise be able to spoil the count
  // below.
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  relay.reset_counts();
  pid_t pid = -1;
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return s;
  int status = 0;
  rusage ru{};
  // wait4 returns the resource usage of this one child. RUSAGE_CHILDREN would add up all the walks
  // waited for so far.
  wait4(pid, &status, 0, &ru);
  const auto t1 = std::chrono::steady_clock::now();
  s.wall_ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
  // User and system time together, in milliseconds: 0 s and 12500 us give 12.5.
  s.cpu_ms = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
             (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  s.exchanges = relay.counts().requests;
  // Values of the walked subtree, one per line that starts with a name
  // below the root (texts may span lines; exceptions are not values).
  const std::string prefix = "." + std::string(tavrel_test::kControllerRoot) + ".";
  // The output is read after the end time was taken, so parsing it does not add to the walk's wall
  // time.
  std::ifstream in(out_path);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(prefix, 0) == 0 && line.find("= No Such") == std::string::npos) ++n;
  }
  // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is tested first.
  s.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && n == lines;
  return s;
}

// Splits at commas. For "0,5" the first comma is at 1, giving 0 and start 2; the next search finds
// none, so min() cuts at the text's end, giving 5. A trailing comma adds nothing, but an empty
// item between two commas becomes 0.
std::vector<int> parse_list(const std::string& text) {
  std::vector<int> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t comma = std::min(text.find(',', start), text.size());
    out.push_back(std::atoi(text.substr(start, comma - start).c_str()));
    start = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  int reps = 7;
  std::vector<int> delays{0, 5};
  bool plugin_only = false;  // for profiling the plug-in's rounds alone
  int relay_port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--reps" && i + 1 < argc) {
      reps = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--delays" && i + 1 < argc) {
      delays = parse_list(argv[++i]);
    } else if (a == "--relay-port" && i + 1 < argc) {
      relay_port = std::atoi(argv[++i]);
      if (relay_port < 1 || relay_port > 65535) {
        std::fprintf(stderr, "round_bench: --relay-port takes 1 to 65535, got %s\n", argv[i]);
        return 2;
      }
    } else if (a == "--plugin-only") {
      plugin_only = true;
    } else {
      std::fprintf(stderr,
                   "usage: round_bench [--reps N] [--delays MS,MS...] [--relay-port N] "
                   "[--plugin-only]\n");
      return 2;
    }
  }

  // Results own standard output; the data-device layer's round lines go
  // to /dev/null.
  std::fflush(stdout);
  std::FILE* out = fdopen(dup(STDOUT_FILENO), "w");
  const int null_fd = open("/dev/null", O_WRONLY);
  dup2(null_fd, STDOUT_FILENO);
  close(null_fd);

  std::size_t objects = 0;
  const auto root = tavrel_test::parse_oid(tavrel_test::kControllerRoot);
  for (const auto& e : tavrel_test::read_snmprec(tavrel_test::profile_file("controller"))) {
    if (e.oid.size() > root.size() && tavrel_test::oid_has_prefix(e.oid, root)) ++objects;
  }
  const std::size_t fewest_exchanges = (objects + kAgentCap - 1) / kAgentCap + 1;

  tavrel_test::SnmpSim::Options so;
  so.data_dir = tavrel_test::profile_dir();
  so.probe_community = "controller";
  so.extra_args = {std::string("--v3-user=") + kV3User, std::string("--v3-auth-key=") + kV3AuthPass,
                   "--v3-auth-proto=SHA256", std::string("--v3-priv-key=") + kV3PrivPass,
                   "--v3-priv-proto=AES"};
  tavrel_test::SnmpSim sim(so);
  tavrel_bench::UdpRelay relay(sim.port(), static_cast<std::uint16_t>(relay_port));
  const std::string peer = relay.address();

  char out_template[] = "/tmp/round_bench.XXXXXX";
  const int tmp_fd = mkstemp(out_template);
  if (tmp_fd >= 0) close(tmp_fd);
  const std::string walk_out = out_template;
  const std::string history_path = walk_out + ".history.db";

  RunnerHost host(history_path);
  PluginRound plugin_default(host, peer, 7, v2c_setting(-1));
  PluginRound plugin_nr0(host, peer, 8, v2c_setting(0));
  PluginRound plugin_v3(host, peer, 9, v3_setting());
  host.listen();
  for (PluginRound* p : {&plugin_default, &plugin_nr0, &plugin_v3}) p->set_up();
  const std::vector<std::string> common{"snmpbulkwalk", "-v2c", "-c", "controller", "-On",
                                        "-t",           "10",   "-r", "1"};
  auto walk = [&](std::vector<std::string> shape, const char* subtree, std::size_t lines) {
    std::vector<std::string> args = common;
    args.insert(args.end(), shape.begin(), shape.end());
    args.push_back(peer);
    args.push_back(subtree);
    return [&relay, args, lines, &walk_out] { return run_walk(relay, args, lines, walk_out); };
  };
  const std::string empty_subtree = std::string(tavrel_test::kControllerRoot) + ".0";

  std::vector<Variant> variants;
  variants.push_back(
      {"plug-in, default shape", "n1 r100", [&] { return plugin_default.run(relay); }, {}});
  variants.push_back({"snmpbulkwalk -Cn1 -Cr100",
                      "n1 r100",
                      walk({"-Cn1", "-Cr100"}, tavrel_test::kControllerRoot, objects),
                      {}});
  variants.push_back(
      {"plug-in, non_repeaters 0", "n0 r100", [&] { return plugin_nr0.run(relay); }, {}});
  variants.push_back({"snmpbulkwalk -Cn0 -Cr100",
                      "n0 r100",
                      walk({"-Cn0", "-Cr100"}, tavrel_test::kControllerRoot, objects),
                      {}});
  variants.push_back({"snmpbulkwalk (its defaults)",
                      "defaults",
                      walk({}, tavrel_test::kControllerRoot, objects),
                      {}});
  // Its own shape label: no snmpbulkwalk row pairs with it.
  variants.push_back({"plug-in, SNMPv3 authPriv (SHA-256, AES)",
                      "n1 r100 authPriv",
                      [&] { return plugin_v3.run(relay); },
                      {}});
  const std::size_t v3_row = variants.size() - 1;
  // An empty subtree: the walk prints nothing (snmpbulkwalk says so on stderr).
  variants.push_back({"snmpbulkwalk, empty subtree",
                      "start-up",
                      walk({"-Cn1", "-Cr100"}, empty_subtree.c_str(), 0),
                      {}});

  if (plugin_only) {
    bool committed = true;
    for (const int d : delays) {
      relay.set_delay(std::chrono::milliseconds(d));
      for (int r = 0; r < reps; ++r) {
        for (Variant* v : {&variants[0], &variants[2], &variants[v3_row]}) {
          const Sample s = v->run();
          committed = committed && s.ok;
          std::fprintf(
              out,
              "%s at %d ms: %s, %llu exchanges, %.2f ms wall, %.3f ms CPU (%.1f us per exchange)\n",
              v->name.c_str(), d, s.ok ? "committed" : "FAILED",
              static_cast<unsigned long long>(s.exchanges), s.wall_ms, s.cpu_ms,
              s.exchanges ? s.cpu_ms * 1e3 / static_cast<double>(s.exchanges) : 0.0);
        }
      }
    }
    return committed ? 0 : 1;
  }

  // The references are measured next to each default-shape plug-in round,
  // so that both see the same load on a shared machine; ratios are taken
  // per pair. The UDP echo runs right before the round; the replay of the round's
  // own requests right after it (both ways of calling, one after the other).
  constexpr long kEchoExchanges = 1000;
  struct Fair {
    std::vector<double> plugin_us, plugin_switches;
    std::vector<double> plain_us, plain_switches, library_us, library_switches;
    std::vector<double> plain_ratio, library_ratio;
    std::vector<double> unconnected_us, unconnected_ratio, codec_us, codec_ratio;
    std::vector<double> plugin_wall, plain_wall, unconnected_wall;
    // Sums over the rounds, for the user/system split (rusage is tick-sampled).
    double plugin_user = 0, plugin_system = 0, plugin_faults = 0;
    double plain_user = 0, plain_system = 0, plain_faults = 0, exchanges = 0;
  };
  std::map<int, std::vector<double>> echo_us;  // by delay
  std::map<int, std::vector<double>> ratios;   // plug-in per exchange / echo, by delay
  std::map<int, Fair> fair;                    // by delay
  bool all_ok = true;
  for (const int d : delays) {
    relay.set_delay(std::chrono::milliseconds(d));
    for (Variant& v : variants) {  // warm-up, not counted
      const Sample s = v.run();
      // The first authPriv round is the one that discovers the engine.
      if (&v == &variants[v3_row] && !s.ok) {
        std::fprintf(stderr, "round_bench: %s at %d ms: warm-up round failed\n", v.name.c_str(), d);
        all_ok = false;
      }
    }
    for (int r = 0; r < reps; ++r) {
      for (Variant& v : variants) {
        double echo = 0;
        const bool paired = &v == &variants[0];
        if (paired) {
          const tavrel_bench::ExchangeResult f = tavrel_bench::measure_udp_echo(kEchoExchanges);
          all_ok = all_ok && f.answered == kEchoExchanges;
          echo = f.cpu_us;
          relay.start_capture();
        }
        Sample s = v.run();
        if (paired) {
          const auto requests = relay.take_capture();
          const auto plain = tavrel_bench::replay_requests(relay.port(), requests,
                                                           tavrel_bench::ReplayCalls::Plain);
          const auto library = tavrel_bench::replay_requests(relay.port(), requests,
                                                             tavrel_bench::ReplayCalls::Library);
          const auto unconnected = tavrel_bench::replay_requests(
              relay.port(), requests, tavrel_bench::ReplayCalls::Unconnected);
          long mismatched = 0;
          const auto codec = replay_with_codec(relay.port(), requests, mismatched);
          const auto n = static_cast<long>(requests.size());
          if (n == 0 || static_cast<std::uint64_t>(n) != s.exchanges || plain.answered != n ||
              library.answered != n || unconnected.answered != n || codec.answered != n ||
              mismatched != 0) {
            std::fprintf(stderr,
                         "round_bench: replay at %d ms: %ld requests captured for %llu "
                         "exchanges, %ld, %ld, %ld and %ld answered, %ld built otherwise\n",
                         d, n, static_cast<unsigned long long>(s.exchanges), plain.answered,
                         library.answered, unconnected.answered, codec.answered, mismatched);
            all_ok = false;
          } else {
            Fair& f = fair[d];
            const double per = s.cpu_ms * 1e3 / static_cast<double>(n);
            f.plugin_us.push_back(per);
            f.plugin_switches.push_back(static_cast<double>(s.switches) / static_cast<double>(n));
            f.plain_us.push_back(plain.cpu_us);
            f.plain_switches.push_back(plain.switches);
            f.library_us.push_back(library.cpu_us);
            f.library_switches.push_back(library.switches);
            f.plain_ratio.push_back(per / plain.cpu_us);
            const double nd = static_cast<double>(n);
            f.exchanges += nd;
            f.plugin_user += s.user_ms * 1e3;
            f.plugin_system += s.system_ms * 1e3;
            f.plugin_faults += static_cast<double>(s.faults);
            f.plain_user += plain.user_us * nd;
            f.plain_system += plain.system_us * nd;
            f.plain_faults += plain.faults * nd;
            f.library_ratio.push_back(per / library.cpu_us);
            f.unconnected_us.push_back(unconnected.cpu_us);
            f.unconnected_ratio.push_back(per / unconnected.cpu_us);
            f.codec_us.push_back(codec.cpu_us);
            f.codec_ratio.push_back(per / codec.cpu_us);
            f.plugin_wall.push_back(s.wall_ms * 1e3 / static_cast<double>(n));
            f.plain_wall.push_back(plain.wall_us);
            f.unconnected_wall.push_back(unconnected.wall_us);
          }
        }
        if (echo > 0 && s.exchanges != 0) {
          echo_us[d].push_back(echo);
          ratios[d].push_back(s.cpu_ms * 1e3 / static_cast<double>(s.exchanges) / echo);
        }
        if (!s.ok) {
          std::fprintf(stderr, "round_bench: %s at %d ms: run failed\n", v.name.c_str(), d);
          all_ok = false;
        }
        v.samples[d].push_back(s);
      }
    }
  }

  auto med = [](const std::vector<Sample>& s, double Sample::*field) {
    std::vector<double> v;
    for (const Sample& x : s) v.push_back(x.*field);
    return median(v);
  };
  auto exchanges = [](const std::vector<Sample>& s) {
    std::uint64_t lo = ~0ull, hi = 0;
    for (const Sample& x : s) {
      lo = std::min(lo, x.exchanges);
      hi = std::max(hi, x.exchanges);
    }
    return lo == hi ? std::to_string(lo) : std::to_string(lo) + "-" + std::to_string(hi);
  };
  const Variant& startup = variants.back();
  auto per_exchange_us = [](const Sample& x) {
    return x.exchanges != 0 ? x.cpu_ms * 1e3 / static_cast<double>(x.exchanges) : NAN;
  };
  const double startup_ms = med(startup.samples.at(delays.front()), &Sample::wall_ms);

  std::fprintf(out,
               "Objects under the root: %zu; agent cap %zu bindings per response; "
               "fewest exchanges a round can take = ceil(%zu/%zu)+1 = %zu. %d timed runs per row "
               "(after one warm-up), medians.\n\n",
               objects, kAgentCap, objects, kAgentCap, fewest_exchanges, reps);
  std::fprintf(out,
               "snmpbulkwalk start-up (empty subtree at %d ms, %s exchange(s)): %.2f ms; "
               "it is subtracted in the \"start-up removed\" column.\n",
               delays.front(), exchanges(startup.samples.at(delays.front())).c_str(), startup_ms);
  for (const int d : delays) {
    std::fprintf(out, "\n#### Added delay %d ms each way\n\n", d);
    std::fprintf(out,
                 "| run | shape | exchanges | wall ms | CPU ms | CPU us per exchange | ratio to "
                 "snmpbulkwalk same shape | ratio, start-up removed |\n");
    std::fprintf(out, "|---|---|---|---|---|---|---|---|\n");
    for (const Variant& v : variants) {
      const auto& s = v.samples.at(d);
      const double wall = med(s, &Sample::wall_ms);
      std::string ratio = "", ratio_net = "";
      if (v.name.rfind("plug-in", 0) == 0) {
        for (const Variant& w : variants) {
          if (w.shape != v.shape || &w == &v) continue;
          const double ref = med(w.samples.at(d), &Sample::wall_ms);
          char b[64];
          std::snprintf(b, sizeof b, "%.3f", wall / ref);
          ratio = b;
          std::snprintf(b, sizeof b, "%.3f", wall / (ref - startup_ms));
          ratio_net = b;
        }
      }
      std::vector<double> per_exchange;
      for (const Sample& x : s) {
        if (x.exchanges != 0)
          per_exchange.push_back(x.cpu_ms * 1e3 / static_cast<double>(x.exchanges));
      }
      std::fprintf(out, "| %s | %s | %s | %.2f | %.3f | %.1f | %s | %s |\n", v.name.c_str(),
                   v.shape.c_str(), exchanges(s).c_str(), wall, med(s, &Sample::cpu_ms),
                   median(per_exchange), ratio.c_str(), ratio_net.c_str());
    }
    const double def = med(variants[0].samples.at(d), &Sample::wall_ms);
    const double nr0 = med(variants[2].samples.at(d), &Sample::wall_ms);
    std::fprintf(out, "\nPlug-in default shape / non_repeaters 0 at %d ms: %.1fx\n", d, def / nr0);
    std::vector<double> per_exchange;
    for (const Sample& x : variants[0].samples.at(d)) {
      if (x.exchanges != 0)
        per_exchange.push_back(x.cpu_ms * 1e3 / static_cast<double>(x.exchanges));
    }
    std::fprintf(out,
                 "Plug-in CPU per exchange, default shape, at %d ms: %.1f us; in-process UDP echo "
                 "(udp_echo, %ld exchanges right before each of these rounds): %.1f us; ratio per "
                 "pair, median: %.2fx\n",
                 d, median(per_exchange), kEchoExchanges, median(echo_us[d]), median(ratios[d]));
  }

  std::fprintf(out,
               "\n#### Plug-in rounds under v2c and SNMPv3 authPriv\n\n"
               "The default shape, the same profile (v2c by community, SNMPv3 by context "
               "name; user %s, SHA-256 and AES), one round of each in turn. CPU of the "
               "running thread per exchange (medians over the rounds); the ratio is taken "
               "per pair of rounds.\n\n",
               kV3User);
  std::fprintf(out,
               "| added delay ms | v2c exchanges | v2c CPU us per exchange | authPriv exchanges "
               "| authPriv CPU us per exchange | ratio authPriv / v2c | v2c wall ms "
               "| authPriv wall ms |\n");
  std::fprintf(out, "|---|---|---|---|---|---|---|---|\n");
  for (const int d : delays) {
    const auto& v2c = variants[0].samples.at(d);
    const auto& v3 = variants[v3_row].samples.at(d);
    std::vector<double> v2c_us, v3_us, ratio;
    for (std::size_t i = 0; i < v2c.size() && i < v3.size(); ++i) {
      v2c_us.push_back(per_exchange_us(v2c[i]));
      v3_us.push_back(per_exchange_us(v3[i]));
      ratio.push_back(v3_us.back() / v2c_us.back());
    }
    std::fprintf(out, "| %d | %s | %.1f | %s | %.1f | %.2fx | %.2f | %.2f |\n", d,
                 exchanges(v2c).c_str(), median(v2c_us), exchanges(v3).c_str(), median(v3_us),
                 median(ratio), med(v2c, &Sample::wall_ms), med(v3, &Sample::wall_ms));
  }

  std::fprintf(out,
               "\n#### Plug-in against a replay of its own requests\n\n"
               "Each default-shape round's request datagrams, captured by the relay, sent "
               "again right after the round from one connected socket, one at a time, each "
               "answer waited for in a blocking poll: same agent, same relay, same delay. "
               "CPU of the asking thread per exchange (medians over the rounds); voluntary "
               "context switches per exchange; the ratio is taken per round.\n\n");
  std::fprintf(out,
               "| added delay ms | plug-in us | plug-in switches | replay us (send, poll, recv) "
               "| switches | ratio | replay us (library's calls) | switches | ratio |\n");
  std::fprintf(out, "|---|---|---|---|---|---|---|---|---|\n");
  for (const int d : delays) {
    const Fair& f = fair[d];
    std::fprintf(out, "| %d | %.1f | %.2f | %.1f | %.2f | %.2fx | %.1f | %.2f | %.2fx |\n", d,
                 median(f.plugin_us), median(f.plugin_switches), median(f.plain_us),
                 median(f.plain_switches), median(f.plain_ratio), median(f.library_us),
                 median(f.library_switches), median(f.library_ratio));
  }
  std::fprintf(out,
               "\nThe same rounds, per exchange: the replay from a socket like the plug-in's "
               "(bound to any address, unconnected, sendmsg naming the peer, a source filter; "
               "medians), the replay with the library building each request from a PDU and "
               "parsing each answer into one (the same bytes; no session; medians), wall "
               "times (medians), and the asking thread's CPU split into user "
               "and system time and its minor page faults (rusage summed over the rounds; the "
               "split is tick-sampled, so rough):\n\n"
               "| added delay ms | replay us, plug-in's socket | ratio "
               "| replay us, library's build and parse | ratio | plug-in wall us "
               "| replay wall us (plain) | (plug-in's socket) | plug-in user us "
               "| plug-in system us | plug-in faults | replay user us | replay system us "
               "| replay faults |\n"
               "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const int d : delays) {
    const Fair& f = fair[d];
    const double n = f.exchanges > 0 ? f.exchanges : NAN;
    std::fprintf(out,
                 "| %d | %.1f | %.2fx | %.1f | %.2fx | %.0f | %.0f | %.0f | %.1f | %.1f | %.2f "
                 "| %.1f | %.1f | %.2f |\n",
                 d, median(f.unconnected_us), median(f.unconnected_ratio), median(f.codec_us),
                 median(f.codec_ratio), median(f.plugin_wall), median(f.plain_wall),
                 median(f.unconnected_wall), f.plugin_user / n, f.plugin_system / n,
                 f.plugin_faults / n, f.plain_user / n, f.plain_system / n, f.plain_faults / n);
  }
  std::fflush(out);
  std::remove(walk_out.c_str());
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
    std::remove((history_path + suffix).c_str());
  }
  return all_ok ? 0 : 1;
}
