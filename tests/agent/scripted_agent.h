// Our scripted SNMP agent: real UDP on 127.0.0.1, requests parsed and
// responses built with net-snmp's own encoder, but every answer chosen by a
// test script - for the faults no real agent produces on demand.
#pragma once

#include <sys/socket.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "request_log.h"
#include "snmprec.h"

namespace tavrel_test {

using Oid = std::vector<oid>;  // net-snmp's component type (32-bit on armhf)

[[nodiscard]] Oid make_oid(std::string_view dotted);  // "1.3.6.1" or ".1.3.6.1"
[[nodiscard]] std::string to_string(const Oid& name);
[[nodiscard]] Oid to_oid(const OidComponents& components);

// One variable binding of a scripted response. `type` is the ASN.1 type put
// on the wire; `value` must fit it:
//   integer types (ASN_INTEGER)                    -> std::int64_t
//   ASN_COUNTER/GAUGE/TIMETICKS/UINTEGER/COUNTER64 -> std::uint64_t
//   octet types (OCTET STRING, Opaque, IpAddress, NsapAddress, BIT STRING) -> std::string
//   ASN_OPAQUE_FLOAT                               -> float
//   ASN_OPAQUE_DOUBLE                              -> double
//   ASN_OBJECT_ID                                  -> Oid
//   ASN_NULL and the exceptions 0x80..0x82         -> std::monostate
// A type net-snmp cannot encode (e.g. 0x48 or 0xC4) is refused: the response
// is not sent and the agent records an error.
struct Binding {
  using Value =
      std::variant<std::monostate, std::int64_t, std::uint64_t, std::string, float, double, Oid>;
  Oid name;
  u_char type = ASN_NULL;
  Value value;

  static Binding integer(Oid name, std::int64_t v) { return {std::move(name), ASN_INTEGER, v}; }
  static Binding unsigned32(Oid name, u_char type, std::uint64_t v) {
    return {std::move(name), type, v};
  }
  static Binding counter64(Oid name, std::uint64_t v) {
    return {std::move(name), ASN_COUNTER64, v};
  }
  static Binding octets(Oid name, std::string v, u_char type = ASN_OCTET_STR) {
    return {std::move(name), type, std::move(v)};
  }
  static Binding real(Oid name, float v) { return {std::move(name), ASN_OPAQUE_FLOAT, v}; }
  static Binding object_id(Oid name, Oid v) {
    return {std::move(name), ASN_OBJECT_ID, std::move(v)};
  }
  static Binding null(Oid name) { return {std::move(name), ASN_NULL, std::monostate{}}; }
  // SNMP_NOSUCHOBJECT, SNMP_NOSUCHINSTANCE or SNMP_ENDOFMIBVIEW.
  static Binding exception(Oid name, u_char type) {
    return {std::move(name), type, std::monostate{}};
  }
};

// What one request looked like on the wire.
struct Request {
  long version = -1;  // SNMP_VERSION_1 / SNMP_VERSION_2c
  std::string community;
  int pdu_type = 0;  // SNMP_MSG_GET, SNMP_MSG_GETNEXT, SNMP_MSG_GETBULK, ...
  long request_id = 0;
  // GETBULK: non-repeaters and max-repetitions; other PDUs: the error
  // status and index fields, which share the places on the wire.
  long non_repeaters = 0;
  long max_repetitions = 0;
  std::vector<Oid> names;       // the requested names, in order
  std::vector<u_char> types;    // the value types sent with them (NULL for reads)
  std::uint16_t peer_port = 0;  // the client's source port
  std::chrono::steady_clock::time_point received;
};

// The script's answer to one request.
struct Reply {
  bool drop = false;  // send nothing at all
  long error_status = 0;
  long error_index = 0;
  std::vector<Binding> bindings;
  std::optional<long> request_id;        // answer as if for another request
  std::optional<std::string> community;  // answer with another community
  std::string raw;                       // when not empty: sent verbatim instead
  // Wait this long before sending; the agent reads no other request
  // meanwhile. Cut short when the agent shuts down.
  std::chrono::milliseconds delay{0};
  // More datagrams for the same request, sent after this one (duplicates,
  // stale answers, ...). Their own `then` lists are ignored.
  std::vector<Reply> then;

  static Reply none() {
    Reply r;
    r.drop = true;
    return r;
  }
  static Reply error(long status, long index) {
    Reply r;
    r.error_status = status;
    r.error_index = index;
    return r;
  }
  static Reply with(std::vector<Binding> bindings) {
    Reply r;
    r.bindings = std::move(bindings);
    return r;
  }
};

// `ip` (an IPv4 or IPv6 address text) and `port` as the socket calls take
// them; returns the address's length, 0 when `ip` is no address.
socklen_t socket_address(const std::string& ip, std::uint16_t port, sockaddr_storage& out);

// Called on the agent's thread for every request that parsed, with its
// 0-based position among all parsed requests.
using Script = std::function<Reply(const Request&, int exchange_index)>;

class ScriptedAgent : public RequestLog<Request> {
 public:
  enum class Family { kIPv4, kIPv6 };
  // Binds 127.0.0.1:`port` (::1 with kIPv6; 0: a free port) and starts
  // serving at once. Throws std::system_error when the socket cannot be set
  // up.
  explicit ScriptedAgent(Script script, std::uint16_t port = 0, Family family = Family::kIPv4);
  ~ScriptedAgent();  // stops the thread (also during a delay) and closes the socket

  ScriptedAgent(const ScriptedAgent&) = delete;
  ScriptedAgent& operator=(const ScriptedAgent&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // "127.0.0.1:PORT", or "udp6:[::1]:PORT" with kIPv6.
  [[nodiscard]] std::string address() const;

  // Replaces the script; takes effect with the next request.
  void set_script(Script script);

  // What it saw (requests, datagrams that did not parse as SNMPv1/v2c
  // messages, its own errors) is asked of its RequestLog.

  // The request count once every datagram that reached the socket before
  // the call was handled (a loaded machine may read them late), waiting at
  // most `timeout` for that.
  [[nodiscard]] std::size_t settled_request_count(std::chrono::milliseconds timeout) const;

 private:
  void run();
  void handle(const unsigned char* data, std::size_t size, const void* peer, unsigned peer_len);
  bool sleep_unless_stopped(std::chrono::milliseconds d);
  void send_reply(const Request& request, const Reply& reply, const void* peer, unsigned peer_len);

  int sock_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  Family family_ = Family::kIPv4;
  std::atomic<bool> stopping_{false};
  // From poll's wake for a datagram to the end of its handling.
  std::atomic<bool> busy_{false};

  mutable std::mutex script_mutex_;
  Script script_;

  std::thread thread_;
};

// ---- ready-made scripts -------------------------------------------------

struct TableOptions {
  // Most bindings in one response (0: no limit), like snmpsim's cap of 64.
  std::size_t max_bindings = 0;
};

// The v1/v2c message the agent sends for `reply` to `request` (net-snmp's
// encoder; `raw`, `drop`, `delay` and `then` ignored). Throws
// std::runtime_error when net-snmp cannot encode it whole.
[[nodiscard]] std::string encode_message(const Request& request, const Reply& reply);

// Sorts bindings into SNMP order (and drops later duplicates of a name).
[[nodiscard]] std::vector<Binding> sort_table(std::vector<Binding> table);

// Answers `request` from a sorted table the way an RFC 3416 agent does:
// GET exact names (noSuchObject otherwise), GETNEXT successors, GETBULK
// successors for the first non-repeaters names and up to max-repetitions
// rounds of successors for the rest; endOfMibView past the last entry.
[[nodiscard]] Reply answer_from_table(const std::vector<Binding>& sorted_table,
                                      const Request& request, const TableOptions& options = {});

// A script serving `table` (sorted here) with answer_from_table.
[[nodiscard]] Script serve_table(std::vector<Binding> table, TableOptions options = {});

// The static entries of a profile as bindings of the same types and values.
// Entries produced by variation modules are left out.
[[nodiscard]] std::vector<Binding> bindings_from_snmprec(const std::vector<SnmprecEntry>& entries);

}  // namespace tavrel_test
