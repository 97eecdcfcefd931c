/*
 * Turns a metrics snapshot into Prometheus text: plain, gzipped, or as views to send in order. The
 * formatting is split by how often the data changes: record_series() writes a record's series,
 * device_lines() a device's other lines, and write_exposition() joins those strings under their
 * HELP and TYPE lines, writing the device lines itself for a device that brings none. Sink hides
 * which of the three outputs is wanted, so one walk over the snapshot serves them all. Text from
 * records, devices and alarms becomes valid, escaped label text in append_label_value().
 */
#include "exposition.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "process_metrics.h"
#include "record_schema.h"
#include "record_view.h"
#include "smdhost_version.h"
#include "utf8.h"

#ifndef TAVREL_BUILD_TYPE
// Used when the build passes no value, so that tavrel_runner_build_info has its build_type label
// either way.
#define TAVREL_BUILD_TYPE "unknown"
#endif
#ifndef TAVREL_ARCH
#define TAVREL_ARCH "unknown"
#endif

namespace smdhost::metrics {
namespace {

using record_schema::FieldKind;
using record_schema::kFields;

// The longest text a record field carries: its width less the NUL.
constexpr std::size_t kTextWidth = record_schema::kTextWidth;
constexpr std::size_t kTextLimit = kTextWidth - 1;

// The constant part of each field's labels, built once:
// `field="oid_7_1_3_1_1_0",oid="1.3.6.1.4.1.2011.6.178.1.1.7.1.3.1.1.0"`.
const std::array<std::string, kFields.size()>& field_labels() {
  // A function-local static is set up on the first call, and C++ lets only one thread do it, so
  // later calls from other threads read a finished array.
  static const auto labels = [] {
    std::array<std::string, kFields.size()> out;
    for (std::size_t r = 0; r < kFields.size(); ++r) {
      out[r] = "field=\"" + label_value(kFields[r].name) + "\",oid=\"" +
               label_value(kFields[r].oid) + '"';
    }
    return out;
  }();
  return labels;
}

// Shortest text that reads back as the same number.
template <typename T>
void append_number(std::string& out, T value) {
  // 40 characters hold any double (24 at most in this form, such as -1.7976931348623157e+308) and
  // any 64-bit integer (20), so the result's error code needs no check. to_chars ignores the
  // locale: the decimal sign is a point.
  char text[40];
  const auto result = std::to_chars(text, text + sizeof(text), value);
  out.append(text, result.ptr);
}

// One device-labelled sample: name{data_id="N"} value
template <typename T>
void device_sample(std::string& out, const char* name, const std::string& id, T value) {
  out += name;
  out += "{data_id=\"";
  out += id;
  out += "\"} ";
  append_number(out, value);
  out += '\n';
}

// Collects the exposition: text written by the caller, and record pieces.
// Plain, everything is appended; as parts, the pieces are referred to
// between the texts written around them; compressed, the text written
// since the last piece is compressed into a member of its own, and each
// piece is its member made when it was published (compressed now when it
// has none).
class Sink {
 public:
  // gzip: the writer to compress with, or null for the plain text; parts:
  // where the parts go, or null for one string.
  Sink(GzipWriter* gzip, std::size_t reserve, ExpositionParts* parts = nullptr)
      : gzip_(gzip), parts_(parts) {
    // Only a first guess at the size, an eighth of the plain text when compressing. With parts,
    // out_ stays unused.
    if (parts_ == nullptr) out_.reserve(gzip ? reserve / 8 : reserve);
  }
  // The caller may keep this reference across piece(): pending_ is emptied in place and never
  // replaced. write_exposition() relies on that.
  std::string& text() { return gzip_ || parts_ ? pending_ : out_; }
  // With parts, only a view of plain is kept, so plain must live as long as the parts do. Text
  // written before the piece is flushed first, which keeps the output in order.
  void piece(const std::string& plain, const std::string& compressed) {
    if (parts_) {
      flush();
      parts_->parts.emplace_back(plain);
    } else if (!gzip_) {
      out_ += plain;
    } else {
      flush();
      // An empty member for a text that is not empty means none was made, so it is compressed
      // here; an empty text adds nothing.
      out_ += compressed.empty() && !plain.empty() ? gzip_->member(plain) : compressed;
    }
  }
  // With parts the returned string is empty: the result is in the parts.
  std::string finish() {
    flush();
    return std::move(out_);
  }

 private:
  void flush() {
    if (pending_.empty()) return;
    if (parts_) {
      // texts is a deque because push_back leaves its elements where they are. In a vector that
      // grew, a short string would move along with its characters, and views taken earlier would
      // dangle.
      parts_->texts.push_back(std::move(pending_));
      parts_->parts.emplace_back(parts_->texts.back());
    } else if (gzip_) {
      out_ += gzip_->member(pending_);
    }
    // A moved-from string has an unspecified value, so it is cleared before the next text gathers
    // in it.
    pending_.clear();
  }
  GzipWriter* gzip_;        // set when compressing
  ExpositionParts* parts_;  // set when writing parts
  std::string out_;
  std::string pending_;
};

}  // namespace

void family(std::string& out, const char* name, const char* type, const char* help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;  // our own texts: no backslash or new line to escape
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// strnlen stops at the bound, so a field without a NUL is not read past it: a width of 48 reads at
// most 47 bytes.
std::string_view text_field(const unsigned char* field, std::size_t width) {
  const auto* start = reinterpret_cast<const char*>(field);
  return std::string_view(start, strnlen(start, std::min(width, kTextLimit)));
}

void append_label_value(std::string& out, std::string_view value) {
  // Escaping after cleaning is safe: U+FFFD holds no byte below 0x80.
  std::string clean;
  append_valid_utf8(clean, value);
  // The three characters a, quote, b come out as four, with a backslash before the quote. A new
  // line becomes a backslash and the letter n, which keeps the sample on one line.
  for (const char c : clean) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
}

std::string label_value(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  append_label_value(out, value);
  return out;
}

// Both outputs are cleared first, so a caller can reuse its strings. A field whose kind is not
// Float goes out as a label, with the constant 1 as the sample's value.
void record_series(std::uint32_t data_id, const RecordView& record, std::string& values,
                   std::string& texts) {
  const auto& labels = field_labels();
  const std::string head = "{data_id=\"" + std::to_string(data_id) + "\",";
  values.clear();
  texts.clear();
  for (const FieldValue& field : record.fields) {
    // labels runs parallel to kFields, so a row's position there is its index here. field.row must
    // point into kFields itself: a pointer to a copy of the row would give a meaningless index.
    const std::size_t r = static_cast<std::size_t>(field.row - kFields.data());
    if (field.row->kind == FieldKind::Float) {
      // NaN and the infinities give no sample, so the series is absent for this record.
      if (!std::isfinite(field.number)) continue;
      values += "tavrel_field_value";
      values += head;
      values += labels[r];
      values += "} ";
      append_number(values, field.number);
      values += '\n';
    } else {
      texts += "tavrel_field_text_info";
      texts += head;
      texts += labels[r];
      texts += ",text=\"";
      // Cut before cleaning: a multi-byte character split at the limit becomes U+FFFD instead of
      // ending the label in invalid bytes.
      append_label_value(texts, std::string_view(field.text).substr(0, kTextLimit));
      texts += "\"} 1\n";
    }
  }
}

void record_series(std::uint32_t data_id, const unsigned char* bytes, std::string& values,
                   std::string& texts) {
  record_series(data_id, decode_record(bytes, kRecordSize), values, texts);
}

namespace {

// An alarm's labels, `{data_id="..",alarm_id="..",signal="..",level=".."} `.
std::string alarm_labels(const std::string& id, const std::string& alarm_id,
                         const std::string& signal, int level) {
  // The result ends in a space, so callers append the value right behind it. id is a decimal
  // number already and needs no escaping.
  std::string labels = "{data_id=\"" + id + "\",alarm_id=\"";
  append_label_value(labels, alarm_id);
  labels += "\",signal=\"";
  append_label_value(labels, signal);
  labels += "\",level=\"" + std::to_string(level) + "\"} ";
  return labels;
}

// Counters by a reason: one series per reason seen.
void by_reason(std::string& out, const char* name, const std::string& id,
               const std::map<std::string, std::uint64_t>& counts) {
  // An empty map writes nothing, and the family is left out of the exposition when no other device
  // has lines for it.
  for (const auto& [reason, count] : counts) {
    out += name;
    out += "{data_id=\"" + id + "\",reason=\"";
    append_label_value(out, reason);
    out += "\"} ";
    append_number(out, count);
    out += '\n';
  }
}

// One row of the table below, which is indexed by the DeviceFamily number: a row out of place
// would put one family's samples under another's name and help.
struct FamilyText {
  const char* name;
  const char* type;
  const char* help;
};

// The device families' HELP and TYPE, in DeviceFamily's order.
constexpr FamilyText kDeviceFamilyTexts[kDeviceFamilies] = {
    {"tavrel_device_up", "gauge",
     "1 while the device communicates (its last round committed), 0 after a round that "
     "committed nothing or before the first"},
    // The address goes on an info series of its own rather than on every
    // series: it is what an alert routes on, and a changed address then
    // renames one series per device, not all of them.
    {"tavrel_device_info", "gauge",
     "1 for each configured device; its address and how its rounds run (tick or thread) "
     "as labels"},
    {"tavrel_device_last_record_timestamp_seconds", "gauge",
     "When the device last published a record (Unix time)"},
    {"tavrel_device_rounds_committed_total", "counter",
     "Rounds that committed and published a record (restores not counted)"},
    {"tavrel_device_consecutive_failed_rounds", "gauge",
     "Rounds in a row that committed nothing (tick mode devices only)"},
    {"tavrel_history_save_failures_total", "counter",
     "Records the history could not store: dropped from the device's full retry queue, "
     "or still in it when the run ended"},
    {"tavrel_device_records_published_total", "counter",
     "Records the device handed to the host, restored ones included"},
    {"tavrel_device_downs_total", "counter",
     "Times the device was told down, by the reason of its last failed round"},
    {"tavrel_device_rounds_failed_total", "counter",
     "Rounds that committed nothing, by reason (tick mode devices only: a sampler's "
     "failed rounds are seen as downs)"},
    {"tavrel_alarms_raised_total", "counter",
     "Threshold alarms raised (normal to active), from 0 once the alarm was first checked"},
    {"tavrel_alarm_active", "gauge", "State of a threshold alarm as last checked: 1 active, 0 not"},
};

}  // namespace

// Fills one string per family. An optional value that is not set leaves its string empty, which
// write_exposition() takes as no sample, so a missing value does not show up as 0.
DeviceLines device_lines(const DeviceSnapshot& d) {
  DeviceLines lines;
  const std::string id = std::to_string(d.data_id);
  device_sample(lines[kUpFamily], "tavrel_device_up", id, d.up ? 1 : 0);
  std::string& info = lines[kInfoFamily];
  info = "tavrel_device_info{data_id=\"" + id + "\",address=\"";
  append_label_value(info, d.address);
  // Only a tick-mode device has its failed rounds counted.
  info += d.failed_in_a_row ? "\",mode=\"tick\"} 1\n" : "\",mode=\"thread\"} 1\n";
  if (d.record && d.record->published_at) {
    device_sample(lines[kLastRecordFamily], "tavrel_device_last_record_timestamp_seconds", id,
                  *d.record->published_at);
  }
  device_sample(lines[kRoundsCommittedFamily], "tavrel_device_rounds_committed_total", id,
                d.rounds_committed);
  if (d.failed_in_a_row) {
    device_sample(lines[kFailedInARowFamily], "tavrel_device_consecutive_failed_rounds", id,
                  *d.failed_in_a_row);
  }
  device_sample(lines[kNotStoredFamily], "tavrel_history_save_failures_total", id,
                d.records_not_stored);
  if (d.records_published) {
    device_sample(lines[kRecordsPublishedFamily], "tavrel_device_records_published_total", id,
                  *d.records_published);
  }
  by_reason(lines[kDownsFamily], "tavrel_device_downs_total", id, d.downs);
  by_reason(lines[kRoundsFailedFamily], "tavrel_device_rounds_failed_total", id, d.rounds_failed);
  {
    // Ids or signals that differ only in bytes that are no UTF-8 have the
    // same labels: one series for them, their raises summed.
    std::vector<std::pair<std::string, std::uint64_t>> series;
    // Maps a label text to its place in series, so duplicates are found by lookup while the output
    // keeps the order of d.alarms_raised. Two ids that clean to the same labels, raised 2 and 3
    // times, give one series of 5.
    std::unordered_map<std::string, std::size_t> index;
    for (const auto& [alarm, count] : d.alarms_raised) {
      std::string labels =
          alarm_labels(id, std::get<0>(alarm), std::get<1>(alarm), std::get<2>(alarm));
      // emplace copies labels into the index, which is why they can still be moved into series
      // below. series.size() is the place a new entry will take.
      const auto [at, added] = index.emplace(labels, series.size());
      if (added) {
        series.emplace_back(std::move(labels), count);
      } else {
        series[at->second].second += count;
      }
    }
    std::string& out = lines[kAlarmsRaisedFamily];
    for (const auto& [labels, count] : series) {
      out += "tavrel_alarms_raised_total";
      out += labels;
      append_number(out, count);
      out += '\n';
    }
  }
  if (d.alarms) {
    // Ids or signals that differ only in bytes that are no UTF-8 have the
    // same labels: one series for them, active when any of them is.
    std::vector<std::pair<std::string, bool>> series;
    std::unordered_map<std::string, std::size_t> index;
    for (const AlarmState& a : *d.alarms) {
      std::string labels = alarm_labels(id, a.alarm_id, a.signal, a.level);
      const auto [at, added] = index.emplace(labels, series.size());
      if (added) {
        series.emplace_back(std::move(labels), a.active);
      } else {
        // One inactive and one active alarm under the same labels show 1, in whichever order they
        // come.
        series[at->second].second = series[at->second].second || a.active;
      }
    }
    std::string& out = lines[kAlarmActiveFamily];
    for (const auto& [labels, active] : series) {
      out += "tavrel_alarm_active";
      out += labels;
      out += active ? "1\n" : "0\n";
    }
  }
  return lines;
}

namespace {

// The callers below set gzip, parts or neither, never both.
std::string write_exposition(const Snapshot& s, GzipWriter* gzip,
                             ExpositionParts* parts = nullptr) {
  // Each device's lines as the keeper wrote them, or written now for a
  // snapshot made by hand.
  std::vector<const DeviceLines*> lines;
  std::vector<DeviceLines> written;
  lines.reserve(s.devices.size());
  std::size_t unwritten = 0;
  for (const auto& d : s.devices) unwritten += d->lines ? 0 : 1;
  written.reserve(unwritten);  // no reallocation: lines points into it
  // 4096 leaves some room for the header lines and the runner's own series. The sum only sizes the
  // first allocation; the string still grows when it is too low.
  std::size_t size = 4096;
  for (const auto& d : s.devices) {
    if (d->lines) {
      lines.push_back(d->lines.get());
    } else {
      written.push_back(device_lines(*d));
      lines.push_back(&written.back());
    }
    for (const std::string& text : *lines.back()) size += text.size();
    if (d->record) size += d->record->value_series.size() + d->record->text_series.size();
  }
  Sink sink(gzip, size, parts);
  std::string& out = sink.text();
  // Having a record is not enough: the field series of a device that is down are withheld, so old
  // values do not pass for current ones.
  const auto shown = [](const DeviceSnapshot& d) { return d.up && d.record; };

  // A first pass looks for a sample, since the header lines have to precede the pieces and are
  // written only when something follows them.
  bool any = false;
  for (const auto& d : s.devices) any = any || (shown(*d) && !d->record->value_series.empty());
  if (any) {
    family(out, "tavrel_field_value", "gauge",
           "Float field of the device's latest record (left out when not finite, and while "
           "the device is down)");
    for (const auto& d : s.devices) {
      if (shown(*d)) sink.piece(d->record->value_series, d->record->value_series_gzip);
    }
  }
  any = false;
  for (const auto& d : s.devices) any = any || (shown(*d) && !d->record->text_series.empty());
  if (any) {
    family(out, "tavrel_field_text_info", "gauge",
           "Text field of the device's latest record as the label text (left out while the "
           "device is down)");
    for (const auto& d : s.devices) {
      if (shown(*d)) sink.piece(d->record->text_series, d->record->text_series_gzip);
    }
  }
  // No pieces follow: all text from here on gathers into one last part or gzip member.
  for (std::size_t f = 0; f < kDeviceFamilies; ++f) {
    // Every device has a line in this family whatever its count, so without a history the check
    // for empty lines below would not leave it out.
    if (f == kNotStoredFamily && !s.history_kept) continue;
    any = false;
    for (const DeviceLines* l : lines) any = any || !(*l)[f].empty();
    if (!any) continue;
    family(out, kDeviceFamilyTexts[f].name, kDeviceFamilyTexts[f].type, kDeviceFamilyTexts[f].help);
    // The lines of all devices follow one header, as the text format wants a family's samples in
    // one group.
    for (const DeviceLines* l : lines) out += (*l)[f];
  }
  family(out, "tavrel_runner_start_time_seconds", "gauge", "When the runner started (Unix time)");
  out += "tavrel_runner_start_time_seconds ";
  append_number(out, s.start_time);
  out += '\n';
  family(out, "tavrel_runner_build_info", "gauge", "The runner's build, as labels");
  out += "tavrel_runner_build_info{version=\"" + label_value(TAVREL_VERSION_TEXT) +
         "\",build_type=\"" + label_value(TAVREL_BUILD_TYPE) + "\",arch=\"" +
         label_value(TAVREL_ARCH) + "\",compiler=\"" + label_value(__VERSION__) + "\"} 1\n";
  family(out, "tavrel_runner_config_last_reload_successful", "gauge",
         "Whether the last reload of the configuration was applied (1 before any)");
  out += s.last_reload_ok ? "tavrel_runner_config_last_reload_successful 1\n"
                          : "tavrel_runner_config_last_reload_successful 0\n";
  family(out, "tavrel_runner_config_last_reload_success_timestamp_seconds", "gauge",
         "When a configuration was last applied (Unix time; the start before any reload)");
  out += "tavrel_runner_config_last_reload_success_timestamp_seconds ";
  append_number(out, s.last_reload_success);
  out += '\n';
  if (s.tick_seconds) {
    family(out, "tavrel_runner_tick_seconds", "gauge",
           "The configured time between ticks, for alert rules whose ages scale with it");
    out += "tavrel_runner_tick_seconds ";
    append_number(out, *s.tick_seconds);
    out += '\n';
  }
  // Both tick series hang on this one value: until it is set, the count of late ticks is left out
  // too.
  if (s.last_tick_seconds) {
    family(out, "tavrel_runner_last_tick_duration_seconds", "gauge",
           "How long the runner's last tick took (its devices' rounds in tick mode)");
    out += "tavrel_runner_last_tick_duration_seconds ";
    append_number(out, *s.last_tick_seconds);
    out += '\n';
    family(out, "tavrel_runner_ticks_late_total", "counter",
           "Ticks that took longer than their period (the ticks they overran are skipped)");
    out += "tavrel_runner_ticks_late_total " + std::to_string(s.ticks_late) + '\n';
  }
  // read_process() runs at the time of writing, not when the snapshot was made.
  if (s.process) append_process_series(out, read_process());
  return sink.finish();
}

}  // namespace

std::string exposition(const Snapshot& s, bool gzip) {
  if (!gzip) return write_exposition(s, nullptr);
  // Sets up a compressor for this one call; a caller with many texts to make passes its own writer
  // to the overload below.
  GzipWriter writer;
  return write_exposition(s, &writer);
}

std::string exposition(const Snapshot& s, GzipWriter& gzip) { return write_exposition(s, &gzip); }

std::shared_ptr<const ExpositionParts> exposition_parts(std::shared_ptr<const Snapshot> snapshot) {
  // Shared rather than returned by value: the views in parts point into this object's own texts,
  // so those of a copy would still refer to the original.
  auto out = std::make_shared<ExpositionParts>();
  // The snapshot is stored before the writing and read from there, so the views into its records
  // stay valid as long as out lives.
  out->snapshot = std::move(snapshot);
  (void)write_exposition(*out->snapshot, nullptr, out.get());
  return out;
}

}  // namespace smdhost::metrics
