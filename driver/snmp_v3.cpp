#include "snmp_v3.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>

#include <net-snmp/library/snmpusm.h>

#include "plugin_lines.h"
#include "snmp_process.h"

namespace snmp_v3 {
namespace {

struct Protocol {
  const oid* oids;
  std::size_t length;
};

// The library's OID of each protocol the settings name, row for row in the
// order of v3_settings::kAuthProtocols and kPrivProtocols.
const Protocol kAuth[] = {
    {usmHMACSHA1AuthProtocol, OID_LENGTH(usmHMACSHA1AuthProtocol)},            // SHA
    {usmHMAC128SHA224AuthProtocol, OID_LENGTH(usmHMAC128SHA224AuthProtocol)},  // SHA-224
    {usmHMAC192SHA256AuthProtocol, OID_LENGTH(usmHMAC192SHA256AuthProtocol)},  // SHA-256
    {usmHMAC256SHA384AuthProtocol, OID_LENGTH(usmHMAC256SHA384AuthProtocol)},  // SHA-384
    {usmHMAC384SHA512AuthProtocol, OID_LENGTH(usmHMAC384SHA512AuthProtocol)},  // SHA-512
    {usmHMACMD5AuthProtocol, OID_LENGTH(usmHMACMD5AuthProtocol)},              // MD5
};
// AES-192 and AES-256 are the key-extended ("Blumenthal") variants, as the
// library's own tools name them.
const Protocol kPriv[] = {
    {usmAESPrivProtocol, OID_LENGTH(usmAESPrivProtocol)},        // AES
    {usmAES192PrivProtocol, OID_LENGTH(usmAES192PrivProtocol)},  // AES-192
    {usmAES256PrivProtocol, OID_LENGTH(usmAES256PrivProtocol)},  // AES-256
    {usmDESPrivProtocol, OID_LENGTH(usmDESPrivProtocol)},        // DES
};
static_assert(std::size(kAuth) == std::size(v3_settings::kAuthProtocols));
static_assert(std::size(kPriv) == std::size(v3_settings::kPrivProtocols));
static_assert(v3_settings::kAuthProtocols[2].name == "SHA-256" &&
              v3_settings::kAuthProtocols[5].name == "MD5" &&
              v3_settings::kPrivProtocols[0].name == "AES" &&
              v3_settings::kPrivProtocols[3].name == "DES");

// The row of name in names (the reading gives the names' own spelling), or null.
template <std::size_t N>
const Protocol* find(const Protocol (&table)[N], const v3_settings::Name (&names)[N],
                     std::string_view name) {
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i].name == name) return &table[i];
  }
  return nullptr;
}

void wipe(void* p, std::size_t n) {
  volatile auto* b = static_cast<volatile unsigned char*>(p);
  for (std::size_t i = 0; i < n; ++i) b[i] = 0;
}

// The fingerprint of the credentials that made each user of the library's
// list, by user_key(). Under mutex().
std::unordered_map<std::string, std::size_t>& made_users() {
  static std::unordered_map<std::string, std::size_t> users;
  return users;
}

bool g_ready = false;

}  // namespace

std::mutex& mutex() {
  static std::mutex m;
  return m;
}

bool needs_lock(void* handle) {
  const netsnmp_session* s = handle != nullptr ? snmp_sess_session(handle) : nullptr;
  return s != nullptr && s->version == SNMP_VERSION_3;
}

bool ensure_ready() {
  static std::once_flag once;
  std::call_once(once, [] {
    snmp_process::ensure_initialised();
    std::lock_guard<std::mutex> v3(mutex());
    std::lock_guard<std::mutex> lock(snmp_process::session_mutex());
    if (find_sec_mod(USM_SEC_MODEL_NUMBER) != nullptr) {
      // The host's own start-up (init_snmp) registered it, with its
      // settings: nothing of the library's changes.
      g_ready = true;
      return;
    }
    if (snmp_process::host_owns_library()) {
      // The host set the library up without the USM: its start-up is the
      // host's to make.
      std::fputs(plugin_lines::kV3NoUsm, stderr);
      return;
    }
    // The callbacks already waiting for the end of the library's early
    // configuration pass (its TLS transport's among them, which would say
    // "cant load certs without container"): only those init_usm adds run.
    std::vector<const snmp_gen_callback*> before;
    for (const snmp_gen_callback* c =
             snmp_callback_list(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_POST_PREMIB_READ_CONFIG);
         c != nullptr; c = c->next) {
      before.push_back(c);
    }
    // init_usm registers the USM and its configuration keywords, under the
    // application's name: here the library's own "snmp", so that no new
    // configuration file name appears, and the name is unset again after.
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_APPTYPE, "snmp");
    init_usm();
    netsnmp_ds_set_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_APPTYPE, nullptr);
    // A local engine id, in memory (the library's random kind): the USM's
    // template user below is made with it. The process never acts as an
    // authoritative engine, so no agent ever sees it.
    if (setup_engineID(nullptr, nullptr) < 0) {
      std::fputs(plugin_lines::kV3NoEngineId, stderr);
      return;
    }
    // The USM's start-up step (random salts for the privacy protocols, the
    // template user that reads discovery reports) runs when the library's
    // early configuration pass ends. No configuration is read here, so the
    // USM's own callbacks for that moment are called by hand, and no other.
    for (snmp_gen_callback* c =
             snmp_callback_list(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_POST_PREMIB_READ_CONFIG);
         c != nullptr; c = c->next) {
      if (std::find(before.begin(), before.end(), c) != before.end()) continue;
      if (c->sc_callback != nullptr) {
        (void)c->sc_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_POST_PREMIB_READ_CONFIG, nullptr,
                             c->sc_client_arg);
      }
    }
    g_ready = find_sec_mod(USM_SEC_MODEL_NUMBER) != nullptr;
    if (!g_ready) std::fputs(plugin_lines::kV3UsmNotRegistered, stderr);
  });
  return g_ready;
}

Credentials::~Credentials() {
  wipe(authKu_, sizeof authKu_);
  wipe(privKu_, sizeof privKu_);
}

std::string Credentials::derive(const v3_settings::Reading& r) {
  securityName_ = r.securityName;
  contextName_ = r.contextName;
  level_ = r.level == v3_settings::Level::NoAuthNoPriv ? SNMP_SEC_LEVEL_NOAUTH
           : r.level == v3_settings::Level::AuthNoPriv ? SNMP_SEC_LEVEL_AUTHNOPRIV
                                                       : SNMP_SEC_LEVEL_AUTHPRIV;
  const Protocol* auth = find(kAuth, v3_settings::kAuthProtocols, r.authProtocol);
  const Protocol* priv = find(kPriv, v3_settings::kPrivProtocols, r.privProtocol);
  if (auth == nullptr || priv == nullptr) return "unknown protocol";
  authProto_ = usmNoAuthProtocol;
  authProtoLen_ = OID_LENGTH(usmNoAuthProtocol);
  privProto_ = usmNoPrivProtocol;
  privProtoLen_ = OID_LENGTH(usmNoPrivProtocol);
  wipe(authKu_, sizeof authKu_);
  wipe(privKu_, sizeof privKu_);
  authKuLen_ = 0;
  privKuLen_ = 0;
  if (level_ != SNMP_SEC_LEVEL_NOAUTH) {
    authProto_ = auth->oids;
    authProtoLen_ = auth->length;
    std::string& pass = const_cast<std::string&>(r.auth.text());
    size_t length = sizeof authKu_;
    if (generate_Ku(authProto_, static_cast<u_int>(authProtoLen_),
                    reinterpret_cast<u_char*>(pass.data()), pass.size(), authKu_,
                    &length) != SNMPERR_SUCCESS) {
      return "no key derived from appSetting.auth_passphrase " + r.auth.shown();
    }
    authKuLen_ = length;
  }
  if (level_ == SNMP_SEC_LEVEL_AUTHPRIV) {
    privProto_ = priv->oids;
    privProtoLen_ = priv->length;
    // The privacy key is derived with the authentication hash (RFC 3414).
    std::string& pass = const_cast<std::string&>(r.priv.text());
    size_t length = sizeof privKu_;
    if (generate_Ku(authProto_, static_cast<u_int>(authProtoLen_),
                    reinterpret_cast<u_char*>(pass.data()), pass.size(), privKu_,
                    &length) != SNMPERR_SUCCESS) {
      return "no key derived from appSetting.priv_passphrase " + r.priv.shown();
    }
    privKuLen_ = length;
  }
  std::string material = securityName_;
  material += '\0';
  material.append(reinterpret_cast<const char*>(authProto_), authProtoLen_ * sizeof(oid));
  material.append(reinterpret_cast<const char*>(privProto_), privProtoLen_ * sizeof(oid));
  material.append(reinterpret_cast<const char*>(authKu_), authKuLen_);
  material.append(reinterpret_cast<const char*>(privKu_), privKuLen_);
  material += static_cast<char>(level_);
  fingerprint_ = std::hash<std::string>{}(material);
  wipe(material.data(), material.size());
  return {};
}

void Credentials::apply(netsnmp_session& s) const {
  s.version = SNMP_VERSION_3;
  s.securityModel = USM_SEC_MODEL_NUMBER;
  s.securityName = const_cast<char*>(securityName_.c_str());
  s.securityNameLen = securityName_.size();
  s.contextName = const_cast<char*>(contextName_.c_str());
  s.contextNameLen = contextName_.size();
  s.securityLevel = level_;
  s.securityAuthProto = const_cast<oid*>(authProto_);
  s.securityAuthProtoLen = authProtoLen_;
  s.securityPrivProto = const_cast<oid*>(privProto_);
  s.securityPrivProtoLen = privProtoLen_;
  std::memcpy(s.securityAuthKey, authKu_, authKuLen_);
  s.securityAuthKeyLen = authKuLen_;
  std::memcpy(s.securityPrivKey, privKu_, privKuLen_);
  s.securityPrivKeyLen = privKuLen_;
  // The engine is discovered by the round, through its own exchange, so
  // that no wait happens inside the open.
  s.flags |= SNMP_FLAGS_DONT_PROBE;
  s.community = nullptr;
  s.community_len = 0;
}

netsnmp_pdu* discovery_pdu() {
  netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_GET);
  if (pdu == nullptr) return nullptr;
  pdu->version = SNMP_VERSION_3;
  pdu->securityModel = USM_SEC_MODEL_NUMBER;
  pdu->securityLevel = SNMP_SEC_LEVEL_NOAUTH;
  pdu->securityName = strdup("");
  pdu->securityNameLen = 0;
  return pdu;
}

bool use_engine(void* handle, const std::vector<u_char>& engine, std::size_t fingerprint) {
  netsnmp_session* s = snmp_sess_session(handle);
  if (s == nullptr || engine.empty()) return false;
  const auto copy = [&engine](u_char*& field, size_t& length) {
    std::free(field);
    field = static_cast<u_char*>(std::malloc(engine.size()));
    if (field == nullptr) {
      length = 0;
      return false;
    }
    std::memcpy(field, engine.data(), engine.size());
    length = engine.size();
    return true;
  };
  if (!copy(s->securityEngineID, s->securityEngineIDLen)) return false;
  if (!copy(s->contextEngineID, s->contextEngineIDLen)) return false;
  return keep_user(handle, user_key(handle, engine), fingerprint);
}

std::string user_key(void* handle, const std::vector<u_char>& engine) {
  const netsnmp_session* s = snmp_sess_session(handle);
  std::string key(reinterpret_cast<const char*>(engine.data()), engine.size());
  key += '\0';
  if (s != nullptr) key.append(s->securityName, s->securityNameLen);
  return key;
}

bool keep_user(void* handle, const std::string& key, std::size_t fingerprint) {
  netsnmp_session* s = snmp_sess_session(handle);
  if (s == nullptr || s->securityEngineIDLen == 0) return false;
  auto& made = made_users();
  const auto entry = made.find(key);
  usmUser* user = usm_get_user(s->securityEngineID, s->securityEngineIDLen, s->securityName);
  if (user != nullptr && entry != made.end() && entry->second == fingerprint) return true;
  if (user != nullptr) {
    // Made from other credentials (another device of this engine and
    // name, or settings since changed): the library would use its keys.
    usm_remove_user(user);
    usm_free_user(user);
  }
  // The library makes a session's user once and marks the session so; the
  // user is put back here as often as another device replaced it.
  s->flags &= ~SNMP_FLAGS_USER_CREATED;
  if (usm_create_user_from_session(s) != SNMPERR_SUCCESS) return false;
  made[key] = fingerprint;
  return true;
}

void forget_engine(const std::vector<u_char>& engine) {
  if (engine.empty()) return;
  std::lock_guard<std::mutex> lock(mutex());
  std::vector<u_char> copy = engine;
  free_enginetime(copy.data(), copy.size());
}

bool time_known(const std::vector<u_char>& engine) {
  if (engine.empty()) return false;
  std::lock_guard<std::mutex> lock(mutex());
  u_int boots = 0;
  u_int time = 0;
  return get_enginetime(engine.data(), static_cast<u_int>(engine.size()), &boots, &time, TRUE) ==
             SNMPERR_SUCCESS &&
         (boots != 0 || time != 0);
}

std::string reason(int e) {
  switch (e) {
    case SNMPERR_UNKNOWN_USER_NAME:
    case SNMPERR_USM_UNKNOWNSECURITYNAME:
      return plugin_lines::reason::kUnknownUser;
    case SNMPERR_AUTHENTICATION_FAILURE:
    case SNMPERR_USM_AUTHENTICATIONFAILURE:
      return plugin_lines::reason::kWrongDigest;
    case SNMPERR_DECRYPTION_ERR:
    case SNMPERR_USM_DECRYPTIONERROR:
      return plugin_lines::reason::kDecryptionError;
    case SNMPERR_UNSUPPORTED_SEC_LEVEL:
    case SNMPERR_USM_UNSUPPORTEDSECURITYLEVEL:
      return plugin_lines::reason::kUnsupportedLevel;
    case SNMPERR_NOT_IN_TIME_WINDOW:
    case SNMPERR_USM_NOTINTIMEWINDOW:
      return plugin_lines::reason::kNotInTimeWindow;
    case SNMPERR_UNKNOWN_ENG_ID:
    case SNMPERR_USM_UNKNOWNENGINEID:
      return plugin_lines::reason::kUnknownEngineId;
    default:
      return {};
  }
}

}  // namespace snmp_v3
