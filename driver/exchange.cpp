#include "exchange.h"

// After the library's own headers, which it needs.
#include <net-snmp/library/large_fd_set.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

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
  Exchange* owner = nullptr;
};

Exchange::Exchange(void* session, const Wake& wake) : session_(session), wake_(wake) {
  netsnmp_large_fd_set_init(&fds_, FD_SETSIZE);
}

Exchange::~Exchange() {
  if (pending_ != nullptr) pending_->owner = nullptr;
  netsnmp_large_fd_set_cleanup(&fds_);
}

// Mirrors what snmp_sess_synch_response makes of each callback, so that the
// statuses are the ones it returns.
int Exchange::on_answer(int op, netsnmp_session*, int, netsnmp_pdu* pdu, void* magic) {
  auto* slot = static_cast<Slot*>(magic);
  // The library tells of each resend; the wait goes on.
  if (op == NETSNMP_CALLBACK_OP_RESEND) return 1;
  int status = STAT_ERROR;
  PduPtr response;
  // The library is done with the request after an accepted answer and
  // after its last timeout (also the one a session close gives); after any
  // other call it may call back again, so the slot stays. A slot the
  // library then drops silently costs a few bytes, never a stale write.
  bool finished = false;
  int handled = 1;
  if (op == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE && pdu != nullptr) {
    if (pdu->command == SNMP_MSG_RESPONSE) {
      response.reset(snmp_clone_pdu(pdu));
      status = response != nullptr ? STAT_SUCCESS : STAT_ERROR;
      finished = true;
    } else if (pdu->command == SNMP_MSG_REPORT) {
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

Exchange::Outcome Exchange::run(PduPtr request, Clock::time_point deadline) {
  Outcome out;
  if (wake_.raised()) {
    out.end = End::Stopped;
    return out;
  }
  if (Clock::now() >= deadline) {
    out.end = End::Deadline;
    return out;
  }
  const netsnmp_transport* transport = snmp_sess_transport(session_);
  if (transport == nullptr) return out;

  auto slot = std::make_unique<Slot>();
  slot->owner = this;
  done_ = false;
  status_ = STAT_ERROR;
  response_.reset();
  if (snmp_sess_async_send(session_, request.get(), &Exchange::on_answer, slot.get()) == 0) {
    return out;  // the request was not taken: it goes with `request`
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

    const Clock::time_point now = Clock::now();
    if (now >= deadline) {
      out.end = End::Deadline;
      return out;
    }
    auto wait = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
    if (block == 0) {
      const auto library = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
      if (library < wait) wait = library;
    }
    const timespec ts = to_timespec(wait);
    fds[0].revents = 0;
    fds[1].revents = 0;
    const int ready = ppoll(fds, 2, &ts, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      // As the library's own wait does: the request stays, the wait fails.
      snmp_set_detail(std::strerror(errno));
      return out;
    }
    if (fds[1].revents != 0) {
      out.end = End::Stopped;
      return out;
    }
    if (ready == 0) {
      // The library resends, or gives the request up and calls back.
      if (Clock::now() < deadline) snmp_sess_timeout(session_);
      continue;
    }
    if (fds[0].revents != 0) snmp_sess_read2(session_, &fds_);
  }
  out.status = status_;
  out.response = std::move(response_);
  return out;
}
