// Process-wide net-snmp state shared by every device of the process.
//
// The plug-in is a guest in the host's process. It never calls init_snmp:
// that reads snmp.conf and tavrel.conf files, loads MIBs, sets LC_CTYPE from
// the environment and claims the library's one-time start-up, none of which
// a v2c walk with numeric names needs. What the single-session API needs
// (request ids, transport domains) the library sets up on first use.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

namespace snmp_process {

// Prepares the library once per process; every device calls it before it
// touches a session. When the process had not initialised net-snmp itself,
// the plug-in takes the library's log output (see RoundLog); otherwise the
// host's logging and settings are left exactly as they are.
void ensure_initialised();

// True when net-snmp had been initialised by the host (init_snmp ran, or
// log handlers were installed) before the plug-in's first device.
[[nodiscard]] bool host_owns_library();

// Serialises what the library keeps process-wide while a session is added
// or closed (its callback lists and its error detail).
std::mutex& session_mutex();

// Holds session_mutex() for its scope, unless this thread holds it already
// through another LibraryLock (then it does nothing).
class LibraryLock {
 public:
  LibraryLock();
  ~LibraryLock();
  LibraryLock(const LibraryLock&) = delete;
  LibraryLock& operator=(const LibraryLock&) = delete;

 private:
  bool mine_;
};

// One library call on an open session (a send, a read, a timeout), made
// without session_mutex() unless `locked`. Code that runs inside the call
// and is about to let the library write its process-wide error detail calls
// hold_until_return(): from then on the call holds the lock until it ends.
// Not nestable.
class LibraryCall {
 public:
  explicit LibraryCall(bool locked);
  ~LibraryCall();
  LibraryCall(const LibraryCall&) = delete;
  LibraryCall& operator=(const LibraryCall&) = delete;

  // Takes the lock for the rest of this thread's LibraryCall; nothing when
  // the thread is in none.
  static void hold_until_return();

 private:
  std::optional<LibraryLock> lock_;
};

// Closes a single-session handle under session_mutex(). The library calls
// back for requests still outstanding (as timed out) inside the close.
struct SessionClose {
  void operator()(void* handle) const;
};
// The one owner of an open single-session handle.
using Session = std::unique_ptr<void, SessionClose>;

// Opens a single session for `settings` (its peername included). The
// peer's name is resolved before the session lock is taken, so a slow or
// hanging name lookup holds up only this caller. On failure reports through
// snmp_sess_perror labelled `failure_label`, with the text that
// snmp_sess_open's failure gives, and returns an empty Session; when the
// process ran out of descriptors, report_no_descriptor follows that line.
// `first`, when given, is held around the adding of the session too, taken
// before session_mutex() (a v3 session's snmp_v3::mutex()).
[[nodiscard]] Session open_session(netsnmp_session& settings, const char* failure_label,
                                   std::mutex* first = nullptr);

// Writes "tavrel: no file descriptor left for ADDRESS (open-file limit N)"
// to standard error, N being the current soft RLIMIT_NOFILE.
void report_no_descriptor(const char* address);

// Most library log lines one round writes; the rest are counted.
constexpr std::size_t kLogLinesPerRound = 10;

// The library's log lines written on this thread while a RoundLog lives
// belong to one round: the first kLogLinesPerRound go to standard error
// unchanged, the rest are held back and counted, and the destructor writes
// one line saying how many. Has effect only when the plug-in owns the
// library's log output (not host_owns_library()). Not nestable.
class RoundLog {
 public:
  RoundLog();
  ~RoundLog();
  RoundLog(const RoundLog&) = delete;
  RoundLog& operator=(const RoundLog&) = delete;

  std::size_t written = 0;
  std::size_t held_back = 0;
};

}  // namespace snmp_process
