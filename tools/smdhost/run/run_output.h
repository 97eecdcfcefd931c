// The run's event lines: records, alarms, checks, reports and comm changes
// as the chosen format writes them, with the fields and alarms asked for.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>

#include "comm_state.h"
#include "event_format.h"
#include "field_filter.h"
#include "options.h"
#include "run_events.h"

namespace smdhost {

// Not thread-safe: the ledger's lock orders the lines of all devices.
class RunOutput {
 public:
  RunOutput(std::FILE* out, const EventFormat& format, FieldFilter fields, AlarmFilter alarms,
            RecordFilter records = RecordFilter::All)
      : out_(out),
        format_(format),
        fields_(std::move(fields)),
        alarms_(alarms),
        records_(records) {}

  // With RecordFilter::Changes a record is written only when a field shown
  // (--fields) differs from the device's last written record: the values
  // count, bit for bit for floats; the time stamp and the raw bytes do not.
  void record(const RecordPublished& record);
  // heard: the ledger's naming of the alarm's state.
  void alarm(const AlarmHeard& alarm, const AlarmStates::Heard& heard);
  void check(const ThresholdChecked& check);
  void report(const ValueReported& report);
  void comm(std::uint32_t data_id, const CommChange& change);

 private:
  std::FILE* out_;
  const EventFormat& format_;
  const FieldFilter fields_;
  const AlarmFilter alarms_;
  const RecordFilter records_;
  std::unordered_map<std::uint32_t, std::string> last_values_;  // per data id, for Changes
};

}  // namespace smdhost
