// The run's event lines.
#include "run_output.h"

namespace smdhost {

void RunOutput::record(const RecordPublished& record) {
  RecordView view = *record.view;
  fields_.apply(view);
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
