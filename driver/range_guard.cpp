#include "range_guard.h"

namespace range_guard {
namespace {

struct Tlv {
  unsigned char tag = 0;
  std::size_t start = 0;  // of the tag byte
  std::size_t content = 0;
  std::size_t end = 0;  // one past the content
};

// One definite-length, low-tag-number TLV at `at`, inside [at, limit).
bool read_tlv(const unsigned char* data, std::size_t at, std::size_t limit, Tlv& out) {
  if (at >= limit || limit - at < 2) return false;
  const unsigned char tag = data[at];
  if ((tag & 0x1F) == 0x1F) return false;  // high tag numbers: never in SNMP
  std::size_t pos = at + 1;
  std::size_t len = data[pos++];
  if (len & 0x80) {
    const std::size_t count = len & 0x7F;
    // Indefinite (0x80) is not SNMP; more than 4 length bytes cannot fit a datagram.
    if (count == 0 || count > 4 || limit - pos < count) return false;
    len = 0;
    for (std::size_t i = 0; i < count; ++i) len = (len << 8) | data[pos++];
  }
  if (len > limit - pos) return false;
  out.tag = tag;
  out.start = at;
  out.content = pos;
  out.end = pos + len;
  return true;
}

// Two's complement content of 5 or more bytes: fits 32 bits only when the
// bytes before the last four merely extend the sign.
bool fits_signed32(const unsigned char* content, std::size_t n) {
  const unsigned char fill = (content[n - 4] & 0x80) ? 0xFF : 0x00;
  for (std::size_t i = 0; i + 4 < n; ++i) {
    if (content[i] != fill) return false;
  }
  return true;
}

bool fits_unsigned32(const unsigned char* content, std::size_t n) {
  for (std::size_t i = 0; i + 4 < n; ++i) {
    if (content[i] != 0x00) return false;
  }
  return true;
}

bool out_of_range(const unsigned char* data, const Tlv& value) {
  const std::size_t n = value.end - value.content;
  if (n < 5 || n > 9) return false;
  switch (value.tag) {
    case 0x02:
      return !fits_signed32(data + value.content, n);
    case 0x41:
    case 0x42:
    case 0x43:
      return !fits_unsigned32(data + value.content, n);
    default:
      return false;
  }
}

// Follows the whole message; writes only when `write`. False when the
// message is not one it can follow.
bool walk(unsigned char* data, std::size_t length, bool write, std::size_t& retagged) {
  Tlv message, version, community, pdu, field, list;
  if (!read_tlv(data, 0, length, message) || message.tag != 0x30) return false;
  if (!read_tlv(data, message.content, message.end, version) || version.tag != 0x02) return false;
  if (!read_tlv(data, version.end, message.end, community) || community.tag != 0x04) return false;
  if (!read_tlv(data, community.end, message.end, pdu)) return false;
  // Context-class constructed PDUs share this layout, except the v1 trap (0xA4).
  if ((pdu.tag & 0xE0) != 0xA0 || pdu.tag == 0xA4) return false;
  std::size_t at = pdu.content;
  for (int i = 0; i < 3; ++i) {
    if (!read_tlv(data, at, pdu.end, field) || field.tag != 0x02) return false;
    at = field.end;
  }
  if (!read_tlv(data, at, pdu.end, list) || list.tag != 0x30) return false;
  for (at = list.content; at < list.end;) {
    Tlv binding, name, value;
    if (!read_tlv(data, at, list.end, binding) || binding.tag != 0x30) return false;
    if (!read_tlv(data, binding.content, binding.end, name) || name.tag != 0x06) return false;
    if (!read_tlv(data, name.end, binding.end, value)) return false;
    if (out_of_range(data, value)) {
      if (write) data[value.start] = kRetag;
      ++retagged;
    }
    at = binding.end;
  }
  return true;
}

}  // namespace

std::size_t retag_out_of_range(unsigned char* data, std::size_t length) {
  if (data == nullptr) return 0;
  std::size_t found = 0;
  if (!walk(data, length, false, found) || found == 0) return 0;
  std::size_t retagged = 0;
  walk(data, length, true, retagged);
  return retagged;
}

}  // namespace range_guard
