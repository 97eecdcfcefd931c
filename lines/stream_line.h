// The plug-in's lines on a C++ stream (its standard output lines go through
// std::cout), written from their formats in plugin_lines.h. Each conversion
// takes the next argument through the stream's operator<<, so the bytes are
// the stream's own; when it compiles, the arguments are counted and their
// kinds held against the conversions, as -Wformat does for printf.
#pragma once

#include <cstddef>
#include <ostream>
#include <string_view>
#include <type_traits>

#include "plugin_lines.h"

namespace plugin_lines {
namespace detail {

// Whether an argument of type T may stand for a conversion of that letter:
// a text for 's', a number of the conversion's sign for 'd', 'i' and 'u',
// a floating one for 'g'.
template <typename T>
constexpr bool fits(char letter) {
  using U = std::decay_t<T>;
  constexpr bool integer =
      std::is_integral_v<U> && !std::is_same_v<U, bool> && !std::is_same_v<U, char>;
  switch (letter) {
    case 's':
      return std::is_convertible_v<const U&, std::string_view>;
    case 'd':
    case 'i':
      return integer && std::is_signed_v<U>;
    case 'u':
      return integer && std::is_unsigned_v<U>;
    case 'g':
      return std::is_floating_point_v<U>;
    default:
      return false;
  }
}

template <typename... Args>
constexpr bool all_fit(const Conversions& c) {
  std::size_t i = 0;
  return (fits<Args>(c.letters[i++]) && ...);
}

}  // namespace detail

// Writes Format's line on out with args in place of its conversions; a
// format that ends with its line end ends it with std::endl, flushed.
template <const auto& Format, typename... Args>
void put(std::ostream& out, const Args&... args) {
  constexpr std::string_view format = Format;
  constexpr Conversions conv = conversions(format);
  static_assert(index_of(format, "%%") == std::string_view::npos, "no %% on a stream line");
  static_assert(conv.count == sizeof...(Args), "one argument for each conversion");
  static_assert(conv.count <= sizeof(conv.letters), "no more conversions than it tells apart");
  static_assert(detail::all_fit<Args...>(conv), "an argument of the conversion's kind");
  std::size_t at = 0;
  [[maybe_unused]] const auto write = [&](const auto& arg) {
    const std::size_t percent = index_of(format, '%', at);
    out << format.substr(at, percent - at) << arg;
    at = conversion_end(format, percent);
  };
  (write(args), ...);
  const std::string_view rest = format.substr(at);
  if (!rest.empty() && rest.back() == '\n') {
    out << rest.substr(0, rest.size() - 1) << std::endl;
  } else {
    out << rest;
  }
}

}  // namespace plugin_lines
