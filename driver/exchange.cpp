#include "exchange.h"

// After the library's own headers, which it needs.
#include <net-snmp/library/large_fd_set.h>
#include <net-snmp/library/snmpUDPBaseDomain.h>

#include <linux/filter.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "plugin_lines.h"
#include "snmp_process.h"
#include "snmp_v3.h"
#include "v3_parse.h"

// The walk's failure line carries an exchange's status, and the runner
// reads a timeout by its number.
static_assert(plugin_lines::kTimeoutStatus == STAT_TIMEOUT);

Wake::~Wake() { close(); }

bool Wake::open() {
  if (fd_ >= 0) return true;
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return false;
  const std::lock_guard<std::mutex> lock(mutex_);
  fd_ = fd;
  // A stop raised before the descriptor was there is readable on it too.
  if (raised_.load()) {
    const std::uint64_t one = 1;
    (void)!write(fd_, &one, sizeof one);
  }
  return true;
}

void Wake::close() {
  if (fd_ < 0) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  ::close(fd_);
  fd_ = -1;
}

void Wake::raise() {
  const std::lock_guard<std::mutex> lock(mutex_);
  raised_.store(true);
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

// The exchange whose library call runs on this thread: the transport hooks
// below find their transport's own functions through it.
thread_local Exchange* t_exchange = nullptr;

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
// community. Without the source (a transport that gives none) the socket's
// filter or connection is the only check.
bool from_own_agent(const netsnmp_session* session, const netsnmp_pdu& pdu,
                    const netsnmp_indexed_addr_pair* peer) {
  // A v3 message carries no community: the USM has checked it already.
  if (pdu.version != SNMP_VERSION_3 &&
      (pdu.community_len != session->community_len ||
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

// A classic BPF program for a UDP socket that keeps only datagrams whose
// source is `peer`: the filter sees the UDP header at offset 0 and the IP
// header at SKF_NET_OFF. An IPv4-mapped IPv6 peer's datagrams arrive with
// an IPv4 header. Empty (size 0) for a peer of another family. Built in
// place: every round attaches one to its new socket.
struct PeerFilter {
  // The longest program: the IPv6 version test, four address words, the
  // port, accept and reject.
  static constexpr std::size_t kMost = 3 + 4 * 2 + 2 + 2;
  sock_filter code[kMost] = {};
  std::size_t size = 0;
};

PeerFilter peer_filter(const netsnmp_sockaddr_storage& peer) {
  PeerFilter filter;
  sock_filter* const code = filter.code;
  std::size_t& size = filter.size;
  // Every test jumps to the last instruction (reject) when it fails; the
  // offsets are filled in once the program is complete.
  std::size_t to_reject[PeerFilter::kMost] = {};
  std::size_t tests = 0;
  const auto load = [&](std::uint16_t width, std::uint32_t offset) {
    code[size++] = BPF_STMT(BPF_LD | width | BPF_ABS, offset);
  };
  const auto must_equal = [&](std::uint32_t value) {
    to_reject[tests++] = size;
    code[size++] = BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, 0, 0);
  };
  const auto ip_version = [&](std::uint32_t version) {
    load(BPF_B, static_cast<std::uint32_t>(SKF_NET_OFF));
    code[size++] = BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xF0);
    must_equal(version << 4);
  };
  const auto ipv4_source = [&](const void* address) {
    std::uint32_t a = 0;
    std::memcpy(&a, address, sizeof a);
    ip_version(4);
    load(BPF_W, static_cast<std::uint32_t>(SKF_NET_OFF + 12));
    must_equal(ntohl(a));
  };
  std::uint16_t port = 0;
  if (peer.sa.sa_family == AF_INET) {
    ipv4_source(&peer.sin.sin_addr);
    port = peer.sin.sin_port;
  } else if (peer.sa.sa_family == AF_INET6) {
    const in6_addr& a = peer.sin6.sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a)) {
      ipv4_source(a.s6_addr + 12);
    } else {
      ip_version(6);
      for (std::uint32_t word = 0; word < 4; ++word) {
        std::uint32_t part = 0;
        std::memcpy(&part, a.s6_addr + 4 * word, sizeof part);
        load(BPF_W, static_cast<std::uint32_t>(SKF_NET_OFF + 8 + 4 * word));
        must_equal(ntohl(part));
      }
    }
    port = peer.sin6.sin6_port;
  } else {
    return filter;
  }
  load(BPF_H, 0);  // the UDP source port
  must_equal(ntohs(port));
  code[size++] = BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu);
  code[size++] = BPF_STMT(BPF_RET | BPF_K, 0);
  const std::size_t reject = size - 1;
  for (std::size_t i = 0; i < tests; ++i) {
    code[to_reject[i]].jf = static_cast<std::uint8_t>(reject - to_reject[i] - 1);
  }
  return filter;
}

bool attach_peer_filter(int sock, const netsnmp_sockaddr_storage& peer) {
  PeerFilter filter = peer_filter(peer);
  if (filter.size == 0) return false;
  sock_fprog program{};
  program.len = static_cast<unsigned short>(filter.size);
  program.filter = filter.code;
  return setsockopt(sock, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program) == 0;
}

// Request ids for every round of the process, read from the system's
// random source in blocks: one read serves several rounds.
class RequestIds {
 public:
  // An id in 1..2^31-1 that no earlier request predicts; 0 when the
  // random source cannot be read.
  long next() {
    const std::lock_guard<std::mutex> lock(mutex_);
    for (int attempt = 0; attempt < 4; ++attempt) {
      if (used_ == kBlock) {
        if (getrandom(ids_, sizeof ids_, 0) != static_cast<ssize_t>(sizeof ids_)) return 0;
        used_ = 0;
      }
      const long id = static_cast<long>(ids_[used_++] & 0x7FFFFFFFu);
      if (id != 0) return id;
    }
    return 0;
  }

 private:
  static constexpr std::size_t kBlock = 1024;
  std::mutex mutex_;
  std::uint32_t ids_[kBlock] = {};
  std::size_t used_ = kBlock;
};

long random_request_id() {
  static RequestIds ids;
  return ids.next();
}

// The USM's refusals of a message for this request that say why the
// request then timed out: a digest that does not match (a tampered or
// forged answer), one that does not decrypt, a time the library refuses.
bool usm_refusal_reason(int error) {
  switch (error) {
    case SNMPERR_USM_AUTHENTICATIONFAILURE:
    case SNMPERR_USM_DECRYPTIONERROR:
    case SNMPERR_USM_NOTINTIMEWINDOW:
    case SNMPERR_NOT_IN_TIME_WINDOW:
      return true;
    default:
      return false;
  }
}

}  // namespace

// Whether the library's calls on this session may run beside other
// devices' calls, decided here once for the session.
//
// A send, a resend, a read or a timeout touches the session's own state,
// with three exceptions of the whole process: the library's statistics
// counters and its snmp_errno (counters and a code that nothing reads back
// from these sessions; a lost increment is their worst case), and its error
// detail buffer, which it writes when a send or a receive fails and when
// its decoder refuses a message. Those writes are what must not meet, and
// each happens at a point the exchange can see coming: the transport's
// send and receive below report a failure before the library writes
// the detail, and take the lock for the rest of the call then; the parse
// runs under the lock (snmp_process). Everything else runs without it.
//
// That needs a socket whose reads fail only in ways that are rare: a
// connected UDP socket turns every ICMP port-unreachable into an
// ECONNREFUSED read, which an unreachable device makes on every request.
// An unconnected socket is told of ICMP errors only with IP_RECVERR, which
// the library does not set. So the socket stays unconnected, and a socket
// filter keeps out the datagrams of any source but the peer, as the
// connection did. Where the filter cannot be attached, the socket is
// connected as before and every call of this session takes the lock; so do
// the calls of a transport that is not UDP.
Exchange::Exchange(const snmp_process::Session& session, const Wake& wake)
    : session_(session.get()), v3_(snmp_v3::needs_lock(session.get())), wake_(wake) {
  netsnmp_large_fd_set_init(&fds_, FD_SETSIZE);
  transport_ = snmp_sess_transport(session_);
  peer_ = udp_peer(transport_);
  if (peer_ == nullptr) return;
  if (attach_peer_filter(transport_->sock, peer_->remote_addr)) {
    send_ = transport_->f_send;
    recv_ = transport_->f_recv;
    transport_->f_send = &Exchange::send_through;
    transport_->f_recv = &Exchange::recv_through;
    lock_every_call_ = false;
    // The library's IPv4 receive asks the kernel for the socket's own
    // address after every datagram, for its diagnostics. This socket was
    // bound at the open, where the transport noted that address, and stays
    // unconnected, so the answer cannot change: recv_through hands over the
    // noted one. A socket bound only by its first send (no noted port)
    // keeps the library's receive.
    receive_direct_ = recv_ == &netsnmp_udpbase_recv && peer_->local_addr.sa.sa_family == AF_INET &&
                      peer_->local_addr.sin.sin_port != 0;
    return;
  }
  // Should the kernel refuse this too, the check of each answer's source
  // still holds.
  (void)connect(transport_->sock, &peer_->remote_addr.sa, address_length(peer_->remote_addr));
}

Exchange::~Exchange() {
  if (pending_ != nullptr) pending_->owner = nullptr;
  delete spareSlot_;
  if (send_ != nullptr) {
    transport_->f_send = send_;
    transport_->f_recv = recv_;
  }
  netsnmp_large_fd_set_cleanup(&fds_);
}

// Lock order, everywhere in the plug-in: snmp_v3::mutex() before
// snmp_process::session_mutex(). A v3 session's call reads and writes the
// library's shared v3 state (users, engine times, salts) throughout, so it
// holds the v3 lock for the whole call; inside it the parse, or a failed
// send or receive, may still take session_mutex().
template <typename F>
int Exchange::library_call(F&& call) {
  std::unique_lock<std::mutex> v3(snmp_v3::mutex(), std::defer_lock);
  if (v3_) {
    v3.lock();
    // Should the library refuse the user now, the call fails on its own.
    if (!userKey_.empty()) (void)snmp_v3::keep_user(session_, userKey_, userFingerprint_);
  }
  const snmp_process::LibraryCall scope(lock_every_call_);
  Exchange* const outer = t_exchange;
  t_exchange = this;
  const int result = call();
  t_exchange = outer;
  // The slot of a request that a report ended: the library has written
  // through it and dropped the request by now.
  if (reportedSlot_ != nullptr) {
    delete reportedSlot_;
    reportedSlot_ = nullptr;
  }
  return result;
}

// Only this exchange's library calls reach these (it puts the transport's
// own functions back before it goes), so t_exchange is the one whose
// transport this is.
int Exchange::send_through(netsnmp_transport* t, const void* data, int size, void** opaque,
                           int* opaque_length) {
  const int sent = t_exchange->send_(t, data, size, opaque, opaque_length);
  if (sent < 0) snmp_process::LibraryCall::hold_until_return();
  return sent;
}

int Exchange::recv_through(netsnmp_transport* t, void* data, int size, void** opaque,
                           int* opaque_length) {
  const int got = t_exchange->receive_direct_
                      ? receive_ipv4(t, data, size, opaque, opaque_length)
                      : t_exchange->recv_(t, data, size, opaque, opaque_length);
  if (got < 0) snmp_process::LibraryCall::hold_until_return();
  return got;
}

// What the library's IPv4 UDP receive gives, less the getsockname: one
// datagram read without waiting, its source and the socket's own address in
// an address pair allocated as the library allocates it (the library frees
// it with the answer), no interface index (a client socket asks for no
// packet information).
int Exchange::receive_ipv4(netsnmp_transport* t, void* data, int size, void** opaque,
                           int* opaque_length) {
  auto* pair =
      static_cast<netsnmp_indexed_addr_pair*>(std::calloc(1, sizeof(netsnmp_indexed_addr_pair)));
  if (pair == nullptr) {
    *opaque = nullptr;
    *opaque_length = 0;
    return -1;
  }
  std::memcpy(&pair->local_addr, &t_exchange->peer_->local_addr, sizeof pair->local_addr);
  iovec iov{data, static_cast<std::size_t>(size)};
  msghdr msg{};
  msg.msg_name = &pair->remote_addr;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t got = -1;
  do {
    msg.msg_namelen = sizeof pair->remote_addr;
    got = recvmsg(t->sock, &msg, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  *opaque = pair;
  *opaque_length = sizeof(netsnmp_indexed_addr_pair);
  return static_cast<int>(got);
}

// The answer's header and its bindings, taken over from the library's PDU
// instead of copied: the library frees that PDU once the callback returns,
// and with no bindings left in it frees only its own buffers. The copy
// keeps no pointer of the original but the bindings (its community, source
// and security state are the library's to free), and no security model; a
// round reads the error status and the bindings. AnswerFree frees it.
static netsnmp_pdu* take_answer(netsnmp_pdu& pdu) {
  auto* copy = static_cast<netsnmp_pdu*>(std::malloc(sizeof(netsnmp_pdu)));
  if (copy == nullptr) return nullptr;
  std::memcpy(static_cast<void*>(copy), &pdu, sizeof pdu);
  pdu.variables = nullptr;
  copy->enterprise = nullptr;
  copy->enterprise_length = 0;
  copy->community = nullptr;
  copy->community_len = 0;
  copy->securityEngineID = nullptr;
  copy->securityEngineIDLen = 0;
  copy->contextEngineID = nullptr;
  copy->contextEngineIDLen = 0;
  copy->contextName = nullptr;
  copy->contextNameLen = 0;
  copy->securityName = nullptr;
  copy->securityNameLen = 0;
  copy->securityStateRef = nullptr;
  copy->transport_data = nullptr;
  copy->transport_data_length = 0;
  copy->tDomain = nullptr;
  copy->tDomainLen = 0;
  // No security module's free hook for the copy: it holds no state of one.
  copy->securityModel = SNMP_DEFAULT_SECMODEL;
  return copy;
}

// Mirrors what snmp_sess_synch_response makes of each callback, so that the
// statuses are the ones it returns.
//
// A v3 REPORT in place of the answer is handed here first; only after this
// returns does the library act on it: for notInTimeWindow it resends the
// request at once (same callback and slot) while retries remain, and
// otherwise it writes an int through the slot (its own wait's flag) and
// drops the request. So a report never frees the slot here: the exchange
// frees it once the library call that delivered the report has returned.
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
  Exchange* const owner = slot->owner;
  if (op == NETSNMP_CALLBACK_OP_SEC_ERROR) {
    // A message for this request that the USM refused (a digest that does
    // not match, a time outside the window): never the answer. The request
    // stays and the wait goes on; the reason is kept for its timeout.
    if (owner != nullptr) owner->securityError_ = session->s_snmp_errno;
    return 1;
  }
  if (op == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE && pdu != nullptr &&
      pdu->command == SNMP_MSG_REPORT) {
    const int report = snmpv3_get_report_type(pdu);
    if (owner != nullptr) {
      owner->report_ = report;
      if (pdu->securityEngineID != nullptr) {
        owner->reportEngine_.assign(pdu->securityEngineID,
                                    pdu->securityEngineID + pdu->securityEngineIDLen);
      }
    }
    // The library may resend: the request is not finished yet (see run()).
    if (report == SNMPERR_NOT_IN_TIME_WINDOW) return 1;
    if (owner != nullptr) {
      owner->done_ = true;
      owner->status_ = STAT_ERROR;
      owner->response_.reset();
      owner->pending_ = nullptr;
      owner->reportedSlot_ = slot;
      slot->owner = nullptr;
    }
    return 1;
  }
  int status = STAT_ERROR;
  AnswerPtr response;
  // The library is done with the request after an accepted answer and
  // after its last timeout (also the one a session close gives); after any
  // other call it may call back again, so the slot stays. A slot the
  // library then drops silently costs a few bytes, never a stale write.
  bool finished = false;
  int handled = 1;
  if (op == NETSNMP_CALLBACK_OP_RECEIVED_MESSAGE && pdu != nullptr) {
    if (pdu->command == SNMP_MSG_RESPONSE) {
      response.reset(take_answer(*pdu));
      status = response != nullptr ? STAT_SUCCESS : STAT_ERROR;
      finished = true;
    } else {
      // Not an answer: the wait ends with an error, the request stays.
      handled = 0;
    }
  } else if (op == NETSNMP_CALLBACK_OP_TIMED_OUT) {
    status = STAT_TIMEOUT;
    finished = true;
  }
  if (owner != nullptr) {
    owner->done_ = true;
    owner->status_ = status;
    owner->response_ = std::move(response);
    // An answer clears what an earlier report or refused message said.
    if (status == STAT_SUCCESS) {
      owner->report_ = 0;
      owner->securityError_ = 0;
    }
    owner->pending_ = nullptr;
    slot->owner = nullptr;
    if (finished) owner->slotFreed_ = true;
  }
  if (finished) {
    if (owner != nullptr && owner->spareSlot_ == nullptr) {
      owner->spareSlot_ = slot;
    } else {
      delete slot;
    }
  }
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
  std::unique_ptr<Slot> slot(spareSlot_ != nullptr ? spareSlot_ : new Slot);
  spareSlot_ = nullptr;
  *slot = Slot{};
  slot->owner = this;
  slot->peer = peer_;
  done_ = false;
  status_ = STAT_ERROR;
  response_.reset();
  report_ = 0;
  reportEngine_.clear();
  securityError_ = 0;
  ignoredReport_ = 0;
  guardRefused_ = false;
  slotFreed_ = false;
  if (library_call([&] {
        return snmp_sess_async_send(session_, request.get(), &Exchange::on_answer, slot.get());
      }) == 0) {
    // The request was not taken: it goes with `request`. A send that fails
    // may call back at once (as timed out), and that call freed the slot
    // or kept it as the spare.
    if (slotFreed_) (void)slot.release();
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
    // holds no request, so neither an answer nor a timeout would end it: so
    // after a notInTimeWindow report past the last retry, which the library
    // drops without a callback, and the slot is ours again.
    if (block != 0) {
      if (pending_ != nullptr) {
        delete pending_;
        pending_ = nullptr;
      }
      out.report = report_ != 0 ? report_ : securityError_;
      out.reportEngine = std::move(reportEngine_);
      out.ignoredReport = ignoredReport_;
      out.guardRefused = guardRefused_;
      return out;
    }
    const timespec ts =
        to_timespec(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    fds[0].revents = 0;
    fds[1].revents = 0;
    const int ready = ppoll(fds, 2, &ts, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      // As the library's own wait does: the request stays, the wait fails.
      const int error = errno;
      const snmp_process::LibraryLock lock;
      snmp_set_detail(std::strerror(error));
      return out;
    }
    if (fds[1].revents != 0) {
      out.end = End::Stopped;
      return out;
    }
    if (ready == 0) {
      // The library resends, or gives the request up and calls back.
      library_call([this] {
        snmp_sess_timeout(session_);
        return 0;
      });
      continue;
    }
    if (fds[0].revents != 0) {
      (void)snmp_v3::take_refusal();
      library_call([this] { return snmp_sess_read2(session_, &fds_); });
      // An answer the USM refused (one whose digest does not match, or
      // that came from boots the library refuses): the library drops it
      // without a callback; it is the reason should the request time out.
      // A report refused for its level only says why the wait went on.
      const snmp_v3::Refusal refused = snmp_v3::take_refusal();
      if (!done_ && usm_refusal_reason(refused.usm)) securityError_ = refused.usm;
      if (refused.report != 0) ignoredReport_ = refused.report;
      if (refused.guard) guardRefused_ = true;
    }
  }
  out.status = status_;
  out.response = std::move(response_);
  out.report = report_ != 0 ? report_ : (status_ == STAT_TIMEOUT ? securityError_ : 0);
  out.reportEngine = std::move(reportEngine_);
  out.ignoredReport = status_ == STAT_SUCCESS ? 0 : ignoredReport_;
  out.guardRefused = guardRefused_;
  return out;
}
