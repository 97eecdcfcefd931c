// The reason the runner reads from each of the plug-in's failure lines,
// and the address a line names.
#include <gtest/gtest.h>

#include "plugin_output.h"

namespace {

// Feeds each whole line to smdhost::error_line and compares both parts of the result with a table
// row. Near misses sit beside the real lines, so a looser match in the parser fails here: "did not
// advance" gives a reason, while the same line ending in ", or so" gives none.
TEST(ErrorLines, EachFailureLineGivesItsReasonAndAddress) {
  struct Case {
    // One line without its newline, passed on its own: no row can lean on a line that came before
    // it.
    const char* line;
    // The exact short text expected, not a part of it; empty when the line must not be taken as a
    // failure.
    const char* reason;
    // Host and port as the line writes them, with the brackets of an IPv6 address kept. Empty when
    // the line names no address, and in every row whose reason is empty.
    const char* address;
  };
  // For a failed walk the status picks the reason: 2 gives "no answer", while 0, 1 and 22 give
  // "walk failed", so the number has to be read whole and not by its first digit. An address may
  // hold a parenthesis itself: "host.example (1):161 (decryption error)" must split at the last
  // one. The descriptor line without its "(open-file limit ...)" part keeps its reason but yields
  // no address.
  const Case cases[] = {
      {"tavrel: SNMP walk failed for 127.0.0.1:161 (status=2, errstat=-1)", "no answer",
       "127.0.0.1:161"},
      {"tavrel: SNMP walk failed for 127.0.0.1:161 (status=1, errstat=-1)", "walk failed",
       "127.0.0.1:161"},
      {"tavrel: SNMP walk failed for [::1]:1161 (status=0, errstat=5)", "walk failed",
       "[::1]:1161"},
      {"tavrel: SNMP walk failed for 127.0.0.1:161 (status=22, errstat=-1)", "walk failed",
       "127.0.0.1:161"},
      {"tavrel: SNMP OID did not advance", "did not advance", ""},
      {"tavrel: SNMP walk abandoned for 127.0.0.2:16100 (max_exchanges=2 reached)", "abandoned",
       "127.0.0.2:16100"},
      {"tavrel: SNMP walk abandoned for 127.0.0.2:16100 (round_timeout_ms=5 reached)", "abandoned",
       "127.0.0.2:16100"},
      {"snmpbulkwalk: Unknown host (nosuch.invalid:161)", "unknown host", "nosuch.invalid:161"},
      // The library may add a stale errno's text; the name still counts.
      {"snmpbulkwalk: Unknown host (nosuch.invalid:161) (Too many open files)", "unknown host",
       "nosuch.invalid:161"},
      {"snmpbulkwalk: Failure in socket (Too many open files)", "no descriptors", ""},
      {"socket: Too many open files", "no descriptors", ""},
      {"tavrel: no file descriptor left for 127.0.0.1:16100 (open-file limit 64)",
       "no descriptors", "127.0.0.1:16100"},
      {"tavrel: no file descriptor left for [::1]:161 (open-file limit unlimited)",
       "no descriptors", "[::1]:161"},
      {"tavrel: no file descriptor left for 127.0.0.1:161", "no descriptors", ""},
      {"tavrel: SNMPv3 failed for 127.0.0.1:16100 (unknown user)", "unknown user",
       "127.0.0.1:16100"},
      {"tavrel: SNMPv3 failed for [::1]:161 (wrong digest)", "wrong digest", "[::1]:161"},
      {"tavrel: SNMPv3 failed for host.example (1):161 (decryption error)", "decryption error",
       "host.example (1):161"},
      {"tavrel: SNMPv3 failed for 127.0.0.1:161 (unsupported security level)",
       "unsupported security level", "127.0.0.1:161"},
      {"tavrel: SNMPv3 failed for 127.0.0.1:161 (not in time window)", "not in time window",
       "127.0.0.1:161"},
      {"tavrel: SNMPv3 failed for 127.0.0.1:161 (unknown engine id)", "unknown engine id",
       "127.0.0.1:161"},
      {"tavrel: SNMPv3 failed for 127.0.0.1:161 (user not made)", "user not made", "127.0.0.1:161"},
      // Written at InitSetting, naming no device.
      {"tavrel: SNMPv3 settings refused: appSetting.security_name is missing: version 3 needs "
       "the user name; no rounds run",
       "settings refused", ""},
      {"tavrel: SNMPv3 settings refused: the library cannot take SNMPv3 sessions in this "
       "process; no rounds run",
       "settings refused", ""},
      {"tavrel: round completion failed: std::bad_alloc", "completion failed", ""},
      {"tavrel: round completion failed", "completion failed", ""},
      // Lines that tell no reason.
      {"tavrel: SNMPv3 settings refused: ", "", ""},
      {"tavrel: SNMPv3 settings refused: ; no rounds run, or so", "", ""},
      {"tavrel: round completion failed, or so", "", ""},
      // After the timeout line: the silence came with an unauthenticated report.
      {"tavrel: SNMPv3 report ignored for 127.0.0.1:161 (unknown user)", "report ignored",
       "127.0.0.1:161"},
      {"tavrel: SNMPv3 report ignored for [::1]:161 (unknown report)", "report ignored",
       "[::1]:161"},
      {"tavrel: SNMPv3 report ignored for (unknown user)", "", ""},
      {"tavrel: SNMPv3 report ignored for 127.0.0.1:161 (unknown user) later", "", ""},
      {"tavrel: SNMPv3 is not available: no local engine id", "", ""},
      {"tavrel: appSetting.version \"4\" is neither \"2c\" nor \"3\"; sampling over SNMPv2c", "",
       ""},
      {"tavrel: appSetting.timeout_ms 0 is out of range 1..60000, using 1000", "", ""},
      {"tavrel: SNMPv3 failed for 127.0.0.1:161 (something else)", "", ""},
      {"tavrel: SNMPv3 failed for 127.0.0.1:161 (wrong digest) later", "", ""},
      {"tavrel: SNMPv3 failed for (wrong digest)", "", ""},
      {"smdhost: tick 1/2: devices 1, up 0, down 1", "", ""},
      {"tavrel: SNMP OID did not advance, or so", "", ""},
      {"snmpbulkwalk: Timeout", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    // Names the input line in a failure message, since the rows have no name of their own.
    SCOPED_TRACE(c.line);
    const smdhost::ErrorLine heard = smdhost::error_line(c.line);
    // Both checks are EXPECT, so a wrong reason still lets the address and the remaining rows be
    // checked in the same run.
    EXPECT_EQ(heard.reason, c.reason);
    EXPECT_EQ(heard.address, c.address);
  }
}

}  // namespace
