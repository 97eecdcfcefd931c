/*
 * Turns snmpsim data files into typed entries and supplies the OID helpers used with them.
 * read_snmprec feeds each non-blank line to parse_snmprec_line, which splits it at the first two
 * bars, takes the tag field apart and lets the tag choose the decoder for the value. The decoders
 * report bad input by throwing std::invalid_argument, and read_snmprec rethrows that with path and
 * line number. Nothing is kept between calls.
 */
#include "snmprec.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace tavrel_test {
namespace {

bool is_space(char c) {
  // Python's str.strip() set for ASCII, which is what snmpsim applies.
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' ||
         (c >= '\x1c' && c <= '\x1f');
}

// Returns a view into the caller's text, empty when all of it is white space. It also drops the
// '\r' that getline leaves on lines ending in CR LF.
std::string_view strip(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two digits make one byte, high half first: "4a" gives 4 << 4 | 10 = 74. Empty text gives an
// empty string.
std::string decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) throw std::invalid_argument("odd number of hex digits");
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i]);
    const int lo = hex_digit(text[i + 1]);
    if (hi < 0 || lo < 0) throw std::invalid_argument("bad hex digit");
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

// The escapes snmpsim's 'e' encoding resolves (Python literal style).
std::string decode_escapes(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      out.push_back(text[i]);
      continue;
    }
    if (++i == text.size()) throw std::invalid_argument("dangling backslash");
    switch (text[i]) {
      case '\\': out.push_back('\\'); break;
      case '\'': out.push_back('\''); break;
      case '"': out.push_back('"'); break;
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case 'x': {
        // i stands on the 'x', so three characters must remain: for \x41 size 4 minus i 1 is 3 and
        // passes, while \x4 leaves 2 and throws.
        if (text.size() - i < 3) throw std::invalid_argument("short \\x escape");
        out += decode_hex(text.substr(i + 1, 2));
        // Stops on the second digit; the loop's ++i steps past it.
        i += 2;
        break;
      }
      default: throw std::invalid_argument(std::string("unknown escape \\") + text[i]);
    }
  }
  return out;
}

std::uint64_t parse_unsigned(std::string_view text, std::uint64_t max) {
  if (text.empty() || text.front() == '-' || text.front() == '+')
    throw std::invalid_argument("not an unsigned number: '" + std::string(text) + "'");
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') throw std::invalid_argument("not a number: '" + std::string(text) + "'");
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so v cannot wrap. With max 255 and v 25, digit 5 gives (255 - 5) /
    // 10 = 25 and passes, digit 6 gives 24 and throws. max must be at least 9, or max - d could
    // wrap.
    if (v > (max - d) / 10) throw std::invalid_argument("out of range: '" + std::string(text) + "'");
    v = v * 10 + d;
  }
  return v;
}

std::int64_t parse_signed32(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // The negative side reaches one further, to -2147483648. A second sign, as in "+-5", is rejected
  // by parse_unsigned.
  const std::uint64_t magnitude = parse_unsigned(text, negative ? 2147483648ULL : 2147483647ULL);
  return negative ? -static_cast<std::int64_t>(magnitude) : static_cast<std::int64_t>(magnitude);
}

}  // namespace

// An empty part, from "1..3" or a trailing dot, throws through parse_unsigned, as does a component
// above 32 bits.
OidComponents parse_oid(std::string_view text) {
  if (!text.empty() && text.front() == '.') text.remove_prefix(1);
  if (text.empty()) throw std::invalid_argument("empty OID");
  OidComponents out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    const std::string_view part =
        text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    out.push_back(static_cast<std::uint32_t>(parse_unsigned(part, 0xFFFFFFFFULL)));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::string oid_to_string(const OidComponents& oid) {
  std::string out;
  for (std::size_t i = 0; i < oid.size(); ++i) {
    if (i) out.push_back('.');
    out += std::to_string(oid[i]);
  }
  return out;
}

// Components compare as numbers, so 1.3.9 sorts below 1.3.10, where comparing text would reverse
// them.
int compare_oids(const OidComponents& a, const OidComponents& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// The size test comes first because std::equal reads prefix.size() components of oid. An empty
// prefix matches any OID.
bool oid_has_prefix(const OidComponents& oid, const OidComponents& prefix) {
  return oid.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), oid.begin());
}

// The pointer refers into entries, so it is valid only while that vector lives and does not
// reallocate.
const SnmprecEntry* find_entry(const std::vector<SnmprecEntry>& entries, const OidComponents& oid) {
  for (const auto& e : entries) {
    if (e.oid == oid) return &e;
  }
  return nullptr;
}

SnmprecEntry parse_snmprec_line(std::string_view line) {
  line = strip(line);
  const std::size_t bar1 = line.find('|');
  const std::size_t bar2 = bar1 == std::string_view::npos ? bar1 : line.find('|', bar1 + 1);
  if (bar2 == std::string_view::npos) throw std::invalid_argument("not of the form oid|tag|value");

  SnmprecEntry e;
  e.oid_text = std::string(line.substr(0, bar1));
  std::string_view tag = line.substr(bar1 + 1, bar2 - bar1 - 1);
  e.value_text = std::string(line.substr(bar2 + 1));
  if (e.oid_text.empty() || tag.empty()) throw std::invalid_argument("empty OID or tag");
  e.oid = parse_oid(e.oid_text);
  if (!e.oid_text.empty() && e.oid_text.front() == '.') e.oid_text.erase(0, 1);

  // The module is cut off first, since the suffix letter stands before the colon: "4x:name" gives
  // variation "name", then encoding 'x', then tag 4.
  if (const std::size_t colon = tag.find(':'); colon != std::string_view::npos) {
    e.variation = std::string(tag.substr(colon + 1));
    tag = tag.substr(0, colon);
  }
  if (!tag.empty() && (tag.back() == 'x' || tag.back() == 'e')) {
    e.encoding = tag.back();
    tag.remove_suffix(1);
  }
  e.tag = static_cast<int>(parse_unsigned(tag, 255));

  // Values produced by a variation module are its arguments, not the value.
  if (!e.variation.empty()) return e;

  const std::string_view v = e.value_text;
  switch (e.tag) {
    case 2:
      if (e.encoding) throw std::invalid_argument("INTEGER with an encoding suffix");
      e.integer = parse_signed32(v);
      e.unsigned_integer = static_cast<std::uint64_t>(e.integer);
      e.has_integer = true;
      break;
    case 65:
    case 66:
    case 67:
    case 70:
      if (e.encoding) throw std::invalid_argument("number with an encoding suffix");
      // Counter64 may use all 64 bits; the other three stop at 4294967295.
      e.unsigned_integer = parse_unsigned(v, e.tag == 70 ? ~0ULL : 0xFFFFFFFFULL);
      e.integer = static_cast<std::int64_t>(e.unsigned_integer);
      e.has_integer = true;
      break;
    case 4:
    case 68:
      e.octets = e.encoding == 'x' ? decode_hex(v) : e.encoding == 'e' ? decode_escapes(v) : std::string(v);
      break;
    case 64:
      if (e.encoding == 'x') {
        e.octets = decode_hex(v);
      } else {
        const OidComponents parts = parse_oid(v);  // dotted quad has the same shape
        if (parts.size() != 4) throw std::invalid_argument("IpAddress needs four parts");
        for (auto p : parts) {
          if (p > 255) throw std::invalid_argument("IpAddress part above 255");
          e.octets.push_back(static_cast<char>(p));
        }
      }
      // Catches hex input of another length; the dotted form has been checked above.
      if (e.octets.size() != 4) throw std::invalid_argument("IpAddress of other than 4 bytes");
      break;
    case 6:
      e.object = parse_oid(v);
      break;
    case 5:
    case 128:
    case 129:
    case 130:
      break;
    default:
      throw std::invalid_argument("unknown tag " + std::to_string(e.tag));
  }
  return e;
}

std::vector<SnmprecEntry> read_snmprec(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(path + ": cannot open");
  std::vector<SnmprecEntry> out;
  std::string line;
  // Blank lines count too, because continue still runs ++number; the reported number matches the
  // file.
  for (int number = 1; std::getline(in, line); ++number) {
    if (strip(line).empty()) continue;
    const std::string where = path + ":" + std::to_string(number);
    try {
      out.push_back(parse_snmprec_line(line));
    } catch (const std::exception& ex) {
      throw std::runtime_error(where + ": " + ex.what());
    }
    // Comparing with the last entry alone is enough, as all earlier ones are already ascending. A
    // result of 0, a repeated OID, is refused as well.
    if (out.size() > 1 && compare_oids(out[out.size() - 2].oid, out.back().oid) >= 0) {
      throw std::runtime_error(where + ": OID " + out.back().oid_text + " is not above the line before");
    }
  }
  return out;
}

}  // namespace tavrel_test
