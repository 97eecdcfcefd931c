// Conversions of one SNMP binding value into a record field. Each takes the
// binding's ASN.1 type, value pointer and value length as net-snmp delivers
// them, writes the field only when it accepts the value, and says whether
// it wrote. A rejected value leaves the field exactly as it was.
#pragma once

#include <cstddef>
#include <optional>

namespace tavrel_convert {

// ASN.1 tags the conversions act on.
enum : unsigned char {
  kAsnInteger = 0x02,
  kAsnBitString = 0x03,
  kAsnOctetString = 0x04,
  kAsnCounter32 = 0x41,
  kAsnGauge32 = 0x42,
  kAsnTimeTicks = 0x43,
  kAsnOpaque = 0x44,
  kAsnNsap = 0x45,
  kAsnFloat = 0x48,
  kAsnPrivImpliedOctetString = 0xC4,
};

// Parses an OCTET STRING as a number: strtod rules, only white space after
// the number, finite and within the float range. Returns nothing on rejection.
[[nodiscard]] std::optional<float> parse_number_text(const unsigned char* value,
                                                     std::size_t length);

}  // namespace tavrel_convert

// Writes a 4-byte native float into field (any alignment). Accepts INTEGER
// (signed 32-bit), Counter32, Gauge32, TimeTicks (unsigned 32-bit), finite
// floats and OCTET STRINGs holding one number.
[[nodiscard]] bool store_float(unsigned char type, const void* value, std::size_t length,
                               unsigned char* field);

// Writes a 48-byte text field: all zero, then at most 47 value bytes. Accepts
// BIT STRING, OCTET STRING, Opaque, NsapAddress and the implied-octet-string
// code; a null value counts only with length 0 (the field is cleared).
[[nodiscard]] bool store_text(unsigned char type, const void* value, std::size_t length,
                              unsigned char* field);
