#include "prometheus_text.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

namespace prometheus_text {

namespace {

bool name_start(char c, bool colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
}
bool name_char(char c, bool colon) { return name_start(c, colon) || (c >= '0' && c <= '9'); }

// Length of the metric name (colon: true) or label name at s[at], 0 if none.
std::size_t name_length(std::string_view s, std::size_t at, bool colon) {
  if (at >= s.size() || !name_start(s[at], colon)) return 0;
  std::size_t n = 1;
  while (at + n < s.size() && name_char(s[at + n], colon)) ++n;
  return n;
}

bool valid_utf8(std::string_view s) {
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
bool float_value(std::string_view v) {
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

// The series seen so far, each as its key in one arena: a hash set of
// offsets with open addressing, so that a sample costs no allocation.
class SeriesSet {
 public:
  // Empty again, its memory kept for the next text.
  void clear() {
    std::fill(slots_.begin(), slots_.end(), kFree);
    spans_.clear();
    arena_.clear();
  }
  // false when key was there already.
  bool insert(std::string_view key) {
    if (2 * (spans_.size() + 1) > slots_.size()) grow();
    const std::size_t hash = std::hash<std::string_view>{}(key);
    for (std::size_t i = hash & (slots_.size() - 1);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i] == kFree) {
        slots_[i] = spans_.size();
        spans_.push_back({arena_.size(), key.size(), hash});
        arena_ += key;
        return true;
      }
      const Span& span = spans_[slots_[i]];
      if (span.hash == hash && std::string_view(arena_).substr(span.at, span.size) == key)
        return false;
    }
  }

 private:
  struct Span {
    std::size_t at, size, hash;
  };
  static constexpr std::size_t kFree = ~std::size_t{0};
  void grow() {
    slots_.assign(slots_.empty() ? 256 : 2 * slots_.size(), kFree);
    for (std::size_t k = 0; k < spans_.size(); ++k) {
      std::size_t i = spans_[k].hash & (slots_.size() - 1);
      while (slots_[i] != kFree) i = (i + 1) & (slots_.size() - 1);
      slots_[i] = k;
    }
  }
  std::vector<std::size_t> slots_;
  std::vector<Span> spans_;
  std::string arena_;
};

// Comparisons of names byte by byte: short texts, compared on every line,
// where a call of memcmp costs more than the loop.
bool same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}
bool before(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[i]);
  }
  return a.size() < b.size();
}

// A name or a raw label value in a series key, its length first, so that
// no two different sets of labels give the same key.
void key_part(std::string& key, std::string_view part) {
  const std::size_t n = part.size();
  key.append({static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
              static_cast<char>(n)});
  key += part;
}

}  // namespace

// Names and label values are looked at where they are in text: a label
// value is compared in its escaped form, which stands for one value only
// (\ and " appear escaped and nowhere else, and a line holds no new line).
std::string check(std::string_view text) {
  if (!text.empty() && text.back() != '\n') return "text does not end with a new line";
  std::unordered_set<std::string_view> typed;     // families with a TYPE line
  std::unordered_set<std::string_view> helped;    // families with a HELP line
  std::unordered_set<std::string_view> finished;  // families whose samples have ended
  // Kept from text to text: a fuzzer calls this for every input.
  thread_local SeriesSet series;
  thread_local std::vector<std::pair<std::string_view, std::string_view>> labels;  // name, raw
  thread_local std::string key;
  series.clear();
  std::string_view current;    // family of the samples being read
  bool current_typed = false;  // it has a TYPE line (none can follow its samples)
  std::size_t number = 0;
  const auto where = [&number] { return "line " + std::to_string(number) + ": "; };
  for (std::size_t start = 0; start < text.size();) {
    const std::size_t end = text.find('\n', start);
    const std::string_view line = text.substr(start, end - start);
    start = end + 1;
    ++number;
    if (line.empty()) return where() + "empty line";
    if (line[0] == '#') {
      const bool help = line.rfind("# HELP ", 0) == 0;
      const bool type = line.rfind("# TYPE ", 0) == 0;
      if (!help && !type) return where() + "a comment line";
      const std::size_t n = name_length(line, 7, true);
      if (n == 0) return where() + "no metric name";
      const std::string_view name = line.substr(7, n);
      if (7 + n >= line.size() || line[7 + n] != ' ') return where() + "no text after the name";
      const std::string_view rest = line.substr(8 + n);
      if (finished.count(name) != 0 || (!current.empty() && same(current, name)))
        return where() + "HELP or TYPE after samples of " + std::string(name);
      if (help) {
        if (!helped.insert(name).second) return where() + "second HELP of " + std::string(name);
        for (std::size_t i = 0; i < rest.size(); ++i) {
          if (rest[i] == '\\' &&
              (i + 1 >= rest.size() || (rest[i + 1] != '\\' && rest[i + 1] != 'n')))
            return where() + "bad escape in HELP";
          if (rest[i] == '\\') ++i;
        }
        if (!valid_utf8(rest)) return where() + "HELP is not UTF-8";
      } else {
        if (rest != "counter" && rest != "gauge" && rest != "histogram" && rest != "summary" &&
            rest != "untyped")
          return where() + "unknown type";
        if (!typed.insert(name).second) return where() + "second TYPE of " + std::string(name);
      }
      continue;
    }
    const std::size_t n = name_length(line, 0, true);
    if (n == 0) return where() + "no metric name";
    const std::string_view name = line.substr(0, n);
    if (!same(name, current)) {
      if (finished.count(name) != 0)
        return where() + "samples of " + std::string(name) + " not together";
      if (!current.empty()) finished.insert(current);
      current = name;
      current_typed = typed.count(name) != 0;
    }
    std::size_t at = n;
    labels.clear();
    if (at < line.size() && line[at] == '{') {
      ++at;
      while (at < line.size() && line[at] != '}') {
        const std::size_t ln = name_length(line, at, false);
        if (ln == 0) return where() + "bad label name";
        const std::string_view label = line.substr(at, ln);
        if (label.rfind("__", 0) == 0) return where() + "reserved label name " + std::string(label);
        at += ln;
        if (at + 1 >= line.size() || line[at] != '=' || line[at + 1] != '"')
          return where() + "no =\" after label " + std::string(label);
        at += 2;
        const std::size_t value_start = at;
        for (;;) {
          if (at >= line.size()) return where() + "label value not closed";
          const char c = line[at++];
          if (c == '"') break;
          if (c == '\\') {
            if (at >= line.size()) return where() + "label value not closed";
            const char e = line[at++];
            if (e != '\\' && e != '"' && e != 'n')
              return where() + "bad escape in label " + std::string(label);
          }
        }
        // Escapes are ASCII: the raw value is UTF-8 exactly when the value is.
        const std::string_view value = line.substr(value_start, at - 1 - value_start);
        if (!valid_utf8(value)) return where() + "label " + std::string(label) + " is not UTF-8";
        // Kept in the order of their names (each name once), for the series key.
        auto place = labels.end();
        for (auto it = labels.begin(); it != labels.end(); ++it) {
          if (same(it->first, label)) return where() + "label " + std::string(label) + " twice";
          if (place == labels.end() && before(label, it->first)) place = it;
        }
        labels.emplace(place, label, value);
        if (at < line.size() && line[at] == ',')
          ++at;
        else if (at >= line.size() || line[at] != '}')
          return where() + "no , or } after a label";
      }
      if (at >= line.size()) return where() + "labels not closed";
      ++at;
    }
    if (at >= line.size() || line[at] != ' ') return where() + "no space before the value";
    ++at;
    const std::string_view value = line.substr(at);
    if (!float_value(value)) return where() + "bad value \"" + std::string(value) + "\"";
    if (!current_typed) return where() + "sample of " + std::string(name) + " without TYPE";
    key.clear();
    key_part(key, name);
    for (const auto& [k, v] : labels) {
      key_part(key, k);
      key_part(key, v);
    }
    if (!series.insert(key)) return where() + "duplicate series";
  }
  return "";
}

}  // namespace prometheus_text
