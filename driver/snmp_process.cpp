#include "snmp_process.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "range_guard.h"
#include "v3_parse.h"

namespace snmp_process {
namespace {

bool g_host_owns = false;
thread_local RoundLog* t_round = nullptr;
// Whether this thread holds session_mutex() through a LibraryLock.
thread_local bool t_holds_library = false;
thread_local LibraryCall* t_call = nullptr;

// init_snmp names the application and marks its configuration as read; a
// host that set up logging has handlers in the list. Any of them means the
// library's settings and log output are the host's.
bool library_initialised() {
  return netsnmp_ds_get_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_APPTYPE) != nullptr ||
         netsnmp_ds_get_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_HAVE_READ_CONFIG) != 0 ||
         netsnmp_ds_get_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_HAVE_READ_PREMIB_CONFIG) !=
             0 ||
         get_logh_head() != nullptr;
}

// A handler the host added after the plug-in's first device.
bool host_handler_enabled(const netsnmp_log_handler* self) {
  for (const netsnmp_log_handler* h = get_logh_head(); h != nullptr; h = h->next) {
    if (h != self && h->enabled) return true;
  }
  return false;
}

// With no handler the library writes to standard error (and makes it line
// buffered); this handler does the same, and bounds what a round's peer can
// make the library write. Once the host has handlers of its own, the lines
// are theirs alone.
int bounded_handler(netsnmp_log_handler* self, int, const char* text) {
  if (host_handler_enabled(self)) return 1;
  RoundLog* round = t_round;
  if (round == nullptr) {
    std::fputs(text, stderr);
  } else if (round->written < kLogLinesPerRound) {
    ++round->written;
    std::fputs(text, stderr);
  } else {
    ++round->held_back;
  }
  return 1;
}

// Runs on the thread that reads the session, before net-snmp's parser: an
// integer its 32-bit armhf long cannot hold would drop the whole response
// there, and on x86_64 some arrive cut. A message the guard refuses is
// dropped as the parser drops one it cannot read, on either target. The
// session's myvoid holds the handle the parser needs; nothing else is
// shared, and nothing is logged. A v3 message's PDU is encrypted, or at
// least authenticated, until the USM has had it: snmp_v3::parse guards it
// in between.
int parse_guarded(netsnmp_session* session, netsnmp_pdu* pdu, u_char* data, size_t length) {
  if (session->version == SNMP_VERSION_3) {
    return snmp_v3::parse(session->myvoid, session, pdu, data, length);
  }
  if (range_guard::retag_out_of_range(data, length).refused) {
    if (session->s_snmp_errno == 0) session->s_snmp_errno = SNMPERR_BAD_PARSE;
    return -1;
  }
  // A message the library's decoder refuses has it write its process-wide
  // error detail, and which one it refuses is not known beforehand: only
  // the parse itself (a few microseconds) runs under the lock.
  const LibraryLock lock;
  return snmp_parse(static_cast<session_list*>(session->myvoid), session, pdu, data, length);
}

void install_log_handler() {
  // Allocated as the library allocates its own handlers; it stays for the
  // life of the process, like the library's.
  auto* handler = static_cast<netsnmp_log_handler*>(std::calloc(1, sizeof(netsnmp_log_handler)));
  if (handler == nullptr) return;
  handler->type = NETSNMP_LOGHANDLER_CALLBACK;
  handler->priority = LOG_DEBUG;
  handler->pri_max = LOG_EMERG;
  handler->token = "tavrel";
  handler->handler = bounded_handler;
  netsnmp_add_loghandler(handler);
  netsnmp_enable_this_loghandler(handler);
}

}  // namespace

void ensure_initialised() {
  static std::once_flag once;
  std::call_once(once, [] {
    const LibraryLock lock;
    g_host_owns = library_initialised();
    // The library's one-time start-up (run by the first snmp_sess_init)
    // reseeds the C library's random(); it gets a scratch state, and the
    // host's sequence continues untouched afterwards.
    static char scratch[256];
    char* host_state = initstate(1, scratch, sizeof scratch);
    netsnmp_session probe;
    snmp_sess_init(&probe);
    setstate(host_state);
    if (!g_host_owns) install_log_handler();
  });
}

bool host_owns_library() { return g_host_owns; }

std::mutex& session_mutex() {
  static std::mutex mutex;
  return mutex;
}

LibraryLock::LibraryLock() : mine_(!t_holds_library) {
  if (!mine_) return;
  session_mutex().lock();
  t_holds_library = true;
}

LibraryLock::~LibraryLock() {
  if (!mine_) return;
  t_holds_library = false;
  session_mutex().unlock();
}

LibraryCall::LibraryCall(bool locked) {
  if (locked) lock_.emplace();
  t_call = this;
}

LibraryCall::~LibraryCall() { t_call = nullptr; }

void LibraryCall::hold_until_return() {
  // The library reads errno right after the failure that led here.
  const int saved = errno;
  if (LibraryCall* call = t_call; call != nullptr && !call->lock_) call->lock_.emplace();
  errno = saved;
}

void SessionClose::operator()(void* handle) const {
  const LibraryLock lock;
  snmp_sess_close(handle);
}

void report_no_descriptor(const char* address) {
  rlimit limit{};
  const bool known = getrlimit(RLIMIT_NOFILE, &limit) == 0;
  if (known && limit.rlim_cur != RLIM_INFINITY) {
    std::fprintf(stderr, "tavrel: no file descriptor left for %s (open-file limit %llu)\n",
                 address, static_cast<unsigned long long>(limit.rlim_cur));
  } else {
    std::fprintf(stderr, "tavrel: no file descriptor left for %s (open-file limit %s)\n", address,
                 known ? "unlimited" : "unknown");
  }
}

Session open_session(netsnmp_session& settings, const char* failure_label, std::mutex* first) {
  settings.s_snmp_errno = 0;
  settings.s_errno = 0;
  // What snmp_sess_open does, in two steps: the transport (name lookup and
  // socket) needs no lock; adding the session to the library does.
  const bool stream = (settings.flags & SNMP_FLAGS_STREAM_SOCKET) != 0;
  // Cleared first, to tell what the open itself ran into; when it set
  // nothing, the library's line shows the errno it always showed.
  const int earlier_errno = errno;
  errno = 0;
  netsnmp_transport* transport = netsnmp_tdomain_transport_full(
      "snmp", settings.peername, settings.local_port, stream ? "tcp,tcp6" : "udp,udp6", nullptr);
  const int open_errno = errno;
  const int lookup_errno = open_errno != 0 ? open_errno : earlier_errno;

  std::unique_lock<std::mutex> outer;
  if (first != nullptr) outer = std::unique_lock<std::mutex>(*first);
  const LibraryLock lock;
  void* handle = nullptr;
  if (transport == nullptr) {
    settings.s_snmp_errno = SNMPERR_BAD_ADDRESS;
    settings.s_errno = lookup_errno;
    snmp_set_detail(settings.peername);
  } else {
    handle = snmp_sess_add_ex(&settings, transport, nullptr, parse_guarded, nullptr, nullptr,
                              nullptr, nullptr, nullptr);
    // Set before the handle is returned, so before anything is read on it.
    if (handle != nullptr) snmp_sess_session(handle)->myvoid = handle;
  }
  if (handle == nullptr) {
    snmp_sess_perror(failure_label, &settings);
    // The library's line blames the host name; the socket it could not
    // make is the reason.
    if (transport == nullptr && (open_errno == EMFILE || open_errno == ENFILE)) {
      report_no_descriptor(settings.peername);
    }
  }
  return Session(handle);
}

RoundLog::RoundLog() { t_round = this; }

RoundLog::~RoundLog() {
  t_round = nullptr;
  if (held_back != 0) {
    std::fprintf(stderr, "tavrel: %zu more SNMP library log lines of this round held back\n",
                 held_back);
  }
}

}  // namespace snmp_process
