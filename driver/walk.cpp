// One sampling round: a GETBULK walk of the controller's subtree.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "diagnostics.h"
#include "exchange.h"
#include "snmp_process.h"
#include "tavrel.h"

// One round's hold on the library: the settings it started from, its
// session, the exchange on it and the PDUs in hand. While the round runs,
// the device's members observe these through its mirror; close() (at the
// latest the destructor) lets them go and clears the mirror.
//
// How a round ended is what the device tells the host: every round that
// does not commit says the controller is not communicating (a commit says
// it is, through RoundDone); a round cut short by a stop says nothing.
class tavrel::Round {
 public:
  enum class End { Walking, Clean, Failed, Stopped };

  Round(tavrel& device, bool stoppable)
      : device_(device),
        walk_(device),
        engine_(device.v3Engine_),
        stop_(device.stop_),
        stoppable_(stoppable),
        started_(Exchange::Clock::now()) {}
  ~Round() { close(); }
  Round(const Round&) = delete;
  Round& operator=(const Round&) = delete;

  // Takes the round's settings, opens the session with the round's wait per
  // request and puts the walk at the root. False when the library cannot
  // open it (it has said why), when a stoppable round finds no
  // descriptor for its wake (this says so), or when the stop was raised.
  [[nodiscard]] bool open();
  // Sends one request from the walk position and returns its answer, for
  // examine_response. Null once the round has ended: by a response's
  // verdict, a bound or a stop, or a failed exchange (which it reports).
  [[nodiscard]] netsnmp_pdu* exchange();
  // Takes examine_response's verdict on the answer in hand and frees it.
  void examined(WalkStep step);
  // Lets everything go: the exchange, the PDUs, then the session. After a
  // failed v3 round the engine is forgotten.
  void close();
  // How the round ended so far (Walking while it may go on).
  [[nodiscard]] End end() const { return end_; }

 private:
  void apply_bounds();
  // Finds the agent's engine (unless an earlier round did) and puts the
  // round's user into the library's list for it. False when the round ended.
  [[nodiscard]] bool discover_engine();
  void v3_failed(const std::string& reason);
  // After a failed exchange's line: the unauthenticated report that was
  // refused while it waited, if one was, which may be why it failed.
  void ignored_report(const Exchange::Outcome& outcome) const;
  netsnmp_pdu* failed() {
    end_ = End::Failed;
    return nullptr;
  }
  void show() { device_.mirror(session_.get(), request_.get(), response_.get()); }

  // The device only for its mirror; the parts a round works with by name.
  tavrel& device_;
  SubtreeWalk& walk_;
  V3Engine& engine_;
  Wake& stop_;
  const bool stoppable_;
  const Exchange::Clock::time_point started_;
  Exchange::Clock::time_point deadline_;
  RoundSettings settings_;
  // Declared in the order of their use; close() lets them go in reverse.
  snmp_process::Session session_;
  std::optional<Exchange> exchange_;
  PduPtr request_;
  AnswerPtr response_;
  long sent_ = 0;
  End end_ = End::Walking;
};

bool tavrel::Round::open() {
  settings_ = device_.round_settings();
  netsnmp_session& session = settings_.session;
  const WalkSettings& walk = settings_.walk;
  // A stop raised while no round ran ends this one before it takes a
  // descriptor.
  if (stop_.raised()) {
    end_ = End::Stopped;
    return false;
  }
  // Without its descriptor a stop could not cut the wait short; with the
  // process out of descriptors, the session's socket could not be made
  // either. Any other failure leaves the wait uncut, as it was. The next
  // round asks again.
  if (stoppable_ && !stop_.open() && (errno == EMFILE || errno == ENFILE)) {
    snmp_process::report_no_descriptor(settings_.peer.c_str());
    end_ = End::Failed;
    return false;
  }
  deadline_ = started_ + std::chrono::milliseconds(walk.roundTimeoutMs);
  // The round's own copies: a name lookup during the open holds no lock
  // that InitSetting or another device waits for.
  session.peername = settings_.peer.data();
  session.community = reinterpret_cast<u_char*>(settings_.community.data());
  session.community_len = settings_.community.size();
  if (settings_.v3) {
    settings_.v3->apply(session);
    engine_.lend_to(session);
  }
  // Adding a v3 session reads the library's user list.
  session_ = snmp_process::open_session(session, plugin_lines::kSessionLabel,
                                        settings_.v3 ? &snmp_v3::mutex() : nullptr);
  V3Engine::take_back(session);
  if (!session_) {
    end_ = End::Failed;
    return false;
  }
  show();
  snmp_sess_session(session_.get())->timeout = walk.timeoutMs * 1000L;
  // The library clears this once the session is added, and would then
  // discover the engine inside the first send, waiting there with the lock
  // held: the round discovers it through its own exchange instead.
  if (settings_.v3) snmp_sess_session(session_.get())->flags |= SNMP_FLAGS_DONT_PROBE;
  exchange_.emplace(session_, stop_);
  walk_.restart();
  if (settings_.v3 && !discover_engine()) return false;
  return true;
}

bool tavrel::Round::discover_engine() {
  if (!engine_.known()) {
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
    if (!engine_.learn(outcome, session_.get())) {
      // No agent answered, or one that does not speak v3.
      std::fprintf(stderr, plugin_lines::kWalkFailed, settings_.peer.c_str(), outcome.status,
                   outcome.response != nullptr ? outcome.response->errstat : -1L);
      return failed(), false;
    }
  }
  if (!engine_.use(session_.get(), *exchange_, *settings_.v3)) {
    std::fprintf(stderr, plugin_lines::kV3UserNotMade, settings_.peer.c_str());
    return failed(), false;
  }
  return true;
}

void tavrel::Round::v3_failed(const std::string& reason) {
  std::fprintf(stderr, plugin_lines::kV3Failed, settings_.peer.c_str(), reason.c_str());
}

// The USM's name for a report type, or what to call one of another kind.
static std::string report_reason(int report) {
  std::string why = snmp_v3::reason(report);
  if (!why.empty()) return why;
  return plugin_lines::reason::kUnknownReport;
}

void tavrel::Round::ignored_report(const Exchange::Outcome& outcome) const {
  if (outcome.ignoredReport == 0) return;
  diagnostics::line(plugin_lines::kV3ReportIgnored, settings_.peer.c_str(),
                    report_reason(outcome.ignoredReport).c_str());
}

// The stop and the bounds of a round, in one place, applied before each
// request: a raised stop, the round's deadline, then the most exchanges a
// round may make. The deadline never cuts a wait in progress: an agent that
// does not answer ends the round with the library's timeout, and an endless
// one ends at most one wait past the deadline. A bound hit ends the round
// with a line naming it.
void tavrel::Round::apply_bounds() {
  if (stop_.raised()) {
    end_ = End::Stopped;
  } else if (Exchange::Clock::now() >= deadline_) {
    diagnostics::line(plugin_lines::kAbandonedRoundTimeout, settings_.peer.c_str(),
                      settings_.walk.roundTimeoutMs);
    end_ = End::Failed;
  } else if (sent_ == settings_.walk.maxExchanges) {
    diagnostics::line(plugin_lines::kAbandonedExchanges, settings_.peer.c_str(),
                      settings_.walk.maxExchanges);
    end_ = End::Failed;
  }
}

netsnmp_pdu* tavrel::Round::exchange() {
  if (end_ == End::Walking) apply_bounds();
  if (end_ != End::Walking) return nullptr;
  ++sent_;
  request_.reset(snmp_pdu_create(SNMP_MSG_GETBULK));
  show();
  if (request_ == nullptr) return failed();
  request_->non_repeaters = settings_.walk.nonRepeaters;
  request_->max_repetitions = settings_.walk.maxRepetitions;
  if (!walk_.ask_from_here(*request_)) return failed();
  // The exchange owns the request from here on, whatever the outcome.
  PduPtr request = std::move(request_);
  show();
  const bool timeKnown = settings_.v3 && engine_.time_known();
  Exchange::Outcome outcome = exchange_->run(std::move(request));
  if (outcome.end == Exchange::End::Stopped) {
    end_ = End::Stopped;
    return nullptr;
  }
  response_ = std::move(outcome.response);
  show();
  if (settings_.v3) {
    const std::string why = V3Engine::failure(outcome, !timeKnown && engine_.time_known(),
                                              *settings_.v3, session_.get());
    if (!why.empty()) {
      v3_failed(why);
      ignored_report(outcome);
      return failed();
    }
  }
  if (outcome.status != STAT_SUCCESS || response_ == nullptr ||
      response_->errstat != SNMP_ERR_NOERROR || response_->variables == nullptr) {
    diagnostics::line(plugin_lines::kWalkFailed, settings_.peer.c_str(), outcome.status,
                      response_ != nullptr ? response_->errstat : -1L);
    ignored_report(outcome);
    return failed();
  }
  return response_.get();
}

void tavrel::Round::examined(WalkStep step) {
  if (step == WalkStep::End) end_ = End::Clean;
  if (step == WalkStep::Abandon) end_ = End::Failed;
  response_.reset();
  show();
}

void tavrel::Round::close() {
  // The exchange goes before the session: the library's last call for a
  // request cut short then goes to no one.
  exchange_.reset();
  // The wake's descriptor is the round's, like its socket.
  if (stoppable_) stop_.close();
  request_.reset();
  response_.reset();
  {
    std::unique_lock<std::mutex> v3Lock(snmp_v3::mutex(), std::defer_lock);
    if (settings_.v3) v3Lock.lock();
    session_.reset();
  }
  show();
  // The round's copy of the session settings holds the derived keys.
  volatile u_char* keys[] = {settings_.session.securityAuthKey, settings_.session.securityPrivKey};
  for (volatile u_char* k : keys) {
    for (std::size_t i = 0; i < USM_AUTH_KU_LEN; ++i) k[i] = 0;
  }
  // After a failed v3 round the next one discovers the engine and sets its
  // clock afresh: an agent that restarted (new engine id, or boots the
  // library refuses) costs at most this round.
  if (settings_.v3 && end_ == End::Failed) engine_.forget();
}

tavrel::RoundSettings tavrel::round_settings() {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  peer_ = ip_;
  snmpSession_.peername = peer_.data();
  return RoundSettings{peer_, community_, walk_, v3_, snmpSession_};
}

void tavrel::mirror(void* handle, netsnmp_pdu* request, netsnmp_pdu* response) {
  snmpHandle_ = handle;
  requestPdu_ = request;
  responsePdu_ = response;
  if (response == nullptr) currentVar_ = nullptr;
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
  tavrel_Data_t working;
  bool decoded_any = false;
  try {
    if (round.open()) {
      working = working_record();
      while (netsnmp_pdu* response = round.exchange()) {
        round.examined(examine_response(*response, working, decoded_any));
      }
    }
    round.close();
  } catch (...) {
    round.close();
    StoreCommStatus(0);
    throw;
  }
  if (round.end() == Round::End::Stopped) return;
  if (round.end() != Round::End::Clean || !decoded_any) {
    StoreCommStatus(0);
    return;
  }

  std::lock_guard<std::mutex> lock(roundMutex_);
  std::memcpy(static_cast<void*>(&data_), &working, sizeof working);
  lastUpdateTime_ = boost::posix_time::second_clock::local_time();
  RoundDone();
}
