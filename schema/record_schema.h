// What the tavrel record is: its byte layout, its 99 value fields (name,
// kind, offset, width, OID) and the controller's root OID, in numbers and
// in dotted text. The plug-in's decoder, the runner, its exporter and the
// benchmarks read all of it from here; it needs the standard library only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string_view>

namespace record_schema {

// The controller's private subtree; every field's object lies below it.
inline constexpr std::uint32_t kRoot[] = {1, 3, 6, 1, 4, 1, 2011, 6, 178, 1, 1};
inline constexpr std::size_t kRootLength = sizeof(kRoot) / sizeof(kRoot[0]);

enum class FieldKind : std::uint8_t { Float, Text };

// The record is packed in native byte order: the data id, the value fields
// one after another in table order, then the host's 7-byte time value.
inline constexpr std::size_t kRecordSize = 1111;
inline constexpr std::size_t kDataIdOffset = 0;
inline constexpr std::size_t kDataIdWidth = 4;
inline constexpr std::size_t kFloatWidth = 4;
inline constexpr std::size_t kTextWidth = 48;  // at most 47 bytes of text, then NULs
inline constexpr std::size_t kUpdateTimeOffset = 1104;
inline constexpr std::size_t kUpdateTimeWidth = 7;
inline constexpr std::size_t kFieldCount = 99;
inline constexpr std::size_t kMaxSuffixLength = 6;

[[nodiscard]] constexpr std::size_t width_of(FieldKind kind) {
  return kind == FieldKind::Float ? kFloatWidth : kTextWidth;
}

struct Field {
  std::uint32_t suffix[kMaxSuffixLength];  // components after the root
  std::uint8_t length;                     // used components of suffix
  std::uint16_t offset;                    // of the field in the record
  FieldKind kind;
  const char* name;  // "oid_" and the suffix joined by '_': the record member's name
  const char* oid;   // the full OID, dotted, without a leading dot

  [[nodiscard]] constexpr std::size_t width() const { return width_of(kind); }
};

namespace detail {

// Text of a fixed capacity, written at compile time; running past the
// capacity is an error in the constant expression.
template <std::size_t N>
struct Text {
  char chars[N] = {};
  std::size_t size = 0;

  constexpr void append(char c) {
    chars[size++] = c;
    chars[size] = '\0';  // keeps room for the NUL
  }
  constexpr void append(std::uint32_t n) {
    char digits[10] = {};
    std::size_t count = 0;
    do {
      digits[count++] = static_cast<char>('0' + n % 10);
      n /= 10;
    } while (n != 0);
    while (count > 0) append(digits[--count]);
  }
  [[nodiscard]] constexpr std::string_view view() const { return {chars, size}; }
};

struct Row {
  std::uint32_t suffix[kMaxSuffixLength];
  std::uint8_t length;
  FieldKind kind;
};

constexpr Row row(std::initializer_list<std::uint32_t> suffix, FieldKind kind) {
  Row s{{0, 0, 0, 0, 0, 0}, static_cast<std::uint8_t>(suffix.size()), kind};
  std::size_t i = 0;
  for (std::uint32_t c : suffix) s.suffix[i++] = c;
  return s;
}
constexpr Row f(std::initializer_list<std::uint32_t> suffix) {
  return row(suffix, FieldKind::Float);
}
constexpr Row t(std::initializer_list<std::uint32_t> suffix) {
  return row(suffix, FieldKind::Text);
}

// The value fields in record order: the controller's MIB objects, scalars
// ending in .0 and the row-1 entries of four tables ending in .1. Names,
// offsets and OIDs all follow from this list.
// clang-format off
inline constexpr std::array<Row, kFieldCount> kRows{{
    f({7, 1, 3, 1, 1, 0}), f({7, 1, 3, 1, 2, 0}), f({7, 1, 3, 1, 4, 0}), f({7, 1, 3, 1, 6, 0}),
    f({7, 1, 3, 1, 7, 0}), f({7, 1, 3, 1, 9, 0}), f({7, 1, 3, 1, 11, 0}), f({7, 1, 3, 1, 12, 0}),
    f({7, 1, 3, 1, 14, 0}), f({7, 1, 3, 1, 16, 0}), f({7, 1, 3, 1, 17, 0}), f({7, 1, 3, 1, 19, 0}),
    f({7, 1, 3, 1, 21, 0}), f({7, 1, 3, 1, 22, 0}), f({7, 1, 3, 1, 24, 0}), f({7, 1, 3, 1, 26, 0}),
    f({7, 1, 3, 1, 27, 0}), f({7, 1, 3, 1, 29, 0}),
    f({7, 1, 3, 2, 1, 0}), f({7, 1, 3, 2, 3, 0}), f({7, 1, 3, 2, 4, 0}), f({7, 1, 3, 2, 5, 0}),
    f({7, 1, 3, 2, 6, 0}), f({7, 1, 3, 2, 7, 0}), f({7, 1, 3, 2, 8, 0}), f({7, 1, 3, 2, 9, 0}),
    f({7, 1, 3, 2, 10, 0}), f({7, 1, 3, 2, 12, 0}), f({7, 1, 3, 2, 13, 0}), f({7, 1, 3, 2, 14, 0}),
    f({7, 1, 3, 2, 15, 0}), f({7, 1, 3, 2, 16, 0}), f({7, 1, 3, 2, 17, 0}), f({7, 1, 3, 2, 18, 0}),
    f({7, 1, 3, 2, 19, 0}), f({7, 1, 3, 2, 21, 0}), f({7, 1, 3, 2, 22, 0}), f({7, 1, 3, 2, 23, 0}),
    f({7, 1, 3, 2, 24, 0}), f({7, 1, 3, 2, 25, 0}), f({7, 1, 3, 2, 26, 0}), f({7, 1, 3, 2, 27, 0}),
    f({7, 1, 3, 2, 28, 0}), f({7, 1, 3, 2, 30, 0}), f({7, 1, 3, 2, 31, 0}), f({7, 1, 3, 2, 32, 0}),
    f({7, 1, 3, 2, 33, 0}), f({7, 1, 3, 2, 34, 0}), f({7, 1, 3, 2, 35, 0}), f({7, 1, 3, 2, 36, 0}),
    f({7, 1, 3, 2, 37, 0}), f({7, 1, 3, 2, 39, 0}), f({7, 1, 3, 2, 40, 0}), f({7, 1, 3, 2, 41, 0}),
    f({7, 1, 3, 2, 42, 0}), f({7, 1, 3, 2, 43, 0}), f({7, 1, 3, 2, 44, 0}), f({7, 1, 3, 2, 45, 0}),
    f({7, 1, 3, 2, 46, 0}), f({7, 1, 3, 2, 48, 0}), f({7, 1, 3, 2, 49, 0}), f({7, 1, 3, 2, 50, 0}),
    f({7, 1, 3, 2, 51, 0}), f({7, 1, 3, 2, 52, 0}), f({7, 1, 3, 2, 53, 0}), f({7, 1, 3, 2, 54, 0}),
    f({7, 1, 3, 2, 80, 0}),
    f({11, 1, 0}), f({11, 2, 0}),
    f({1, 1, 8, 0}), f({1, 1, 9, 0}), f({1, 1, 11, 0}), f({1, 1, 14, 0}),
    f({1, 3, 1, 3, 1}), f({1, 3, 1, 4, 1}),
    f({1, 4, 1, 1, 3, 1}), f({1, 4, 1, 1, 4, 1}), f({1, 4, 2, 1, 3, 1}), f({1, 4, 2, 1, 4, 1}),
    f({1, 4, 3, 1, 3, 1}), f({1, 4, 3, 1, 4, 1}),
    f({1, 1, 87, 0}), f({1, 1, 88, 0}),
    t({7, 1, 3, 2, 2, 0}), t({7, 1, 3, 2, 11, 0}), t({7, 1, 3, 2, 20, 0}), t({7, 1, 3, 2, 29, 0}),
    t({7, 1, 3, 2, 38, 0}), t({7, 1, 3, 2, 47, 0}),
    t({1, 1, 1, 0}), t({1, 1, 2, 0}), t({1, 1, 6, 0}), t({1, 1, 7, 0}), t({1, 1, 10, 0}),
    t({1, 1, 13, 0}),
    t({1, 3, 1, 2, 1}),
    t({1, 4, 1, 1, 2, 1}), t({1, 4, 2, 1, 2, 1}), t({1, 4, 3, 1, 2, 1}),
}};
// clang-format on

constexpr Text<32> root_text() {
  Text<32> text;
  for (std::size_t i = 0; i < kRootLength; ++i) {
    if (i != 0) text.append('.');
    text.append(kRoot[i]);
  }
  return text;
}
inline constexpr Text<32> kRootChars = root_text();

struct FieldTexts {
  Text<24> name;
  Text<48> oid;
};

constexpr std::array<FieldTexts, kFieldCount> field_texts() {
  std::array<FieldTexts, kFieldCount> out{};
  for (std::size_t r = 0; r < kFieldCount; ++r) {
    const Row& s = kRows[r];
    out[r].name.append('o');
    out[r].name.append('i');
    out[r].name.append('d');
    for (std::size_t i = 0; i < kRootChars.size; ++i) out[r].oid.append(kRootChars.chars[i]);
    for (std::size_t i = 0; i < s.length; ++i) {
      out[r].name.append('_');
      out[r].name.append(s.suffix[i]);
      out[r].oid.append('.');
      out[r].oid.append(s.suffix[i]);
    }
  }
  return out;
}
inline constexpr std::array<FieldTexts, kFieldCount> kFieldTexts = field_texts();

constexpr std::array<Field, kFieldCount> fields() {
  std::array<Field, kFieldCount> out{};
  std::size_t offset = kDataIdOffset + kDataIdWidth;
  for (std::size_t r = 0; r < kFieldCount; ++r) {
    const Row& s = kRows[r];
    Field& field = out[r];
    for (std::size_t i = 0; i < kMaxSuffixLength; ++i) field.suffix[i] = s.suffix[i];
    field.length = s.length;
    field.offset = static_cast<std::uint16_t>(offset);
    field.kind = s.kind;
    field.name = kFieldTexts[r].name.chars;
    field.oid = kFieldTexts[r].oid.chars;
    offset += width_of(s.kind);
  }
  return out;
}

constexpr bool is_prefix(const Field& a, const Field& b) {
  if (a.length > b.length) return false;
  for (std::size_t i = 0; i < a.length; ++i) {
    if (a.suffix[i] != b.suffix[i]) return false;
  }
  return true;
}

}  // namespace detail

// The root in dotted text: "1.3.6.1.4.1.2011.6.178.1.1".
inline constexpr std::string_view kRootText = detail::kRootChars.view();

// Every value field, in record order.
inline constexpr std::array<Field, kFieldCount> kFields = detail::fields();

// The field of that name ("oid_7_1_3_1_1_0"), or null.
[[nodiscard]] constexpr const Field* find_name(std::string_view name) {
  for (const Field& field : kFields) {
    if (name == field.name) return &field;
  }
  return nullptr;
}

// The field of that full dotted OID (without a leading dot), or null.
[[nodiscard]] constexpr const Field* find_oid(std::string_view oid) {
  for (const Field& field : kFields) {
    if (oid == field.oid) return &field;
  }
  return nullptr;
}

// The offset of the field of that name; kRecordSize (no field's) when none
// has it. For checks of a record type against the schema.
// (It compares names, not pointers: GCC's sanitizers make a comparison of
// a pointer into the table with null no constant expression.)
[[nodiscard]] constexpr std::size_t offset_of(std::string_view name) {
  for (const Field& field : kFields) {
    if (name == field.name) return field.offset;
  }
  return kRecordSize;
}

// The layout's counts and seams, checked where the table is defined.
namespace detail {
constexpr std::size_t count(FieldKind kind) {
  std::size_t n = 0;
  for (const Field& field : kFields) n += field.kind == kind ? 1 : 0;
  return n;
}
// A decoder matches a name by its first `length` suffix components, so a
// suffix that is a prefix of another would make one name fill two fields.
constexpr bool prefix_free() {
  for (std::size_t a = 0; a < kFieldCount; ++a) {
    for (std::size_t b = 0; b < kFieldCount; ++b) {
      if (a != b && is_prefix(kFields[a], kFields[b])) return false;
    }
  }
  return true;
}
constexpr bool floats_then_texts() {
  for (std::size_t r = 1; r < kFieldCount; ++r) {
    if (kFields[r - 1].kind == FieldKind::Text && kFields[r].kind == FieldKind::Float) return false;
  }
  return true;
}
}  // namespace detail

static_assert(kFields.size() == 99, "the controller has 99 known objects");
static_assert(detail::count(FieldKind::Float) == 83 && detail::count(FieldKind::Text) == 16,
              "83 float and 16 text fields");
static_assert(detail::floats_then_texts(), "the float fields come first, then the texts");
static_assert(kFields.front().offset == kDataIdOffset + kDataIdWidth, "values follow the data id");
static_assert(kFields[82].offset == 332 && kFields[83].offset == 336,
              "floats fill bytes 4 to 335, texts start at 336");
static_assert(kFields.back().offset + kTextWidth == kUpdateTimeOffset,
              "the time value follows the last text");
static_assert(kUpdateTimeOffset + kUpdateTimeWidth == kRecordSize, "nothing after the time value");
static_assert(detail::prefix_free(), "no suffix is a prefix of another");
static_assert(kRootText == "1.3.6.1.4.1.2011.6.178.1.1");
static_assert(std::string_view(kFields.front().name) == "oid_7_1_3_1_1_0" &&
                  std::string_view(kFields.front().oid) == "1.3.6.1.4.1.2011.6.178.1.1.7.1.3.1.1.0",
              "names and OIDs follow the suffix");

}  // namespace record_schema
