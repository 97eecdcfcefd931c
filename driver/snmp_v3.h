// SNMPv3 with the user-based security model (USM) over the library's single
// sessions: the library's v3 set-up, done once and only for a v3 device; the
// keys a device derives from its passphrases; the lock around the library's
// process-wide v3 state; and the reasons a v3 exchange fails.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include "v3_settings.h"

namespace snmp_v3 {

// Guards the library's v3 state that every v3 session of the process shares:
// the USM user list (users are added, looked up and replaced by engine id and
// name), the engine-time list (boots and time of each agent, updated from
// every authenticated answer), the discovered engine ids copied into
// sessions, and the salt counters of the privacy protocols. Every send, read,
// timeout, open and close of a v3 session runs under it; v2c sessions never
// take it. Taken before snmp_process::session_mutex() where both are held.
std::mutex& mutex();

// Whether calls on an open single-session handle must hold mutex().
[[nodiscard]] bool needs_lock(void* handle);

// Registers the USM with the library, once per process and only when a v3
// device asks for it. Reads no configuration file and writes no persistent
// state: the engine ids and boots the library learns stay in memory. False
// when the library cannot take v3 sessions here (the line it wrote says why).
[[nodiscard]] bool ensure_ready();

// The session fields of one device's v3 settings: protocols and the keys
// derived from its passphrases (Ku, before localisation to an engine). The
// keys are wiped when it goes; nothing here is ever printed.
class Credentials {
 public:
  Credentials() = default;
  Credentials(const Credentials&) = delete;
  Credentials& operator=(const Credentials&) = delete;
  ~Credentials();

  // Derives the keys of a usable v3 reading. Returns the refusal's text
  // (naming the key, never a passphrase) when the library derives none.
  [[nodiscard]] std::string derive(const v3_settings::Reading& reading);
  // Points the v3 fields of `session` at these credentials (the names and
  // protocol oids stay owned here) and copies the keys into it.
  void apply(netsnmp_session& session) const;
  [[nodiscard]] bool empty() const { return securityName_.empty(); }
  [[nodiscard]] int level() const { return level_; }
  // A digest of everything that makes the library's user for these
  // credentials, to tell when a user made from other settings must go.
  [[nodiscard]] std::size_t fingerprint() const { return fingerprint_; }

 private:
  std::string securityName_;
  std::string contextName_;
  int level_ = SNMP_SEC_LEVEL_AUTHPRIV;
  const oid* authProto_ = nullptr;
  std::size_t authProtoLen_ = 0;
  const oid* privProto_ = nullptr;
  std::size_t privProtoLen_ = 0;
  u_char authKu_[USM_AUTH_KU_LEN] = {};
  std::size_t authKuLen_ = 0;
  u_char privKu_[USM_PRIV_KU_LEN] = {};
  std::size_t privKuLen_ = 0;
  std::size_t fingerprint_ = 0;
};

// The engine discovery request: an empty GET at noAuthNoPriv under an empty
// user name, which an agent answers with a report that names its engine.
[[nodiscard]] netsnmp_pdu* discovery_pdu();

// Makes the open session (under mutex()) use `engine` as the agent's engine
// id and puts the session's user into the library's user list, replacing a
// user of the same engine and name made from other credentials. False when
// the library refuses the user.
[[nodiscard]] bool use_engine(void* handle, const std::vector<u_char>& engine,
                              std::size_t fingerprint);

// The key of the library's user that an open session of `engine` uses (the
// engine id and the session's security name), as keep_user() takes it.
[[nodiscard]] std::string user_key(void* handle, const std::vector<u_char>& engine);

// Makes sure, under mutex(), that the library's user of `key` is the one
// made from this session's credentials, putting it back where another
// device of the same engine and name replaced it since. The library looks
// the user up at each send and each read, so a device holds its own user
// through every call of its exchanges. False when the library refuses it.
[[nodiscard]] bool keep_user(void* handle, const std::string& key, std::size_t fingerprint);

// Forgets what the library learned of an engine (its boots and time), under
// mutex(): the next round discovers it and synchronises afresh.
void forget_engine(const std::vector<u_char>& engine);

// Whether the library holds a time for the engine (an authenticated message
// from it has arrived since it was last forgotten). Takes mutex().
[[nodiscard]] bool time_known(const std::vector<u_char>& engine);

// The reason text of a library error or report type that is a v3 failure
// ("unknown user", "wrong digest", "decryption error", "unsupported security
// level", "not in time window", "unknown engine id"); empty for any other.
[[nodiscard]] std::string reason(int snmp_error);

}  // namespace snmp_v3
