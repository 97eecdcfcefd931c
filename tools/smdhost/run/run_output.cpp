// The run's event lines.
#include "run_output.h"

#include <cstring>

namespace smdhost {
namespace {

// The values of the fields a view shows, as one text to compare.
std::string values_of(const RecordView& view) {
  std::string out;
  for (const FieldValue& f : view.fields) {
    char bits[sizeof f.number];
    std::memcpy(bits, &f.number, sizeof bits);
    out.append(bits, sizeof bits);
    out += f.text;
    out += '\0';
  }
  return out;
}

}  // namespace

void RunOutput::record(const RecordPublished& record) {
  if (records_ == RecordFilter::None) return;
  RecordView view = *record.view;
  fields_.apply(view);
  if (records_ == RecordFilter::Changes) {
    std::string values = values_of(view);
    const auto [at, first] = last_values_.try_emplace(record.data_id, values);
    if (!first && at->second == values) return;
    at->second = std::move(values);
  }
  // The bytes as the restore restamped them; the time shown is the one the
  // record was measured at.
  if (record.restored) view.update_time = record.measured;
  write_line(out_, format_.record(record.data_id, record.restored, view, record.bytes->data()));
}

void RunOutput::alarm(const AlarmHeard& alarm, const AlarmStates::Heard& heard) {
  if (alarms_ == AlarmFilter::Changes) {
    // Among the changes: a restored alarm that is active.
    if (alarm.restored ? !alarm.active : !heard.changed) return;
  }
  write_line(out_, format_.alarm(heard.state, alarm));
}

void RunOutput::check(const ThresholdChecked& check) { write_line(out_, format_.check(check)); }

void RunOutput::report(const ValueReported& report) { write_line(out_, format_.report(report)); }

void RunOutput::comm(std::uint32_t data_id, const CommChange& change) {
  write_line(out_, format_.comm(data_id, change));
}

}  // namespace smdhost
