// Numbers read from text and written as text the way the C locale does it,
// whatever locale the host process chose. The device is a guest in the
// host's process: it never changes the process locale, it uses a C locale
// object of its own with the _l calls instead.
#pragma once

#include <cerrno>
#include <charconv>
#include <clocale>  // newlocale, locale_t
#include <cmath>
#include <cstdlib>  // strtod_l, strtoll_l
#include <limits>
#include <new>
#include <string>

namespace c_number {

// The C locale, made once for the whole process and never freed (threads
// may parse until the process ends).
inline locale_t c_locale() {
  static const locale_t locale = [] {
    const locale_t made = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    if (made == static_cast<locale_t>(nullptr)) throw std::bad_alloc();
    return made;
  }();
  return locale;
}

// The six white-space characters of the C locale.
[[nodiscard]] constexpr bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// strtod as under the C locale: leading white space, sign, decimal and
// hexadecimal forms, exponents, the infinity and nan words; *end is where
// the number ended (text itself when there is none).
[[nodiscard]] inline double parse_double(const char* text, char** end) {
  return strtod_l(text, end, c_locale());
}

// How an integer setting text reads: its leading base-10 integer (0 when
// there is none), saturated to [low, high]; the rest of the text is ignored.
struct IntegerReading {
  long long value = 0;
  bool number = false;     // the text begins with an integer
  bool rest = false;       // something other than white space follows it
  bool saturated = false;  // the integer lies outside [low, high]
};

[[nodiscard]] inline IntegerReading read_integer(const std::string& text, long long low,
                                                 long long high) {
  IntegerReading r;
  char* end = nullptr;
  // strtoll saturates at the 64-bit range on every target; the clamp below
  // then saturates to the member that holds the value.
  errno = 0;
  const long long wide = strtoll_l(text.c_str(), &end, 10, c_locale());
  const bool saturated64 = errno == ERANGE;
  r.number = end != text.c_str();
  for (const char* p = end; *p != '\0'; ++p) {
    if (!is_space(static_cast<unsigned char>(*p))) {
      r.rest = true;
      break;
    }
  }
  r.value = wide;
  if (wide < low) r.value = low;
  if (wide > high) r.value = high;
  r.saturated = r.value != wide || saturated64;
  return r;
}

// The leading integer of text saturated to the range of T: the reading of
// use_thread, check_values, b_mode and the alarm levels.
template <typename T>
[[nodiscard]] T read_integer(const std::string& text) {
  return static_cast<T>(
      read_integer(text, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()).value);
}

// How a number setting text reads: strtod of its leading number, 0 when there
// is none, rounded to float (the thresholds and recovery values).
struct NumberReading {
  float value = 0.0f;
  bool number = false;
  bool rest = false;
};

[[nodiscard]] inline NumberReading read_number(const std::string& text) {
  NumberReading r;
  char* end = nullptr;
  const double d = parse_double(text.c_str(), &end);
  r.number = end != text.c_str();
  for (const char* p = end; *p != '\0'; ++p) {
    if (!is_space(static_cast<unsigned char>(*p))) {
      r.rest = true;
      break;
    }
  }
  r.value = static_cast<float>(d);
  return r;
}

// A float as the alarm messages write it: the way Boost's lexical_cast
// renders it under the C locale, "%.9g" of the value, and "nan", "inf" with
// '-' when the sign bit is set. The runner shows record values in a form of
// its own (the shortest text that reads back).
[[nodiscard]] inline std::string alarm_float_text(float value) {
  if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char buffer[48];
  const auto result =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 9);
  return std::string(buffer, result.ptr);
}

}  // namespace c_number
