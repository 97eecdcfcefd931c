// A checker of the Prometheus text exposition format (0.0.4), of our own:
// the rules a scraper applies to what the exporter writes, stricter where
// our writer has no reason to use a freedom (no comments, no timestamps,
// decimal numbers only).
#pragma once

#include <cstddef>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace prometheus_text {

namespace detail {

inline bool name_start(char c, bool colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
}
inline bool name_char(char c, bool colon) { return name_start(c, colon) || (c >= '0' && c <= '9'); }

// Length of the metric name (colon: true) or label name at s[at], 0 if none.
inline std::size_t name_length(std::string_view s, std::size_t at, bool colon) {
  if (at >= s.size() || !name_start(s[at], colon)) return 0;
  std::size_t n = 1;
  while (at + n < s.size() && name_char(s[at + n], colon)) ++n;
  return n;
}

inline bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    unsigned cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    }
    if ((c & 0xE0) == 0xC0) {
      n = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr unsigned kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// A sample value: Go's float syntax in its decimal form, or Inf / NaN.
inline bool float_value(std::string_view v) {
  std::size_t i = 0;
  if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
  const std::string_view rest = v.substr(i);
  auto same = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k) {
      char c = a[k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != b[k]) return false;
    }
    return true;
  };
  if (same(rest, "inf") || same(rest, "infinity")) return true;
  if (same(rest, "nan")) return i == 0;
  std::size_t digits = 0;
  while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i, ++digits;
  if (i < v.size() && v[i] == '.') {
    ++i;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < v.size() && (v[i] == 'e' || v[i] == 'E')) {
    ++i;
    if (i < v.size() && (v[i] == '+' || v[i] == '-')) ++i;
    std::size_t exponent = 0;
    while (i < v.size() && v[i] >= '0' && v[i] <= '9') ++i, ++exponent;
    if (exponent == 0) return false;
  }
  return i == v.size();
}

}  // namespace detail

// "" when text is a valid exposition, else what is wrong and on which line.
inline std::string check(std::string_view text) {
  using namespace detail;
  if (!text.empty() && text.back() != '\n') return "text does not end with a new line";
  std::set<std::string> typed;     // families with a TYPE line
  std::set<std::string> helped;    // families with a HELP line
  std::set<std::string> finished;  // families whose samples have ended
  std::set<std::string> series;    // name and labels of every sample
  std::string current;             // family of the samples being read
  std::size_t number = 0;
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    const std::string where = "line " + std::to_string(number) + ": ";
    if (line.empty()) return where + "empty line";
    if (line[0] == '#') {
      const bool help = line.rfind("# HELP ", 0) == 0;
      const bool type = line.rfind("# TYPE ", 0) == 0;
      if (!help && !type) return where + "a comment line";
      const std::size_t n = name_length(line, 7, true);
      if (n == 0) return where + "no metric name";
      const std::string name(line.substr(7, n));
      if (7 + n >= line.size() || line[7 + n] != ' ') return where + "no text after the name";
      const std::string_view rest = line.substr(8 + n);
      if (finished.count(name) != 0 || (current == name && !current.empty()))
        return where + "HELP or TYPE after samples of " + name;
      if (help) {
        if (!helped.insert(name).second) return where + "second HELP of " + name;
        for (std::size_t i = 0; i < rest.size(); ++i) {
          if (rest[i] == '\\' &&
              (i + 1 >= rest.size() || (rest[i + 1] != '\\' && rest[i + 1] != 'n')))
            return where + "bad escape in HELP";
          if (rest[i] == '\\') ++i;
        }
        if (!valid_utf8(rest)) return where + "HELP is not UTF-8";
      } else {
        if (rest != "counter" && rest != "gauge" && rest != "histogram" && rest != "summary" &&
            rest != "untyped")
          return where + "unknown type";
        if (!typed.insert(name).second) return where + "second TYPE of " + name;
      }
      continue;
    }
    const std::size_t n = name_length(line, 0, true);
    if (n == 0) return where + "no metric name";
    const std::string name(line.substr(0, n));
    if (name != current) {
      if (finished.count(name) != 0) return where + "samples of " + name + " not together";
      if (!current.empty()) finished.insert(current);
      current = name;
    }
    std::size_t at = n;
    std::map<std::string, std::string> labels;
    if (at < line.size() && line[at] == '{') {
      ++at;
      while (at < line.size() && line[at] != '}') {
        const std::size_t ln = name_length(line, at, false);
        if (ln == 0) return where + "bad label name";
        std::string label(line.substr(at, ln));
        if (label.rfind("__", 0) == 0) return where + "reserved label name " + label;
        at += ln;
        if (at + 1 >= line.size() || line[at] != '=' || line[at + 1] != '"')
          return where + "no =\" after label " + label;
        at += 2;
        std::string value;
        for (;;) {
          if (at >= line.size()) return where + "label value not closed";
          const char c = line[at++];
          if (c == '"') break;
          if (c == '\\') {
            if (at >= line.size()) return where + "label value not closed";
            const char e = line[at++];
            if (e == '\\')
              value += '\\';
            else if (e == '"')
              value += '"';
            else if (e == 'n')
              value += '\n';
            else
              return where + "bad escape in label " + label;
          } else {
            value += c;
          }
        }
        if (!valid_utf8(value)) return where + "label " + label + " is not UTF-8";
        if (!labels.emplace(label, value).second) return where + "label " + label + " twice";
        if (at < line.size() && line[at] == ',')
          ++at;
        else if (at >= line.size() || line[at] != '}')
          return where + "no , or } after a label";
      }
      if (at >= line.size()) return where + "labels not closed";
      ++at;
    }
    if (at >= line.size() || line[at] != ' ') return where + "no space before the value";
    ++at;
    const std::string_view value = line.substr(at);
    if (!float_value(value)) return where + "bad value \"" + std::string(value) + "\"";
    if (typed.count(name) == 0) return where + "sample of " + name + " without TYPE";
    std::string key = name;
    for (const auto& [k, v] : labels) key += '\0' + k + '\0' + v;
    if (!series.insert(key).second) return where + "duplicate series";
  }
  return "";
}

}  // namespace prometheus_text
