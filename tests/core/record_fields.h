// The device record's field list as the tests know it (not taken from the
// product headers), so that tests can check the record and the OID map
// against it. Offsets here follow from walking the widths in order, which is
// how the byte format is defined; the table's own offsets are checked
// against that walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "record_layout.h"

namespace record_fields {

enum class Kind { DataId, Float, Text, Time };

struct Field {
  Kind kind;
  const char* suffix;  // OID components below the controller's root; "" for none
};

inline std::size_t width(Kind kind) {
  switch (kind) {
    case Kind::DataId: return 4;
    case Kind::Float: return 4;
    case Kind::Text: return 48;
    case Kind::Time: return 7;
  }
  return 0;
}

// Record order, first byte to last: the data id, the value fields of the
// tests' own field table, the time stamp.
inline const std::vector<Field>& fields() {
  static const std::vector<Field> list = [] {
    std::vector<Field> l = {{Kind::DataId, ""}};
    for (const tavrel_test::FieldRow& row : tavrel_test::kRecordFields) {
      l.push_back({row.kind == tavrel_test::FieldKind::kFloat ? Kind::Float : Kind::Text,
                   row.suffix});
    }
    l.push_back({Kind::Time, ""});
    return l;
  }();
  return list;
}

// A field as placed in the record: the expected name, offset and width.
struct Placed {
  Kind kind;
  std::string name;
  std::vector<std::uint32_t> suffix;
  std::size_t offset;
  std::size_t width;
};

inline std::vector<std::uint32_t> parse_suffix(const std::string& text) {
  std::vector<std::uint32_t> out;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, '.')) out.push_back(static_cast<std::uint32_t>(std::stoul(part)));
  return out;
}

inline std::string field_name(const Field& f) {
  if (f.kind == Kind::DataId) return "data_id";
  if (f.kind == Kind::Time) return "update_time";
  std::string name = std::string("oid_") + f.suffix;
  for (char& c : name) {
    if (c == '.') c = '_';
  }
  return name;
}

// Every field with the offset that walking the widths gives it.
inline std::vector<Placed> placed() {
  std::vector<Placed> out;
  std::size_t offset = 0;
  for (const Field& f : fields()) {
    out.push_back({f.kind, field_name(f), parse_suffix(f.suffix), offset, width(f.kind)});
    offset += width(f.kind);
  }
  return out;
}

// Only the 99 fields an OID fills.
inline std::vector<Placed> value_fields() {
  std::vector<Placed> out;
  for (Placed& p : placed()) {
    if (p.kind == Kind::Float || p.kind == Kind::Text) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace record_fields
