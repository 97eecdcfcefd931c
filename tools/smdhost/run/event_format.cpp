// The runner's events in their two text forms.
#include "event_format.h"

#include <charconv>

#include "json_line.h"

namespace smdhost {
namespace {

// The event words are padded to eight characters ("comm" by four spaces, "report" by two), so that
// "device" starts in the same column on alarm, check, report and comm lines.
class TableFormat final : public EventFormat {
 public:
  // The whole record's bytes go unused here: the table is made from the view alone, under a title
  // that tells a round from a restore.
  std::string record(std::uint32_t data_id, bool restored, const RecordView& view,
                     const unsigned char*) const override {
    return record_table(
        view, restored ? "record (restore) device " + std::to_string(data_id) + "  restored"
                       : "record (round) device " + std::to_string(data_id));
  }

  // The message comes last and brings its own separator, so an alarm without one leaves no
  // trailing spaces.
  std::string alarm(const char* state, const AlarmHeard& a) const override {
    return "alarm   device " + std::to_string(a.data_id) + "  " + state + "  " + a.signal +
           "  id " + a.alarm_id + "  level " + std::to_string(a.level) + "  value " + a.value_text +
           (a.message.empty() ? "" : "  " + a.message);
  }

  std::string check(const ThresholdChecked& c) const override {
    return "check   device " + std::to_string(c.data_id) + "  " + c.id + "  " + c.name +
           "  value " + record_float_text(c.value);
  }

  std::string report(const ValueReported& r) const override {
    return "report  device " + std::to_string(r.data_id) + "  " + r.signal_id + "  value " +
           record_float_text(r.value);
  }

  // The buffer starts zeroed and to_chars may not touch its last byte, so the text appended below
  // is null-terminated.
  std::string comm(std::uint32_t data_id, const CommChange& c) const override {
    // to_chars, not printf: the runner's own numbers stay in the C form
    // whatever locale the user runs it under.
    char seconds[32] = {};
    (void)std::to_chars(seconds, seconds + sizeof(seconds) - 1, c.down_seconds,
                        std::chars_format::fixed, 3);
    // A device down for 12.5 s with no record yet ends in "last record -  down for 12.500 s
    // reason other" when its reason is "other". On the way up the same number reads "was down" if
    // lost_before is set, else "first record after", and no reason follows.
    return "comm    device " + std::to_string(data_id) + "  " + (c.up ? "up" : "down") + "  at " +
           iso_time(c.time) + "  last record " + (c.last_record.empty() ? "-" : c.last_record) +
           (c.last_record_restored ? " (restored)" : "") + "  " +
           (!c.up           ? "down for "
            : c.lost_before ? "was down "
                            : "first record after ") +
           seconds + " s" + (c.up ? "" : "  reason " + c.reason);
  }
};

// Keys that hold only sometimes are left out rather than written as false or empty, so a reader
// must take a missing key as "does not apply".
class JsonFormat final : public EventFormat {
 public:
  std::string record(std::uint32_t data_id, bool restored, const RecordView& view,
                     const unsigned char* bytes) const override {
    // A round's record carries no "restored" key; just a restore's has it, as true.
    if (!restored) return record_json(view, bytes, {{"device", data_id}, {"source", "round"}});
    return record_json(view, bytes,
                       {{"device", data_id}, {"source", "restore"}, {"restored", true}});
  }

  std::string alarm(const char* state, const AlarmHeard& a) const override {
    JsonLine event;
    event.add("event", "alarm")
        .add("device", a.data_id)
        .add("signal", json_text_value(a.signal))
        .add("alarm_id", json_text_value(a.alarm_id))
        .add("level", a.level)
        .add("value", json_number_text(a.value_text))
        .add("active", a.active)
        .add("state", state)
        .add("message", json_text_value(a.message))
        .add("flag", a.flag);
    return event.text();
  }

  // The event is named "threshold" here, while the table form calls the same line "check".
  std::string check(const ThresholdChecked& c) const override {
    JsonLine event;
    event.add("event", "threshold")
        .add("device", c.data_id)
        .add("id", json_text_value(c.id))
        .add("name", json_text_value(c.name))
        .add("value", json_float(c.value))
        .add("flag", c.flag);
    return event.text();
  }

  std::string report(const ValueReported& r) const override {
    JsonLine event;
    event.add("event", "report")
        .add("device", r.data_id)
        .add("signal_id", json_text_value(r.signal_id))
        .add("value", json_float(r.value));
    return event.text();
  }

  // The device's number goes under "data_id" in this event, where the other kinds use "device".
  std::string comm(std::uint32_t data_id, const CommChange& c) const override {
    JsonLine event;
    event.add("event", "comm")
        .add("data_id", data_id)
        .add("state", c.up ? "up" : "down")
        .add("time", iso_time(c.time))
        .add("last_record", c.last_record.empty() ? Json::Value() : Json::Value(c.last_record));
    // An empty last_record was written as null above; this key appears only when the record came
    // from a restore.
    if (c.last_record_restored) event.add("last_record_restored", true);
    event.add("down_seconds", c.down_seconds)
        .add("rounds_committed", Json::UInt64(c.rounds_committed));
    // The reason belongs to a down event alone, as in the table form.
    if (!c.up) event.add("reason", c.reason);
    return event.text();
  }
};

}  // namespace

// Both forms hold no state and their methods are const, so one object can serve every event of a
// run.
std::unique_ptr<EventFormat> make_event_format(bool json) {
  if (json) return std::make_unique<JsonFormat>();
  return std::make_unique<TableFormat>();
}

void write_line(std::FILE* out, const std::string& text) {
  std::fputs(text.c_str(), out);
  // The empty test comes first because back() may not be called on an empty string; empty text
  // gives a blank line. Text and newline are separate writes, so threads that share out must take
  // turns around the whole call to keep lines unmixed.
  if (text.empty() || text.back() != '\n') std::fputc('\n', out);
  std::fflush(out);
}

}  // namespace smdhost
