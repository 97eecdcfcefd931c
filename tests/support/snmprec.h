// Reader of snmpsim's .snmprec data files, so that tests derive the values
// they expect from the committed profile instead of repeating them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel_test {

using OidComponents = std::vector<std::uint32_t>;

// One line "oid|tag|value" of a data file. snmpsim's tag number is the BER
// identifier of the value's type (2 INTEGER, 4 OCTET STRING, 6 OBJECT
// IDENTIFIER, 64 IpAddress, 65 Counter32, 66 Gauge32, 67 TimeTicks,
// 68 Opaque, 70 Counter64, 128..130 the exceptions), optionally followed by
// 'x' (value in hex) or 'e' (value with backslash escapes) and by
// ":module" when a variation module produces the value.
struct SnmprecEntry {
  OidComponents oid;
  std::string oid_text;   // as written, without a leading dot
  int tag = 0;            // numeric tag without suffix
  char encoding = 0;      // 0, 'x' or 'e'
  std::string variation;  // module name after ':' (empty for static values)
  std::string value_text; // the third field exactly as written

  // Decoded value. For string-like tags (4, 64, 68): the octets (hex and
  // escapes resolved; for 64 without 'x' the four address bytes). For
  // integer tags (2, 65, 66, 67, 70): `integer` (signed for 2, else the
  // unsigned value) and `has_integer`. For tag 6: `object`.
  std::string octets;
  bool has_integer = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  OidComponents object;

  // The ASN.1 type byte the agent puts on the wire for this entry.
  [[nodiscard]] unsigned char asn_type() const { return static_cast<unsigned char>(tag); }
};

// Parses one line the way snmpsim does (surrounding white space of the line
// is dropped, the value may itself contain '|'). Throws std::invalid_argument
// naming the problem when the line is not a valid record.
[[nodiscard]] SnmprecEntry parse_snmprec_line(std::string_view line);

// Reads a whole data file. Empty lines are skipped. Throws
// std::runtime_error naming "path:line" for a line that does not parse or
// for OIDs that are not in strictly ascending order (snmpsim requires it).
[[nodiscard]] std::vector<SnmprecEntry> read_snmprec(const std::string& path);

// "1.3.6.1" or ".1.3.6.1" into components; throws std::invalid_argument.
[[nodiscard]] OidComponents parse_oid(std::string_view text);
[[nodiscard]] std::string oid_to_string(const OidComponents& oid);

// Lexicographic order of OIDs as SNMP defines it (unsigned components, a
// proper prefix sorts first): negative, zero or positive.
[[nodiscard]] int compare_oids(const OidComponents& a, const OidComponents& b);

// True when `oid` starts with all components of `prefix`.
[[nodiscard]] bool oid_has_prefix(const OidComponents& oid, const OidComponents& prefix);

// The entry with exactly this OID, or nullptr.
[[nodiscard]] const SnmprecEntry* find_entry(const std::vector<SnmprecEntry>& entries,
                                             const OidComponents& oid);

}  // namespace tavrel_test
