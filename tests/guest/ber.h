// A minimal BER writer for datagrams net-snmp's encoder will not make.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "scripted_agent.h"

namespace tavrel_test {

// Builds SNMP messages as raw bytes in strings, from the inside out. Each body is finished before
// tlv() puts its tag and length in front, so the enclosing lengths come out right without
// patching.
inline Oid with_suffix(Oid name, std::vector<oid> suffix) {
  name.insert(name.end(), suffix.begin(), suffix.end());
  return name;
}

// Below 128 the length is one byte; otherwise a count byte with the high bit set precedes the
// big-endian length, so 300 gives 82 01 2C.
inline std::string ber_length(std::size_t n) {
  if (n < 0x80) return std::string(1, static_cast<char>(n));
  std::string out;
  for (std::size_t v = n; v != 0; v >>= 8) out.insert(out.begin(), static_cast<char>(v & 0xFF));
  return static_cast<char>(0x80 | out.size()) + out;
}

inline std::string tlv(unsigned char tag, const std::string& body) {
  return static_cast<char>(tag) + ber_length(body.size()) + body;
}

inline std::string ber_integer(long v) {
  std::string out;
  for (int i = static_cast<int>(sizeof v) - 1; i >= 0; --i) {
    out += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  // Drops leading bytes that only repeat the sign, keeping at least one: 128 stays 00 80, since 80
  // alone would read as -128.
  while (out.size() > 1 && ((out[0] == 0 && !(out[1] & 0x80)) ||
                            (out[0] == static_cast<char>(0xFF) && (out[1] & 0x80)))) {
    out.erase(out.begin());
  }
  return tlv(0x02, out);
}

// Needs at least two arcs, as the first two share a byte.
inline std::string ber_oid(const Oid& o) {
  std::string out(1, static_cast<char>(o[0] * 40 + o[1]));
  for (std::size_t i = 2; i < o.size(); ++i) {
    std::string part(1, static_cast<char>(o[i] & 0x7F));
    // High bits mark continuation: 2011 becomes 8F 5B.
    for (oid v = o[i] >> 7; v != 0; v >>= 7) {
      part.insert(part.begin(), static_cast<char>(0x80 | (v & 0x7F)));
    }
    out += part;
  }
  return tlv(0x06, out);
}

// A v2c response whose `count` bindings all carry type 0x48, which
// net-snmp's parser reports once per binding.
inline std::string bad_type_flood(long request_id, const std::string& community, std::size_t count,
                                  const Oid& root) {
  std::string bindings;
  for (std::size_t i = 0; i < count; ++i) {
    // The explicit size 2 keeps the zero length byte, which would otherwise end the literal.
    bindings +=
        tlv(0x30, ber_oid(with_suffix(root, {7, 1, 3, 1, static_cast<oid>(i % 90 + 1), 0})) +
                      std::string("\x48\x00", 2));
  }
  const std::string pdu =
      tlv(0xA2, ber_integer(request_id) + ber_integer(0) + ber_integer(0) + tlv(0x30, bindings));
  return tlv(0x30, ber_integer(1) + tlv(0x04, community) + pdu);
}

}  // namespace tavrel_test
