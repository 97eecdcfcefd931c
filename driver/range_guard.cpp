#include "range_guard.h"

#include <cstdint>

namespace range_guard {
namespace {

struct Tlv {
  unsigned char tag = 0;
  std::size_t start = 0;  // of the tag byte
  std::size_t content = 0;
  std::size_t end = 0;  // one past the content
  std::size_t size() const { return end - content; }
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

bool read_tagged(const unsigned char* data, std::size_t at, std::size_t limit, unsigned char tag,
                 Tlv& out) {
  return read_tlv(data, at, limit, out) && out.tag == tag;
}

// An INTEGER of the message's own (version, request id, ...). The parser
// reads it into a long: a fifth content byte fits x86_64's alone, which
// takes or cuts what armhf refuses.
bool read_small_integer(const unsigned char* data, std::size_t at, std::size_t limit, Tlv& out) {
  return read_tagged(data, at, limit, 0x02, out) && out.size() <= 4;
}

// The types net-snmp's string reader takes: a community, the scoped PDU's
// context engine id and context name.
bool is_string(unsigned char tag) {
  return tag == 0x04 || tag == 0x40 || tag == 0x44 || tag == 0x45;
}

bool read_string(const unsigned char* data, std::size_t at, std::size_t limit, Tlv& out) {
  return read_tlv(data, at, limit, out) && is_string(out.tag);
}

// The PDUs net-snmp parses as request-id, error-status, error-index and a
// binding list. The v1 trap has another layout, and no answer comes in one.
bool has_binding_layout(unsigned char tag) { return tag >= 0xA0 && tag <= 0xA8 && tag != 0xA4; }

// net-snmp's own types wrapped in an Opaque (counter64, float, double, int64,
// uint64): its parser reads their tag and length inside the Opaque's and
// goes on where that wrapped value ends, not where the Opaque does. An
// Opaque of fewer than three bytes it takes as it is.
bool wraps_library_type(const unsigned char* data, const Tlv& value) {
  if (value.tag != 0x44 || value.size() < 3 || data[value.content] != 0x9F) return false;
  const unsigned char wrapped = data[value.content + 1];
  return wrapped == 0x76 || (wrapped >= 0x78 && wrapped <= 0x7B);
}

// Sub-identifiers as the parser decodes them, 7 bits a byte, the first one
// carrying the first two arcs. x86_64 refuses one of 2^32 or more; armhf's
// 32-bit oid wraps it and keeps the message (the first one before its two
// arcs are split). Leading 0x80 bytes add nothing, on either target.
bool sub_identifiers_fit(const unsigned char* content, std::size_t n) {
  std::uint64_t sub = 0;
  for (std::size_t i = 0; i < n; ++i) {
    sub = (sub << 7) | (content[i] & 0x7F);
    if (sub > 0xFFFFFFFFu) return false;
    if ((content[i] & 0x80) == 0) sub = 0;
  }
  return true;
}

bool read_oid(const unsigned char* data, std::size_t at, std::size_t limit, Tlv& out) {
  return read_tagged(data, at, limit, 0x06, out) &&
         sub_identifiers_fit(data + out.content, out.size());
}

// An INTEGER's content fits armhf's 32-bit long in at most 4 bytes, an
// unsigned type's in 5 when the first is zero; a longer one is out of range
// whatever its value, as x86_64 would take (or cut) what armhf refuses.
bool out_of_range(const unsigned char* data, const Tlv& value) {
  const std::size_t n = value.size();
  switch (value.tag) {
    case 0x02:
      return n > 4;
    case 0x41:
    case 0x42:
    case 0x43:
    case 0x47:
      return n > 5 || (n == 5 && data[value.content] != 0x00);
    default:
      return false;
  }
}

// The PDU at `at`, inside [at, limit). The one walker of both entry
// points: false when the PDU is not one it can follow; writes only when
// `write`.
bool walk_pdu(unsigned char* data, std::size_t at, std::size_t limit, bool write,
              std::size_t& retagged) {
  Tlv pdu, field, list;
  if (!read_tlv(data, at, limit, pdu) || !has_binding_layout(pdu.tag)) return false;
  at = pdu.content;
  // request-id, error-status, error-index
  for (int i = 0; i < 3; ++i) {
    if (!read_small_integer(data, at, pdu.end, field)) return false;
    at = field.end;
  }
  if (!read_tagged(data, at, pdu.end, 0x30, list)) return false;
  for (at = list.content; at < list.end;) {
    Tlv binding, name, value;
    if (!read_tagged(data, at, list.end, 0x30, binding)) return false;
    if (!read_oid(data, binding.content, binding.end, name)) return false;
    if (!read_tlv(data, name.end, binding.end, value)) return false;
    if (value.tag == 0x06 && !sub_identifiers_fit(data + value.content, value.size())) {
      return false;
    }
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

bool walk_message(unsigned char* data, std::size_t length, bool write, std::size_t& retagged) {
  Tlv message, version, community;
  if (!read_tagged(data, 0, length, 0x30, message)) return false;
  if (!read_small_integer(data, message.content, message.end, version)) return false;
  if (!read_string(data, version.end, message.end, community)) return false;
  return walk_pdu(data, community.end, message.end, write, retagged);
}

// The parser reads the context strings and the PDU against the whole
// buffer, not the SEQUENCE's length; they must lie inside the SEQUENCE here,
// so that the padding after it is never read.
bool walk_scoped_pdu(unsigned char* data, std::size_t length, bool write, std::size_t& retagged) {
  Tlv scoped, engine, context;
  if (!read_tagged(data, 0, length, 0x30, scoped)) return false;
  if (!read_string(data, scoped.content, scoped.end, engine)) return false;
  if (!read_string(data, engine.end, scoped.end, context)) return false;
  return walk_pdu(data, context.end, scoped.end, write, retagged);
}

// A first pass that only reads, so that a refused message is left as it was.
Verdict guard(bool (*walk)(unsigned char*, std::size_t, bool, std::size_t&), unsigned char* data,
              std::size_t length) {
  Verdict verdict;
  std::size_t found = 0;
  if (data == nullptr || !walk(data, length, false, found)) {
    verdict.refused = true;
    return verdict;
  }
  if (found != 0) walk(data, length, true, verdict.retagged);
  return verdict;
}

}  // namespace

Verdict retag_out_of_range(unsigned char* data, std::size_t length) {
  return guard(walk_message, data, length);
}

Verdict retag_scoped_pdu(unsigned char* data, std::size_t length) {
  return guard(walk_scoped_pdu, data, length);
}

bool v3_header_readable(const unsigned char* data, std::size_t length) {
  if (data == nullptr) return false;
  Tlv message, version, global, id, max_size, flags, model;
  if (!read_tagged(data, 0, length, 0x30, message)) return false;
  if (!read_small_integer(data, message.content, message.end, version)) return false;
  if (!read_tagged(data, version.end, message.end, 0x30, global)) return false;
  if (!read_small_integer(data, global.content, global.end, id) ||
      !read_small_integer(data, id.end, global.end, max_size) ||
      !read_tagged(data, max_size.end, global.end, 0x04, flags) || flags.size() != 1 ||
      !read_small_integer(data, flags.end, global.end, model) || model.end != global.end) {
    return false;
  }
  // msgSecurityParameters: an OCTET STRING wrapping the USM's SEQUENCE,
  // each filled exactly, so that the message data starts where the parser
  // takes it to.
  Tlv wrapper, params, engine, boots, time, user, auth, priv;
  if (!read_tagged(data, global.end, message.end, 0x04, wrapper) ||
      !read_tagged(data, wrapper.content, wrapper.end, 0x30, params) || params.end != wrapper.end) {
    return false;
  }
  if (!read_tagged(data, params.content, params.end, 0x04, engine) ||
      !read_small_integer(data, engine.end, params.end, boots) ||
      !read_small_integer(data, boots.end, params.end, time) ||
      !read_tagged(data, time.end, params.end, 0x04, user) ||
      !read_tagged(data, user.end, params.end, 0x04, auth) ||
      !read_tagged(data, auth.end, params.end, 0x04, priv) || priv.end != params.end) {
    return false;
  }
  // Under privacy the encrypted scoped PDU's OCTET STRING header, which no
  // later check sees; a plaintext scoped PDU is retag_scoped_pdu's to read.
  constexpr unsigned char kPrivacy = 0x02;
  Tlv encrypted;
  if ((data[flags.content] & kPrivacy) != 0 &&
      !read_tagged(data, wrapper.end, message.end, 0x04, encrypted)) {
    return false;
  }
  return true;
}

}  // namespace range_guard
