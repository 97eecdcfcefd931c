#include "v3_parse.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <net-snmp/library/snmp_secmod.h>

#include "range_guard.h"
#include "snmp_process.h"

namespace snmp_v3 {
namespace {

thread_local Refusal t_refusal;

// What the library's ERROR_MSG and parse-error accounting do.
int parse_error(const char* detail) {
  if (detail != nullptr) snmp_set_detail(detail);
  snmp_increment_statistic(STAT_SNMPINASNPARSEERRS);
  return SNMPERR_ASN_PARSE_ERR;
}

// The USM's state for a message, which the library frees with a function
// of its own that it does not export.
void free_state_ref(netsnmp_pdu* pdu) {
  if (pdu->securityStateRef == nullptr) return;
  const snmp_secmod_def* secmod = find_sec_mod(pdu->securityModel);
  if (secmod != nullptr && secmod->pdu_free_state_ref != nullptr) {
    secmod->pdu_free_state_ref(pdu->securityStateRef);
  }
  pdu->securityStateRef = nullptr;
}

enum class Scoped { Parsed, Refused, Unparsable };

// The plaintext scoped PDU into `pdu`, guarded first: its out-of-range
// values retagged, or the whole refused before the parser reads any of it.
Scoped parse_scoped(netsnmp_pdu* pdu, u_char* scoped, std::size_t* length) {
  if (range_guard::retag_scoped_pdu(scoped, *length).refused) return Scoped::Refused;
  u_char* const at = snmpv3_scopedPDU_parse(pdu, scoped, length);
  if (at == nullptr || snmp_pdu_parse(pdu, at, length) != SNMPERR_SUCCESS) {
    return Scoped::Unparsable;
  }
  return Scoped::Parsed;
}

// snmpv3_parse for one message: the header, the USM's decode, then the
// guarded scoped PDU. Returns SNMPERR_SUCCESS or the error the library's
// parse returns for the same message.
int parse_message(netsnmp_pdu* pdu, u_char* data, std::size_t length, netsnmp_session* session) {
  u_char* const whole = data;
  const std::size_t wholeLength = length;
  u_char type = 0;

  data = asn_parse_sequence(data, &length, &type, ASN_SEQUENCE | ASN_CONSTRUCTOR, "message");
  if (data == nullptr) return parse_error(nullptr);
  long version = 0;
  data = asn_parse_int(data, &length, &type, &version, sizeof version);
  if (data == nullptr) return parse_error("bad parse of version");
  pdu->version = version;

  // msgGlobalData
  u_char* const global = data;
  std::size_t globalLength = length;
  data = asn_parse_sequence(data, &globalLength, &type, ASN_SEQUENCE | ASN_CONSTRUCTOR,
                            "msgGlobalData");
  if (data == nullptr) return parse_error(nullptr);
  length -= static_cast<std::size_t>(data - global);

  data = asn_parse_int(data, &length, &type, &pdu->msgid, sizeof pdu->msgid);
  if (data == nullptr || type != ASN_INTEGER) return parse_error("error parsing msgID");
  if (pdu->msgid < 0 || pdu->msgid > SNMP_MAX_PACKET_LEN) {
    snmp_log(LOG_ERR, "Received bad msgID (%ld %s %s).\n", pdu->msgid,
             pdu->msgid < 0 ? "<" : ">", pdu->msgid < 0 ? "0" : "2^31 - 1");
    return parse_error(nullptr);
  }
  data = asn_parse_int(data, &length, &type, &pdu->msgMaxSize, sizeof pdu->msgMaxSize);
  if (data == nullptr || type != ASN_INTEGER) return parse_error("error parsing msgMaxSize");
  if (pdu->msgMaxSize < SNMP_MIN_MAX_LEN) {
    snmp_log(LOG_ERR, "Received bad msgMaxSize (%lu < 484).\n",
             static_cast<unsigned long>(pdu->msgMaxSize));
    return parse_error(nullptr);
  }
  if (pdu->msgMaxSize > SNMP_MAX_PACKET_LEN) {
    snmp_log(LOG_ERR, "Received bad msgMaxSize (%lu > 2^31 - 1).\n",
             static_cast<unsigned long>(pdu->msgMaxSize));
    return parse_error(nullptr);
  }
  if (session->sndMsgMaxSize < static_cast<std::size_t>(pdu->msgMaxSize)) {
    pdu->msgMaxSize = static_cast<long>(session->sndMsgMaxSize);
  }

  u_char flags[SNMP_MAX_MSG_SIZE];
  std::size_t flagsLength = sizeof flags;
  data = asn_parse_string(data, &length, &type, flags, &flagsLength);
  if (data == nullptr || type != ASN_OCTET_STR || flagsLength != 1) {
    return parse_error("error parsing msgFlags");
  }
  const u_char msgFlags = flags[0];
  if ((msgFlags & SNMP_MSG_FLAG_RPRT_BIT) != 0) {
    pdu->flags |= SNMP_MSG_FLAG_RPRT_BIT;
  } else {
    pdu->flags &= ~SNMP_MSG_FLAG_RPRT_BIT;
  }

  long model = 0;
  data = asn_parse_int(data, &length, &type, &model, sizeof model);
  if (data == nullptr || type != ASN_INTEGER || model < 1 || model > 0x7fffffff) {
    return parse_error("error parsing msgSecurityModel");
  }
  snmp_secmod_def* const secmod = find_sec_mod(static_cast<int>(model));
  if (secmod == nullptr) {
    snmp_log(LOG_WARNING, "unknown security model: %ld\n", model);
    snmp_increment_statistic(STAT_SNMPUNKNOWNSECURITYMODELS);
    return SNMPERR_UNKNOWN_SEC_MODEL;
  }
  pdu->securityModel = static_cast<int>(model);
  const bool auth = (msgFlags & SNMP_MSG_FLAG_AUTH_BIT) != 0;
  const bool priv = (msgFlags & SNMP_MSG_FLAG_PRIV_BIT) != 0;
  if (priv && !auth) {
    snmp_set_detail("invalid message, illegal msgFlags");
    snmp_increment_statistic(STAT_SNMPINVALIDMSGS);
    return SNMPERR_INVALID_MSG;
  }
  pdu->securityLevel = !auth  ? SNMP_SEC_LEVEL_NOAUTH
                       : priv ? SNMP_SEC_LEVEL_AUTHPRIV
                              : SNMP_SEC_LEVEL_AUTHNOPRIV;

  // The sizes the library gives the USM to write into (an engine id twice
  // the SnmpEngineID limit, to be safe, as the library has it).
  pdu->contextEngineID = static_cast<u_char*>(std::calloc(1, SNMP_MAX_ENG_SIZE));
  pdu->contextEngineIDLen = SNMP_MAX_ENG_SIZE;
  pdu->securityEngineID = static_cast<u_char*>(std::calloc(1, SNMP_MAX_ENG_SIZE * 2));
  pdu->securityEngineIDLen = SNMP_MAX_ENG_SIZE * 2;
  pdu->securityName = static_cast<char*>(std::calloc(1, SNMP_MAX_SEC_NAME_SIZE));
  pdu->securityNameLen = SNMP_MAX_SEC_NAME_SIZE;
  if (pdu->securityName == nullptr || pdu->securityEngineID == nullptr ||
      pdu->contextEngineID == nullptr) {
    return SNMPERR_MALLOC;
  }

  // Where the USM decrypts to: a datagram-sized buffer, or one as large as
  // the message under privacy. Without privacy the USM points into the
  // message itself.
  u_char small[SNMP_MAX_MSG_SIZE] = {};
  std::vector<u_char> large;
  u_char* scoped = small;
  std::size_t scopedLength = sizeof small;
  if (scopedLength < wholeLength && pdu->securityLevel == SNMP_SEC_LEVEL_AUTHPRIV) {
    large.assign(wholeLength, 0);
    scoped = large.data();
    scopedLength = wholeLength;
  }
  if (secmod->decode == nullptr) {
    snmp_log(LOG_WARNING, "security service %ld can't decode packets\n", model);
    return -1;
  }
  std::size_t maxSizeResponse = 0;
  snmp_secmod_incoming_params in{};
  in.msgProcModel = pdu->msgParseModel;
  in.maxMsgSize = static_cast<std::size_t>(pdu->msgMaxSize);
  in.secParams = data;
  in.secModel = static_cast<int>(model);
  in.secLevel = pdu->securityLevel;
  in.wholeMsg = whole;
  in.wholeMsgLen = wholeLength;
  in.secEngineID = pdu->securityEngineID;
  in.secEngineIDLen = &pdu->securityEngineIDLen;
  in.secName = pdu->securityName;
  in.secNameLen = &pdu->securityNameLen;
  in.scopedPdu = &scoped;
  in.scopedPduLen = &scopedLength;
  in.maxSizeResponse = &maxSizeResponse;
  in.secStateRef = &pdu->securityStateRef;
  in.sess = session;
  in.pdu = pdu;
  in.msg_flags = msgFlags;
  // The USM checks the digest over the message as received and decrypts:
  // nothing of ours writes a byte before this returns.
  const int decoded = secmod->decode(&in);
  if (decoded != SNMPERR_SUCCESS) {
    // As the library does, the rest is read as far as it goes, for the
    // USM's report handling; through the guard all the same.
    if (scoped != nullptr) (void)parse_scoped(pdu, scoped, &scopedLength);
    return decoded;
  }
  switch (parse_scoped(pdu, scoped, &scopedLength)) {
    case Scoped::Parsed:
      return SNMPERR_SUCCESS;
    case Scoped::Refused:
      // Silent, as the guard is under v2c.
      t_refusal.guard = true;
      return parse_error("error parsing PDU");
    case Scoped::Unparsable:
      break;
  }
  snmp_log(LOG_WARNING, "security service %ld error parsing ScopedPDU\n", model);
  return parse_error("error parsing PDU");
}

// RFC 5343's context engine id for discovery: a probe of our engine. The
// library answers such a request; the plug-in is no engine anyone needs to
// discover, and drops it.
bool context_probe(const netsnmp_pdu& pdu) {
  static const u_char kProbe[] = {0x80, 0x00, 0x00, 0x00, 0x06};
  return pdu.command != SNMP_MSG_RESPONSE && pdu.contextEngineID != nullptr &&
         pdu.contextEngineIDLen == sizeof kProbe &&
         std::equal(kProbe, kProbe + sizeof kProbe, pdu.contextEngineID);
}

// Whether the session's engine is known and its clock set by an
// authenticated message: from then on every genuine report the agent can
// send for our requests is authenticated, or concerns an unauthenticated
// request, and the plug-in sends none.
bool synchronised(const netsnmp_session& session) {
  if (session.securityEngineIDLen == 0 || session.securityEngineID == nullptr) return false;
  u_int boots = 0;
  u_int time = 0;
  return get_enginetime(session.securityEngineID, static_cast<u_int>(session.securityEngineIDLen),
                        &boots, &time, TRUE) == SNMPERR_SUCCESS &&
         (boots != 0 || time != 0);
}

// A report that could have come from anyone who saw the request.
bool unauthenticated_report(const netsnmp_session& session, const netsnmp_pdu& pdu) {
  if (pdu.command != SNMP_MSG_REPORT) return false;
  const int least = session.securityLevel < SNMP_SEC_LEVEL_AUTHNOPRIV ? session.securityLevel
                                                                      : SNMP_SEC_LEVEL_AUTHNOPRIV;
  return pdu.securityLevel < least && synchronised(session);
}

}  // namespace

int parse(void* handle, netsnmp_session* session, netsnmp_pdu* pdu, u_char* data,
          std::size_t length) {
  // The parse writes the library's error detail and reads its user and
  // engine lists: it runs under the lock, a few microseconds.
  const snmp_process::LibraryLock lock;
  session->s_snmp_errno = 0;
  session->s_errno = 0;
  pdu->transid = snmp_get_next_transid();
  pdu->version = SNMP_VERSION_3;

  int result = SNMPERR_SUCCESS;
  if (range_guard::v3_header_readable(data, length)) {
    result = parse_message(pdu, data, length, session);
  } else {
    t_refusal.guard = true;
    result = parse_error(nullptr);
  }
  if (result != SNMPERR_SUCCESS) {
    const snmp_secmod_def* secmod = find_sec_mod(pdu->securityModel);
    if (secmod != nullptr && secmod->handle_report != nullptr) {
      auto* list = static_cast<session_list*>(handle);
      secmod->handle_report(list, list->transport, session, result, pdu);
    }
    free_state_ref(pdu);
    t_refusal.usm = result;
  } else if (context_probe(*pdu)) {
    result = SNMPERR_JUST_A_CONTEXT_PROBE;
  } else if (unauthenticated_report(*session, *pdu)) {
    t_refusal.report = snmpv3_get_report_type(pdu);
    free_state_ref(pdu);
    result = SNMPERR_BAD_PARSE;
  }
  // What snmp_parse adds.
  if (result != SNMPERR_SUCCESS) {
    if (session->s_snmp_errno == 0) session->s_snmp_errno = SNMPERR_BAD_PARSE;
    SET_SNMP_ERROR(session->s_snmp_errno);
  }
  return result;
}

Refusal take_refusal() {
  const Refusal r = t_refusal;
  t_refusal = {};
  return r;
}

}  // namespace snmp_v3
