// The device record's field list, written out here on its own (not taken
// from the product headers) so that tests can check the record and the OID
// map against it. Offsets are not listed: they follow from walking the
// widths in order, which is how the byte format is defined.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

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

// Record order, first byte to last.
inline const std::vector<Field>& fields() {
  static const std::vector<Field> list = {
      {Kind::DataId, ""},
      {Kind::Float, "7.1.3.1.1.0"},   {Kind::Float, "7.1.3.1.2.0"},
      {Kind::Float, "7.1.3.1.4.0"},   {Kind::Float, "7.1.3.1.6.0"},
      {Kind::Float, "7.1.3.1.7.0"},   {Kind::Float, "7.1.3.1.9.0"},
      {Kind::Float, "7.1.3.1.11.0"},  {Kind::Float, "7.1.3.1.12.0"},
      {Kind::Float, "7.1.3.1.14.0"},  {Kind::Float, "7.1.3.1.16.0"},
      {Kind::Float, "7.1.3.1.17.0"},  {Kind::Float, "7.1.3.1.19.0"},
      {Kind::Float, "7.1.3.1.21.0"},  {Kind::Float, "7.1.3.1.22.0"},
      {Kind::Float, "7.1.3.1.24.0"},  {Kind::Float, "7.1.3.1.26.0"},
      {Kind::Float, "7.1.3.1.27.0"},  {Kind::Float, "7.1.3.1.29.0"},
      {Kind::Float, "7.1.3.2.1.0"},   {Kind::Float, "7.1.3.2.3.0"},
      {Kind::Float, "7.1.3.2.4.0"},   {Kind::Float, "7.1.3.2.5.0"},
      {Kind::Float, "7.1.3.2.6.0"},   {Kind::Float, "7.1.3.2.7.0"},
      {Kind::Float, "7.1.3.2.8.0"},   {Kind::Float, "7.1.3.2.9.0"},
      {Kind::Float, "7.1.3.2.10.0"},  {Kind::Float, "7.1.3.2.12.0"},
      {Kind::Float, "7.1.3.2.13.0"},  {Kind::Float, "7.1.3.2.14.0"},
      {Kind::Float, "7.1.3.2.15.0"},  {Kind::Float, "7.1.3.2.16.0"},
      {Kind::Float, "7.1.3.2.17.0"},  {Kind::Float, "7.1.3.2.18.0"},
      {Kind::Float, "7.1.3.2.19.0"},  {Kind::Float, "7.1.3.2.21.0"},
      {Kind::Float, "7.1.3.2.22.0"},  {Kind::Float, "7.1.3.2.23.0"},
      {Kind::Float, "7.1.3.2.24.0"},  {Kind::Float, "7.1.3.2.25.0"},
      {Kind::Float, "7.1.3.2.26.0"},  {Kind::Float, "7.1.3.2.27.0"},
      {Kind::Float, "7.1.3.2.28.0"},  {Kind::Float, "7.1.3.2.30.0"},
      {Kind::Float, "7.1.3.2.31.0"},  {Kind::Float, "7.1.3.2.32.0"},
      {Kind::Float, "7.1.3.2.33.0"},  {Kind::Float, "7.1.3.2.34.0"},
      {Kind::Float, "7.1.3.2.35.0"},  {Kind::Float, "7.1.3.2.36.0"},
      {Kind::Float, "7.1.3.2.37.0"},  {Kind::Float, "7.1.3.2.39.0"},
      {Kind::Float, "7.1.3.2.40.0"},  {Kind::Float, "7.1.3.2.41.0"},
      {Kind::Float, "7.1.3.2.42.0"},  {Kind::Float, "7.1.3.2.43.0"},
      {Kind::Float, "7.1.3.2.44.0"},  {Kind::Float, "7.1.3.2.45.0"},
      {Kind::Float, "7.1.3.2.46.0"},  {Kind::Float, "7.1.3.2.48.0"},
      {Kind::Float, "7.1.3.2.49.0"},  {Kind::Float, "7.1.3.2.50.0"},
      {Kind::Float, "7.1.3.2.51.0"},  {Kind::Float, "7.1.3.2.52.0"},
      {Kind::Float, "7.1.3.2.53.0"},  {Kind::Float, "7.1.3.2.54.0"},
      {Kind::Float, "7.1.3.2.80.0"},
      {Kind::Float, "11.1.0"},        {Kind::Float, "11.2.0"},
      {Kind::Float, "1.1.8.0"},       {Kind::Float, "1.1.9.0"},
      {Kind::Float, "1.1.11.0"},      {Kind::Float, "1.1.14.0"},
      {Kind::Float, "1.3.1.3.1"},     {Kind::Float, "1.3.1.4.1"},
      {Kind::Float, "1.4.1.1.3.1"},   {Kind::Float, "1.4.1.1.4.1"},
      {Kind::Float, "1.4.2.1.3.1"},   {Kind::Float, "1.4.2.1.4.1"},
      {Kind::Float, "1.4.3.1.3.1"},   {Kind::Float, "1.4.3.1.4.1"},
      {Kind::Float, "1.1.87.0"},      {Kind::Float, "1.1.88.0"},
      {Kind::Text, "7.1.3.2.2.0"},    {Kind::Text, "7.1.3.2.11.0"},
      {Kind::Text, "7.1.3.2.20.0"},   {Kind::Text, "7.1.3.2.29.0"},
      {Kind::Text, "7.1.3.2.38.0"},   {Kind::Text, "7.1.3.2.47.0"},
      {Kind::Text, "1.1.1.0"},        {Kind::Text, "1.1.2.0"},
      {Kind::Text, "1.1.6.0"},        {Kind::Text, "1.1.7.0"},
      {Kind::Text, "1.1.10.0"},       {Kind::Text, "1.1.13.0"},
      {Kind::Text, "1.3.1.2.1"},
      {Kind::Text, "1.4.1.1.2.1"},    {Kind::Text, "1.4.2.1.2.1"},
      {Kind::Text, "1.4.3.1.2.1"},
      {Kind::Time, ""},
  };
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
