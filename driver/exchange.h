// One SNMP request and its answer over an open single session, with a wait
// that a stop can cut short. The library still does the encoding, the
// retries and the matching of answers to requests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include "snmp_process.h"

struct PduFree {
  void operator()(netsnmp_pdu* pdu) const { snmp_free_pdu(pdu); }
};
using PduPtr = std::unique_ptr<netsnmp_pdu, PduFree>;

// An answer the exchange took over from the library (see Exchange::run):
// it holds nothing of its own but its bindings, so only they and the PDU
// itself are freed, without the library's look-up of a security model.
struct AnswerFree {
  void operator()(netsnmp_pdu* pdu) const {
    if (pdu == nullptr) return;
    snmp_free_varbind(pdu->variables);
    std::free(pdu);
  }
};
using AnswerPtr = std::unique_ptr<netsnmp_pdu, AnswerFree>;

// A stop signal that a waiting round sees at once: a flag for the checks
// between two requests, and an eventfd that a round waits on beside its
// socket. The eventfd lives only while a round that can be stopped runs
// (a sampler's): an idle device holds no descriptor, and a round that found
// none tries again with the next.
class Wake {
 public:
  Wake() = default;
  ~Wake();
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  // Makes the round's descriptor; true when it is there, readable at once
  // if the stop was raised before. False (errno says why) when the process
  // has none to give: waits then cannot be cut short, but a raised stop is
  // still seen between requests. Called by the one thread that waits on
  // it, before its round; close() after.
  [[nodiscard]] bool open();
  // Lets the round's descriptor go (none held: nothing to do).
  void close();
  // Safe from any thread, any number of times, with or without a round;
  // never cleared.
  void raise();
  [[nodiscard]] bool raised() const { return raised_.load(); }
  // The descriptor to wait on, or -1. For the thread that opened it.
  [[nodiscard]] int fd() const { return fd_; }

 private:
  // Held by raise() while it writes and by open() and close() while they
  // change fd_: a raise never writes to a number closed meanwhile (and
  // perhaps reused by another device's socket).
  std::mutex mutex_;
  int fd_ = -1;
  std::atomic<bool> raised_{false};
};

class Exchange {
 public:
  using Clock = std::chrono::steady_clock;

  // How the wait for one answer ended.
  enum class End {
    Done,     // the library finished the request: see status and response
    Stopped,  // the wake was raised
  };
  struct Outcome {
    End end = End::Done;
    // STAT_SUCCESS, STAT_TIMEOUT or STAT_ERROR, as snmp_sess_synch_response
    // gives them; only meaningful with End::Done.
    int status = STAT_ERROR;
    // The answer (a RESPONSE PDU) with STAT_SUCCESS, otherwise null.
    AnswerPtr response;
    // An SNMPv3 agent's REPORT in place of an answer: the library's error
    // for it (snmpv3_get_report_type) and the engine id it names. After a
    // timeout, the library's error for a message the USM refused, if any.
    int report = 0;
    std::vector<unsigned char> reportEngine;
    // Without an answer: the report type of an unauthenticated REPORT
    // that was refused while the request waited (snmp_v3::parse), if any.
    int ignoredReport = 0;
    // An answer of the agent's came while the request waited and the range
    // guard refused it whole (v3: its header, or its authentic plaintext).
    bool guardRefused = false;
  };

  // `session` is open; it and `wake` outlive the exchange, and while the
  // exchange lives every library call on the session goes through it. A UDP
  // session's socket gets a filter that lets in datagrams from the session's
  // peer only (or, where the kernel refuses the filter, is connected to the
  // peer), so that the kernel drops datagrams from any other address or
  // port. Requests still outstanding when the session closes are answered
  // by the library to a slot this object no longer reads.
  Exchange(const snmp_process::Session& session, const Wake& wake);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Sends `request` (taken over whatever happens) under a request id drawn
  // from the system's random source, and waits for its answer, letting the
  // library resend it on the session's timeout and retries. Only an answer
  // from the session's peer carrying the session's community counts; any
  // other is dropped without a word and the wait goes on. The wait ends only
  // with the library's verdict (an answer, or its last timeout) or, early and
  // with the request still outstanding in the session, when the wake is
  // raised.
  Outcome run(PduPtr request);

  // A v3 session whose engine is known: from now on each library call first
  // puts back the library's user of `key` made from these credentials
  // (snmp_v3::keep_user), should another device of the same engine and
  // user name have replaced it in the meantime.
  void keep_user(std::string key, std::size_t fingerprint) {
    userKey_ = std::move(key);
    userFingerprint_ = fingerprint;
  }

 private:
  struct Slot;
  static int on_answer(int op, netsnmp_session* session, int reqid, netsnmp_pdu* pdu, void* magic);

  // Every send, read and timeout call of the library on the session.
  template <typename F>
  int library_call(F&& call);
  // The transport's own send and receive, around which the exchange puts
  // its own (see exchange.cpp), and which it puts back when it goes.
  static int send_through(netsnmp_transport* t, const void* data, int size, void** opaque,
                          int* opaque_length);
  static int recv_through(netsnmp_transport* t, void* data, int size, void** opaque,
                          int* opaque_length);
  // The IPv4 UDP transport's receive without its address look-up per
  // datagram (see exchange.cpp).
  static int receive_ipv4(netsnmp_transport* t, void* data, int size, void** opaque,
                          int* opaque_length);

  // Borrowed from the Session that owns it.
  void* session_;
  // A v3 session: its library calls hold snmp_v3::mutex().
  bool v3_ = false;
  // See keep_user(); empty until then.
  std::string userKey_;
  std::size_t userFingerprint_ = 0;
  const Wake& wake_;
  netsnmp_transport* transport_ = nullptr;
  int (*send_)(netsnmp_transport*, const void*, int, void**, int*) = nullptr;
  int (*recv_)(netsnmp_transport*, void*, int, void**, int*) = nullptr;
  // Whether every library call on the session takes session_mutex(); see
  // the constructor.
  bool lock_every_call_ = true;
  // Whether recv_through reads the socket itself (receive_ipv4) instead of
  // through the transport's own receive.
  bool receive_direct_ = false;
  // The peer's address as the session's UDP transport holds it, or null.
  const netsnmp_indexed_addr_pair* peer_ = nullptr;
  netsnmp_large_fd_set fds_;
  // The slot of the request in flight, owned by the library's callback
  // until that request is finished.
  Slot* pending_ = nullptr;
  // A finished request's slot, handed back by the callback for the next
  // request, so that an exchange allocates none.
  Slot* spareSlot_ = nullptr;
  // Filled by the callback for the request in flight.
  bool done_ = false;
  int status_ = STAT_ERROR;
  AnswerPtr response_;
  int report_ = 0;
  std::vector<unsigned char> reportEngine_;
  // Set when the callback freed the slot of the request being sent.
  bool slotFreed_ = false;
  // The slot of a request a report ended, freed when the library call that
  // delivered the report returns.
  Slot* reportedSlot_ = nullptr;
  // The library's error for a message of this request that the USM refused
  // (SNMPERR_*), kept as the reason should the request time out.
  int securityError_ = 0;
  // The last report refused for its level while the request waited.
  int ignoredReport_ = 0;
  bool guardRefused_ = false;
};
