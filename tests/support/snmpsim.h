// snmpsimd as a child process serving a folder of .snmprec profiles on
// 127.0.0.1 and a free high UDP port, for tests that need a real agent.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tavrel_test {

class SnmpSim {
 public:
  struct Options {
    // Folder holding the .snmprec files; the community selects the file
    // (community "controller" serves controller.snmprec).
    std::string data_dir;
    // Community of the readiness probe; empty: the first profile's name.
    std::string probe_community;
    // How long start() waits for the first answer.
    std::chrono::milliseconds ready_timeout{20000};
    // More snmpsimd options, e.g. "--max-varbinds=10".
    std::vector<std::string> extra_args;
    // Program to run; the TAVREL_SNMPSIMD environment variable overrides it.
    std::string program = "snmpsimd";
  };

  // Copies the profiles into a private temporary folder (readable by the
  // unprivileged user snmpsimd drops to when run as root), picks a free
  // port and starts the simulator; returns once it answers an SNMP GET.
  // Throws std::runtime_error with snmpsimd's log when it does not come up.
  explicit SnmpSim(const std::string& data_dir);
  explicit SnmpSim(Options options);
  ~SnmpSim();  // kills and reaps the child, removes the temporary folder

  SnmpSim(const SnmpSim&) = delete;
  SnmpSim& operator=(const SnmpSim&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string address() const;  // "127.0.0.1:PORT"

  // Kills the simulator (SIGKILL) and reaps it; the port stays reserved for
  // start(). Does nothing when it is not running.
  void stop();
  // Starts it again on the same port and waits until it answers. Does
  // nothing when it is running. Throws like the constructor.
  void start();

  [[nodiscard]] bool running() const { return pid_ > 0; }
  [[nodiscard]] pid_t pid() const { return pid_; }
  // The private copy of the profiles that the simulator serves.
  [[nodiscard]] const std::string& served_dir() const { return data_copy_; }
  // Everything snmpsimd wrote to stdout/stderr so far (all runs).
  [[nodiscard]] std::string log() const;

 private:
  void prepare_folders();
  void spawn();
  bool wait_ready();
  void reap(bool kill_first);

  Options options_;
  std::string work_dir_;   // private temporary folder
  std::string data_copy_;  // work_dir_/data
  std::string cache_dir_;  // work_dir_/cache
  std::string log_path_;   // work_dir_/snmpsimd.log
  std::uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Sends one SNMPv2c GET for `oid_text` to 127.0.0.1:port and reports whether
// any SNMP response arrived within `timeout` (a liveness probe, independent
// of net-snmp).
[[nodiscard]] bool snmp_probe(std::uint16_t port, const std::string& community,
                              const std::string& oid_text,
                              std::chrono::milliseconds timeout);

// A UDP port on 127.0.0.1 that was free a moment ago.
[[nodiscard]] std::uint16_t free_udp_port();

}  // namespace tavrel_test
