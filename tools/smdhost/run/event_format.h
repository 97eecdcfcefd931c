// The runner's five event kinds (record, alarm, check, report, comm) as
// text lines, in the table form for people or one JSON object per line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "comm_state.h"
#include "record_view.h"
#include "run_events.h"

namespace smdhost {

class EventFormat {
 public:
  virtual ~EventFormat() = default;

  // A published record, from a round or a restore. view holds the fields
  // shown, bytes the whole record.
  [[nodiscard]] virtual std::string record(std::uint32_t data_id, bool restored,
                                           const RecordView& view,
                                           const unsigned char* bytes) const = 0;
  // An alarm heard; state as AlarmStates names it.
  [[nodiscard]] virtual std::string alarm(const char* state, const AlarmHeard& alarm) const = 0;
  [[nodiscard]] virtual std::string check(const ThresholdChecked& check) const = 0;
  [[nodiscard]] virtual std::string report(const ValueReported& report) const = 0;
  [[nodiscard]] virtual std::string comm(std::uint32_t data_id, const CommChange& change) const = 0;
};

// The JSON form when json, the table form otherwise.
[[nodiscard]] std::unique_ptr<EventFormat> make_event_format(bool json);

// Writes text to out as one line (adding the newline unless it ends in one)
// and flushes, so that a reader sees each event as it happens.
void write_line(std::FILE* out, const std::string& text);

}  // namespace smdhost
