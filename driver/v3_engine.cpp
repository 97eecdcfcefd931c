#include "v3_engine.h"

#include <mutex>

void V3Engine::lend_to(netsnmp_session& settings) {
  if (!known()) return;
  settings.securityEngineID = id_.data();
  settings.securityEngineIDLen = id_.size();
  settings.contextEngineID = id_.data();
  settings.contextEngineIDLen = id_.size();
}

void V3Engine::take_back(netsnmp_session& settings) {
  settings.securityEngineID = nullptr;
  settings.securityEngineIDLen = 0;
  settings.contextEngineID = nullptr;
  settings.contextEngineIDLen = 0;
}

bool V3Engine::learn(Exchange::Outcome& discovery, void* session) {
  if (discovery.reportEngine.empty() && discovery.report != 0) {
    // The library may have taken the engine id into the session already.
    std::lock_guard<std::mutex> lock(snmp_v3::mutex());
    const netsnmp_session* s = snmp_sess_session(session);
    if (s->securityEngineIDLen != 0) {
      discovery.reportEngine.assign(s->securityEngineID,
                                    s->securityEngineID + s->securityEngineIDLen);
    }
  }
  if (discovery.reportEngine.empty()) return false;
  id_ = std::move(discovery.reportEngine);
  snmp_v3::forget_engine(id_);
  return true;
}

bool V3Engine::use(void* session, Exchange& exchange, const snmp_v3::Credentials& credentials) {
  std::lock_guard<std::mutex> lock(snmp_v3::mutex());
  if (!snmp_v3::use_engine(session, id_, credentials.fingerprint())) {
    id_.clear();
    return false;
  }
  exchange.keep_user(snmp_v3::user_key(session, id_), credentials.fingerprint());
  return true;
}

void V3Engine::forget() {
  if (!known()) return;
  snmp_v3::forget_engine(id_);
  id_.clear();
}

std::string V3Engine::failure(const Exchange::Outcome& outcome, bool learned,
                              const snmp_v3::Credentials& credentials, void* session) {
  if (outcome.report != 0) return snmp_v3::reason(outcome.report);
  if (outcome.status == STAT_SUCCESS) return {};
  std::string why;
  {
    std::lock_guard<std::mutex> lock(snmp_v3::mutex());
    why = snmp_v3::reason(snmp_sess_session(session)->s_snmp_errno);
  }
  if (!why.empty()) return why;
  // The agent took the digest (its authenticated report set our clock) and
  // then never answered the encrypted request: it could not decrypt it.
  // Agents drop such a request without the report RFC 3414 asks for. An
  // answer that came and that the range guard refused is no such silence:
  // its round ends as under v2c.
  if (learned && outcome.status == STAT_TIMEOUT && !outcome.guardRefused &&
      credentials.level() == SNMP_SEC_LEVEL_AUTHPRIV) {
    return "decryption error";
  }
  return {};
}
