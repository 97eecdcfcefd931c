/*
 * Turns the fixed-size binary record into a RecordView and prints that view as JSON, a table, CSV
 * or a history line. decode_record() walks the schema's field table once, and the printers then
 * follow the order of view.fields, so a FieldFilter applied in between decides what they show.
 * Float text comes from record_float_text() outside JSON, where json_float() builds a number from
 * the same text.
 */
#include "record_view.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "json_line.h"
#include "times.h"
#include "utf8.h"

namespace smdhost {

using record_schema::FieldKind;

// Throws std::invalid_argument for null or a wrong size before any byte is read, so the schema
// offsets below need no checks of their own. With utc_offset the stamp is converted by that
// offset, otherwise iso_record_time() gets the stamp alone.
RecordView decode_record(const unsigned char* bytes, std::size_t size,
                         std::optional<long> utc_offset) {
  if (bytes == nullptr || size != kRecordSize) {
    throw std::invalid_argument("a record has " + std::to_string(kRecordSize) + " bytes, not " +
                                std::to_string(size));
  }
  RecordView view;
  static_assert(sizeof(view.data_id) == record_schema::kDataIdWidth);
  std::memcpy(&view.data_id, bytes + record_schema::kDataIdOffset, sizeof(view.data_id));
  const std::string stamp = time_text(bytes + record_schema::kUpdateTimeOffset);
  view.update_time = utc_offset ? iso_record_time(stamp, *utc_offset) : iso_record_time(stamp);
  view.fields.reserve(record_schema::kFields.size());
  for (const record_schema::Field& row : record_schema::kFields) {
    FieldValue field;
    // Points into the schema table itself, so the view can be moved or filtered without losing its
    // rows; the loop variable must stay a reference.
    field.row = &row;
    if (row.kind == FieldKind::Float) {
      // memcpy, because a field's offset need not be aligned for a float.
      std::memcpy(&field.number, bytes + row.offset, sizeof(field.number));
    } else {
      const auto* start = reinterpret_cast<const char*>(bytes + row.offset);
      // A text that fills its whole width has no terminating NUL; strnlen stops at the field's end
      // instead of running into the next one.
      field.text.assign(start, strnlen(start, record_schema::kTextWidth));
    }
    view.fields.push_back(std::move(field));
  }
  return view;
}

// Takes no size: the caller must pass bytes that reach through the seven-byte time field.
std::optional<long> record_stamp_offset(const unsigned char* bytes, WallTime near) {
  return stamp_offset(time_text(bytes + record_schema::kUpdateTimeOffset), near);
}

// Reads seven bytes: a little-endian 16-bit year, then month, day, hour, minute and second. E8 07
// is 0x07E8, the year 2024. All seven zero means no time and gives an empty string; other values
// are printed without a range check.
std::string time_text(const unsigned char* b) {
  const unsigned year = b[0] | (static_cast<unsigned>(b[1]) << 8);
  bool zero = true;
  for (int i = 0; i < 7; ++i) zero = zero && b[i] == 0;
  if (zero) return {};
  char text[32];
  std::snprintf(text, sizeof(text), "%04u-%02u-%02u %02u:%02u:%02u", year, b[2], b[3], b[4], b[5],
                b[6]);
  return text;
}

std::string record_float_text(float value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  char text[32];
  const auto result = std::to_chars(text, text + sizeof(text), value);
  return std::string(text, result.ptr);
}

std::string json_string(std::string_view value) {
  return JsonLine::value_text(json_text_value(std::string(value)));
}

// Two lowercase digits per byte, high half first: 0x3C becomes "3c".
std::string hex(const unsigned char* bytes, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0x0F];
  }
  return out;
}

// The members of extra come between event and data_id. bytes may be null, which leaves out
// record_hex; otherwise it must hold kRecordSize bytes.
std::string record_json(const RecordView& view, const unsigned char* bytes,
                        const std::vector<std::pair<const char*, Json::Value>>& extra) {
  JsonLine line;
  line.add("event", "record");
  for (const auto& member : extra) line.add(member.first, member.second);
  line.add("data_id", view.data_id);
  line.add("update_time", view.update_time);
  for (const FieldValue& f : view.fields) {
    line.add(f.row->name,
             f.row->kind == FieldKind::Float ? json_float(f.number) : json_text_value(f.text));
  }
  if (bytes != nullptr) line.add("record_hex", hex(bytes, kRecordSize));
  return line.text();
}

namespace {

// Text shown in the table: printable ASCII as is, other bytes as \xNN
// unless they form valid UTF-8.
std::string shown_text(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_length(text, i);
    const auto c = static_cast<unsigned char>(text[i]);
    // A multi-byte sequence is copied whole and skipped by its length. Control bytes, DEL and
    // bytes outside a valid sequence are escaped one at a time, so 0x1B shows as \x1b and the loop
    // always advances.
    if (n > 1) {
      out.append(text, i, n);
      i += n;
    } else if (n == 1 && c >= 0x20 && c != 0x7F) {
      out += static_cast<char>(c);
      ++i;
    } else {
      char esc[8];
      std::snprintf(esc, sizeof(esc), "\\x%02x", c);
      out += esc;
      ++i;
    }
  }
  return out;
}

}  // namespace

// Floats come first, four to a line, then each text on its own line, whatever their order in the
// view.
std::string record_table(const RecordView& view, const std::string& title) {
  std::string out = title + "  data_id " + std::to_string(view.data_id) + "  update_time " +
                    (view.update_time.empty() ? "-" : view.update_time) + "\n";
  constexpr int kColumns = 4;
  int column = 0;
  char cell[64];
  for (const FieldValue& f : view.fields) {
    if (f.row->kind != FieldKind::Float) continue;
    std::snprintf(cell, sizeof(cell), "  %-17s %-12s", f.row->name,
                  record_float_text(f.number).c_str());
    out += cell;
    if (++column == kColumns) {
      while (!out.empty() && out.back() == ' ') out.pop_back();
      out += '\n';
      column = 0;
    }
  }
  // Ends a last line that is not full: six floats give a line of four and one of two. With a
  // multiple of four the loop has already ended it.
  if (column != 0) {
    while (!out.empty() && out.back() == ' ') out.pop_back();
    out += '\n';
  }
  for (const FieldValue& f : view.fields) {
    if (f.row->kind != FieldKind::Text) continue;
    std::snprintf(cell, sizeof(cell), "  %-17s ", f.row->name);
    // The value goes straight to out, since an escaped text could be longer than cell.
    out += cell;
    out += "\"" + shown_text(f.text) + "\"\n";
  }
  return out;
}

// Quotes only when a comma, quote or line break requires it, doubling inner quotes: a"b becomes
// "a""b".
std::string csv_field(std::string_view value) {
  if (value.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(value);
  std::string out = "\"";
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

// Must get the same filter that was applied to the views given to csv_row(), which prints whatever
// fields the view holds; otherwise columns and values no longer line up.
std::string csv_header(const FieldFilter& fields) {
  std::string out = "id,saved_at,data_id,update_time";
  for (const record_schema::Field& row : record_schema::kFields) {
    if (!fields.shows(row)) continue;
    out += ',';
    out += row.name;
  }
  return out;
}

std::string csv_row(std::int64_t id, const std::string& saved_at, const RecordView& view) {
  std::string out = std::to_string(id) + "," + csv_field(saved_at) + "," +
                    std::to_string(view.data_id) + "," + csv_field(view.update_time);
  for (const FieldValue& f : view.fields) {
    out += ',';
    out += f.row->kind == FieldKind::Float ? record_float_text(f.number) : csv_field(f.text);
  }
  return out;
}

// Texts go through json_string(), so quotes and line breaks in them are escaped and the entry
// stays on one line.
std::string history_line(std::int64_t id, const std::string& saved_at, const RecordView& view) {
  std::string text = "id " + std::to_string(id) + "  saved_at " + saved_at + "  data_id " +
                     std::to_string(view.data_id) + "  update_time " +
                     (view.update_time.empty() ? "-" : view.update_time);
  for (const FieldValue& f : view.fields) {
    text += "  ";
    text += f.row->name;
    text += '=';
    text += f.row->kind == FieldKind::Float ? record_float_text(f.number) : json_string(f.text);
  }
  return text;
}

}  // namespace smdhost
