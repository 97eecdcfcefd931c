// Host calls into the runner's events.
#include "call_translator.h"

#include <chrono>
#include <optional>
#include <string>

#include "runner_log.h"

namespace smdhost {
namespace {

// A saved record's own time, when it was measured: its stamp as the history
// holds it, before the restore restamps the record, with the offset it was
// written with (the runner's zone now may differ); older rows have none.
std::string measured_text(const HistoryRow& saved) {
  if (saved.record.size() != kRecordSize) return {};
  const std::string stamp = time_text(saved.record.data() + record_schema::kUpdateTimeOffset);
  return saved.update_offset ? iso_record_time(stamp, *saved.update_offset)
                             : iso_record_time(stamp);
}

AlarmHeard alarm_of(const standin::HostCall& call, std::uint32_t data_id, bool restored) {
  return {data_id,    call.name,   call.id,   call.valueText, call.message,
          call.level, call.active, call.flag, restored};
}

}  // namespace

thread_local const HistoryRow* CallTranslator::restoring_ = nullptr;

void CallTranslator::listen() {
  standin::set_recording(false);
  standin::set_listener([this](const standin::HostCall& call) { on_call(call); });
}

void CallTranslator::stop_listening() { standin::set_listener({}); }

void CallTranslator::on_call(const standin::HostCall& call) {
  std::optional<RecordSaved> save;
  const bool restoring = restoring_ != nullptr;
  (void)ledger_.with_device(call.device, [&](Device& device, RunOutput& output) {
    const std::uint32_t id = device.config.data_id;
    switch (call.kind) {
      case standin::CallKind::SendSP:
        publish(call, device, output);
        break;
      case standin::CallKind::CheckThresholdBool: {
        const AlarmHeard alarm = alarm_of(call, id, restoring);
        const AlarmStates::Heard heard = ledger_.heard(device, alarm);
        output.alarm(alarm, heard);
        if (metrics_ != nullptr && !restoring && heard.changed && alarm.active) {
          metrics_->alarm_raised(call.device, alarm.alarm_id, alarm.signal, alarm.level);
        }
        break;
      }
      case standin::CallKind::CheckThreshold:
        output.check({id, call.id, call.name, call.value, call.level});
        break;
      case standin::CallKind::CheckAOReport:
        output.report({id, call.id, call.value});
        break;
      case standin::CallKind::SaveDeviceHistory: {
        const RoundEnded end = ledger_.saved(*call.device, device, restoring);
        if (metrics_ != nullptr) metrics_->round_ended(call.device, end);
        // A restored record is in the history already, under its own time.
        if (history_ != nullptr && !restoring) {
          save = RecordSaved{id, call.bytes, device.last_stamp_offset};
        }
        break;
      }
      default:
        break;
    }
  });
  if (save) history_->save(*save);
}

void CallTranslator::publish(const standin::HostCall& call, Device& device, RunOutput& output) {
  // On the round's own thread, right after the round stamped the record;
  // through the call's device, which is alive also while a destruction
  // ends its last round (device.plugin is cleared first).
  const WallTime now = std::chrono::system_clock::now();
  RecordPublished record;
  record.data_id = device.config.data_id;
  record.bytes = &call.bytes;
  record.restored = restoring_ != nullptr;
  std::optional<RecordView> view;
  if (call.bytes.size() == kRecordSize) {
    // The round stamped the record just now, so now tells which offset its
    // local stamp had (in the hour repeated when daylight saving ends, too).
    if (!record.restored) record.utc_offset = record_stamp_offset(call.bytes.data(), now);
    view = decode_record(call.bytes.data(), call.bytes.size(), record.utc_offset);
    record.view = &*view;
  }
  record.measured = record.restored ? measured_text(*restoring_)
                    : view          ? view->update_time
                                    : std::string();
  ledger_.published(device, record, now);
  if (!view) {
    log_line(LogLevel::Warning, device.config.data_id,
             "device " + std::to_string(device.config.data_id) + " published " +
                 std::to_string(call.bytes.size()) + " bytes, not a record");
    return;
  }
  output.record(record);
  if (metrics_ != nullptr) metrics_->record(call.device, record);
}

}  // namespace smdhost
