// The exporter's HTTP server (Boost.Beast over Asio): one thread runs an
// event loop that holds every connection, so an idle or slow client costs a
// socket and a timer, never a thread. Each request must arrive whole within
// a deadline from its first byte (from the accept for a connection's
// first), whatever its pace; a kept-alive connection may idle for longer
// between requests; bodies are capped. Answers are made on a few threads
// of their own, so the loop goes on reading and writing meanwhile.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace smdhost::metrics {

struct ListenAddress;

// The connections the server holds at once, at most, besides its listener.
inline constexpr std::size_t kMaxConnections = 512;

// The bounds of the server; see the README's exporter section.
struct ServerLimits {
  std::chrono::milliseconds request_deadline{3000};  // a whole request, headers and body
  std::chrono::milliseconds idle_timeout{60000};     // between requests on a kept connection
  std::chrono::milliseconds answer_deadline{10000};  // a whole answer written
  std::size_t max_connections = kMaxConnections;
  std::size_t max_per_address = 16;
  std::size_t max_body = 4096;    // a larger request body is answered 413
  std::size_t max_header = 8192;  // request line and headers; larger: 431
};

struct HttpRequest {
  std::string method;
  std::string path;                            // the target without its query
  std::optional<std::string> accept_encoding;  // the first such header
  std::optional<std::string> authorization;
};

struct HttpAnswer {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // after Content-Type
  std::string body;
  // When not empty, the body instead: these texts in order, written a
  // chunk at a time (a large answer is never copied whole into one string);
  // hold keeps what they point into until the answer is written.
  std::vector<std::string_view> parts{};
  std::shared_ptr<const void> hold{};
};

// Certificate and key files of an HTTPS listener (PEM).
struct TlsFiles {
  std::string cert_file;
  std::string key_file;
  std::string named_in;  // the file that names them, for the messages
};

class HttpServer {
 public:
  using Handler = std::function<HttpAnswer(const HttpRequest&)>;

  // Listens on address (HTTPS with tls) and answers each request with
  // handler, on one of two threads, or, when waits(request) holds (a
  // handler that may wait long), on one of four others. Throws MetricsError
  // naming where ("--metrics ADDRESS: cannot listen: ...") or the file.
  HttpServer(const ListenAddress& address, const ServerLimits& limits, Handler handler,
             std::function<bool(const HttpRequest&)> waits,
             const std::optional<TlsFiles>& tls = std::nullopt);
  // Stops the loop, closes every connection and joins the threads.
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The port bound (the one chosen when the address asked for 0).
  [[nodiscard]] std::uint16_t port() const;

  struct Loop;

 private:
  std::unique_ptr<Loop> loop_;
};

}  // namespace smdhost::metrics
