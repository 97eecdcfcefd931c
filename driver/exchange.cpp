#include "exchange.h"

// After the library's own headers, which it needs.
#include <net-snmp/library/large_fd_set.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>

#include "snmp_process.h"
#include "snmp_v3.h"

Wake::Wake() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Wake::~Wake() {
  if (fd_ >= 0) close(fd_);
}

void Wake::raise() {
  raised_.store(true, std::memory_order_release);
  if (fd_ < 0) return;
  const std::uint64_t one = 1;
  // A full counter is still readable, which is all a waiter looks at.
  (void)!write(fd_, &one, sizeof one);
}

// What the library's callback hands back to the exchange that sent the
// request. The callback owns it: the library calls back exactly once when it
// is done with a request (answer, last timeout, or session close), possibly
// after the exchange has gone.
struct Exchange::Slot {
  // The library writes an int through the callback's argument when a report
  // ends a request, as if it were its own wait's state: that lands here.
  int library_scratch = 0;
  Exchange* owner = nullptr;
  // The session's peer (it lives as long as the session), or null.
  const netsnmp_indexed_addr_pair* peer = nullptr;
};

namespace {

// A send, a resend or a read that fails writes the library's error detail, a
// buffer of the whole process (a connected socket makes a refused port such
// a failure): such calls of all devices' rounds run one at a time.
// A v3 session's calls also touch the library's shared v3 state, and hold
// its lock first.
template <typename F>
int library_call(bool v3, F&& call) {
  std::unique_lock<std::mutex> v3_lock(snmp_v3::mutex(), std::defer_lock);
  if (v3) v3_lock.lock();
  std::lock_guard<std::mutex> lock(snmp_process::session_mutex());
  return call();
}

socklen_t address_length(const netsnmp_sockaddr_storage& a) {
  if (a.sa.sa_family == AF_INET) return sizeof a.sin;
  if (a.sa.sa_family == AF_INET6) return sizeof a.sin6;
  return 0;
}

bool same_address(const netsnmp_sockaddr_storage& a, const netsnmp_sockaddr_storage& b) {
  if (a.sa.sa_family != b.sa.sa_family) return false;
  if (a.sa.sa_family == AF_INET) {
    return a.sin.sin_port == b.sin.sin_port && a.sin.sin_addr.s_addr == b.sin.sin_addr.s_addr;
  }
  if (a.sa.sa_family == AF_INET6) {
    return a.sin6.sin6_port == b.sin6.sin6_port &&
           std::memcmp(&a.sin6.sin6_addr, &b.sin6.sin6_addr, sizeof a.sin6.sin6_addr) == 0;
  }
  return false;
}

// The peer of a UDP session (IPv4 or IPv6), from the transport's own data.
const netsnmp_indexed_addr_pair* udp_peer(const netsnmp_transport* t) {
  if (t == nullptr || (t->flags & NETSNMP_TRANSPORT_FLAG_STREAM) != 0 || t->data == nullptr ||
      t->data_length < static_cast<int>(sizeof(netsnmp_indexed_addr_pair))) {
    return nullptr;
  }
  const auto* pair = static_cast<const netsnmp_indexed_addr_pair*>(t->data);
  return address_length(pair->remote_addr) != 0 ? pair : nullptr;
}

// Whether an answer came from the peer and carries the session's
// community. Without the source (a transport that gives none) the
// connected socket is the only check.
bool from_own_agent(const netsnmp_session* session, const netsnmp_pdu& pdu,
                    const netsnmp_indexed_addr_pair* peer) {
  // A v3 message carries no community: the USM has checked it already.
  if (pdu.version != SNMP_VERSION_3 && (pdu.community_len != session->community_len ||
      (pdu.community_len != 0 &&
       std::memcmp(pdu.community, session->community, pdu.community_len) != 0))) {
    return false;
  }
  if (peer != nullptr && pdu.transport_data != nullptr &&
      pdu.transport_data_length >= static_cast<int>(sizeof(netsnmp_indexed_addr_pair))) {
    const auto* from = static_cast<const netsnmp_indexed_addr_pair*>(pdu.transport_data);
    return same_address(from->remote_addr, peer->remote_addr);
  }
  return true;
}

}  // namespace

Exchange::Exchange(const snmp_process::Session& session, const Wake& wake)
    : session_(session.get()), v3_(snmp_v3::needs_lock(session.get())), wake_(wake) {
  netsnmp_large_fd_set_init(&fds_, FD_SETSIZE);
  const netsnmp_transport* transport = snmp_sess_transport(session_);
  peer_ = udp_peer(transport);
  // Connected, the socket takes datagrams from the peer only. Should the
  // kernel refuse, the check of each answer's source still holds.
  if (peer_ != nullptr) {
    (void)connect(transport->sock, &peer_->remote_addr.sa, address_length(peer_->remote_addr));
  }
}

Exchange::~Exchange() {
  if (pending_ != nullptr) pending_->owner = nullptr;
  netsnmp_large_fd_set_cleanup(&fds_);
}

// Mirrors what snmp_sess_synch_response makes of each callback, so that the
// statuses are the ones it returns.
int Exchange::on_answer(int op, netsnmp_session* session, int, netsnmp_pdu* pdu, void* magic) {
  auto* slot = static_cast<Slot*>(magic);
  // The library tells of each resend; the wait goes on.
  if (op == NETSNMP_CALLBACK_OP_RESEND) return 1;
  // Someone else's answer: not handled, so the request stays and the wait
  // goes on as for an answer to another request.
  if (op == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE && pdu != nullptr &&
      !from_own_agent(session, *pdu, slot->peer)) {
    return 0;
  }
  int status = STAT_ERROR;
  PduPtr response;
  int report = 0;
  std::vector<unsigned char> reportEngine;
  // The library is done with the request after an accepted answer and
  // after its last timeout (also the one a session close gives); after any
  // other call it may call back again, so the slot stays. A slot the
  // library then drops silently costs a few bytes, never a stale write.
  bool finished = false;
  int handled = 1;
  if (op == NETSNMP_CALLBACK_OP_SEC_ERROR && pdu != nullptr) {
    // A v3 agent's report in place of the answer (unknown engine or user,
    // wrong digest, ...), which the library hands on as a security error.
    report = snmpv3_get_report_type(pdu);
    if (pdu->securityEngineID != nullptr) {
      reportEngine.assign(pdu->securityEngineID, pdu->securityEngineID + pdu->securityEngineIDLen);
    }
    // The library keeps the request and calls back for it once more.
  } else if (op == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE && pdu != nullptr) {
    if (pdu->command == SNMP_MSG_RESPONSE) {
      response.reset(snmp_clone_pdu(pdu));
      status = response != nullptr ? STAT_SUCCESS : STAT_ERROR;
      finished = true;
    } else if (pdu->command == SNMP_MSG_REPORT) {
      report = snmpv3_get_report_type(pdu);
      if (pdu->securityEngineID != nullptr) {
        reportEngine.assign(pdu->securityEngineID,
                            pdu->securityEngineID + pdu->securityEngineIDLen);
      }
      finished = true;
    } else {
      // Not an answer: the wait ends with an error, the request stays.
      handled = 0;
    }
  } else if (op == NETSNMP_CALLBACK_OP_TIMED_OUT) {
    status = STAT_TIMEOUT;
    finished = true;
  }
  if (Exchange* owner = slot->owner) {
    owner->done_ = true;
    owner->status_ = status;
    owner->response_ = std::move(response);
    owner->report_ = report;
    owner->reportEngine_ = std::move(reportEngine);
    owner->pending_ = nullptr;
    slot->owner = nullptr;
  }
  if (finished) delete slot;
  return handled;
}

namespace {

timespec to_timespec(std::chrono::microseconds us) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(us.count() / 1000000);
  ts.tv_nsec = static_cast<long>(us.count() % 1000000) * 1000L;
  return ts;
}

}  // namespace

Exchange::Outcome Exchange::run(PduPtr request) {
  Outcome out;
  if (wake_.raised()) {
    out.end = End::Stopped;
    return out;
  }
  const netsnmp_transport* transport = snmp_sess_transport(session_);
  if (transport == nullptr) return out;

  if (const long id = random_request_id(); id != 0) {
    request->reqid = id;
    request->msgid = id;
  }
  auto slot = std::make_unique<Slot>();
  slot->owner = this;
  slot->peer = peer_;
  done_ = false;
  status_ = STAT_ERROR;
  response_.reset();
  report_ = 0;
  reportEngine_.clear();
  if (library_call(v3_, [&] {
        return snmp_sess_async_send(session_, request.get(), &Exchange::on_answer, slot.get());
      }) == 0) {
    // The request was not taken: it goes with `request`. A send that fails
    // after the library took the slot calls back (as timed out) at once,
    // and that call freed the slot.
    if (done_) (void)slot.release();
    return out;
  }
  (void)request.release();
  pending_ = slot.release();

  pollfd fds[2] = {{transport->sock, POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
  while (!done_) {
    int numfds = 0;
    int block = 1;
    timeval tv{};
    NETSNMP_LARGE_FD_ZERO(&fds_);
    snmp_sess_select_info2_flags(session_, &numfds, &fds_, &tv, &block, NETSNMP_SELECT_NOALARMS);

    // The library's next resend or give-up bounds the wait. Without one it
    // holds no request, so neither an answer nor a timeout would end it.
    if (block != 0) return out;
    const timespec ts =
        to_timespec(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    fds[0].revents = 0;
    fds[1].revents = 0;
    const int ready = ppoll(fds, 2, &ts, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      // As the library's own wait does: the request stays, the wait fails.
      const int error = errno;
      library_call(v3_, [error] {
        snmp_set_detail(std::strerror(error));
        return 0;
      });
      return out;
    }
    if (fds[1].revents != 0) {
      out.end = End::Stopped;
      return out;
    }
    if (ready == 0) {
      // The library resends, or gives the request up and calls back.
      library_call(v3_, [this] {
        snmp_sess_timeout(session_);
        return 0;
      });
      continue;
    }
    if (fds[0].revents != 0) library_call(v3_, [this] { return snmp_sess_read2(session_, &fds_); });
  }
  out.status = status_;
  out.response = std::move(response_);
  out.report = report_;
  out.reportEngine = std::move(reportEngine_);
  return out;
}

long Exchange::random_request_id() {
  for (int attempt = 0; attempt < 4; ++attempt) {
    if (idsUsed_ == sizeof ids_ / sizeof ids_[0]) {
      if (getrandom(ids_, sizeof ids_, 0) != static_cast<ssize_t>(sizeof ids_)) return 0;
      idsUsed_ = 0;
    }
    const long id = static_cast<long>(ids_[idsUsed_++] & 0x7FFFFFFFu);
    if (id != 0) return id;
  }
  return 0;
}
