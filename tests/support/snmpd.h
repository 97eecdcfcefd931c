// net-snmp's snmpd as a child process on 127.0.0.1 and a free high UDP port,
// with a configuration and a persistent folder of the test's own, serving
// the controller subtree of a .snmprec profile through a pass_persist
// script (python3), to v2c community "controller" and to the v3 users the
// test creates.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tavrel_test {

class Snmpd {
 public:
  struct Options {
    std::string profile;  // .snmprec file whose controller subtree is served
    // Lines added to snmpd.conf: createUser, rouser, engineID, ...
    std::vector<std::string> config;
  };

  // Starts snmpd and returns once it answers a v2c GET. Throws
  // std::runtime_error with its log when it does not come up.
  explicit Snmpd(Options options);
  ~Snmpd();  // stops it and removes its folders
  Snmpd(const Snmpd&) = delete;
  Snmpd& operator=(const Snmpd&) = delete;

  [[nodiscard]] std::string address() const;  // "127.0.0.1:PORT"
  // Stops it (SIGTERM, so that it saves its engine boots) and waits.
  void stop();
  // Starts it again on the same port with the same persistent folder.
  void start();
  // The persistent folder (snmpd.conf with engineBoots and the users).
  [[nodiscard]] const std::string& persistent_dir() const { return persist_; }
  [[nodiscard]] std::string log() const;

 private:
  void spawn();
  Options options_;
  std::string work_;
  std::string persist_;
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace tavrel_test
