// The parse of an SNMPv3 message received on one of the plug-in's sessions,
// with the range guard between the USM and the PDU parser.
//
// net-snmp's own snmpv3_parse hands the plaintext scoped PDU straight from
// the USM's decode to its PDU parser, so no code of ours could read it in
// between: an out-of-range value would be cut on x86_64 and drop the whole
// answer on armhf. This parse does what snmpv3_parse and snmp_parse do for
// a message (the same header checks, the same call of the USM's decode,
// the same fields of the PDU filled in, the same statistics and error
// detail), with two steps of ours added: the header is checked, by reading
// alone, before the USM sees it, and the plaintext is guarded once the USM
// has authenticated and decrypted it, before its values are parsed. No
// process-wide hook of the library is replaced: only the sessions the
// plug-in opens parse through here.
#pragma once

#include <cstddef>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

namespace snmp_v3 {

// What one parse on this thread refused, for the exchange that read it.
struct Refusal {
  // The library's error for a message the USM refused (SNMPERR_*), or 0.
  int usm = 0;
  // The report type (snmpv3_get_report_type) of a REPORT refused for its
  // security level (see parse()), or 0.
  int report = 0;
  // An authentic message the range guard refused whole: the agent answered
  // with bytes the two targets would read differently.
  bool guard = false;
};

// Parses `data` (a whole v3 message of `length` bytes, received on the
// single session `handle` whose settings are `session`) into `pdu`, as the
// session's parse hook. Returns 0 when the PDU may be processed; otherwise
// the message is dropped, as the library drops one it cannot parse, and
// the USM has had its say (its report handling).
//
// Refused besides what the library refuses: a header the guard cannot
// follow or whose integers have more than four content bytes; a plaintext
// scoped PDU the guard refuses (its out-of-range values are retagged
// first, as under v2c). And, once the session's engine is known and its
// time synchronised, a REPORT that came at a security level below the
// session's (below authNoPriv for an authPriv session: RFC 3414 sends
// notInTimeWindow reports authenticated but in the clear), since anyone
// who sees the request can send one; the request then stays pending.
//
// Called by the library with session_mutex() not held and, for a v3
// session, snmp_v3::mutex() held by the library call that reads.
int parse(void* handle, netsnmp_session* session, netsnmp_pdu* pdu, u_char* data,
          std::size_t length);

// What the parses on this thread refused since the last call; cleared by
// the call.
[[nodiscard]] Refusal take_refusal();

}  // namespace snmp_v3
