// One sampling round: a GETBULK walk of the controller's subtree.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "exchange.h"
#include "oid_map.h"
#include "snmp_process.h"
#include "tavrel.h"

namespace {

bool ends_walk(unsigned char type) {
  return type == SNMP_NOSUCHOBJECT || type == SNMP_NOSUCHINSTANCE || type == SNMP_ENDOFMIBVIEW;
}

// Component-wise order; over equal components the longer name is larger.
bool oid_greater(const oid* a, std::size_t aLength, const oid* b, std::size_t bLength) {
  const std::size_t n = aLength < bLength ? aLength : bLength;
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return aLength > bLength;
}

}  // namespace

tavrel::WalkStep tavrel::examine_response(netsnmp_pdu& response, tavrel_Data_t& working,
                                          bool& decoded_any) {
  for (currentVar_ = response.variables; currentVar_ != nullptr;
       currentVar_ = currentVar_->next_variable) {
    const netsnmp_variable_list& var = *currentVar_;
    if (var.name == nullptr || var.name_length == 0 || var.name_length > kMaxOidLength) {
      return WalkStep::Abandon;
    }
    // The type comes before progress: an endOfMibView that repeats the
    // requested name is a clean end, not a stalled walk.
    if (ends_walk(var.type)) return WalkStep::End;
    if (!oid_greater(var.name, var.name_length, walkOid_, walkOidLen_)) {
      std::fputs("tavrel: SNMP OID did not advance\n", stderr);
      return WalkStep::Abandon;
    }
    if (var.name_length < rootOidLen_ ||
        std::memcmp(var.name, rootOid_, rootOidLen_ * sizeof(oid)) != 0) {
      return WalkStep::End;
    }
    std::memcpy(walkOid_, var.name, var.name_length * sizeof(oid));
    walkOidLen_ = static_cast<std::uint32_t>(var.name_length);
    if (decode_varbind(var, working)) decoded_any = true;
  }
  return WalkStep::Continue;
}

void tavrel::close_round() {
  if (responsePdu_ != nullptr) {
    snmp_free_pdu(responsePdu_);
    responsePdu_ = nullptr;
  }
  if (requestPdu_ != nullptr) {
    snmp_free_pdu(requestPdu_);
    requestPdu_ = nullptr;
  }
  if (snmpHandle_ != nullptr) {
    std::lock_guard<std::mutex> lock(snmp_process::session_mutex());
    snmp_sess_close(snmpHandle_);
    snmpHandle_ = nullptr;
  }
}

void tavrel::do_sample() {
  std::lock_guard<std::mutex> round(sampleMutex_);
  if (ip_.empty()) return;
  const Exchange::Clock::time_point started = Exchange::Clock::now();
  // Whatever the peer sends, the library writes a bounded number of lines.
  snmp_process::RoundLog roundLog;
  // Every way a round ends without a commit tells the host the controller
  // is not communicating; a commit sets it back through RoundDone. A round
  // cut short by a stop says nothing about the controller.
  struct CommDown {
    tavrel& device;
    bool committed = false;
    bool stopped = false;
    ~CommDown() {
      if (!committed && !stopped) device.StoreCommStatus(0);
    }
  } comm{*this};

  std::string peer;
  std::string community;
  WalkSettings walk;
  netsnmp_session session;
  {
    std::lock_guard<std::mutex> settings(settingsMutex_);
    peer_ = ip_;
    peer = peer_;
    community = community_;
    walk = walk_;
    snmpSession_.peername = peer_.data();
    session = snmpSession_;
  }
  // The round's own copies: a name lookup during the open holds no lock
  // that InitSetting or another device waits for.
  session.peername = peer.data();
  session.community = reinterpret_cast<u_char*>(community.data());
  session.community_len = community.size();
  snmpHandle_ = snmp_process::open_session(session, "snmpbulkwalk");
  if (snmpHandle_ == nullptr) return;
  // Whatever way the round leaves, its session and PDUs go with it.
  struct Cleanup {
    tavrel& device;
    ~Cleanup() { device.close_round(); }
  } cleanup{*this};

  snmp_sess_session(snmpHandle_)->timeout = walk.timeoutMs * 1000L;

  tavrel_Data_t working;
  {
    std::lock_guard<std::mutex> lock(roundMutex_);
    std::memcpy(static_cast<void*>(&working), &data_, sizeof working);
  }
  const unsigned int id = DataId();
  std::memcpy(static_cast<void*>(&working), &id, sizeof id);

  if (rootOidLen_ == 0 || rootOidLen_ > kMaxOidLength) return;
  std::memcpy(walkOid_, rootOid_, rootOidLen_ * sizeof(oid));
  walkOidLen_ = rootOidLen_;
  responsePdu_ = nullptr;
  bool decoded_any = false;

  // Declared after the cleanup: it is gone before the session closes, and
  // the library's last call for a request cut short goes to no one.
  Exchange exchange(snmpHandle_, stop_);
  const auto deadline = started + std::chrono::milliseconds(walk.roundTimeoutMs);
  long exchanges = 0;
  for (;;) {
    if (stop_.raised()) {
      comm.stopped = true;
      return;
    }
    if (exchanges == walk.maxExchanges) {
      std::fprintf(stderr, "tavrel: SNMP walk abandoned for %s (max_exchanges=%ld reached)\n",
                   peer.c_str(), walk.maxExchanges);
      return;
    }
    ++exchanges;
    requestPdu_ = snmp_pdu_create(SNMP_MSG_GETBULK);
    if (requestPdu_ == nullptr) return;
    requestPdu_->non_repeaters = walk.nonRepeaters;
    requestPdu_->max_repetitions = walk.maxRepetitions;
    if (snmp_add_null_var(requestPdu_, walkOid_, walkOidLen_) == nullptr) return;

    // The exchange owns the request from here on, whatever the outcome.
    PduPtr request(requestPdu_);
    requestPdu_ = nullptr;
    Exchange::Outcome outcome = exchange.run(std::move(request), deadline);
    if (outcome.end == Exchange::End::Stopped) {
      comm.stopped = true;
      return;
    }
    if (outcome.end == Exchange::End::Deadline) {
      std::fprintf(stderr, "tavrel: SNMP walk abandoned for %s (round_timeout_ms=%ld reached)\n",
                   peer.c_str(), walk.roundTimeoutMs);
      return;
    }
    responsePdu_ = outcome.response.release();
    const int status = outcome.status;
    if (status != STAT_SUCCESS || responsePdu_ == nullptr ||
        responsePdu_->errstat != SNMP_ERR_NOERROR || responsePdu_->variables == nullptr) {
      std::fprintf(stderr, "tavrel: SNMP walk failed for %s (status=%d, errstat=%ld)\n",
                   peer.c_str(), status, responsePdu_ != nullptr ? responsePdu_->errstat : -1L);
      return;
    }

    const WalkStep step = examine_response(*responsePdu_, working, decoded_any);
    if (step == WalkStep::Abandon) return;
    snmp_free_pdu(responsePdu_);
    responsePdu_ = nullptr;
    if (step == WalkStep::End) break;
  }

  close_round();
  if (!decoded_any) return;

  comm.committed = true;
  std::lock_guard<std::mutex> lock(roundMutex_);
  std::memcpy(static_cast<void*>(&data_), &working, sizeof working);
  lastUpdateTime_ = boost::posix_time::second_clock::local_time();
  RoundDone();
}
