// One sampling round: a GETBULK walk of the controller's subtree.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "diagnostics.h"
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
      diagnostics::line("tavrel: SNMP OID did not advance\n");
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

// One round's hold on the library: the settings it started from, its
// session, the exchange on it and the PDUs in hand. While the round runs,
// the device's walk members observe these; close() (at the latest the
// destructor) lets them go and clears those members.
//
// How a round ended is what it tells the host: every round that does not
// commit says the controller is not communicating (a commit says it is,
// through RoundDone); a round cut short by a stop says nothing.
class tavrel::Round {
 public:
  Round(tavrel& device, bool stoppable)
      : device_(device), stoppable_(stoppable), started_(Exchange::Clock::now()) {}
  ~Round();
  Round(const Round&) = delete;
  Round& operator=(const Round&) = delete;

  // Takes the round's copies of the settings, opens the session with the
  // round's wait per request and puts the walk at the root. False when the
  // library cannot open it (it has said why), or when a stoppable round
  // finds no descriptor for its wake (this says so).
  [[nodiscard]] bool open();
  // Sends one request from the walk position and returns its answer, for
  // examine_response. Null once the round has ended: by a response's
  // verdict, a bound or a stop, or a failed exchange (which it reports).
  [[nodiscard]] netsnmp_pdu* exchange();
  // Takes examine_response's verdict on the answer in hand and frees it.
  void examined(WalkStep step);
  // Lets everything go: the exchange, the PDUs, then the session.
  void close();
  [[nodiscard]] bool walked_to_end() const { return end_ == End::Clean; }
  // The round is committing: RoundDone tells the host from here on.
  void committed() { committed_ = true; }

 private:
  enum class End { Walking, Clean, Failed, Stopped };

  void apply_bounds();
  // Finds the agent's engine (unless an earlier round did) and puts the
  // round's user into the library's list for it. False when the round ended.
  [[nodiscard]] bool discover_engine();
  // How a v3 exchange failed, from the report or the library's error; empty
  // when it is no v3 failure. `learned` is true when the library learned the
  // agent's time during it (an authenticated report reached it).
  [[nodiscard]] std::string v3_failure(const Exchange::Outcome& outcome, bool learned) const;
  void v3_failed(const std::string& reason);
  // After a failed exchange's line: the unauthenticated report that was
  // refused while it waited, if one was, which may be why it failed.
  void ignored_report(const Exchange::Outcome& outcome) const;
  netsnmp_pdu* failed() {
    end_ = End::Failed;
    return nullptr;
  }
  void release_response();

  tavrel& device_;
  const bool stoppable_;
  const Exchange::Clock::time_point started_;
  Exchange::Clock::time_point deadline_;
  std::string peer_;
  std::string community_;
  WalkSettings walk_;
  std::shared_ptr<const snmp_v3::Credentials> v3_;
  netsnmp_session settings_{};
  // Declared in the order of their use; close() lets them go in reverse.
  snmp_process::Session session_;
  std::optional<Exchange> exchange_;
  PduPtr request_;
  PduPtr response_;
  long sent_ = 0;
  End end_ = End::Walking;
  bool committed_ = false;
};

tavrel::Round::~Round() {
  close();
  // The round's copy of the session settings holds the derived keys.
  volatile u_char* keys[] = {settings_.securityAuthKey, settings_.securityPrivKey};
  for (volatile u_char* k : keys) {
    for (std::size_t i = 0; i < USM_AUTH_KU_LEN; ++i) k[i] = 0;
  }
  if (!committed_ && end_ != End::Stopped) device_.StoreCommStatus(0);
}

bool tavrel::Round::open() {
  {
    std::lock_guard<std::mutex> settings(device_.settingsMutex_);
    device_.peer_ = device_.ip_;
    device_.snmpSession_.peername = device_.peer_.data();
    peer_ = device_.peer_;
    community_ = device_.community_;
    walk_ = device_.walk_;
    v3_ = device_.v3_;
    settings_ = device_.snmpSession_;
  }
  // Without its descriptor a stop could not cut the wait short; with the
  // process out of descriptors, the session's socket could not be made
  // either. Any other failure leaves the wait uncut, as it was.
  if (stoppable_ && !device_.stop_.open() && (errno == EMFILE || errno == ENFILE)) {
    snmp_process::report_no_descriptor(peer_.c_str());
    end_ = End::Failed;
    return false;
  }
  deadline_ = started_ + std::chrono::milliseconds(walk_.roundTimeoutMs);
  // The round's own copies: a name lookup during the open holds no lock
  // that InitSetting or another device waits for.
  settings_.peername = peer_.data();
  settings_.community = reinterpret_cast<u_char*>(community_.data());
  settings_.community_len = community_.size();
  if (v3_) {
    v3_->apply(settings_);
    // A known engine spares the discovery; adding the session makes the
    // library's user for it.
    if (!device_.v3Engine_.empty()) {
      settings_.securityEngineID = device_.v3Engine_.data();
      settings_.securityEngineIDLen = device_.v3Engine_.size();
      settings_.contextEngineID = device_.v3Engine_.data();
      settings_.contextEngineIDLen = device_.v3Engine_.size();
    }
  }
  // Adding a v3 session reads the library's user list.
  session_ =
      snmp_process::open_session(settings_, "snmpbulkwalk", v3_ ? &snmp_v3::mutex() : nullptr);
  settings_.securityEngineID = nullptr;
  settings_.securityEngineIDLen = 0;
  settings_.contextEngineID = nullptr;
  settings_.contextEngineIDLen = 0;
  if (!session_) {
    end_ = End::Failed;
    return false;
  }
  device_.snmpHandle_ = session_.get();
  snmp_sess_session(session_.get())->timeout = walk_.timeoutMs * 1000L;
  // The library clears this once the session is added, and would then
  // discover the engine inside the first send, waiting there with the lock
  // held: the round discovers it through its own exchange instead.
  if (v3_) snmp_sess_session(session_.get())->flags |= SNMP_FLAGS_DONT_PROBE;
  exchange_.emplace(session_, device_.stop_);
  std::memcpy(device_.walkOid_, device_.rootOid_, device_.rootOidLen_ * sizeof(oid));
  device_.walkOidLen_ = device_.rootOidLen_;
  if (v3_ && !discover_engine()) return false;
  return true;
}

bool tavrel::Round::discover_engine() {
  if (device_.v3Engine_.empty()) {
    apply_bounds();
    if (end_ != End::Walking) return false;
    ++sent_;
    PduPtr probe(snmp_v3::discovery_pdu());
    if (probe == nullptr) return failed(), false;
    Exchange::Outcome outcome = exchange_->run(std::move(probe));
    if (outcome.end == Exchange::End::Stopped) {
      end_ = End::Stopped;
      return false;
    }
    if (outcome.reportEngine.empty() && outcome.report != 0) {
      // The library may have taken the engine id into the session already.
      std::lock_guard<std::mutex> lock(snmp_v3::mutex());
      const netsnmp_session* s = snmp_sess_session(session_.get());
      if (s->securityEngineIDLen != 0) {
        outcome.reportEngine.assign(s->securityEngineID,
                                    s->securityEngineID + s->securityEngineIDLen);
      }
    }
    if (outcome.reportEngine.empty()) {
      // No agent answered, or one that does not speak v3.
      std::fprintf(stderr, "tavrel: SNMP walk failed for %s (status=%d, errstat=%ld)\n",
                   peer_.c_str(), outcome.status,
                   outcome.response != nullptr ? outcome.response->errstat : -1L);
      return failed(), false;
    }
    device_.v3Engine_ = std::move(outcome.reportEngine);
    // The round's first request then synchronises the clock itself, with an
    // authenticated report: the sign v3_failure() reads when an agent takes
    // the digest and then drops what it cannot decrypt.
    snmp_v3::forget_engine(device_.v3Engine_);
  }
  std::lock_guard<std::mutex> lock(snmp_v3::mutex());
  if (!snmp_v3::use_engine(session_.get(), device_.v3Engine_, v3_->fingerprint())) {
    std::fprintf(stderr, "tavrel: SNMPv3 failed for %s (user not made)\n", peer_.c_str());
    device_.v3Engine_.clear();
    return failed(), false;
  }
  exchange_->keep_user(snmp_v3::user_key(session_.get(), device_.v3Engine_), v3_->fingerprint());
  return true;
}

std::string tavrel::Round::v3_failure(const Exchange::Outcome& outcome, bool learned) const {
  if (outcome.report != 0) return snmp_v3::reason(outcome.report);
  if (outcome.status == STAT_SUCCESS) return {};
  std::string why;
  {
    std::lock_guard<std::mutex> lock(snmp_v3::mutex());
    why = snmp_v3::reason(snmp_sess_session(session_.get())->s_snmp_errno);
  }
  if (!why.empty()) return why;
  // The agent took the digest (its authenticated report set our clock) and
  // then never answered the encrypted request: it could not decrypt it.
  // Agents drop such a request without the report RFC 3414 asks for. An
  // answer that came and that the range guard refused is no such silence:
  // its round ends as under v2c.
  if (learned && outcome.status == STAT_TIMEOUT && !outcome.guardRefused &&
      v3_->level() == SNMP_SEC_LEVEL_AUTHPRIV) {
    return "decryption error";
  }
  return {};
}

void tavrel::Round::v3_failed(const std::string& reason) {
  std::fprintf(stderr, "tavrel: SNMPv3 failed for %s (%s)\n", peer_.c_str(), reason.c_str());
}

// The USM's name for a report type, or what to call one of another kind.
static std::string report_reason(int report) {
  std::string why = snmp_v3::reason(report);
  if (!why.empty()) return why;
  return "unknown report";
}

void tavrel::Round::ignored_report(const Exchange::Outcome& outcome) const {
  if (outcome.ignoredReport == 0) return;
  diagnostics::line("tavrel: SNMPv3 report ignored for %s (%s)\n", peer_.c_str(),
                    report_reason(outcome.ignoredReport).c_str());
}

// The stop and the bounds of a round, in one place, applied before each
// request: a raised stop, the round's deadline, then the most exchanges a
// round may make. The deadline never cuts a wait in progress: an agent that
// does not answer ends the round with the library's timeout, and an endless
// one ends at most one wait past the deadline. A bound hit ends the round
// with a line naming it.
void tavrel::Round::apply_bounds() {
  if (device_.stop_.raised()) {
    end_ = End::Stopped;
  } else if (Exchange::Clock::now() >= deadline_) {
    diagnostics::line("tavrel: SNMP walk abandoned for %s (round_timeout_ms=%ld reached)\n",
                      peer_.c_str(), walk_.roundTimeoutMs);
    end_ = End::Failed;
  } else if (sent_ == walk_.maxExchanges) {
    diagnostics::line("tavrel: SNMP walk abandoned for %s (max_exchanges=%ld reached)\n",
                      peer_.c_str(), walk_.maxExchanges);
    end_ = End::Failed;
  }
}

netsnmp_pdu* tavrel::Round::exchange() {
  if (end_ == End::Walking) apply_bounds();
  if (end_ != End::Walking) return nullptr;
  ++sent_;
  request_.reset(snmp_pdu_create(SNMP_MSG_GETBULK));
  device_.requestPdu_ = request_.get();
  if (request_ == nullptr) return failed();
  request_->non_repeaters = walk_.nonRepeaters;
  request_->max_repetitions = walk_.maxRepetitions;
  if (snmp_add_null_var(request_.get(), device_.walkOid_, device_.walkOidLen_) == nullptr) {
    return failed();
  }
  // The exchange owns the request from here on, whatever the outcome.
  device_.requestPdu_ = nullptr;
  const bool timeKnown = v3_ && snmp_v3::time_known(device_.v3Engine_);
  Exchange::Outcome outcome = exchange_->run(std::move(request_));
  if (outcome.end == Exchange::End::Stopped) {
    end_ = End::Stopped;
    return nullptr;
  }
  response_ = std::move(outcome.response);
  device_.responsePdu_ = response_.get();
  if (v3_) {
    const std::string why =
        v3_failure(outcome, !timeKnown && snmp_v3::time_known(device_.v3Engine_));
    if (!why.empty()) {
      v3_failed(why);
      ignored_report(outcome);
      return failed();
    }
  }
  if (outcome.status != STAT_SUCCESS || response_ == nullptr ||
      response_->errstat != SNMP_ERR_NOERROR || response_->variables == nullptr) {
    diagnostics::line("tavrel: SNMP walk failed for %s (status=%d, errstat=%ld)\n", peer_.c_str(),
                      outcome.status, response_ != nullptr ? response_->errstat : -1L);
    ignored_report(outcome);
    return failed();
  }
  return response_.get();
}

void tavrel::Round::examined(WalkStep step) {
  if (step == WalkStep::End) end_ = End::Clean;
  if (step == WalkStep::Abandon) end_ = End::Failed;
  release_response();
}

void tavrel::Round::release_response() {
  response_.reset();
  device_.responsePdu_ = nullptr;
  device_.currentVar_ = nullptr;
}

void tavrel::Round::close() {
  // The exchange goes before the session: the library's last call for a
  // request cut short then goes to no one.
  exchange_.reset();
  request_.reset();
  device_.requestPdu_ = nullptr;
  release_response();
  {
    std::unique_lock<std::mutex> v3Lock(snmp_v3::mutex(), std::defer_lock);
    if (v3_) v3Lock.lock();
    session_.reset();
  }
  device_.snmpHandle_ = nullptr;
  // After a failed v3 round the next one discovers the engine and sets its
  // clock afresh: an agent that restarted (new engine id, or boots the
  // library refuses) costs at most this round.
  if (v3_ && end_ == End::Failed && !device_.v3Engine_.empty()) {
    snmp_v3::forget_engine(device_.v3Engine_);
    device_.v3Engine_.clear();
  }
}

tavrel_Data_t tavrel::working_record() {
  tavrel_Data_t working;
  {
    std::lock_guard<std::mutex> lock(roundMutex_);
    std::memcpy(static_cast<void*>(&working), &data_, sizeof working);
  }
  const unsigned int id = DataId();
  std::memcpy(static_cast<void*>(&working), &id, sizeof id);
  return working;
}

void tavrel::do_sample() { sample_round(false); }

void tavrel::sample_round(bool stoppable) {
  std::lock_guard<std::mutex> serial(sampleMutex_);
  if (ip_.empty()) return;
  {
    std::lock_guard<std::mutex> settings(settingsMutex_);
    if (v3Refused_) return;  // said once, at InitSetting
  }
  // Whatever the peer sends, the library writes a bounded number of lines.
  snmp_process::RoundLog roundLog;
  Round round(*this, stoppable);
  if (!round.open()) return;

  tavrel_Data_t working = working_record();
  bool decoded_any = false;
  while (netsnmp_pdu* response = round.exchange()) {
    round.examined(examine_response(*response, working, decoded_any));
  }
  round.close();
  if (!round.walked_to_end() || !decoded_any) return;

  round.committed();
  std::lock_guard<std::mutex> lock(roundMutex_);
  std::memcpy(static_cast<void*>(&data_), &working, sizeof working);
  lastUpdateTime_ = boost::posix_time::second_clock::local_time();
  RoundDone();
}
