#include "convert.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "c_number.h"

namespace tavrel_convert {
namespace {

constexpr std::size_t kTextField = 48;

// Integers arrive in a C long (64 bits on x86_64, 32 on armhf). A value
// outside the type's 32-bit range is refused rather than cut to its low
// bits: armhf's long cannot hold one at all, so neither target stores one.
std::optional<std::int32_t> read_signed(const void* value, std::size_t length) {
  if (length >= sizeof(long)) {
    long v = 0;
    std::memcpy(&v, value, sizeof v);
    if (v < INT32_MIN || v > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(v);
  }
  if (length >= sizeof(std::int32_t)) {
    std::int32_t v = 0;
    std::memcpy(&v, value, sizeof v);
    return v;
  }
  return std::nullopt;
}

// The unsigned kinds sit in the long as an unsigned long.
std::optional<std::uint32_t> read_unsigned(const void* value, std::size_t length) {
  if (length >= sizeof(unsigned long)) {
    unsigned long v = 0;
    std::memcpy(&v, value, sizeof v);
    if (v > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(v);
  }
  if (length >= sizeof(std::uint32_t)) {
    std::uint32_t v = 0;
    std::memcpy(&v, value, sizeof v);
    return v;
  }
  return std::nullopt;
}

void write_float(unsigned char* field, float f) { std::memcpy(field, &f, sizeof f); }

}  // namespace

std::optional<float> parse_number_text(const unsigned char* value, std::size_t length) {
  // strtod needs a terminated text; short values (all real ones) stay on the stack.
  char small[128];
  std::string large;
  char* text = small;
  if (length >= sizeof small) {
    large.assign(reinterpret_cast<const char*>(value), length);
    text = large.data();
  } else {
    if (length > 0) std::memcpy(small, value, length);
    small[length] = '\0';
  }

  char* end = nullptr;
  // C-locale rules whatever the host's locale: "21.5" is a number, "21,5" is not.
  const double d = c_number::parse_double(text, &end);
  if (end == text) return std::nullopt;
  for (const char* p = end; p != text + length; ++p) {
    if (*p == '\0' || !c_number::is_space(static_cast<unsigned char>(*p))) return std::nullopt;
  }
  if (!(std::fabs(d) <= DBL_MAX)) return std::nullopt;
  if (d > static_cast<double>(FLT_MAX) || d < -static_cast<double>(FLT_MAX)) return std::nullopt;
  return static_cast<float>(d);
}

}  // namespace tavrel_convert

using namespace tavrel_convert;

bool store_float(unsigned char type, const void* value, std::size_t length, unsigned char* field) {
  if (value == nullptr) return false;
  switch (type) {
    case kAsnInteger: {
      const auto v = read_signed(value, length);
      if (!v) return false;
      write_float(field, static_cast<float>(*v));
      return true;
    }
    case kAsnCounter32:
    case kAsnGauge32:
    case kAsnTimeTicks: {
      const auto v = read_unsigned(value, length);
      if (!v) return false;
      write_float(field, static_cast<float>(*v));
      return true;
    }
    case kAsnFloat: {
      if (length < sizeof(float)) return false;
      float x = 0.0f;
      std::memcpy(&x, value, sizeof x);
      if (!(std::fabs(x) <= FLT_MAX)) return false;
      write_float(field, x);
      return true;
    }
    case kAsnOctetString: {
      const auto number = parse_number_text(static_cast<const unsigned char*>(value), length);
      if (!number) return false;
      write_float(field, *number);
      return true;
    }
    default:
      return false;
  }
}

bool store_text(unsigned char type, const void* value, std::size_t length, unsigned char* field) {
  switch (type) {
    case kAsnBitString:
    case kAsnOctetString:
    case kAsnOpaque:
    case kAsnNsap:
    case kAsnPrivImpliedOctetString:
      break;
    default:
      return false;
  }
  if (value == nullptr && length != 0) return false;
  std::memset(field, 0, kTextField);
  if (value != nullptr) std::memcpy(field, value, std::min(length, kTextField - 1));
  return true;
}
