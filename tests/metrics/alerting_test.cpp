// The shipped Prometheus files at work with real servers, in copies whose
// intervals and for: durations are shortened: Prometheus and Alertmanager
// delivering to a webhook of the test's own, and a fleet of two sites whose
// Prometheus agents remote-write to one central Prometheus.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <civetweb.h>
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

// An HTTP listener on 127.0.0.1 that takes Alertmanager's webhook POSTs.
class Webhook {
 public:
  struct Notice {
    Clock::time_point at;
    Json::Value body;
  };

  Webhook() {
    const char* options[] = {"listening_ports", "127.0.0.1:0", "num_threads", "2", nullptr};
    mg_callbacks callbacks{};
    context_ = mg_start(&callbacks, nullptr, options);
    if (context_ == nullptr) throw std::runtime_error("the webhook listener did not start");
    mg_set_request_handler(context_, "/hook$", handle, this);
    mg_server_port port{};
    if (mg_get_server_ports(context_, 1, &port) != 1) throw std::runtime_error("no webhook port");
    port_ = port.port;
  }
  ~Webhook() { mg_stop(context_); }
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
  static int handle(mg_connection* connection, void* data) {
    auto* self = static_cast<Webhook*>(data);
    std::string body;
    char buffer[4096];
    for (int n; (n = mg_read(connection, buffer, sizeof(buffer))) > 0;) body.append(buffer, n);
    Json::Value value;
    Json::CharReaderBuilder builder;
    std::string errors;
    std::istringstream in(body);
    if (Json::parseFromStream(builder, in, &value, &errors)) {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->notices_.push_back({Clock::now(), value});
    }
    mg_printf(connection, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return 200;
  }

  mg_context* context_ = nullptr;
  std::uint16_t port_ = 0;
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

std::string runner_config(const std::vector<std::pair<int, std::string>>& devices) {
  std::string text = "{\"plugin\": \"" TAVREL_PLUGIN_PATH "\", \"tick_seconds\": 1, \"devices\": [";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    text += (i ? ", " : "") + std::string("{\"data_id\": ") + std::to_string(devices[i].first) +
            ", \"address\": \"" + devices[i].second +
            "\", \"settings\": {\"appSetting\": {\"community\": \"live\", "
            "\"timeout_ms\": \"300\", \"retries\": \"0\"}}}";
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

// Times from a loss to its alert's states and its notification, in seconds.
struct Timeline {
  double pending = -1;
  double firing = -1;
  double notified = -1;
};

// Follows the alert of selector from start until a firing notification of
// alertname comes after notices[from], pumping the children meanwhile.
Timeline follow(const PrometheusServer& prometheus, const Webhook& hook,
                const std::string& selector, const std::string& alertname, std::size_t from,
                Clock::time_point start, const std::vector<Child*>& children) {
  Timeline t;
  wait_until(
      [&] {
        const std::string state = alert_state(prometheus, selector);
        if (t.pending < 0 && !state.empty()) t.pending = seconds_since(start);
        if (t.firing < 0 && state == "firing") t.firing = seconds_since(start);
        for (const Webhook::Notice& n : firing(hook.notices(), from)) {
          if (n.body["commonLabels"]["alertname"].asString() == alertname) {
            t.notified = std::chrono::duration<double>(n.at - start).count();
            return true;
          }
        }
        return false;
      },
      [&] {
        if (children.empty()) std::this_thread::sleep_for(200ms);
        for (Child* c : children) c->pump_for(200ms / children.size());
      },
      60s);
  return t;
}

// A device whose agent is lost gives one notification, with its labels; the
// runner lost gives one more, its own, not one per device. Alertmanager
// runs the shipped alertmanager.yml, Prometheus the shipped prometheus.yml
// and rules, with intervals of a second and for: of two.
TEST(Alertmanager, ADeviceLostAndTheRunnerLostGiveOneNotificationEach) {
  SnmpSim kept(live());
  SnmpSim lost(live());
  TempDir tmp;
  std::ofstream(tmp / "run.json") << runner_config(
      {{7, kept.address()}, {8, lost.address()}, {9, kept.address()}});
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
      "count(tavrel_device_up == 1)", [](double v) { return v == 3; }, pump, 30s))
      << prometheus.log() << run.err();

  const auto loss = Clock::now();
  lost.stop();
  const Timeline device = follow(prometheus, hook, "alertname=\"TavrelDeviceDown\"",
                                 "TavrelDeviceDown", 0, loss, {&run});
  ASSERT_GE(device.notified, 0) << alertmanager.log() << prometheus.log();
  // Nothing more of it while it stays down: the group waits for its repeat.
  run.pump_for(4s);
  std::vector<Webhook::Notice> got = firing(hook.notices());
  ASSERT_EQ(got.size(), 1u);
  const Json::Value& alerts = got[0].body["alerts"];
  ASSERT_EQ(alerts.size(), 1u) << got[0].body;
  const Json::Value& labels = alerts[0]["labels"];
  EXPECT_EQ(labels["alertname"].asString(), "TavrelDeviceDown");
  EXPECT_EQ(labels["data_id"].asString(), "8");
  EXPECT_EQ(labels["address"].asString(), lost.address());
  EXPECT_EQ(labels["mode"].asString(), "tick");
  EXPECT_EQ(labels["severity"].asString(), "warning");
  EXPECT_EQ(labels["instance"].asString(), "127.0.0.1:" + std::to_string(port));

  const std::size_t before = hook.notices().size();
  const auto gone = Clock::now();
  run.signal(SIGKILL);
  run.wait(10s);
  const Timeline runner_lost = follow(prometheus, hook, "alertname=\"TavrelRunnerDown\"",
                                      "TavrelRunnerDown", before, gone, {});
  ASSERT_GE(runner_lost.notified, 0) << alertmanager.log() << prometheus.log();
  std::this_thread::sleep_for(4s);
  got = firing(hook.notices(), before);
  ASSERT_EQ(got.size(), 1u) << got.back().body;
  ASSERT_EQ(got[0].body["alerts"].size(), 1u) << got[0].body;
  EXPECT_EQ(got[0].body["alerts"][0]["labels"]["alertname"].asString(), "TavrelRunnerDown");
  EXPECT_EQ(got[0].body["alerts"][0]["labels"]["severity"].asString(), "critical");

  std::printf(
      "timings (tick 1 s, timeout 300 ms, scrape and evaluation 1 s, for: 2 s, group_wait 1 s):\n"
      "  agent lost:  pending +%.1f s, firing +%.1f s, notified +%.1f s\n"
      "  runner lost: pending +%.1f s, firing +%.1f s, notified +%.1f s\n",
      device.pending, device.firing, device.notified, runner_lost.pending, runner_lost.firing,
      runner_lost.notified);
}

}  // namespace
