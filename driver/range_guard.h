// Marks binding values that cannot fit their type's 32-bit range before
// net-snmp parses the message. On armhf the library's 32-bit long refuses
// such a value and drops the whole response; on x86_64 it takes it into its
// 64-bit long and cuts some to 32 bits. Retagging the value as NULL, whose
// content the library skips at any length on both targets and which no
// record field accepts, makes both refuse just that binding and use the
// rest of the response. (Counter64 would not do: the library refuses one of
// nine bytes unless the first is zero.)
#pragma once

#include <cstddef>

namespace range_guard {

// The tag an out-of-range value gets.
constexpr unsigned char kRetag = 0x05;

// Walks an SNMP v1/v2c message in place: SEQUENCE { version, community,
// PDU { request-id, error-status, error-index, SEQUENCE OF { name, value } } }.
// Each value tagged INTEGER whose 5 to 9 content bytes lie outside the
// signed 32-bit range, or Counter32, Gauge32 or TimeTicks whose 5 to 9
// content bytes lie outside the unsigned 32-bit range, has its tag byte
// replaced by kRetag. Nothing else is written, and nothing past `length`
// is read. A message it cannot follow throughout is left unchanged.
// Returns the number of values retagged.
std::size_t retag_out_of_range(unsigned char* data, std::size_t length);

}  // namespace range_guard
