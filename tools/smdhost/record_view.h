// Reading a published tavrel record by field name, and the text forms the
// runner shows it in: a table for people, one JSON object per line for
// programs, CSV for the history export.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <json/value.h>

#include "record_schema.h"

namespace smdhost {

inline constexpr std::size_t kRecordSize = record_schema::kRecordSize;

struct FieldValue {
  const record_schema::Field* row = nullptr;
  float number = 0.0f;  // Float fields
  std::string text;     // Text fields: the bytes up to the first NUL
};

struct RecordView {
  std::uint32_t data_id = 0;
  // The record's stamp, the device's local time, with the runner's UTC
  // offset: "YYYY-MM-DDTHH:MM:SS+01:00"; empty when never stamped.
  std::string update_time;
  std::vector<FieldValue> fields;  // every value field, in record order
};

// Decodes exactly kRecordSize bytes; throws std::invalid_argument otherwise.
[[nodiscard]] RecordView decode_record(const unsigned char* bytes, std::size_t size);

// The stand-in host's 7-byte time value as text (see get_ttime).
[[nodiscard]] std::string time_text(const unsigned char* seven);

// Shortest text that reads back as the same float; "nan", "inf", "-inf".
[[nodiscard]] std::string float_text(float value);

// value with every byte that is not part of a valid UTF-8 sequence
// replaced by U+FFFD.
[[nodiscard]] std::string valid_utf8(std::string_view value);

// Length of the valid UTF-8 sequence at s[i] (1 to 4), or 0 when none starts
// there: an overlong form, a surrogate or a cut sequence counts as invalid.
[[nodiscard]] std::size_t utf8_length(std::string_view s, std::size_t i);

// value as a quoted JSON string (valid_utf8 first).
[[nodiscard]] std::string json_string(std::string_view value);

[[nodiscard]] std::string hex(const unsigned char* bytes, std::size_t size);

// One JSON object: "event":"record", the caller's extra members (may be
// empty), data_id, update_time, every field by name (floats as numbers,
// null when not finite) and record_hex.
[[nodiscard]] std::string record_json(
    const RecordView& view, const unsigned char* bytes,
    const std::vector<std::pair<const char*, Json::Value>>& extra);

// A readable multi-line table of the record, ending in a newline.
[[nodiscard]] std::string record_table(const RecordView& view, const std::string& title);

// CSV (RFC 4180) of the history export: the header names the columns
// id, saved_at, data_id, update_time and then every field (only the
// named ones when fields is not empty).
[[nodiscard]] std::string csv_header(const std::vector<std::string>& fields = {});
[[nodiscard]] std::string csv_row(std::int64_t id, const std::string& saved_at,
                                  const RecordView& view);
[[nodiscard]] std::string csv_field(std::string_view value);

}  // namespace smdhost
