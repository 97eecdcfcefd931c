// BER written by hand, for the datagrams net-snmp's encoder will not make:
// every test that puts its own bytes on the wire builds them here. Each
// function returns a whole element, tag and length included, in the
// shortest form unless a length form is asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <string>
#include <type_traits>
#include <vector>

namespace tavrel_test::ber {

// The length octets of `n`: the shortest definite form, or with
// `long_bytes` > 0 the long form in exactly that many bytes (leading zero
// bytes as needed, as a parser must accept them).
[[nodiscard]] inline std::string length(std::size_t n, std::size_t long_bytes = 0) {
  std::string out;
  if (long_bytes == 0) {
    if (n < 0x80) return std::string(1, static_cast<char>(n));
    for (std::size_t v = n; v != 0; v >>= 8) out.insert(out.begin(), static_cast<char>(v & 0xFF));
    return static_cast<char>(0x80 | out.size()) + out;
  }
  out += static_cast<char>(0x80 | long_bytes);
  for (std::size_t i = long_bytes; i-- > 0;) {
    out += static_cast<char>(i < sizeof(std::size_t) ? (n >> (8 * i)) & 0xFF : 0);
  }
  return out;
}

// `content` under `tag`, its length as length() writes it.
[[nodiscard]] inline std::string tlv(unsigned char tag, const std::string& content,
                                     std::size_t long_bytes = 0) {
  return static_cast<char>(tag) + length(content.size(), long_bytes) + content;
}

// `v` in minimal two's complement under `tag` (INTEGER unless told).
[[nodiscard]] inline std::string integer(long long v, unsigned char tag = 0x02) {
  std::string bytes;
  for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>((v >> shift) & 0xFF);
  // Drop leading bytes that only repeat the sign.
  while (bytes.size() > 1) {
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    const auto b1 = static_cast<unsigned char>(bytes[1]);
    if (!((b0 == 0x00 && !(b1 & 0x80)) || (b0 == 0xFF && (b1 & 0x80)))) break;
    bytes.erase(0, 1);
  }
  return tlv(tag, bytes);
}

// An unsigned value (Counter32, Gauge32, TimeTicks, Counter64) under `tag`.
[[nodiscard]] inline std::string unsigned_integer(unsigned char tag, std::uint64_t v) {
  std::string bytes;
  for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>((v >> shift) & 0xFF);
  while (bytes.size() > 1 && bytes[0] == 0 && !(static_cast<unsigned char>(bytes[1]) & 0x80)) {
    bytes.erase(0, 1);
  }
  // A set top bit would read as negative: a zero byte in front.
  if (static_cast<unsigned char>(bytes[0]) & 0x80) bytes.insert(bytes.begin(), '\0');
  return tlv(tag, bytes);
}

[[nodiscard]] inline std::string octets(const std::string& bytes, unsigned char tag = 0x04) {
  return tlv(tag, bytes);
}

// An OBJECT IDENTIFIER of sub-identifiers as wide as 64 bits, wider than
// net-snmp's oid on armhf, from any container of integers (an Oid, say).
template <class Arcs>
[[nodiscard]] std::string object_id(const Arcs& arcs) {
  static_assert(std::is_integral_v<std::decay_t<decltype(*std::begin(arcs))>> &&
                    !std::is_same_v<std::decay_t<decltype(*std::begin(arcs))>, char>,
                "object_id takes numbers; parse a dotted text with arcs_of");
  const std::vector<std::uint64_t> a(std::begin(arcs), std::end(arcs));
  std::string body;
  auto sub = [&body](std::uint64_t v) {
    std::string part(1, static_cast<char>(v & 0x7F));
    for (v >>= 7; v != 0; v >>= 7) part.insert(part.begin(), static_cast<char>(0x80 | (v & 0x7F)));
    body += part;
  };
  if (!a.empty()) sub(40 * a[0] + (a.size() > 1 ? a[1] : 0));
  for (std::size_t i = 2; i < a.size(); ++i) sub(a[i]);
  return tlv(0x06, body);
}

[[nodiscard]] inline std::string object_id(std::initializer_list<std::uint64_t> arcs) {
  return object_id(std::vector<std::uint64_t>(arcs));
}

// "1.3.6.1" (no leading dot) as numbers.
[[nodiscard]] inline std::vector<std::uint64_t> arcs_of(const std::string& dotted) {
  std::vector<std::uint64_t> out;
  std::uint64_t v = 0;
  for (const char c : dotted) {
    if (c == '.') {
      out.push_back(v);
      v = 0;
    } else {
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
  }
  out.push_back(v);
  return out;
}

// One VarBind: SEQUENCE { name, value } around an encoded value.
template <class Arcs>
[[nodiscard]] std::string binding(const Arcs& name, const std::string& encoded_value) {
  return tlv(0x30, object_id(name) + encoded_value);
}

// `tag` and `content` bytes as they are, the length computed.
[[nodiscard]] inline std::string raw(unsigned char tag,
                                     std::initializer_list<unsigned char> content) {
  return tlv(tag, std::string(content.begin(), content.end()));
}

}  // namespace tavrel_test::ber
