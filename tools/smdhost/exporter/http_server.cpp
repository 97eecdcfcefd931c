/*
 * Serves HTTP, over TLS if configured, with one loop thread for the socket work and two thread
 * pools that make the answers. Loop accepts a socket, asks ConnectionCaps whether it may stay and
 * starts a Connection. That reads a request, hands it to a pool, gets the answer posted back to
 * the loop, writes it, and then reads the next request or closes. Connection state stays on the
 * loop's thread and so needs no lock. Pending handlers own a Connection through shared_ptr; Loop
 * keeps plain pointers, which a connection removes when it closes.
 */
#include "http_server.h"

#include <algorithm>
#include <array>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <thread>
#include <type_traits>
#include <unordered_map>

#include "connection_caps.h"
#include "metrics.h"
#include "parts_body.h"

namespace smdhost::metrics {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The reason phrases the exporter has always sent.
const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 202:
      return "Accepted";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Payload Too Large";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    default:
      return "Error";
  }
}

HttpAnswer plain(int status, const std::string& line) {
  return {status, "text/plain; charset=utf-8", {}, line + "\n"};
}

// Lets Loop keep plain and TLS connections, two different instantiations of Connection, in one
// map.
class Session {
 public:
  virtual ~Session() = default;
  virtual void start() = 0;
  virtual void close() = 0;
};

}  // namespace

struct HttpServer::Loop {
  Loop(const ServerLimits& l, Handler h, std::function<bool(const HttpRequest&)> w)
      : limits(l),
        handler(std::move(h)),
        waits(std::move(w)),
        caps(l.max_connections, l.max_per_address) {}

  void accept();
  void admit(tcp::socket socket);
  // close() calls forget(), which erases the entry found points to, so found must not be used
  // after it.
  void evict(ConnectionCaps::Id id) {
    const auto found = sessions.find(id);
    if (found != sessions.end()) found->second->close();
  }
  void forget(ConnectionCaps::Id id) {
    caps.remove(id);
    sessions.erase(id);
  }

  const ServerLimits limits;
  const Handler handler;
  const std::function<bool(const HttpRequest&)> waits;
  // The loop's thread alone touches these two.
  ConnectionCaps caps;
  // Plain pointers: the handlers pending on a connection own it. caps and this map are declared
  // before io so that they outlive it: destroying io drops the pending handlers, and a connection
  // that dies that way still calls forget().
  std::unordered_map<ConnectionCaps::Id, Session*> sessions;
  ConnectionCaps::Id next_id = 0;
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::optional<asio::ssl::context> tls;
  tcp::acceptor acceptor{io};
  asio::steady_timer retry{io};
  // Two pools, so that the requests waits picks out can fill the four threads of waiters and still
  // leave these two free for the others.
  asio::thread_pool answers{2};
  asio::thread_pool waiters{4};
  std::thread thread;
};

namespace {

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// One connection, from its accept to its close, on the loop's thread; its
// answers are made on a pool and written back on the loop.
template <class Stream>
class Connection : public Session, public std::enable_shared_from_this<Connection<Stream>> {
  static constexpr bool kTls = std::is_same_v<Stream, TlsStream>;

 public:
  // tls is empty for a plain stream and the ssl::context for a TLS one: what each stream type
  // takes after the socket.
  template <class... Tls>
  Connection(HttpServer::Loop& loop, ConnectionCaps::Id id, tcp::socket socket, Tls&... tls)
      : loop_(loop), id_(id), stream_(std::move(socket), tls...) {}
  // Reached without close() when the handlers are dropped, as at shutdown; the loop's map would
  // otherwise keep a pointer to a dead object.
  ~Connection() override {
    if (!closed_) loop_.forget(id_);
  }

  void start() override {
    // Covers the TLS handshake and the first request together: read_request() does not renew it
    // for a new connection, so a slow handshake leaves less time for the request.
    lowest().expires_after(loop_.limits.request_deadline);
    if constexpr (kTls) {
      loop_.caps.waiting(id_);
      stream_.async_handshake(asio::ssl::stream_base::server,
                              [self = this->shared_from_this()](beast::error_code ec) {
                                if (ec) return self->close();
                                self->read_request();
                              });
    } else {
      read_request();
    }
  }

  // Closing ends a pending operation with an error, and its handler calls this again; closed_
  // turns that second call into nothing.
  void close() override {
    if (closed_) return;
    closed_ = true;
    loop_.forget(id_);
    lowest().close();
  }

 private:
  // Deadlines and socket belong to the TCP layer, which under TLS lies inside stream_. An
  // operation that passes its deadline ends with an error, and its handler closes the connection.
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  // A connection's first request counts from its accept; a later one may
  // idle for a while first, then counts from its first byte.
  void read_request() {
    if (closed_) return;
    loop_.caps.waiting(id_);
    // A parser serves one message, so each request gets a new one with its limits set again.
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(loop_.limits.max_header));
    parser_->body_limit(loop_.limits.max_body);
    // With bytes of the next request already in buffer_ the client is not idle, and the request
    // deadline starts at once.
    if (kept_ && buffer_.size() == 0) {
      lowest().expires_after(loop_.limits.idle_timeout);
      stream_.async_read_some(buffer_.prepare(2048), [self = this->shared_from_this()](
                                                         beast::error_code ec, std::size_t n) {
        if (ec) return self->close();
        self->buffer_.commit(n);
        self->lowest().expires_after(self->loop_.limits.request_deadline);
        self->read_whole();
      });
      return;
    }
    if (kept_) lowest().expires_after(loop_.limits.request_deadline);
    read_whole();
  }

  void read_whole() {
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                       self->on_read(ec);
                     });
  }

  void on_read(beast::error_code ec) {
    if (closed_) return;
    if (ec == http::error::body_limit) {
      // The rest of the body is unread, so the connection cannot serve another request: keep is
      // false.
      return write(plain(413, "a request here takes no body of more than " +
                                  std::to_string(loop_.limits.max_body) + " bytes"),
                   false);
    }
    if (ec == http::error::header_limit) {
      return write(plain(431, "request headers too large"), false);
    }
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) return close();
    // Beast's HTTP errors share one category, so this catches the ones not handled above. The
    // order matters: the limits and the ended stream belong to that category too.
    if (ec && ec.category() == http::make_error_code(http::error::bad_method).category()) {
      return write(plain(400, "not an HTTP request"), false);
    }
    if (ec) return close();  // the deadline, a reset, a TLS failure

    const auto& message = parser_->get();
    HttpRequest request;
    request.method = std::string(message.method_string());
    const std::string target(message.target());
    // Without a query find() gives npos and substr() takes the whole target; /metrics?x=1 gives
    // /metrics.
    request.path = target.substr(0, target.find('?'));
    if (const auto found = message.find(http::field::accept_encoding); found != message.end()) {
      request.accept_encoding = std::string(found->value());
    }
    if (const auto found = message.find(http::field::authorization); found != message.end()) {
      request.authorization = std::string(found->value());
    }
    // An HTTP/1.0 connection closes after its answer even when the client asked to keep it.
    const bool keep = message.version() == 11 && message.keep_alive();
    head_ = message.method() == http::verb::head;
    // Takes the connection off the list of those that may be evicted, until send() puts it back.
    loop_.caps.busy(id_);
    // waits runs on the loop's thread, so every other connection stands still until it returns.
    auto& pool = loop_.waits && loop_.waits(request) ? loop_.waiters : loop_.answers;
    asio::post(pool, [self = this->shared_from_this(), request = std::move(request), keep] {
      HttpAnswer answer;
      try {
        answer = self->loop_.handler(request);
      } catch (const std::exception& e) {
        answer = plain(500, std::string("cannot answer: ") + e.what());
      }
      // Back to the loop's thread, where the stream and the caps may be touched.
      asio::post(self->loop_.io, [self, answer = std::move(answer), keep]() mutable {
        self->write(std::move(answer), keep);
      });
    });
  }

  void write(HttpAnswer answer, bool keep) {
    if (closed_) return;
    if (answer.parts.empty()) {
      auto response = std::make_shared<http::response<http::string_body>>(
          static_cast<http::status>(answer.status), 11);
      // The size is sent for a HEAD too, so it reports the length a GET would; it is read before
      // the body is moved away.
      head(*response, answer, answer.body.size(), keep);
      if (!head_) response->body() = std::move(answer.body);
      return send(std::move(response), keep);
    }
    auto response =
        std::make_shared<http::response<PartsBody>>(static_cast<http::status>(answer.status), 11);
    std::size_t size = 0;
    for (const std::string_view part : answer.parts) size += part.size();
    head(*response, answer, size, keep);
    if (!head_) {
      PartsBody::value_type& body = response->body();
      body.parts = std::move(answer.parts);
      body.hold = std::move(answer.hold);
      body.size = size;
    }
    send(std::move(response), keep);
  }

  template <class Response>
  void head(Response& response, const HttpAnswer& answer, std::size_t size, bool keep) {
    response.reason(reason_phrase(answer.status));
    response.set(http::field::content_type, answer.content_type);
    for (const auto& [name, value] : answer.headers) response.set(name, value);
    // Set after the answer's own headers, so a Content-Length among them is replaced by the size
    // counted here.
    response.content_length(size);
    if (!keep) response.set(http::field::connection, "close");
  }

  template <class Response>
  void send(std::shared_ptr<Response> response, bool keep) {
    // A client that reads its answer slowly waits, and may be evicted.
    loop_.caps.waiting(id_);
    lowest().expires_after(loop_.limits.answer_deadline);
    // async_write() only refers to the response, so the handler holds a pointer to it until the
    // write ends.
    http::async_write(
        stream_, *response,
        [self = this->shared_from_this(), response, keep](beast::error_code ec, std::size_t) {
          if (ec) return self->close();
          if (keep) {
            self->kept_ = true;
            return self->read_request();
          }
          self->finish();
        });
  }

  // The answer is out and the connection ends: the client reads to its
  // end, so the closing waits (a second at most) for the client's own
  // close rather than reset what it may not have read yet.
  void finish() {
    // One deadline for the whole closing: drain() does not renew it, so a client that keeps
    // sending is cut off as well.
    lowest().expires_after(std::chrono::seconds(1));
    if constexpr (kTls) {
      stream_.async_shutdown(
          [self = this->shared_from_this()](beast::error_code) { self->close(); });
    } else {
      beast::error_code ignored;
      lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
      drain();
    }
  }

  void drain() {
    buffer_.consume(buffer_.size());
    stream_.async_read_some(asio::buffer(scratch_),
                            [self = this->shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->drain();
                            });
  }

  HttpServer::Loop& loop_;
  const ConnectionCaps::Id id_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::array<char, 512> scratch_{};
  bool kept_ = false;    // answered a request before
  bool head_ = false;    // the request is a HEAD: the answer without its body
  bool closed_ = false;  // closed, and forgotten by the loop
};

}  // namespace

void HttpServer::Loop::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors, for instance: one that only waits makes room,
      // and the connection waits in the backlog until then.
      if (const auto victim = caps.longest_waiting()) evict(*victim);
      // The pause keeps a lasting error from turning into a busy loop of failing accepts.
      retry.expires_after(std::chrono::milliseconds(50));
      retry.async_wait([this](beast::error_code e) {
        if (!e) accept();
      });
      return;
    }
    admit(std::move(socket));
    accept();
  });
}

void HttpServer::Loop::admit(tcp::socket socket) {
  beast::error_code ec;
  const tcp::endpoint remote = socket.remote_endpoint(ec);
  if (ec) return;  // gone already
  asio::ip::address from = remote.address();
  // A socket listening on IPv6 can report an IPv4 client in mapped form; turned back, the client
  // has the same key for its cap in either form.
  if (from.is_v6() && from.to_v6().is_v4_mapped()) {
    from = asio::ip::make_address_v4(asio::ip::v4_mapped, from.to_v6());
  }
  const std::string key = from.to_string();
  const ConnectionCaps::Admission admission = caps.admit(key);
  if (!admission.admitted) return;  // every one of them busy: the socket closes here
  if (admission.evict) evict(*admission.evict);
  // Ids rise and are not reused, so a forgotten id cannot come to name a newer connection.
  const ConnectionCaps::Id id = ++next_id;
  std::shared_ptr<Session> session;
  if (tls) {
    session = std::make_shared<Connection<TlsStream>>(*this, id, std::move(socket), *tls);
  } else {
    session = std::make_shared<Connection<beast::tcp_stream>>(*this, id, std::move(socket));
  }
  // Has to precede start(), which marks the id as waiting: caps ignores an id it does not hold.
  caps.add(id, key);
  sessions[id] = session.get();
  session->start();
}

HttpServer::HttpServer(const ListenAddress& address, const ServerLimits& limits, Handler handler,
                       std::function<bool(const HttpRequest&)> waits,
                       const std::optional<TlsFiles>& tls)
    : loop_(std::make_unique<Loop>(limits, std::move(handler), std::move(waits))) {
  const std::string where = "--metrics " +
                            (address.ipv6 ? "[" + address.host + "]" : address.host) + ":" +
                            std::to_string(address.port);
  if (tls) {
    auto& context = loop_->tls.emplace(asio::ssl::context::tls_server);
    context.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                        asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                        asio::ssl::context::no_tlsv1_1);
    beast::error_code ec;
    const std::string named = tls->named_in.empty() ? std::string() : tls->named_in + ": ";
    for (const auto& [what, file] :
         {std::pair<const char*, const std::string&>{"cert_file", tls->cert_file},
          {"key_file", tls->key_file}}) {
      // Opened just to tell a file that cannot be read from one whose content is unusable; each
      // gets its own message.
      if (std::FILE* f = std::fopen(file.c_str(), "rb")) {
        std::fclose(f);
      } else {
        throw MetricsError(named + what + " " + file + ": cannot read: " + std::strerror(errno));
      }
    }
    context.use_certificate_chain_file(tls->cert_file, ec);
    if (ec) {
      throw MetricsError(named + "cert_file " + tls->cert_file +
                         ": cannot use as a certificate: " + ec.message());
    }
    // Loaded after the certificate, so that OpenSSL checks the key against it and a mismatched
    // pair fails here, not at a handshake.
    context.use_private_key_file(tls->key_file, asio::ssl::context::pem, ec);
    if (ec) {
      throw MetricsError(named + "key_file " + tls->key_file +
                         ": cannot use as the certificate's private key: " + ec.message());
    }
  }
  beast::error_code ec;
  const asio::ip::address host = asio::ip::make_address(address.host, ec);
  if (ec) throw MetricsError(where + ": cannot listen: " + ec.message());
  const tcp::endpoint endpoint(host, address.port);
  auto& acceptor = loop_->acceptor;
  // Each step runs only if the ones before it worked, so ec holds the first failure.
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) throw MetricsError(where + ": cannot listen: " + ec.message());
  loop_->accept();
  // Started last: when a step above throws, ~HttpServer() does not run, and destroying a thread
  // that was not joined would end the process.
  loop_->thread = std::thread([loop = loop_.get()] {
    // run() may be called again after an exception without a restart. It returns normally once the
    // destructor stops it; the work guard keeps it from ending for lack of work.
    for (;;) {
      try {
        loop->io.run();
        return;
      } catch (const std::exception&) {
        // A handler that threw (out of memory): the loop goes on.
      }
    }
  });
}

// The loop stops first, so no new request reaches the pools. The joins then wait for answers being
// made, which use the handler and io in Loop; those still queued are dropped.
HttpServer::~HttpServer() {
  loop_->io.stop();
  if (loop_->thread.joinable()) loop_->thread.join();
  loop_->answers.stop();
  loop_->waiters.stop();
  loop_->answers.join();
  loop_->waiters.join();
}

// Asks the socket, so that for an address with port 0 it gives the port the system chose; 0 when
// that cannot be read.
std::uint16_t HttpServer::port() const {
  beast::error_code ec;
  return loop_->acceptor.local_endpoint(ec).port();
}

}  // namespace smdhost::metrics
