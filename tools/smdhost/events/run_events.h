// What the runner hears from its devices, in its own terms: the call
// translator makes these from the stand-in host's call records, and the
// output, the history and the exporter each take them. Nothing here knows
// the stand-in host.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "alarm_state.h"
#include "record_view.h"
#include "times.h"

namespace smdhost {

// A device handed a record to the host (SendSP), from a round of its own or
// from the restore of a saved one.
struct RecordPublished {
  std::uint32_t data_id = 0;
  const std::vector<unsigned char>* bytes = nullptr;  // the whole record, kRecordSize bytes
  // The record decoded once (all fields): update_time is the stamp with the
  // offset it was written with.
  const RecordView* view = nullptr;
  std::optional<long> utc_offset;  // of the stamp; none when not known
  // When the record was measured: update_time for a round's record; for a
  // restored one the time its saved row holds (empty when unknown).
  std::string measured;
  bool restored = false;
  std::uint64_t rounds_committed = 0;  // the device's, this one counted (restores are not)
};

// A threshold alarm's state as the device checked it (CheckThresholdBool).
struct AlarmHeard {
  std::uint32_t data_id = 0;
  std::string signal;
  std::string alarm_id;
  std::string value_text;
  std::string message;
  int level = 0;
  bool active = false;
  unsigned flag = 0;
  bool restored = false;  // it comes with a restored record
};

// A bound the device checked (CheckThreshold).
struct ThresholdChecked {
  std::uint32_t data_id = 0;
  std::string id;
  std::string name;
  float value = 0;
  int flag = 0;
};

// A value the device reported (CheckAOReport).
struct ValueReported {
  std::uint32_t data_id = 0;
  std::string signal_id;
  float value = 0;
};

// A round or a restore of a device ended: told by the device's last host
// call of it (SaveDeviceHistory), and in tick mode by the run loop as well
// when RefreshStatus returns, committed or not.
struct RoundEnded {
  std::uint32_t data_id = 0;
  bool by_loop = false;    // the run loop saw a tick-mode round return
  bool committed = false;  // it committed a record (a restore commits none of its own)
  bool restored = false;   // the end of a restore, not of a round
  bool up = false;         // the device's state after it (see Ledger::up)
  // Why a round that committed nothing failed, as the device is told down
  // with ("no answer", "wrong digest", ..., "other"); empty otherwise.
  std::string reason;
  std::uint64_t rounds_committed = 0;
  std::vector<AlarmStates::Alarm>
      alarms;  // as heard so far, in the order first heard (not by_loop)
};

// A device's state as the ledger holds it at the end of a tick.
struct DeviceState {
  const void* key = nullptr;  // the device's plug-in object
  bool up = false;
  std::string down_reason;  // down: the reason it was told down with
};

// A record to keep in the history (SaveDeviceHistory of a round).
struct RecordSaved {
  std::uint32_t data_id = 0;
  std::vector<unsigned char> bytes;
  std::optional<long> utc_offset;  // of its stamp, as the publication of it found
};

}  // namespace smdhost
