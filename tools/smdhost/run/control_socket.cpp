/*
 * Answers reload requests over a Unix stream socket, and holds the asking side as well. One thread
 * polls the listener and its clients, turns a client's line into a reload number, and on later
 * passes looks for that reload's outcome, sends it as one line and closes the connection.
 * ask_reload() is the counterpart: it sends the request, waits for one line and sorts it by its
 * prefix, so the wording of the answers is part of the protocol.
 */
#include "control_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "stop_signals.h"

namespace smdhost {
namespace {

using Clock = std::chrono::steady_clock;

// A client has this long to send its request line, and it is this long at
// most; more connections than kMaxClients at once are closed at accept.
constexpr auto kRequestTime = std::chrono::seconds(5);
constexpr std::size_t kMaxRequest = 64;
constexpr std::size_t kMaxClients = 32;
constexpr const char* kEnding = "no reload: the run is ending";

std::string problem(const std::string& path, const std::string& what) {
  return "--control-socket " + path + ": " + what;
}

std::optional<sockaddr_un> unix_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating NUL has to fit as well: with Linux's 108-byte sun_path the longest path taken
  // is 107 bytes.
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return std::nullopt;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// Connects a new stream socket to path; -1 with errno set when it cannot.
int connect_to(const sockaddr_un& address) {
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // close() may overwrite errno, which ask_reload() turns into its message.
    const int saved = errno;
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// Best effort, the result is dropped: MSG_NOSIGNAL keeps a client that has gone from raising
// SIGPIPE, and MSG_DONTWAIT keeps a full buffer from stalling the one thread that serves all
// clients.
void send_line(int fd, const std::string& line) {
  const std::string text = line + "\n";
  (void)!send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

struct Client {
  int fd = -1;
  std::string request;
  Clock::time_point read_by;
  std::uint64_t reload = 0;  // the reload asked for; 0 while the line is read
};

}  // namespace

ControlServer::ControlServer(const std::string& path) : path_(path) {
  const auto address = unix_address(path);
  if (!address) throw ControlError(problem(path, "not a usable socket path"));
  // lstat, so that a symbolic link is judged itself and refused as not a socket.
  struct stat st {};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) throw ControlError(problem(path, "exists and is not a socket"));
    // A socket that answers belongs to a runner that still runs.
    const int other = connect_to(*address);
    if (other >= 0) {
      close(other);
      throw ControlError(problem(path, "another process listens on it"));
    }
    // bind() fails with EADDRINUSE while the path exists, even when nobody listens on it.
    if (unlink(path.c_str()) != 0) throw ControlError(problem(path, std::strerror(errno)));
  }
  listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener_ < 0) throw ControlError(problem(path, std::strerror(errno)));
  if (bind(listener_, reinterpret_cast<const sockaddr*>(&*address), sizeof(*address)) != 0 ||
      listen(listener_, 16) != 0) {
    const std::string why = std::strerror(errno);
    // A constructor that throws gets no destructor call, so the listener is closed here.
    close(listener_);
    throw ControlError(problem(path, why));
  }
  thread_ = std::thread([this] { serve(); });
}

ControlServer::~ControlServer() {
  // serve() looks at the flag once a pass, so the join can last a poll's 100 ms; the listener is
  // closed only after it, as the thread still uses it.
  stopping_ = true;
  thread_.join();
  close(listener_);
  unlink(path_.c_str());
}

void ControlServer::serve() {
  std::vector<Client> clients;
  std::vector<pollfd> polled;
  auto drop = [&clients](std::size_t i) {
    close(clients[i].fd);
    clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
  };
  while (!stopping_) {
    polled.assign(1, {listener_, POLLIN, 0});
    for (const Client& c : clients) polled.push_back({c.fd, POLLIN, 0});
    // A short wait: the outcome of a reload and the end are looked at between.
    (void)poll(polled.data(), polled.size(), 100);
    // Backwards, because drop(i) shifts only the clients after i, which are done: polled[i + 1]
    // stays the entry of clients[i].
    for (std::size_t i = clients.size(); i-- > 0;) {
      Client& c = clients[i];
      if ((polled[i + 1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        char buffer[kMaxRequest];
        const ssize_t n = recv(c.fd, buffer, sizeof(buffer), MSG_DONTWAIT);
        // End of input counts as gone, so a client must keep its sending side open until the
        // answer arrives.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
          drop(i);  // gone; a reload it asked for still runs
          continue;
        }
        if (n > 0 && c.reload == 0) c.request.append(buffer, static_cast<std::size_t>(n));
      }
      if (c.reload == 0) {
        const std::size_t end = c.request.find('\n');
        if (end == std::string::npos) {
          if (c.request.size() >= kMaxRequest || Clock::now() >= c.read_by) drop(i);
          continue;
        }
        // The whole line must match: "reload\r\n" has its newline at 7, not 6, and is refused.
        if (c.request.compare(0, end, "reload") != 0 || end != 6) {
          send_line(c.fd, "unknown request (only \"reload\" is served)");
          drop(i);
          continue;
        }
        c.reload = request_reload();
      }
      // Looked at before the ending, so a reload that has finished still gets its own outcome
      // during a stop.
      if (const auto outcome = wait_reload(c.reload, Clock::now())) {
        send_line(c.fd, outcome->line);
        drop(i);
      } else if (stop_requested() || reloads_closed()) {
        send_line(c.fd, kEnding);
        drop(i);
      }
    }
    // Accepted only after the loop above, since a new client has no entry in polled until the next
    // pass.
    if ((polled[0].revents & POLLIN) != 0) {
      for (;;) {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        if (clients.size() >= kMaxClients) {
          close(fd);
          continue;
        }
        clients.push_back({fd, {}, Clock::now() + kRequestTime, 0});
      }
    }
  }
  for (std::size_t i = clients.size(); i-- > 0;) {
    if (clients[i].reload != 0) send_line(clients[i].fd, kEnding);
    drop(i);
  }
}

ReloadAnswer ask_reload(const std::string& path, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  const auto address = unix_address(path);
  if (!address) return {ReloadAnswer::Kind::NoAnswer, path + ": not a usable socket path"};
  const int fd = connect_to(*address);
  if (fd < 0) {
    return {ReloadAnswer::Kind::NoAnswer,
            "no runner answers on " + path + ": " + std::strerror(errno)};
  }
  const std::string request = "reload\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
      static_cast<ssize_t>(request.size())) {
    const std::string why = std::strerror(errno);
    close(fd);
    return {ReloadAnswer::Kind::NoAnswer, "no runner answers on " + path + ": " + why};
  }
  std::string answer;
  bool closed = false;
  while (answer.find('\n') == std::string::npos && !closed) {
    // Rounded up: 0.4 ms left polls for 1 ms instead of counting as 0 and giving up early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    // A timeout and an interrupted poll both go back to the top, where the time left is worked out
    // anew.
    if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[4096];
    const ssize_t n = recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) {
      closed = n == 0 || errno != EINTR;
    } else {
      answer.append(buffer, static_cast<std::size_t>(n));
    }
  }
  close(fd);
  const std::size_t newline = answer.find('\n');
  if (newline == std::string::npos) {
    if (closed) {
      return {ReloadAnswer::Kind::NoAnswer, "the runner on " + path + " closed without an answer"};
    }
    // 2000 ms reads "2 s", 1500 ms stays "1500 ms".
    const auto ms = timeout.count();
    const std::string within =
        ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    return {ReloadAnswer::Kind::NoAnswer,
            "no answer from the runner on " + path + " within " + within};
  }
  answer.resize(newline);
  if (answer.rfind("reloaded: ", 0) == 0) return {ReloadAnswer::Kind::Reloaded, answer};
  if (answer.rfind("reload refused: ", 0) == 0) return {ReloadAnswer::Kind::Refused, answer};
  // Other lines, such as kEnding's, count as no answer but keep their text for the caller.
  return {ReloadAnswer::Kind::NoAnswer, answer};
}

}  // namespace smdhost
