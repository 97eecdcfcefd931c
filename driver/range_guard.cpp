#include "range_guard.h"

namespace range_guard {
namespace {

struct Tlv {
  unsigned char tag = 0;
  std::size_t start = 0;  // of the tag byte
  std::size_t content = 0;
  std::size_t end = 0;  // one past the content
};

// A definite length at `at` whose content lies inside [at, limit).
bool read_length(const unsigned char* data, std::size_t at, std::size_t limit, std::size_t& content,
                 std::size_t& length) {
  if (at >= limit) return false;
  std::size_t pos = at;
  std::size_t len = data[pos++];
  if (len & 0x80) {
    const std::size_t count = len & 0x7F;
    // Indefinite (0x80) neither target's parser takes.
    if (count == 0 || count > kMaxLengthBytes || limit - pos < count) return false;
    len = 0;
    for (std::size_t i = 0; i < count; ++i) len = (len << 8) | data[pos++];
  }
  if (len > limit - pos) return false;
  content = pos;
  length = len;
  return true;
}

// One low-tag-number TLV at `at`, inside [at, limit).
bool read_tlv(const unsigned char* data, std::size_t at, std::size_t limit, Tlv& out) {
  if (at >= limit) return false;
  const unsigned char tag = data[at];
  if ((tag & 0x1F) == 0x1F) return false;  // high tag numbers: never in SNMP
  std::size_t content = 0;
  std::size_t length = 0;
  if (!read_length(data, at + 1, limit, content, length)) return false;
  out.tag = tag;
  out.start = at;
  out.content = content;
  out.end = content + length;
  return true;
}

// The types net-snmp reads a community as.
bool is_community(unsigned char tag) {
  return tag == 0x04 || tag == 0x40 || tag == 0x44 || tag == 0x45;
}

// The PDUs net-snmp parses as request-id, error-status, error-index and a
// binding list. The v1 trap has another layout, and no answer comes in one.
bool has_binding_layout(unsigned char tag) { return tag >= 0xA0 && tag <= 0xA8 && tag != 0xA4; }

// net-snmp's own types wrapped in an Opaque (counter64, float, double, int64,
// uint64): its parser reads their tag and length inside the Opaque's and
// goes on where that wrapped value ends, not where the Opaque does. An
// Opaque of fewer than three bytes it takes as it is.
bool wraps_library_type(const unsigned char* data, const Tlv& value) {
  if (value.tag != 0x44 || value.end - value.content < 3 || data[value.content] != 0x9F) {
    return false;
  }
  const unsigned char wrapped = data[value.content + 1];
  return wrapped == 0x76 || (wrapped >= 0x78 && wrapped <= 0x7B);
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
    case 0x47:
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
  if (!read_tlv(data, version.end, message.end, community) || !is_community(community.tag)) {
    return false;
  }
  if (!read_tlv(data, community.end, message.end, pdu) || !has_binding_layout(pdu.tag)) {
    return false;
  }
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
    // Where the parser takes the next binding to start: bytes the binding's
    // length adds after its value are read as bindings too.
    std::size_t next = value.end;
    if (wraps_library_type(data, value)) {
      std::size_t wrapped = 0;
      std::size_t wrapped_length = 0;
      if (!read_length(data, value.content + 2, value.end, wrapped, wrapped_length)) return false;
      next = wrapped + wrapped_length;
    }
    if (out_of_range(data, value)) {
      if (write) data[value.start] = kRetag;
      ++retagged;
    }
    at = next;
  }
  return true;
}

}  // namespace

Verdict retag_out_of_range(unsigned char* data, std::size_t length) {
  Verdict verdict;
  std::size_t found = 0;
  if (data == nullptr || !walk(data, length, false, found)) {
    verdict.refused = true;
    return verdict;
  }
  if (found != 0) walk(data, length, true, verdict.retagged);
  return verdict;
}

Verdict retag_scoped_pdu(unsigned char*, std::size_t) { return {}; }
bool v3_header_readable(const unsigned char*, std::size_t) { return true; }

}  // namespace range_guard
