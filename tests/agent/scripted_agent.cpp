/*
 * Runs a loopback UDP responder whose own thread reads SNMP datagrams, turns each into a Request,
 * logs it and sends what the test's script returns. Control goes from run to handle, which parses,
 * records and calls the script, then to send_reply, which sends raw bytes or the output of encode.
 * The test's thread shares the script (under script_mutex_), the atomic flags stopping_ and busy_,
 * and the inherited log. A pipe wakes the thread out of both poll calls for shutdown. The table
 * functions at the end build scripts that answer from a sorted list of bindings.
 */
#include "scripted_agent.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace tavrel_test {
namespace {

// Lets a unique_ptr own a PDU. snmp_free_pdu also releases the variable list and the community, so
// everything hung on the PDU must come from malloc or from net-snmp itself.
struct PduFree {
  void operator()(netsnmp_pdu* p) const { snmp_free_pdu(p); }
};
using PduPtr = std::unique_ptr<netsnmp_pdu, PduFree>;

// PDUs are allocated here rather than with snmp_pdu_create, which draws on
// net-snmp's global request-id counters that the client under test uses on
// another thread.
PduPtr blank_pdu() {
  // calloc matches the free inside snmp_free_pdu, and the zeroed fields give an empty variable
  // list and a null community, so a PDU dropped half filled can still be released.
  auto* p = static_cast<netsnmp_pdu*>(std::calloc(1, sizeof(netsnmp_pdu)));
  if (!p) throw std::bad_alloc();
  return PduPtr(p);
}

// Splits a v1/v2c message into community and PDU with net-snmp's parsers.
bool parse_message(const unsigned char* data, std::size_t size, long* version,
                   std::string* community, PduPtr* out) {
  // Works on a copy because net-snmp's parsers take a non-const pointer, while the caller's bytes
  // are const.
  std::vector<u_char> buf(data, data + size);
  u_char comm[256];
  // Goes in as the capacity of comm and comes back as the community's real length.
  size_t comm_len = sizeof comm;
  size_t len = buf.size();
  // Returns the position just after the community, where the PDU starts, and reduces len to the
  // bytes left from there. Both feed snmp_pdu_parse below.
  u_char* cp = snmp_comstr_parse(buf.data(), &len, comm, &comm_len, version);
  if (!cp) return false;
  PduPtr pdu = blank_pdu();
  // The version stands in the message header, not in the PDU bytes, so it has to be carried over
  // by hand.
  pdu->version = *version;
  if (snmp_pdu_parse(pdu.get(), cp, &len) != 0) return false;
  // Assigned by length, so a community with zero bytes in it survives. Community and out are
  // written only after the PDU parsed; version may already be set when this returns false.
  community->assign(reinterpret_cast<const char*>(comm), comm_len);
  *out = std::move(pdu);
  return true;
}

// Accepts either integer alternative of the variant, so a script may give a Counter as a signed
// number or an INTEGER as an unsigned one. The cast does no range check: int64 -1 read into a
// uint64 becomes 0xFFFFFFFFFFFFFFFF. Strings, floats, Oids and an empty value give false and leave
// out untouched.
template <typename T>
bool get_number(const Binding::Value& v, T* out) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    *out = static_cast<T>(*i);
    return true;
  }
  if (const auto* u = std::get_if<std::uint64_t>(&v)) {
    *out = static_cast<T>(*u);
    return true;
  }
  return false;
}

// Adds one scripted binding to `pdu`; an error text when its value does not
// fit its type.
std::string add_binding(netsnmp_pdu* pdu, const Binding& b) {
  const oid* name = b.name.data();
  const size_t name_len = b.name.size();
  netsnmp_variable_list* added = nullptr;
  switch (b.type) {
    case ASN_INTEGER: {
      // net-snmp takes INTEGER values as a long, hence the local of that type and its sizeof; the
      // unsigned types below go through u_long in the same way.
      long v = 0;
      if (!get_number(b.value, &v)) return "INTEGER binding needs a number";
      added = snmp_pdu_add_variable(pdu, name, name_len, b.type, &v, sizeof v);
      break;
    }
    case ASN_COUNTER:
    case ASN_GAUGE:
    case ASN_TIMETICKS:
    case ASN_UINTEGER: {
      u_long v = 0;
      if (!get_number(b.value, &v)) return "unsigned binding needs a number";
      added = snmp_pdu_add_variable(pdu, name, name_len, b.type, &v, sizeof v);
      break;
    }
    case ASN_COUNTER64:
#ifdef NETSNMP_WITH_OPAQUE_SPECIAL_TYPES
    case ASN_OPAQUE_COUNTER64:
    case ASN_OPAQUE_U64:
    case ASN_OPAQUE_I64:
#endif
    {
      std::uint64_t v = 0;
      if (!get_number(b.value, &v)) return "64-bit binding needs a number";
      counter64 c{};
      // counter64 keeps two 32-bit halves in u_long fields that may be wider, so the low half is
      // masked. For 0x100000005 high becomes 1 and low becomes 5.
      c.high = static_cast<u_long>(v >> 32);
      c.low = static_cast<u_long>(v & 0xFFFFFFFFULL);
      added = snmp_pdu_add_variable(pdu, name, name_len, b.type, &c, sizeof c);
      break;
    }
#ifdef NETSNMP_WITH_OPAQUE_SPECIAL_TYPES
    case ASN_OPAQUE_FLOAT: {
      const float* f = std::get_if<float>(&b.value);
      if (!f) return "opaque float binding needs a float";
      added = snmp_pdu_add_variable(pdu, name, name_len, b.type, f, sizeof *f);
      break;
    }
    case ASN_OPAQUE_DOUBLE: {
      const double* d = std::get_if<double>(&b.value);
      if (!d) return "opaque double binding needs a double";
      added = snmp_pdu_add_variable(pdu, name, name_len, b.type, d, sizeof *d);
      break;
    }
#endif
    case ASN_OBJECT_ID: {
      const Oid* o = std::get_if<Oid>(&b.value);
      if (!o) return "OBJECT IDENTIFIER binding needs an Oid";
      // The length is in bytes, not components: an Oid of 4 components passes 4 * sizeof(oid).
      added =
          snmp_pdu_add_variable(pdu, name, name_len, b.type, o->data(), o->size() * sizeof(oid));
      break;
    }
    case ASN_NULL:
    case SNMP_NOSUCHOBJECT:
    case SNMP_NOSUCHINSTANCE:
    case SNMP_ENDOFMIBVIEW:
      // These types have no content on the wire, so whatever b.value holds is ignored.
      added = snmp_pdu_add_variable(pdu, name, name_len, b.type, nullptr, 0);
      break;
    // Takes OCTET STRING, IpAddress, Opaque and any type not named above. A string passes this
    // check even for a type net-snmp cannot encode; the binding count in encode is what catches
    // that case.
    default: {
      const std::string* s = std::get_if<std::string>(&b.value);
      if (!s) return "binding of this type needs octets";
      added = snmp_pdu_add_variable(pdu, name, name_len, b.type, s->data(), s->size());
      break;
    }
  }
  return added ? std::string() : std::string("net-snmp refused the binding");
}

std::string hex_type(u_char t) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", t);
  return buf;
}

// Encodes the response with net-snmp; throws std::runtime_error when it
// cannot (net-snmp drops a binding of a type it cannot encode silently, so
// the message is parsed back and counted).
std::string encode(const Request& request, const Reply& reply) {
  PduPtr pdu = blank_pdu();
  pdu->version = request.version;
  pdu->command = SNMP_MSG_RESPONSE;
  // The ids and the community echo the request unless the reply overrides them. Both overrides are
  // optionals, so a request id of 0 or an empty community still counts as an override.
  pdu->reqid = reply.request_id.value_or(request.request_id);
  pdu->msgid = pdu->reqid;
  pdu->errstat = reply.error_status;
  pdu->errindex = reply.error_index;
  const std::string& community = reply.community ? *reply.community : request.community;
  // Allocated with malloc because snmp_free_pdu will free it; the extra byte keeps the size above
  // zero for an empty community.
  pdu->community = static_cast<u_char*>(std::malloc(community.size() + 1));
  std::memcpy(pdu->community, community.data(), community.size());
  pdu->community_len = community.size();
  for (std::size_t i = 0; i < reply.bindings.size(); ++i) {
    const std::string problem = add_binding(pdu.get(), reply.bindings[i]);
    if (!problem.empty())
      throw std::runtime_error("binding " + std::to_string(i) + " (" +
                               to_string(reply.bindings[i].name) + ", type " +
                               hex_type(reply.bindings[i].type) + "): " + problem);
  }

  // This session is never opened; it only gives snmp_build the version to encode for.
  netsnmp_session session;
  snmp_sess_init(&session);
  session.version = request.version;
  size_t size = 2048;
  size_t used = 0;
  // snmp_build gets the addresses of buf and size because it may reallocate the buffer to fit a
  // larger message. 2048 is thus only a starting size, and buf must be freed through its current
  // value.
  u_char* buf = static_cast<u_char*>(std::malloc(size));
  // The used > size test protects the subtraction that follows. With size 2048 and used 40, the
  // message starts at offset 2008.
  if (snmp_build(&buf, &size, &used, &session, pdu.get()) != 0 || used > size) {
    std::free(buf);
    throw std::runtime_error("snmp_build failed");
  }
  // net-snmp encodes back to front: the message ends at the buffer's end.
  std::string out(reinterpret_cast<const char*>(buf + size - used), used);
  std::free(buf);

  long version = -1;
  std::string comm;
  PduPtr back;
  if (!parse_message(reinterpret_cast<const unsigned char*>(out.data()), out.size(), &version,
                     &comm, &back))
    throw std::runtime_error("the encoded response does not parse");
  std::size_t count = 0;
  for (auto* v = back->variables; v; v = v->next_variable) ++count;
  // A dropped binding shows up only here: 3 scripted and 2 parsed back throws, and the error lists
  // every scripted type, since the count alone does not tell which one was lost.
  if (count != reply.bindings.size()) {
    std::string types;
    for (const auto& b : reply.bindings) types += " " + hex_type(b.type);
    throw std::runtime_error("net-snmp encoded " + std::to_string(count) + " of " +
                             std::to_string(reply.bindings.size()) + " bindings (types" + types +
                             ")");
  }
  return out;
}

}  // namespace

std::string encode_message(const Request& request, const Reply& reply) {
  return encode(request, reply);
}

Oid make_oid(std::string_view dotted) { return to_oid(parse_oid(dotted)); }

Oid to_oid(const OidComponents& components) { return Oid(components.begin(), components.end()); }

// Joins the components with dots and no leading dot; an empty name gives an empty string.
std::string to_string(const Oid& name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (i) out.push_back('.');
    out += std::to_string(name[i]);
  }
  return out;
}

// Tries IPv6 first, then IPv4, and returns the size of the structure it filled, which bind needs
// to match the family. The port is given in host order and stored in network order.
socklen_t socket_address(const std::string& ip, std::uint16_t port, sockaddr_storage& out) {
  out = {};
  auto& a6 = reinterpret_cast<sockaddr_in6&>(out);
  if (inet_pton(AF_INET6, ip.c_str(), &a6.sin6_addr) == 1) {
    a6.sin6_family = AF_INET6;
    a6.sin6_port = htons(port);
    return sizeof a6;
  }
  auto& a4 = reinterpret_cast<sockaddr_in&>(out);
  if (inet_pton(AF_INET, ip.c_str(), &a4.sin_addr) == 1) {
    a4.sin_family = AF_INET;
    a4.sin_port = htons(port);
    return sizeof a4;
  }
  return 0;
}

ScriptedAgent::ScriptedAgent(Script script, std::uint16_t port, Family family)
    : family_(family), script_(std::move(script)) {
  // net-snmp's session defaults are set up once, here on the creating
  // thread, before the agent thread encodes anything with them.
  netsnmp_session warm;
  snmp_sess_init(&warm);

  const bool v6 = family == Family::kIPv6;
  sock_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_storage a{};
  socklen_t len = socket_address(v6 ? "::1" : "127.0.0.1", port, a);
  // getsockname reads the address back into a, which is how port_ learns the number the kernel
  // picked when port is 0.
  if (::bind(sock_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Saved before close, which may overwrite errno.
    const int e = errno;
    ::close(sock_);
    throw std::system_error(
        e, std::generic_category(),
        std::string(v6 ? "bind [::1]:" : "bind 127.0.0.1:") + std::to_string(port));
  }
  port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6&>(a).sin6_port
                   : reinterpret_cast<sockaddr_in&>(a).sin_port);
  // run polls without a timeout, so it needs a second descriptor that the destructor can make
  // readable.
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(sock_);
    throw std::system_error(e, std::generic_category(), "pipe");
  }
  // Started last: run uses the socket, the pipe and the script at once, so all of them must be
  // ready by now.
  thread_ = std::thread(&ScriptedAgent::run, this);
}

// The order matters. stopping_ is set before the byte is written, so a thread woken by the pipe
// already sees the flag; the descriptors are closed only after the join, because the thread uses
// them until it ends. The byte is never read, so the pipe stays readable and wakes whichever poll
// comes next.
ScriptedAgent::~ScriptedAgent() {
  stopping_ = true;
  const char c = 'x';
  while (::write(wake_[1], &c, 1) < 0 && errno == EINTR) {
  }
  if (thread_.joinable()) thread_.join();
  ::close(sock_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string ScriptedAgent::address() const {
  return (family_ == Family::kIPv6 ? "udp6:[::1]:" : "127.0.0.1:") + std::to_string(port_);
}

void ScriptedAgent::set_script(Script script) {
  std::lock_guard<std::mutex> lock(script_mutex_);
  script_ = std::move(script);
}

// Waits on the pipe instead of sleeping, so that shutdown can interrupt a long scripted delay.
// Returns true when the full delay has passed and false when the agent is stopping, in which case
// the caller must not send. A poll cut short by a signal just goes round again with the time that
// is left.
bool ScriptedAgent::sleep_unless_stopped(std::chrono::milliseconds d) {
  if (d.count() <= 0) return !stopping_;
  pollfd p{wake_[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + d;
  while (!stopping_) {
    // Rounded up: the answer must never leave before the scripted delay.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
  return false;
}

// Polls every 5 ms until the queue is empty and the thread is idle. busy_ stays set through a
// reply's delay, so a slow script holds this up too. On timeout it returns the count so far, with
// nothing to tell that apart from a settled one.
std::size_t ScriptedAgent::settled_request_count(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Queued first, then busy: a datagram read after the first look has set
  // busy_ before it left the queue.
  for (;;) {
    int queued = 0;
    if (::ioctl(sock_, FIONREAD, &queued) != 0) queued = 0;
    if (queued == 0 && !busy_) break;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return request_count();
}

void ScriptedAgent::run() {
  // Larger than any UDP payload that fits an ordinary IP packet, so recvfrom does not cut a
  // datagram short.
  std::vector<unsigned char> buf(65536);
  while (!stopping_) {
    pollfd fds[2] = {{sock_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      add_error(std::string("poll: ") + std::strerror(errno));
      return;
    }
    // Looked at before the socket, so shutdown wins over datagrams still waiting in the queue.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    // Must come before recvfrom takes the datagram off the queue; otherwise settled_request_count
    // could find an empty queue and an idle agent while a request is still unrecorded.
    busy_ = true;
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    const ssize_t n =
        ::recvfrom(sock_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &peer_len);
    // n < 0: e.g. an ICMP error for an earlier answer
    if (n >= 0) handle(buf.data(), static_cast<std::size_t>(n), &peer, peer_len);
    busy_ = false;
  }
}

// Handles one datagram from parsing to the last reply. It runs on the agent thread, so the next
// datagram waits until it returns.
void ScriptedAgent::handle(const unsigned char* data, std::size_t size, const void* peer,
                           unsigned peer_len) {
  Request request;
  PduPtr pdu;
  if (!parse_message(data, size, &request.version, &request.community, &pdu)) {
    count_malformed();
    return;
  }
  request.pdu_type = pdu->command;
  request.request_id = pdu->reqid;
  request.non_repeaters = pdu->non_repeaters;
  request.max_repetitions = pdu->max_repetitions;
  for (auto* v = pdu->variables; v; v = v->next_variable) {
    // name_length counts components, so the pointer pair spans the whole name. The copy lets the
    // Request outlive the PDU.
    request.names.emplace_back(v->name, v->name + v->name_length);
    request.types.push_back(v->type);
  }
  const auto* from = static_cast<const sockaddr*>(peer);
  request.peer_port =
      ntohs(from->sa_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6*>(from)->sin6_port
                                        : reinterpret_cast<const sockaddr_in*>(from)->sin_port);
  // Taken after parsing, so it includes any time the datagram spent waiting in the socket's queue.
  request.received = std::chrono::steady_clock::now();

  // Recorded before the script runs, so a request that the script drops or throws on is still
  // counted, and a test may see it before the answer has left.
  const int index = record(request);
  Script script;
  {
    std::lock_guard<std::mutex> lock(script_mutex_);
    // Copied so that the lock is not held while the script runs. A script may therefore call
    // set_script itself, and a replacement never destroys the function being executed.
    script = script_;
  }

  Reply reply;
  try {
    // An empty std::function counts as a script that never answers.
    reply = script ? script(request, index) : Reply::none();
  } catch (const std::exception& ex) {
    add_error("script threw at exchange " + std::to_string(index) + ": " + ex.what());
    return;
  }
  // Dropping the first reply also discards its then list.
  if (reply.drop) return;
  if (!sleep_unless_stopped(reply.delay)) return;
  send_reply(request, reply, peer, peer_len);
  for (const Reply& more : reply.then) {
    // A dropped follow-up is skipped together with its delay. Delays of sent replies add up: 10 ms
    // on the first and 20 ms on the next puts the second datagram at least 30 ms after the script
    // returned.
    if (more.drop) continue;
    if (!sleep_unless_stopped(more.delay)) return;
    send_reply(request, more, peer, peer_len);
  }
}

void ScriptedAgent::send_reply(const Request& request, const Reply& reply, const void* peer,
                               unsigned peer_len) {
  std::string message;
  // Raw bytes skip encode altogether, which lets a script send messages that are deliberately
  // broken.
  if (!reply.raw.empty()) {
    message = reply.raw;
  } else {
    try {
      message = encode(request, reply);
    } catch (const std::exception& ex) {
      // A failed encoding only loses this datagram: the error is logged and handle goes on with
      // the remaining follow-ups.
      add_error("cannot encode the answer to request " + std::to_string(request.request_id) + ": " +
                ex.what());
      return;
    }
  }
  if (::sendto(sock_, message.data(), message.size(), 0, static_cast<const sockaddr*>(peer),
               static_cast<socklen_t>(peer_len)) < 0) {
    add_error(std::string("sendto: ") + std::strerror(errno));
  }
}

// ---- ready-made scripts -------------------------------------------------

namespace {

bool name_less(const Binding& a, const Binding& b) { return a.name < b.name; }

}  // namespace

// Names compare component by component as numbers, so 1.3.2 sorts before 1.3.10 and 1.3 before
// 1.3.0. The sort is stable and std::unique keeps the first of equal neighbours, so with two
// values for one name the one listed first wins.
std::vector<Binding> sort_table(std::vector<Binding> table) {
  std::stable_sort(table.begin(), table.end(), name_less);
  table.erase(std::unique(table.begin(), table.end(),
                          [](const Binding& a, const Binding& b) { return a.name == b.name; }),
              table.end());
  return table;
}

// Expects the table sorted by name, as sort_table leaves it, because each lookup is a binary
// search.
Reply answer_from_table(const std::vector<Binding>& table, const Request& request,
                        const TableOptions& options) {
  auto next = [&table](const Oid& name) {
    // upper_bound finds the first name strictly greater, so an exact match yields the entry after
    // it. Past the end, the exception carries the name that was asked for.
    auto it = std::upper_bound(table.begin(), table.end(), name,
                               [](const Oid& n, const Binding& b) { return n < b.name; });
    return it == table.end() ? Binding::exception(name, SNMP_ENDOFMIBVIEW) : *it;
  };
  Reply reply;
  switch (request.pdu_type) {
    case SNMP_MSG_GET:
      for (const Oid& name : request.names) {
        // lower_bound stops at the first name not less than the one asked for, which may be a
        // different entry; hence the equality test.
        auto it = std::lower_bound(table.begin(), table.end(), name,
                                   [](const Binding& b, const Oid& n) { return b.name < n; });
        reply.bindings.push_back(it != table.end() && it->name == name
                                     ? *it
                                     : Binding::exception(name, SNMP_NOSUCHOBJECT));
      }
      break;
    case SNMP_MSG_GETNEXT:
      for (const Oid& name : request.names) reply.bindings.push_back(next(name));
      break;
    case SNMP_MSG_GETBULK: {
      const std::size_t count = request.names.size();
      // Clamped to the range 0 to count, so a negative or oversized non-repeaters value cannot
      // push the iterator below out of the names.
      const std::size_t n = static_cast<std::size_t>(
          std::clamp<long>(request.non_repeaters, 0, static_cast<long>(count)));
      const long m = std::max<long>(request.max_repetitions, 0);
      for (std::size_t i = 0; i < n; ++i) reply.bindings.push_back(next(request.names[i]));
      // Holds the current position of each repeating column. With 3 names, 1 non-repeater and 2
      // repetitions, last has 2 entries and the answer has 1 + 2 * 2 = 5 bindings.
      std::vector<Oid> last(request.names.begin() + static_cast<long>(n), request.names.end());
      for (long rep = 0; rep < m && !last.empty(); ++rep) {
        bool all_ended = true;
        for (Oid& name : last) {
          Binding b = next(name);
          if (b.type != SNMP_ENDOFMIBVIEW) all_ended = false;
          // The next round continues from the name just returned. A column past the end gets its
          // own name back, so it keeps answering endOfMibView while the others go on.
          name = b.name;
          reply.bindings.push_back(std::move(b));
        }
        // Checked after the round was added, so the answer includes one full round of endOfMibView
        // and then stops, however large max-repetitions is.
        if (all_ended) break;
        // Only ends the loop between rounds, so a round can overshoot the limit. With a limit of 4
        // and the sizes above, the count goes 1, 3, 5 and the resize after the switch cuts it to
        // 4.
        if (options.max_bindings && reply.bindings.size() >= options.max_bindings) break;
      }
      break;
    }
    default:
      // Other PDU types, SET among them, get genErr with index 0 and no bindings.
      return Reply::error(SNMP_ERR_GENERR, 0);
  }
  if (options.max_bindings && reply.bindings.size() > options.max_bindings)
    reply.bindings.resize(options.max_bindings);
  return reply;
}

Script serve_table(std::vector<Binding> table, TableOptions options) {
  // Held by shared_ptr because handle copies the script for every request: a copy then shares one
  // table instead of duplicating it. The table is const, so the copies cannot disturb each other.
  auto sorted = std::make_shared<const std::vector<Binding>>(sort_table(std::move(table)));
  return [sorted, options](const Request& request, int) {
    return answer_from_table(*sorted, request, options);
  };
}

std::vector<Binding> bindings_from_snmprec(const std::vector<SnmprecEntry>& entries) {
  std::vector<Binding> out;
  for (const SnmprecEntry& e : entries) {
    if (!e.variation.empty()) continue;
    Oid name = to_oid(e.oid);
    // The tags are ASN.1 type bytes written in decimal: 2 is INTEGER, 70 (0x46) is Counter64. The
    // tag also decides which field of the entry holds the value.
    switch (e.tag) {
      case 2:
        out.push_back(Binding::integer(std::move(name), e.integer));
        break;
      case 65:
      case 66:
      case 67:
        out.push_back(Binding::unsigned32(std::move(name), e.asn_type(), e.unsigned_integer));
        break;
      case 70:
        out.push_back(Binding::counter64(std::move(name), e.unsigned_integer));
        break;
      case 4:
      case 64:
      case 68:
        out.push_back(Binding::octets(std::move(name), e.octets, e.asn_type()));
        break;
      case 6:
        out.push_back(Binding::object_id(std::move(name), to_oid(e.object)));
        break;
      case 5:
        out.push_back(Binding::null(std::move(name)));
        break;
      default:
        // Keeps only the type and no value. add_binding accepts that for the three exception
        // types; an entry of another type makes the whole response fail to encode once it is
        // served.
        out.push_back(Binding::exception(std::move(name), e.asn_type()));
        break;
    }
  }
  return out;
}

}  // namespace tavrel_test
