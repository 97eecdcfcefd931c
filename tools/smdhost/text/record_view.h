// Reading a published tavrel record by field name, and the text forms the
// runner shows it in: a table for people, one JSON object per line for
// programs, CSV for the history export.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <json/value.h>

#include "field_filter.h"
#include "record_schema.h"
#include "times.h"

namespace smdhost {

inline constexpr std::size_t kRecordSize = record_schema::kRecordSize;

struct FieldValue {
  const record_schema::Field* row = nullptr;
  float number = 0.0f;  // Float fields
  std::string text;     // Text fields: the bytes up to the first NUL
};

struct RecordView {
  std::uint32_t data_id = 0;
  // The record's stamp, the device's local time, with the UTC offset it was
  // written with: "YYYY-MM-DDTHH:MM:SS+01:00"; empty when never stamped.
  std::string update_time;
  std::vector<FieldValue> fields;  // every value field, in record order
};

// Decodes exactly kRecordSize bytes; throws std::invalid_argument otherwise.
// utc_offset: the offset the stamp was written with (seconds east of UTC);
// without it the runner's zone at that local time counts.
[[nodiscard]] RecordView decode_record(const unsigned char* bytes, std::size_t size,
                                       std::optional<long> utc_offset = std::nullopt);

// The UTC offset of the stamp of a record (kRecordSize bytes) that the
// runner's zone stamped at about near (see stamp_offset).
[[nodiscard]] std::optional<long> record_stamp_offset(const unsigned char* bytes, WallTime near);

// The stand-in host's 7-byte time value as text (see get_ttime).
[[nodiscard]] std::string time_text(const unsigned char* seven);

// A float as the runner shows record values (tables, CSV, JSON, check and
// report events): the shortest text that reads back as the same float;
// "nan", "inf", "-inf". The plug-in's alarm messages have a form of their
// own (c_number::alarm_float_text).
[[nodiscard]] std::string record_float_text(float value);

// value as a quoted JSON string (valid_utf8 first).
[[nodiscard]] std::string json_string(std::string_view value);

[[nodiscard]] std::string hex(const unsigned char* bytes, std::size_t size);

// One JSON object: "event":"record", the caller's extra members (may be
// empty), data_id, update_time, every field by name (floats as numbers,
// null when not finite) and record_hex (left out when bytes is null).
[[nodiscard]] std::string record_json(
    const RecordView& view, const unsigned char* bytes,
    const std::vector<std::pair<const char*, Json::Value>>& extra);

// A readable multi-line table of the record, ending in a newline.
[[nodiscard]] std::string record_table(const RecordView& view, const std::string& title);

// CSV (RFC 4180) of the history export: the header names the columns
// id, saved_at, data_id, update_time and then every field shown.
[[nodiscard]] std::string csv_header(const FieldFilter& fields = FieldFilter());
[[nodiscard]] std::string csv_row(std::int64_t id, const std::string& saved_at,
                                  const RecordView& view);
[[nodiscard]] std::string csv_field(std::string_view value);

// One line of the history's plain listing: id, saved_at, data_id and
// update_time, then every field shown as name=value (texts as JSON strings).
[[nodiscard]] std::string history_line(std::int64_t id, const std::string& saved_at,
                                       const RecordView& view);

}  // namespace smdhost
