// Marks binding values that cannot fit their type's 32-bit range before
// net-snmp parses the message. On armhf the library's 32-bit long refuses
// such a value and drops the whole response; on x86_64 it takes it into its
// 64-bit long and cuts some to 32 bits. Retagging the value as NULL, whose
// content the library skips at any length on both targets and which no
// record field accepts, makes both refuse just that binding and use the
// rest of the response. (Counter64 would not do: the library refuses one of
// nine bytes unless the first is zero.)
//
// The guard frames a message exactly as the library's parser does, so that
// every value the parser reads is one the guard judged. A message it cannot
// frame that way, or one the two targets' parsers would read differently,
// it refuses whole: a value it has not seen never reaches either parser.
#pragma once

#include <cstddef>

namespace range_guard {

// The tag an out-of-range value gets.
constexpr unsigned char kRetag = 0x05;

// Most length bytes a length may have. net-snmp reads as many as its long
// holds, 4 on armhf and 8 on x86_64, so a longer length would parse on
// x86_64 alone; 4 already spans more than any datagram.
constexpr std::size_t kMaxLengthBytes = 4;

struct Verdict {
  // The message must not be parsed; nothing was written.
  bool refused = false;
  // Values retagged (0 when refused).
  std::size_t retagged = 0;
};

// Walks an SNMP v2c message in place, as net-snmp 5.9 parses one:
//   SEQUENCE { version INTEGER, community (OCTET STRING, IpAddress, Opaque
//   or NsapAddress), PDU (0xA0 to 0xA8 but the v1 trap 0xA4) { request-id,
//   error-status, error-index INTEGERs, SEQUENCE OF binding } }
//   binding: SEQUENCE { name OBJECT IDENTIFIER, value }
// Lengths may be short or long form with 1 to kMaxLengthBytes length bytes,
// leading zero bytes allowed. Like the parser, it takes the next binding to
// start where a value ends, whatever the binding's own length says, and an
// Opaque that wraps one of the library's 64-bit or floating types
// (9F 76, 9F 78 to 9F 7B) to end where the wrapped value ends. Bytes after
// the binding list, after the PDU or after the message are not read (the
// parser ignores them too).
//
// Refuses a message that does not have this layout throughout: a tag out of
// place, a high tag number, an indefinite length or one with more than
// kMaxLengthBytes length bytes, a length past its container or the end of
// the data, an Opaque's wrapped length past the Opaque, bindings that do not
// fill their list exactly. Nothing past `length` is read. A null `data` is
// refused.
//
// Otherwise retags each value tagged INTEGER whose 5 to 9 content bytes lie
// outside the signed 32-bit range, or Counter32, Gauge32, TimeTicks or
// UInteger32 (0x47) whose 5 to 9 content bytes lie outside the unsigned
// 32-bit range, by replacing its tag byte with kRetag; nothing else is
// written.
[[nodiscard]] Verdict retag_out_of_range(unsigned char* data, std::size_t length);

// Placeholders until the v3 entry points land: they accept everything.
[[nodiscard]] Verdict retag_scoped_pdu(unsigned char* data, std::size_t length);
[[nodiscard]] bool v3_header_readable(const unsigned char* data, std::size_t length);

}  // namespace range_guard
