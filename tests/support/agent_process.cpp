/*
 * Launches an agent program with a controlled environment, descriptors and signal state, then
 * polls until it answers SNMP. The pid from spawn_agent goes to wait_until_answering, which clears
 * it if it reaps the child; otherwise the caller still has a child to reap, even after a timeout.
 */
#include "agent_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <system_error>
#include <thread>

#include "snmpsim.h"

namespace tavrel_test {

pid_t spawn_agent(std::vector<std::string> args, std::vector<std::string> env,
                  const std::string& log_path) {
  // These pointers borrow the strings' own buffers, so args and env must stay unmodified until the
  // spawn.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Must follow the open of 1: both descriptors then share one file offset.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Without these flags the mask and default set above are ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0], &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns its error number, so errno is not consulted.
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start " + args[0]);
  return pid;
}

bool wait_until_answering(pid_t& pid, std::uint16_t port, const std::string& community,
                          const std::string& oid_text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;  // exited during start-up (bad option, port taken, ...)
      return false;
    }
    if (snmp_probe(port, community, oid_text, std::chrono::milliseconds(200))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // On timeout the child may still run, so pid is kept.
  return false;
}

}  // namespace tavrel_test
