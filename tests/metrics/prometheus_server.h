// Debian's Prometheus server as a child process for tests: it listens on
// 127.0.0.1 and a free port, keeps its data in a temporary folder and
// scrapes its targets every second.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

#include "temp_dir.h"

namespace tavrel_test {

// How the server scrapes its targets.
struct ScrapeSettings {
  std::string interval = "1s";
  std::string timeout = "1s";
  std::string scheme = "http";
  std::string ca_file;   // https: the CA that signed the target's certificate
  std::string username;  // basic_auth, when not empty
  std::string password;
};

// How to start a server of the Prometheus family: Prometheus itself (as a
// server or an agent) or Alertmanager. Each is given --config.file, its
// --web.listen-address on 127.0.0.1 and --log.level=warn.
struct ServerOptions {
  ServerOptions() {}  // not an aggregate: a list of targets does not make one
  std::string program = "/usr/bin/prometheus";
  std::string config;              // the configuration file's text
  std::vector<std::string> flags;  // the others; "{data}" stands for the data folder
  std::uint16_t port = 0;          // 0: a free port
  std::string data_dir;            // empty: one in the server's own folder, removed with it
};

class PrometheusServer {
 public:
  // Starts the server scraping each target ("127.0.0.1:PORT", path
  // /metrics) as job "tavrel", and waits until it reports ready. Throws
  // std::runtime_error with its log when it does not come up.
  explicit PrometheusServer(const std::vector<std::string>& targets)
      : PrometheusServer(targets, ScrapeSettings{}) {}
  PrometheusServer(const std::vector<std::string>& targets, const ScrapeSettings& scrape);
  // Starts a server as options tell and waits until /-/ready answers 200.
  explicit PrometheusServer(const ServerOptions& options);
  // Stops the server (SIGTERM, then SIGKILL after 5 s) and removes its data.
  ~PrometheusServer();
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }

  // Asks the query API (/api/v1/query) for expr at the current time and
  // returns data.result. Throws std::runtime_error when the answer is not
  // a success.
  [[nodiscard]] Json::Value query(const std::string& expr) const;

  // Waits, calling idle between tries (about every 200 ms), until
  // query(expr) returns at least one sample and check(first sample's value)
  // holds; false when the limit ran out.
  template <typename Check, typename Idle>
  bool wait_for(const std::string& expr, Check check, Idle idle, std::chrono::seconds limit) const;

  // What the server wrote to its standard output and error so far.
  [[nodiscard]] std::string log() const;

  // Stops the server as the destructor does; its data stay until then.
  void stop();

 private:
  void start(const ServerOptions& options);

  TempDir dir_{"tavrel-prometheus"};
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// The value of one sample of a query result ("[ts, \"text\"]"), as a number.
[[nodiscard]] double sample_value(const Json::Value& sample);

template <typename Check, typename Idle>
bool PrometheusServer::wait_for(const std::string& expr, Check check, Idle idle,
                                std::chrono::seconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const Json::Value result = query(expr);
    if (result.isArray() && !result.empty() && check(sample_value(result[0]["value"]))) {
      return true;
    }
    idle();
  }
  return false;
}

}  // namespace tavrel_test
