// The runner's control socket (--control-socket PATH): a stream unix socket
// on which `smdhost reload` asks for a reload and reads its outcome, so that
// `systemctl reload` learns whether the reload was refused.
//
// The exchange is one line each way: the client sends "reload\n", the
// runner answers with its reload line ("reloaded: ..." or "reload refused:
// ...") and a newline, or with "no reload: the run is ending" when the run
// stops first, and closes the connection.
#pragma once

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

namespace smdhost {

// A socket that cannot be made; what() names the path and the problem.
class ControlError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Listens on path from construction until destruction, on one thread of its
// own that serves every connection: a client that sends nothing within a
// few seconds is dropped, and none holds another or the run loop. A stale
// socket at path (one nobody listens on) is replaced; anything else there
// is refused. The socket is removed when the server goes.
class ControlServer {
 public:
  explicit ControlServer(const std::string& path);  // throws ControlError
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

 private:
  void serve();

  std::string path_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// What a reload asked over a control socket came to.
struct ReloadAnswer {
  enum class Kind { Reloaded, Refused, NoAnswer } kind = Kind::NoAnswer;
  std::string line;  // the runner's line, or why none came
};

// Connects to the runner at path, asks for a reload and waits for its
// outcome until timeout has passed.
[[nodiscard]] ReloadAnswer ask_reload(const std::string& path, std::chrono::milliseconds timeout);

}  // namespace smdhost
