// net-snmp's snmpbulkwalk as an independent reader of an agent: runs the
// native tool against 127.0.0.1 and parses what it prints with -On -Ox.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "snmprec.h"

namespace tavrel_test {

// One object as snmpbulkwalk printed it.
struct WalkLine {
  OidComponents oid;
  int tag = 0;               // BER type as in .snmprec (2, 4, 6, 64, 65, 66, 67, 70); 0 unknown
  std::string octets;        // OCTET STRING bytes, IpAddress bytes
  std::uint64_t number = 0;  // integer types; two's complement for INTEGER
  OidComponents object;      // OBJECT IDENTIFIER
  std::string raw;           // the record as printed
};

// Parses `snmpbulkwalk -On -Ox` output: one record per line that starts with
// a numeric OID, hex strings may continue on following lines.
[[nodiscard]] std::vector<WalkLine> parse_walk(const std::string& text);

// Runs a shell command and returns its standard output.
[[nodiscard]] std::string run_command(const std::string& command);

// `snmpbulkwalk -v2c -c <community> -On -Ox -Cn1 -Cr100 127.0.0.1:<port>
// <root>` with stderr folded into the result. The tool is native: an
// emulator's library path is kept away from it.
[[nodiscard]] std::string bulkwalk(std::uint16_t port, const std::string& community,
                                   const std::string& root);

}  // namespace tavrel_test
