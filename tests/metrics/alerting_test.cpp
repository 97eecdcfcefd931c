// The shipped Prometheus files at work with real servers, in copies whose
// intervals and for: durations are shortened: Prometheus and Alertmanager
// delivering to a webhook of the test's own, and a fleet of two sites whose
// Prometheus agents remote-write to one central Prometheus.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "http_get.h"
#include "process.h"
#include "profile.h"
#include "prometheus_server.h"
#include "snmpsim.h"
#include "temp_dir.h"

namespace {

using namespace tavrel_test;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string read_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string shipped(const std::string& name) {
  return read_text(std::string(TAVREL_SOURCE_DIR) + "/examples/prometheus/" + name);
}

// text with every `from` replaced by `to`; at least one must be there, so a
// changed shipped file fails here instead of testing something else.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size(), ++n)
    text.replace(at, from.size(), to);
  if (n == 0) ADD_FAILURE() << "\"" << from << "\" is not in the shipped file";
  return text;
}

// The shipped rules with their for: durations cut from minutes to seconds.
std::string quick_rules() {
  return replaced(replaced(shipped("tavrel-rules.yml"), "for: 1m", "for: 2s"), "for: 5m",
                  "for: 10s");
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// An HTTP listener on 127.0.0.1 that takes Alertmanager's webhook POSTs:
// one request per connection, answered 200 and closed.
class Webhook {
 public:
  struct Notice {
    Clock::time_point at;
    Json::Value body;
  };

  Webhook() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (listener_ < 0 || pipe2(stop_, O_CLOEXEC) != 0 ||
        bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("the webhook listener did not start");
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~Webhook() {
    const char byte = 0;
    if (write(stop_[1], &byte, 1) != 1) std::abort();
    thread_.join();
    close(listener_);
    close(stop_[0]);
    close(stop_[1]);
  }
  Webhook(const Webhook&) = delete;
  Webhook& operator=(const Webhook&) = delete;

  [[nodiscard]] std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/hook";
  }
  [[nodiscard]] std::vector<Notice> notices() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return notices_;
  }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) != 0) return;
      const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      take(connection);
      close(connection);
    }
  }

  // Reads one request (its head, then Content-Length bytes of body) within
  // 5 s, keeps its JSON body and answers 200.
  void take(int connection) {
    timeval limit{5, 0};
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    std::string request;
    std::size_t body_at = std::string::npos;
    std::size_t length = 0;
    char buffer[4096];
    while (body_at == std::string::npos || request.size() < body_at + length) {
      const ssize_t n = recv(connection, buffer, sizeof(buffer), 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
      if (body_at == std::string::npos &&
          (body_at = request.find("\r\n\r\n")) != std::string::npos) {
        body_at += 4;
        std::string head = request.substr(0, body_at);
        std::transform(head.begin(), head.end(), head.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        const std::size_t field = head.find("\r\ncontent-length:");
        if (field != std::string::npos)
          length = std::strtoul(head.c_str() + field + 17, nullptr, 10);
      }
    }
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(request.substr(body_at, length));
    if (Json::parseFromStream(builder, in, &value, &errors)) {
      std::lock_guard<std::mutex> lock(mutex_);
      notices_.push_back({Clock::now(), value});
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    if (send(connection, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) return;
  }

  int listener_ = -1;
  int stop_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Notice> notices_;
};

// The firing notifications among notices from index `from` on.
std::vector<Webhook::Notice> firing(const std::vector<Webhook::Notice>& notices,
                                    std::size_t from = 0) {
  std::vector<Webhook::Notice> out;
  for (std::size_t i = from; i < notices.size(); ++i)
    if (notices[i].body["status"].asString() == "firing") out.push_back(notices[i]);
  return out;
}

struct Device {
  int data_id;
  std::string address;
  bool thread = false;  // its own sampler thread; tick mode when not
};

// A runner's configuration: a tick of 1 s, an answer waited for 1 s and
// asked again once (a loaded machine does not lose a device that answers).
std::string runner_config(const std::vector<Device>& devices) {
  std::string text = "{\"plugin\": \"" TAVREL_PLUGIN_PATH "\", \"tick_seconds\": 1, \"devices\": [";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    text += (i ? ", " : "") + std::string("{\"data_id\": ") + std::to_string(devices[i].data_id) +
            ", \"address\": \"" + devices[i].address +
            "\", \"settings\": {\"appSetting\": {\"community\": \"live\", \"use_thread\": \"" +
            (devices[i].thread ? "1" : "0") + "\", \"timeout_ms\": \"1000\", \"retries\": \"1\"}}}";
  }
  return text + "]}";
}

std::vector<std::string> runner(const std::vector<std::string>& args) {
  return emulated_command(TAVREL_RUNNER_EMULATOR, TAVREL_RUNNER_PATH, args);
}

std::uint16_t exporter_port(Child& child) {
  const std::string prefix = "smdhost: metrics on http://127.0.0.1:";
  if (!child.wait_for_err(prefix, 20s)) return 0;
  const std::size_t at = child.err().find(prefix) + prefix.size();
  return static_cast<std::uint16_t>(std::strtoul(child.err().c_str() + at, nullptr, 10));
}

SnmpSim::Options live() {
  SnmpSim::Options o;
  o.data_dir = profile_dir();
  o.probe_community = "live";
  return o;
}

// Waits, running idle between tries, until done() holds; false at the limit.
template <typename Done, typename Idle>
bool wait_until(Done done, Idle idle, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (done()) return true;
    idle();
  }
  return done();
}

// The alert's state in the server's ALERTS series ("", "pending", "firing").
std::string alert_state(const PrometheusServer& server, const std::string& selector) {
  const Json::Value result = server.query("ALERTS{" + selector + "}");
  std::string state;
  for (const Json::Value& r : result) {
    const std::string s = r["metric"]["alertstate"].asString();
    if (s == "firing" || state.empty()) state = s;
  }
  return state;
}

// An alert (of the device data_id, unless empty) and the times from a loss
// to its states and its notification, in seconds (-1: not seen).
struct Watched {
  std::string alertname;
  std::string data_id;
  double pending = -1;
  double firing = -1;
  double notified = -1;
};

// Follows the alerts from start until a firing notification of each has
// come after notices[from], pumping the children meanwhile.
void follow(const PrometheusServer& prometheus, const Webhook& hook, std::vector<Watched>& alerts,
            std::size_t from, Clock::time_point start, const std::vector<Child*>& children) {
  wait_until(
      [&] {
        bool all = true;
        for (Watched& w : alerts) {
          std::string selector = "alertname=\"" + w.alertname + "\"";
          if (!w.data_id.empty()) selector += ",data_id=\"" + w.data_id + "\"";
          const std::string state = alert_state(prometheus, selector);
          if (w.pending < 0 && !state.empty()) w.pending = seconds_since(start);
          if (w.firing < 0 && state == "firing") w.firing = seconds_since(start);
          for (const Webhook::Notice& n : firing(hook.notices(), from)) {
            const Json::Value& labels = n.body["commonLabels"];
            if (w.notified < 0 && labels["alertname"].asString() == w.alertname &&
                labels["data_id"].asString() == w.data_id)
              w.notified = std::chrono::duration<double>(n.at - start).count();
          }
          all = all && w.notified >= 0;
        }
        return all;
      },
      [&] {
        if (children.empty()) std::this_thread::sleep_for(200ms);
        for (Child* c : children) c->pump_for(200ms / children.size());
      },
      60s);
}

// A device whose agent is lost gives one notification, with its labels, in
// tick mode and in thread mode; the runner lost gives one more, its own, not
// one per device. Alertmanager
// runs the shipped alertmanager.yml, Prometheus the shipped prometheus.yml
// and rules, with intervals of a second and for: of two.
TEST(Alertmanager, ADeviceLostAndTheRunnerLostGiveOneNotificationEach) {
  SnmpSim kept(live());
  SnmpSim lost(live());
  TempDir tmp;
  std::ofstream(tmp / "run.json") << runner_config({{7, kept.address()},
                                                    {8, lost.address()},
                                                    {9, kept.address(), true},
                                                    {10, lost.address(), true}});
  Child run(runner({tmp / "run.json", "--metrics", "127.0.0.1:0", "-q"}));
  const std::uint16_t port = exporter_port(run);
  ASSERT_NE(port, 0) << run.err();

  Webhook hook;
  ServerOptions am;
  am.program = "/usr/bin/prometheus-alertmanager";
  am.config =
      replaced(replaced(replaced(shipped("alertmanager.yml"), "group_wait: 30s", "group_wait: 1s"),
                        "group_interval: 5m", "group_interval: 2s"),
               "http://127.0.0.1:5001/tavrel", hook.url());
  // No cluster: it would listen beyond loopback and wait for peers.
  am.flags = {"--storage.path={data}", "--cluster.listen-address="};
  PrometheusServer alertmanager(am);

  std::ofstream(tmp / "tavrel-rules.yml") << quick_rules();
  ServerOptions p;
  p.config = replaced(replaced(replaced(replaced(shipped("prometheus.yml"), "scrape_interval: 5s",
                                                 "scrape_interval: 1s"),
                                        "evaluation_interval: 15s", "evaluation_interval: 1s"),
                               "- targets: ['127.0.0.1:9464']",
                               "- targets: ['127.0.0.1:" + std::to_string(port) + "']"),
                      "- targets: ['127.0.0.1:9093']",
                      "- targets: ['127.0.0.1:" + std::to_string(alertmanager.port()) + "']");
  p.config = replaced(p.config, "- tavrel-rules.yml", "- " + (tmp / "tavrel-rules.yml"));
  p.flags = {"--storage.tsdb.path={data}"};
  PrometheusServer prometheus(p);
  const auto pump = [&] { run.pump_for(200ms); };

  ASSERT_TRUE(prometheus.wait_for(
      "count(tavrel_device_up == 1)", [](double v) { return v == 4; }, pump, 30s))
      << prometheus.log() << run.err();

  const auto loss = Clock::now();
  lost.stop();
  std::vector<Watched> devices = {{"TavrelDeviceDown", "8"}, {"TavrelDeviceDown", "10"}};
  follow(prometheus, hook, devices, 0, loss, {&run});
  const Watched& tick = devices[0];
  const Watched& thread = devices[1];
  ASSERT_GE(tick.notified, 0) << alertmanager.log() << prometheus.log();
  ASSERT_GE(thread.notified, 0) << alertmanager.log() << prometheus.log();
  // Nothing more of them while they stay down: each group waits for its repeat.
  run.pump_for(4s);
  std::vector<Webhook::Notice> got = firing(hook.notices());
  ASSERT_EQ(got.size(), 2u);
  std::map<std::string, Json::Value> by_device;
  for (const Webhook::Notice& n : got) {
    ASSERT_EQ(n.body["alerts"].size(), 1u) << n.body;
    const Json::Value& labels = n.body["alerts"][0]["labels"];
    by_device[labels["data_id"].asString()] = labels;
  }
  for (const auto& [id, mode] :
       {std::pair<std::string, std::string>{"8", "tick"}, {"10", "thread"}}) {
    SCOPED_TRACE(id);
    ASSERT_EQ(by_device.count(id), 1u);
    const Json::Value& labels = by_device[id];
    EXPECT_EQ(labels["alertname"].asString(), "TavrelDeviceDown");
    EXPECT_EQ(labels["address"].asString(), lost.address());
    EXPECT_EQ(labels["mode"].asString(), mode);
    EXPECT_EQ(labels["severity"].asString(), "warning");
    EXPECT_EQ(labels["instance"].asString(), "127.0.0.1:" + std::to_string(port));
  }

  const std::size_t before = hook.notices().size();
  const auto gone = Clock::now();
  run.signal(SIGKILL);
  run.wait(10s);
  std::vector<Watched> runner_alert = {{"TavrelRunnerDown", ""}};
  follow(prometheus, hook, runner_alert, before, gone, {});
  const Watched& runner_lost = runner_alert[0];
  ASSERT_GE(runner_lost.notified, 0) << alertmanager.log() << prometheus.log();
  std::this_thread::sleep_for(4s);
  got = firing(hook.notices(), before);
  ASSERT_EQ(got.size(), 1u) << got.back().body;
  ASSERT_EQ(got[0].body["alerts"].size(), 1u) << got[0].body;
  EXPECT_EQ(got[0].body["alerts"][0]["labels"]["alertname"].asString(), "TavrelRunnerDown");
  EXPECT_EQ(got[0].body["alerts"][0]["labels"]["severity"].asString(), "critical");

  std::printf(
      "timings (tick 1 s, timeout 1 s x 2, scrape and evaluation 1 s, for: 2 s, group_wait 1 s):\n"
      "  agent lost, tick mode:   pending +%.1f s, firing +%.1f s, notified +%.1f s\n"
      "  agent lost, thread mode: pending +%.1f s, firing +%.1f s, notified +%.1f s\n"
      "  runner lost:             pending +%.1f s, firing +%.1f s, notified +%.1f s\n",
      tick.pending, tick.firing, tick.notified, thread.pending, thread.firing, thread.notified,
      runner_lost.pending, runner_lost.firing, runner_lost.notified);
}

// The bytes of the files under dir.
std::uintmax_t folder_bytes(const std::string& dir) {
  std::uintmax_t n = 0;
  std::error_code error;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, error))
    if (e.is_regular_file(error)) n += e.file_size(error);
  return n;
}

// The sum of a family's samples in a server's own /metrics.
double own_metric(std::uint16_t port, const std::string& family) {
  const HttpReply reply = http_get(port, "/metrics");
  double sum = 0;
  std::istringstream in(reply.body);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(family, 0) != 0) continue;
    const char next = line[family.size()];
    if (next != ' ' && next != '{') continue;
    sum += std::strtod(line.c_str() + line.rfind(' ') + 1, nullptr);
  }
  return sum;
}

// The samples of one series of a range selector's result.
struct Samples {
  std::string name;  // __name__
  std::string site;
  std::vector<double> at;  // Unix seconds
  std::size_t ones = 0;    // samples of value 1
};

// Each series of a range selector's result, by its labels' text.
std::map<std::string, Samples> samples_of(const Json::Value& matrix) {
  std::map<std::string, Samples> out;
  for (const Json::Value& series : matrix) {
    std::string key;
    for (const std::string& name : series["metric"].getMemberNames())
      key += name + "=" + series["metric"][name].asString() + " ";
    Samples& s = out[key];
    s.name = series["metric"]["__name__"].asString();
    s.site = series["metric"]["site"].asString();
    for (const Json::Value& v : series["values"]) {
      s.at.push_back(v[0].asDouble());
      s.ones += v[1].asString() == "1";
    }
  }
  return out;
}

double unix_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Two sites, each a runner scraped by a Prometheus agent (the shipped
// agent.yml), both writing to one central Prometheus (central.yml with the
// shipped rules). The centre sees each site's devices under its site label;
// the rules there tell site-b's lost device from site-a's device of the
// same id behind the same instance; a 40 s outage of the centre loses no
// sample: after its restart every scrape across the outage is there.
TEST(Fleet, TwoSitesReachTheCentreThroughAgentsAndAnOutageLosesNoSample) {
  SnmpSim sim(live());
  SnmpSim silent(live());
  silent.stop();  // its port stays reserved: nothing answers there
  TempDir tmp;
  std::ofstream(tmp / "a.json") << runner_config({{7, sim.address()}, {8, sim.address()}});
  std::ofstream(tmp / "b.json") << runner_config({{7, sim.address()}, {8, silent.address()}});
  Child run_a(runner({tmp / "a.json", "--metrics", "127.0.0.1:0", "-q"}));
  Child run_b(runner({tmp / "b.json", "--metrics", "127.0.0.1:0", "-q"}));
  const std::uint16_t port_a = exporter_port(run_a);
  const std::uint16_t port_b = exporter_port(run_b);
  ASSERT_NE(port_a, 0) << run_a.err();
  ASSERT_NE(port_b, 0) << run_b.err();
  const auto pump = [&] {
    run_a.pump_for(100ms);
    run_b.pump_for(100ms);
  };

  std::ofstream(tmp / "tavrel-rules.yml") << quick_rules();
  ServerOptions central;
  central.config = replaced(
      replaced(
          replaced(shipped("central.yml"), "evaluation_interval: 15s", "evaluation_interval: 1s"),
          "- tavrel-rules.yml", "- " + (tmp / "tavrel-rules.yml")),
      "- targets: ['127.0.0.1:9093']", "- targets: ['127.0.0.1:9']");  // no Alertmanager
  central.flags = {"--storage.tsdb.path={data}", "--web.enable-remote-write-receiver"};
  central.port = free_tcp_port();
  central.data_dir = tmp / "central-data";
  std::optional<PrometheusServer> centre(std::in_place, central);

  // The shipped agent for a box, scraping its runner each second, which it
  // labels as the box's own 127.0.0.1:9464, as on every box of a fleet.
  const auto agent_options = [&](const std::string& site, std::uint16_t runner_port) {
    ServerOptions o;
    std::string config = shipped("agent.yml");
    config = replaced(config, "scrape_interval: 5s", "scrape_interval: 1s");
    config = replaced(config, "site: site-a", "site: " + site);
    config = replaced(config, "      - targets: ['127.0.0.1:9464']",
                      "      - targets: ['127.0.0.1:" + std::to_string(runner_port) +
                          "']\n    relabel_configs:\n      - target_label: instance\n"
                          "        replacement: '127.0.0.1:9464'");
    config = replaced(config, "http://prometheus-central:9090",
                      "http://127.0.0.1:" + std::to_string(central.port));
    config = replaced(config, "batch_send_deadline: 5s", "batch_send_deadline: 1s");
    config = replaced(config, "max_backoff: 30s", "max_backoff: 2s");
    o.config = config;
    o.flags = {"--enable-feature=agent", "--storage.agent.path={data}"};
    o.data_dir = tmp / ("agent-" + site);
    return o;
  };
  PrometheusServer agent_a(agent_options("site-a", port_a));
  PrometheusServer agent_b(agent_options("site-b", port_b));

  // Both sites' devices at the centre.
  ASSERT_TRUE(centre->wait_for(
      "count(count by (site, data_id) (tavrel_device_up))", [](double v) { return v == 4; }, pump,
      40s))
      << centre->log() << agent_a.log();
  const Json::Value sites = centre->query("count by (site) (tavrel_device_info)");
  std::set<std::string> named;
  for (const Json::Value& s : sites) named.insert(s["metric"]["site"].asString());
  EXPECT_EQ(named, (std::set<std::string>{"site-a", "site-b"}));

  // The rules fire at the centre for site-b's device 8 alone.
  const std::string down = "ALERTS{alertname=\"TavrelDeviceDown\",alertstate=\"firing\"}";
  ASSERT_TRUE(centre->wait_for(
      "count(" + down + ")", [](double v) { return v >= 1; }, pump, 40s))
      << centre->log();
  run_a.pump_for(2s);
  const Json::Value alerts = centre->query(down);
  ASSERT_EQ(alerts.size(), 1u) << alerts;
  EXPECT_EQ(alerts[0]["metric"]["site"].asString(), "site-b");
  EXPECT_EQ(alerts[0]["metric"]["data_id"].asString(), "8");
  EXPECT_EQ(alerts[0]["metric"]["address"].asString(), silent.address());
  EXPECT_EQ(own_metric(central.port, "prometheus_rule_evaluation_failures_total"), 0)
      << "a rule's join matched series of both sites";

  // Sizing, from site-a's agent: series per device at the centre, and what
  // a sample costs on the wire.
  const double series_7 =
      sample_value(centre->query("count({site=\"site-a\",data_id=\"7\"})")[0]["value"]);
  const double series_box =
      sample_value(centre->query("count({site=\"site-a\",data_id=\"\"})")[0]["value"]);
  const double bytes0 = own_metric(agent_a.port(), "prometheus_remote_storage_bytes_total");
  const double samples0 = own_metric(agent_a.port(), "prometheus_remote_storage_samples_total");
  for (int i = 0; i < 50; ++i) pump();
  const double bytes1 = own_metric(agent_a.port(), "prometheus_remote_storage_bytes_total");
  const double samples1 = own_metric(agent_a.port(), "prometheus_remote_storage_samples_total");
  ASSERT_GT(samples1, samples0);
  const double bytes_per_sample = (bytes1 - bytes0) / (samples1 - samples0);

  // The centre's outage.
  const double stopped = unix_now();
  const std::uintmax_t wal_before = folder_bytes(tmp / "agent-site-a");
  centre->stop();
  centre.reset();
  const auto outage = Clock::now() + 40s;
  while (Clock::now() < outage) pump();
  const std::uintmax_t wal_after = folder_bytes(tmp / "agent-site-a");
  const double restarted = unix_now();
  centre.emplace(central);

  // Once the agents have caught up, each site's up has a sample a second
  // from before the outage to after it, one for each scrape its agent
  // tried, and each device's tavrel_device_up one for each scrape that
  // answered (up 1): whatever a loaded machine did to the scrapes, nothing
  // taken was lost on the way to the centre.
  const int window = static_cast<int>(unix_now() - stopped) + 20;
  const std::string selector =
      "{__name__=~\"up|tavrel_device_up\"}[" + std::to_string(window) + "s]";
  std::map<std::string, Samples> got;
  const auto largest_gap = [](const std::vector<double>& t) {
    double gap = 0;
    for (std::size_t i = 1; i < t.size(); ++i) gap = std::max(gap, t[i] - t[i - 1]);
    return gap;
  };
  std::map<std::string, std::size_t> answered;  // up 1 samples by site
  const auto complete = [&] {
    got = samples_of(centre->query(selector));
    answered.clear();
    for (const auto& [series, s] : got)
      if (s.name == "up") answered[s.site] = s.ones;
    if (got.size() != 6) return false;  // up and 2 devices per site
    for (const auto& [series, s] : got) {
      if (s.at.empty() || s.at.front() > stopped - 10 || s.at.back() < restarted + 5) return false;
      if (s.name == "up" ? largest_gap(s.at) > 1.5 : s.at.size() != answered[s.site]) return false;
    }
    return true;
  };
  const bool caught_up = wait_until(complete, pump, 60s);
  for (const auto& [series, s] : got) {
    SCOPED_TRACE(series);
    ASSERT_FALSE(s.at.empty());
    EXPECT_LE(s.at.front(), stopped - 10);
    EXPECT_GE(s.at.back(), restarted + 5);
    if (s.name == "up") {
      EXPECT_LE(largest_gap(s.at), 1.5) << "samples were lost";
    } else {
      EXPECT_EQ(s.at.size(), answered[s.site]) << "samples were lost";
    }
  }
  EXPECT_EQ(got.size(), 6u);
  EXPECT_TRUE(caught_up);
  std::size_t fewest = got.empty() ? 0 : SIZE_MAX;
  std::size_t most = 0;
  for (const auto& [series, s] : got) {
    fewest = std::min(fewest, s.at.size());
    most = std::max(most, s.at.size());
  }
  std::printf(
      "fleet: %zu series, each with %zu to %zu samples in the %.0f s before the query, the centre "
      "down %.0f s;\n"
      "  per device %.0f series, per box %.0f more; %.2f bytes per sample sent;\n"
      "  site-a's agent WAL grew %.0f bytes during the outage (2 devices, scrape 1 s)\n",
      got.size(), fewest, most, static_cast<double>(window), restarted - stopped, series_7,
      series_box, bytes_per_sample,
      static_cast<double>(wal_after) - static_cast<double>(wal_before));
}

}  // namespace
