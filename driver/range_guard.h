// Marks binding values that the two targets' net-snmp would read
// differently before the library parses the message. The library reads an
// integer into its long, 32-bit on armhf and 64-bit on x86_64: armhf refuses
// an INTEGER of more than four content bytes, or an unsigned type of more
// than five (or of five with a non-zero first byte), and drops the whole
// response, where x86_64 takes the value or cuts it to 32 bits. Retagging
// such a value as NULL, whose content the library skips at any length on
// both targets and which no record field accepts, makes both refuse just
// that binding and use the rest of the response. (Counter64 would not do:
// the library refuses one of nine bytes unless the first is zero.)
//
// The guard frames a message exactly as the library's parser does, so that
// every value the parser reads is one the guard judged. A message it cannot
// frame that way, or one the two targets' parsers would read differently
// outside a binding's value (a message integer of more than four content
// bytes, an OID sub-identifier of 2^32 or more), it refuses whole: a value
// it has not seen never reaches either parser.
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
//   or NsapAddress), PDU }
//   PDU (0xA0 to 0xA8 but the v1 trap 0xA4): { request-id, error-status,
//   error-index INTEGERs, SEQUENCE OF binding }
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
// fill their list exactly; and one whose version, request-id, error-status
// or error-index has more than 4 content bytes, or with a sub-identifier of
// 2^32 or more in a binding's name or in a value of type OBJECT IDENTIFIER.
// Nothing past `length` is read. A null `data` is refused.
//
// Otherwise retags each value tagged INTEGER with more than 4 content bytes,
// and each Counter32, Gauge32, TimeTicks or UInteger32 (0x47) with more than
// 5, or with 5 whose first is not zero, whatever the value, by replacing its
// tag byte with kRetag; nothing else is written. Shorter forms, padded or
// not (02 02 00 05, 41 05 00 FF FF FF FF), are left as they are.
[[nodiscard]] Verdict retag_out_of_range(unsigned char* data, std::size_t length);

// The same for the plaintext scoped PDU of an SNMPv3 message, once the USM
// has authenticated it (and decrypted it, under privacy):
//   SEQUENCE { contextEngineID, contextName (each OCTET STRING, IpAddress,
//   Opaque or NsapAddress), PDU }
// with the PDU, its checks and its retagging as above. `length` may run past
// the SEQUENCE (the rest of a received message under authNoPriv, a decrypted
// buffer's padding under authPriv): bytes after the SEQUENCE are not read.
// The context strings and the PDU must lie inside the SEQUENCE, or it is
// refused.
[[nodiscard]] Verdict retag_scoped_pdu(unsigned char* data, std::size_t length);

// Reads, and never writes, the header of a whole SNMPv3 message as net-snmp
// and its USM parse it:
//   SEQUENCE { msgVersion INTEGER,
//     msgGlobalData SEQUENCE { msgID, msgMaxSize INTEGERs, msgFlags OCTET
//       STRING of one byte, msgSecurityModel INTEGER },
//     msgSecurityParameters OCTET STRING wrapping SEQUENCE { engineID OCTET
//       STRING, boots, time INTEGERs, userName, authParams, privParams OCTET
//       STRINGs },
//     msgData }
// True when every part has that layout, lies inside its container and fills
// it exactly (the message itself excepted), with lengths readable as above,
// and each INTEGER has at most 4 content bytes. When msgFlags asks for
// privacy, msgData must start with an OCTET STRING header so readable too;
// the plaintext scoped PDU is retag_scoped_pdu's. False for a null `data`.
[[nodiscard]] bool v3_header_readable(const unsigned char* data, std::size_t length);

}  // namespace range_guard
