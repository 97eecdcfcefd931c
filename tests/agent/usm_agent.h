// Our scripted SNMPv3 agent: real UDP on 127.0.0.1, its own user-based
// security model (RFC 3414) with SHA-256 authentication (RFC 7860) and
// AES-128 privacy (RFC 3826) over OpenSSL's libcrypto, and every answer
// chosen by a test script - down to the bytes of single header fields,
// which no real agent mangles on demand. The digest is always computed over
// the bytes sent, so the client sees an authentic message carrying them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ber_writer.h"
#include "request_log.h"
#include "scripted_agent.h"

namespace tavrel_test {

// net-snmp's SNMP_SEC_LEVEL_* values.
enum class SecurityLevel { kNoAuthNoPriv = 1, kAuthNoPriv = 2, kAuthPriv = 3 };

// The USM counters the agent reports (RFC 3414, usmStats under
// 1.3.6.1.6.3.15.1.1). Its one user has keys for every level, so it never
// reports unsupportedSecLevels of its own.
enum class UsmReport {
  kUnsupportedSecLevels = 1,
  kNotInTimeWindows = 2,
  kUnknownUserNames = 3,
  kUnknownEngineIDs = 4,
  kWrongDigests = 5,
  kDecryptionErrors = 6,
};
[[nodiscard]] Oid report_oid(UsmReport kind);           // the counter's instance, ...1.1.N.0
[[nodiscard]] const char* report_name(UsmReport kind);  // "unknownEngineIDs", ...
inline std::ostream& operator<<(std::ostream& out, UsmReport kind) {
  return out << report_name(kind);
}

// What one request that passed the security checks looked like. The
// inherited fields are the PDU's (version is SNMP_VERSION_3, community
// empty), so answer_from_table and serve_table take it as they are.
struct UsmRequest : Request {
  long msg_id = 0;
  long msg_max_size = 0;
  SecurityLevel level = SecurityLevel::kNoAuthNoPriv;
  std::string user;
  std::string context_engine_id;
  std::string context_name;
  long boots = 0;  // as the request carried them
  long time = 0;
};

// Encodings that replace the agent's own, tag and length included, for the
// fields of an answer a test mangles. Unset: the agent's encoding.
struct UsmRawFields {
  std::optional<std::string> msg_version;
  std::optional<std::string> msg_id;
  std::optional<std::string> msg_max_size;
  std::optional<std::string> boots;  // msgAuthoritativeEngineBoots
  std::optional<std::string> time;   // msgAuthoritativeEngineTime
  std::optional<std::string> request_id;
  std::optional<std::string> error_status;
  std::optional<std::string> error_index;
};

// The script's answer to one request: a Response at the request's security
// level with its msgID, context and request id.
struct UsmReply {
  bool drop = false;  // send nothing at all
  long error_status = 0;
  long error_index = 0;
  std::vector<Binding> bindings;
  // When set: the bindings as encoded VarBinds, the VarBindList's content,
  // put on the wire as they are in place of `bindings`.
  std::optional<std::string> raw_bindings;
  UsmRawFields raw;
  // Flip one byte of the scoped PDU (its last, encrypted or not) after the
  // digest is computed: the client must refuse the message.
  bool tamper_after_digest = false;
  // A noAuthNoPriv REPORT of `forged_report` (say kNotInTimeWindows) with
  // the request's msgID, as anyone who sees the request could send it:
  // sent before the real answer, or in its place with `forged_only`.
  std::optional<UsmReport> forged_report;
  bool forged_only = false;
  // Wait this long before sending; cut short when the agent shuts down.
  std::chrono::milliseconds delay{0};

  // The same answer as a v1/v2c Reply (from answer_from_table, say): its
  // drop, error status and index, bindings, request id and delay; its
  // community, raw bytes and further datagrams are left out.
  static UsmReply from(const Reply& reply);
};

using UsmScript = std::function<UsmReply(const UsmRequest&, int exchange_index)>;

struct UsmOptions {
  std::string user = "tavrel-usm";
  std::string auth_passphrase = "usm-agent-auth-passphrase";
  std::string priv_passphrase = "usm-agent-priv-passphrase";
  // Empty: a fixed id of the agent's own (format 4, text).
  std::string engine_id;
  long boots = 1;
  long time_offset = 0;  // added to the seconds since the agent started
};

class UsmAgent : public RequestLog<UsmRequest> {
 public:
  // Derives the user's keys, binds 127.0.0.1:`port` (0: a free port) and
  // starts serving at once. Throws std::system_error when the socket cannot
  // be set up, std::runtime_error when libcrypto fails.
  explicit UsmAgent(UsmScript script, UsmOptions options = {}, std::uint16_t port = 0);
  ~UsmAgent();  // stops the thread (also during a delay) and closes the socket

  UsmAgent(const UsmAgent&) = delete;
  UsmAgent& operator=(const UsmAgent&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] std::string address() const;  // "127.0.0.1:PORT"
  [[nodiscard]] const std::string& engine_id() const { return engine_id_; }
  [[nodiscard]] const UsmOptions& options() const { return options_; }
  [[nodiscard]] long engine_time() const;  // seconds since start + time_offset

  void set_script(UsmScript script);  // takes effect with the next request

  // Its RequestLog holds the requests that passed the security checks and
  // reached the script, the datagrams that did not parse as SNMPv3 USM
  // messages, and its own errors.

  // The reports the agent sent of its own, in order (forged ones not).
  [[nodiscard]] std::vector<UsmReport> reports() const;
  void clear_requests();  // and the reports

 private:
  struct Incoming;
  static bool parse_header(Incoming& in);
  void run();
  void handle(const unsigned char* data, std::size_t size, const void* peer, unsigned peer_len);
  void report(const Incoming& in, UsmReport kind, const void* peer, unsigned peer_len);
  bool sleep_unless_stopped(std::chrono::milliseconds d);
  void send(const std::string& message, const void* peer, unsigned peer_len);
  [[nodiscard]] std::uint32_t count(UsmReport kind);

  UsmOptions options_;
  std::string engine_id_;
  std::string auth_key_;  // localised to engine_id_
  std::string priv_key_;
  std::chrono::steady_clock::time_point started_;
  std::uint64_t salt_ = 0;
  std::uint32_t counters_[7] = {};

  int sock_ = -1;
  int wake_[2] = {-1, -1};
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mutex_;  // the script and the reports
  UsmScript script_;
  std::vector<UsmReport> reports_;

  std::thread thread_;
};

// A script serving `table` (sorted here) with answer_from_table.
[[nodiscard]] UsmScript serve_table_v3(std::vector<Binding> table, TableOptions options = {});

// The VarBindList content net-snmp's encoder makes of `bindings` (the
// encodings the v1/v2c agent puts on the wire). Throws std::runtime_error
// for a binding it cannot encode.
[[nodiscard]] std::string encode_bindings(const std::vector<Binding>& bindings);

}  // namespace tavrel_test
