/*
 * Starts a program by fork and exec with its stdout and stderr on two pipes, and gathers what it
 * writes into two strings. The wait functions and the timed pump loop over one poll step, which
 * appends what has arrived and sets a pipe's descriptor to -1 at its end. Those descriptors and
 * the process id are the shared state: -1 means closed or already reaped. Output moves only while
 * a caller pumps, so a child that writes much can block on a full pipe between calls.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tavrel_test {

// A final line end adds no empty line, but empty lines inside are kept: "a\n\nb\n" gives "a", "",
// "b", and an empty text gives none.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

Child::Child(const std::vector<std::string>& argv, const std::string& cwd,
             std::optional<FileLimit> files) {
  int out[2];
  int err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  // Built before the fork, so the child need not allocate. The pointers lead into argv's strings,
  // and execv needs the null at the end.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) {
    // The child: unblock what the test runner may have blocked.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    const int in = open("/dev/null", O_RDONLY);
    dup2(in, 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Only what the test gives: a descriptor the test runner left open
    // would count against a limit the test sets.
    close_range(3, ~0U, 0);
    // Failures from here on reach the test only as exit statuses: 126 for the folder, 125 for the
    // limit, 127 for the exec.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    if (files) {
      const rlimit limit{static_cast<rlim_t>(files->soft), static_cast<rlim_t>(files->hard)};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(125);
    }
    execv(args[0], args.data());
    _exit(127);
  }
  // While the parent held a write end, the pipe would never report its end and wait() would run to
  // its limit.
  close(out[1]);
  close(err[1]);
  out_fd_ = out[0];
  err_fd_ = err[0];
}

Child::~Child() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (out_fd_ >= 0) close(out_fd_);
  if (err_fd_ >= 0) close(err_fd_);
}

bool Child::pump(std::chrono::milliseconds timeout) {
  pollfd fds[2];
  nfds_t n = 0;
  if (out_fd_ >= 0) fds[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) fds[n++] = {err_fd_, POLLIN, 0};
  if (n == 0) return false;
  // A timeout or an interrupted poll still counts as open; callers check their own deadlines.
  if (poll(fds, n, static_cast<int>(timeout.count())) <= 0) return true;
  for (nfds_t i = 0; i < n; ++i) {
    if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    char buffer[65536];
    const ssize_t got = read(fds[i].fd, buffer, sizeof(buffer));
    std::string& sink = fds[i].fd == out_fd_ ? out_ : err_;
    if (got > 0) {
      sink.append(buffer, static_cast<std::size_t>(got));
    } else {
      // End of file or a read error retires this pipe alone; the other is still read.
      int& fd = fds[i].fd == out_fd_ ? out_fd_ : err_fd_;
      close(fd);
      fd = -1;
    }
  }
  return true;
}

bool Child::wait_for_lines(std::size_t lines, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Counted over all output since the start, and before the closed check, so lines that came
    // with the end of the pipe count.
    std::size_t complete = 0;
    for (char c : out_) complete += c == '\n';
    if (complete >= lines) return true;
    if (out_fd_ < 0) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pump(std::chrono::milliseconds(100));
  }
}

bool Child::wait_for_err(const std::string& text, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (err_.find(text) != std::string::npos) return true;
    if (err_fd_ < 0) return false;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pump(std::chrono::milliseconds(100));
  }
}

void Child::pump_for(std::chrono::milliseconds duration) {
  const auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !pump(left)) return;
  }
}

void Child::signal(int sig) {
  if (pid_ > 0) kill(pid_, sig);
}

int Child::wait(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Both pipes must end before the child is reaped, so a descendant that still holds one prolongs
  // the wait.
  while (out_fd_ >= 0 || err_fd_ >= 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return -1;
    }
    pump(std::chrono::milliseconds(100));
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

std::vector<std::string> Child::out_lines() const { return split_lines(out_); }
std::vector<std::string> Child::err_lines() const { return split_lines(err_); }

Finished run_program(const std::vector<std::string>& argv, const std::string& cwd,
                     std::chrono::seconds limit, std::optional<FileLimit> files) {
  Child child(argv, cwd, files);
  const int status = child.wait(limit);
  return {status, child.out(), child.err()};
}

std::vector<std::string> emulated_command(const std::string& emulator, const std::string& program,
                                          const std::vector<std::string>& args) {
  std::vector<std::string> command;
  std::size_t start = 0;
  while (start < emulator.size()) {
    // With no '|' left, the word ends at the text's end, and start then passes it and stops the
    // loop. Empty words are dropped: "a||b" gives "a", "b".
    const std::size_t end = std::min(emulator.find('|', start), emulator.size());
    if (end > start) command.push_back(emulator.substr(start, end - start));
    start = end + 1;
  }
  command.push_back(program);
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

}  // namespace tavrel_test
