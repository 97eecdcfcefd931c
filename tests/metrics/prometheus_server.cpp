/*
 * Runs a real Prometheus as a child process and asks it queries over HTTP. Both constructors end
 * in start(), the first after turning its targets and scrape settings into YAML; start() writes
 * the configuration, forks, and polls until the server is ready or has failed. The child's pid is
 * the state that start() and stop() share: -1 means there is no child left to signal or reap.
 */
#include "prometheus_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <json/json.h>

#include "http_get.h"

namespace tavrel_test {
namespace {

Json::Value parse(const std::string& text) {
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
    throw std::runtime_error("Prometheus answered no JSON: " + text.substr(0, 300));
  }
  return value;
}

}  // namespace

PrometheusServer::PrometheusServer(const std::vector<std::string>& targets,
                                   const ScrapeSettings& scrape) {
  std::string list;
  // Targets a:1 and b:2 become 'a:1', 'b:2', the inside of a YAML flow list.
  for (const std::string& t : targets) list += (list.empty() ? "'" : ", '") + t + "'";
  std::ostringstream config;
  config << "global:\n  scrape_interval: " << scrape.interval
         << "\n  scrape_timeout: " << scrape.timeout
         << "\nscrape_configs:\n  - job_name: tavrel\n    scheme: " << scrape.scheme << "\n";
  if (!scrape.ca_file.empty())
    config << "    tls_config:\n      ca_file: '" << scrape.ca_file << "'\n";
  if (!scrape.username.empty()) {
    config << "    basic_auth:\n      username: '" << scrape.username << "'\n      password: '"
           << scrape.password << "'\n";
  }
  config << "    static_configs:\n      - targets: [" << list << "]\n";
  ServerOptions options;
  options.config = config.str();
  options.flags = {"--storage.tsdb.path={data}"};
  start(options);
}

PrometheusServer::PrometheusServer(const ServerOptions& options) { start(options); }

void PrometheusServer::start(const ServerOptions& options) {
  {
    // The block closes the stream, so the whole text is written out before the child opens the
    // file.
    std::ofstream config(dir_ / "config.yml");
    config << options.config;
  }
  const std::string data = options.data_dir.empty() ? dir_ / "data" : options.data_dir;
  // A port picked free can be taken before the server binds it: try a few.
  for (int attempt = 0; attempt < 3; ++attempt) {
    port_ = options.port != 0 ? options.port : free_tcp_port();
    std::vector<std::string> args = {
        options.program,
        "--config.file=" + (dir_ / "config.yml"),
        "--web.listen-address=127.0.0.1:" + std::to_string(port_),
        "--log.level=warn",
    };
    for (std::string flag : options.flags) {
      if (const std::size_t at = flag.find("{data}"); at != std::string::npos)
        flag.replace(at, 6, data);
      args.push_back(flag);
    }
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // A signal mask survives fork and exec: were SIGTERM blocked in the test, the server would
      // inherit that and stop() would have to wait for its SIGKILL.
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      // Appending keeps the output of earlier attempts, so the final exception shows them all. The
      // copies dup2 makes stay open across exec, while this descriptor closes.
      const int log =
          open((dir_ / "prometheus.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      const int in = open("/dev/null", O_RDONLY);
      // _exit skips the exit handlers and stdio buffers copied from the test process.
      if (log < 0 || in < 0 || chdir(dir_.path().c_str()) != 0) _exit(126);
      dup2(in, 0);
      dup2(log, 1);
      dup2(log, 2);
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(args[0].c_str(), argv.data());
      _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      // A server that exits early is reaped here, and the next attempt starts without waiting out
      // the 30 s.
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      if (http_get(port_, "/-/ready", std::chrono::seconds(1)).status == 200) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Ends a server that ran but never got ready; after an early exit pid_ is -1 and this does
    // nothing.
    stop();
  }
  // The destructor does not run when a constructor throws, so no child may be left by now.
  throw std::runtime_error("Prometheus did not come up; its log:\n" + log());
}

PrometheusServer::~PrometheusServer() { stop(); }

void PrometheusServer::stop() {
  // Without this guard, kill(-1) would signal every process the user may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

Json::Value PrometheusServer::query(const std::string& expr) const {
  const HttpReply reply = http_get(port_, "/api/v1/query?query=" + url_encode(expr));
  if (reply.status != 200) {
    throw std::runtime_error("query " + expr + ": status " + std::to_string(reply.status) + " " +
                             reply.error + " " + reply.body.substr(0, 300));
  }
  const Json::Value answer = parse(reply.body);
  if (answer["status"].asString() != "success") {
    throw std::runtime_error("query " + expr + ": " + reply.body.substr(0, 300));
  }
  return answer["data"]["result"];
}

std::string PrometheusServer::log() const {
  std::ifstream in(dir_ / "prometheus.log");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

double sample_value(const Json::Value& sample) {
  // The API sends the value as text: [1700000000, "42.5"] gives 42.5, and strtod also reads "NaN"
  // and "+Inf".
  return std::strtod(sample[1].asString().c_str(), nullptr);
}

}  // namespace tavrel_test
