// Starting an agent program (snmpsimd, snmpd) as a child of the test and
// waiting until it answers: the part both fixtures share.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tavrel_test {

// Starts args[0] (looked up on PATH when it has no slash) with `env` as its
// whole environment, standard input from /dev/null and standard output and
// error appended to log_path. Signals start as in a fresh process (the test
// may block or ignore some); the child stays in the test's process group,
// so an interrupt of the test reaches it too. Throws std::system_error when
// it cannot be started.
[[nodiscard]] pid_t spawn_agent(std::vector<std::string> args, std::vector<std::string> env,
                                const std::string& log_path);

// Waits until the child answers an SNMPv2c GET of `oid_text` for
// `community` on 127.0.0.1:port. False when the timeout passes or the child
// exits first; then `pid` is -1 when it was reaped here.
[[nodiscard]] bool wait_until_answering(pid_t& pid, std::uint16_t port,
                                        const std::string& community, const std::string& oid_text,
                                        std::chrono::milliseconds timeout);

}  // namespace tavrel_test
