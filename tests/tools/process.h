// A child process with its standard output and error captured, for tests
// that run the project's programs as a user would.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace tavrel_test {

// The child's RLIMIT_NOFILE, set after fork and before exec.
struct FileLimit {
  unsigned long soft;
  unsigned long hard;
};

class Child {
 public:
  // Starts argv[0] (a path) with the arguments, in the folder cwd (empty:
  // the test's own), stdin from /dev/null, under `files` when given.
  // Throws std::runtime_error.
  Child(const std::vector<std::string>& argv, const std::string& cwd = "",
        std::optional<FileLimit> files = std::nullopt);
  ~Child();  // kills a child still running and reaps it

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Reads output until stdout holds at least `lines` complete lines or the
  // child closed it; false when the limit ran out first (a hang guard).
  bool wait_for_lines(std::size_t lines, std::chrono::seconds limit);
  // Reads output until stderr holds text or the child closed it; false when
  // the limit ran out first.
  bool wait_for_err(const std::string& text, std::chrono::seconds limit);
  // Reads whatever output comes for the given time (keeps the child's pipes
  // from filling while a test does other things).
  void pump_for(std::chrono::milliseconds duration);
  void signal(int sig);
  [[nodiscard]] pid_t pid() const { return pid_; }
  // Reads all output and reaps the child; returns the exit status, or 128 +
  // the signal number when a signal ended it, or -1 when the limit ran out
  // (the child is then killed).
  int wait(std::chrono::seconds limit);

  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  std::vector<std::string> out_lines() const;
  std::vector<std::string> err_lines() const;

 private:
  // Reads what is available within `timeout`; false when both pipes closed.
  bool pump(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
};

// Runs a program to its end; see Child::wait.
struct Finished {
  int status;
  std::string out;
  std::string err;
};
Finished run_program(const std::vector<std::string>& argv, const std::string& cwd = "",
                     std::chrono::seconds limit = std::chrono::seconds(120),
                     std::optional<FileLimit> files = std::nullopt);

std::vector<std::string> split_lines(const std::string& text);

// program with args, behind the emulator an armhf build runs it under: the
// emulator's command line travels as one text with '|' between its words
// (empty natively).
std::vector<std::string> emulated_command(const std::string& emulator, const std::string& program,
                                          const std::vector<std::string>& args);

}  // namespace tavrel_test
