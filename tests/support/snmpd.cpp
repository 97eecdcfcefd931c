/*
 * Runs snmpd as a child process in a folder made for it under /tmp. The constructor writes the
 * configuration and picks the port once; start() and stop() can then take turns, with the port,
 * configuration and persistent folder unchanged between runs. pid_ carries the state: above zero
 * there is a child still to be reaped, -1 means none.
 */
#include "snmpd.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "agent_process.h"
#include "snmpsim.h"

extern char** environ;

namespace fs = std::filesystem;

namespace tavrel_test {

Snmpd::Snmpd(Options options) : options_(std::move(options)) {
  // mkdtemp writes the final name over the six X's, so it needs this writable buffer.
  std::string tmpl = "/tmp/tavrel-snmpd-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  work_ = tmpl;
  persist_ = work_ + "/persist";
  fs::create_directory(persist_);
  port_ = free_udp_port();
  std::ofstream conf(work_ + "/snmpd.conf");
  conf << "agentAddress udp:127.0.0.1:" << port_ << "\n"
       << "rocommunity controller 127.0.0.1\n"
       << "pass_persist .1.3.6.1.4.1.2011.6.178.1.1 /usr/bin/python3 " << TAVREL_SNMPD_PASS << " "
       << options_.profile << "\n";
  for (const std::string& line : options_.config) conf << line << "\n";
  // Closing flushes the file, which snmpd must find complete when start() launches it.
  conf.close();
  start();
}

Snmpd::~Snmpd() {
  stop();
  std::error_code ec;
  fs::remove_all(work_, ec);
}

std::string Snmpd::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string Snmpd::log() const {
  std::ifstream in(work_ + "/snmpd.log");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void Snmpd::spawn() {
  // -C keeps the system's files out, and with them the persistent folder's
  // own file, which is where snmpd keeps its engine id and boots: it is
  // named again here, or every start would be a new engine with boots 1.
  const std::string persistent = persist_ + "/snmpd.conf";
  // Created only when missing: opening it for writing on a restart would empty it and lose the
  // saved engine state.
  if (!fs::exists(persistent)) std::ofstream(persistent).close();
  std::vector<std::string> args = {"/usr/sbin/snmpd", "-f", "-Lo", "-C", "-c",
                                   work_ + "/snmpd.conf," + persistent, "-p", work_ + "/snmpd.pid",
                                   "-M", "/dev/null", "-m", ""};
  pid_ = spawn_agent(std::move(args),
                     {"SNMP_PERSISTENT_DIR=" + persist_, "PATH=/usr/bin:/bin", "HOME=" + work_},
                     work_ + "/snmpd.log");
}

void Snmpd::start() {
  if (pid_ > 0) return;
  spawn();
  if (wait_until_answering(pid_, port_, "controller", "1.3.6.1.4.1.2011.6.178.1.1.1.1.1.0",
                           std::chrono::seconds(20))) {
    return;
  }
  stop();
  throw std::runtime_error("snmpd did not answer on " + address() + "; its log:\n" + log());
}

void Snmpd::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  int status = 0;
  // A signal can interrupt the wait; without the retry the child would stay unreaped once pid_ is
  // reset.
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace tavrel_test
