// The runner's one account of its devices.
#include "ledger.h"

#include <chrono>
#include <string>

#include "plugin_lines.h"
#include "plugin_output.h"
#include "runner_log.h"

namespace smdhost {

Ledger::Ledger(RunOutput& output) : output_(output), start_(std::chrono::system_clock::now()) {}

void Ledger::add(Device& device) {
  std::lock_guard<std::mutex> lock(mutex_);
  devices_[device.plugin.get()] = &device;
}

void Ledger::remove(Device& device) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = devices_.begin(); it != devices_.end(); ++it) {
    if (it->second == &device) {
      lost_of_removed_ += device.comm.lost();
      devices_.erase(it);
      return;
    }
  }
}

void Ledger::published(Device& device, RecordPublished& record, WallTime now) {
  if (record.restored) {
    device.comm.restored(record.measured);
  } else {
    device.comm.published(now, record.view != nullptr ? record.view->update_time : std::string());
  }
  device.last_stamp_offset = record.utc_offset;
  record.rounds_committed = device.comm.committed();
}

AlarmStates::Heard Ledger::heard(Device& device, const AlarmHeard& alarm) {
  return alarm.restored
             ? device.alarms.restore(alarm.signal, alarm.alarm_id, alarm.active, alarm.level)
             : device.alarms.hear(alarm.signal, alarm.alarm_id, alarm.active, alarm.level);
}

RoundEnded Ledger::saved(const SMDVDevice& plugin, Device& device, bool restored) {
  RoundEnded end;
  end.data_id = device.config.data_id;
  end.committed = !restored;
  end.restored = restored;
  // The last call of a round or a restore: the commit has set the
  // communication state by now.
  end.up = up(plugin, device);
  end.rounds_committed = device.comm.committed();
  end.alarms = device.alarms.alarms();
  return end;
}

bool Ledger::up(const SMDVDevice& plugin, const Device& device) {
  return communicating(plugin) && device.comm.committed() != 0;
}

void Ledger::observe(Device& device) {
  if (!device.plugin) return;
  note_state(device, up(*device.plugin, device));
}

void Ledger::note_state(Device& device, bool up) {
  std::lock_guard<std::mutex> lock(mutex_);
  const WallTime now = std::chrono::system_clock::now();
  PluginErrors* errors = PluginErrors::active();
  // A sampler's failure line comes just before its device is seen down:
  // taken now, it is not told of another device on the same address whose
  // line comes later (a tick-mode round takes its own when it returns).
  const bool shown_down = device.comm.told() && !device.comm.up();
  if (!up && !shown_down && !device.failure && errors != nullptr && device.thread_mode) {
    device.failure =
        errors->claim(device.config.address, device.v3, device.error_lines_told, errors->lines());
  }
  // A device that has not answered yet is told down once its first round
  // has had its time.
  if (!up && !device.comm.told() &&
      !(device.thread_mode ? now >= device.first_round_due : device.first_round_over)) {
    return;
  }
  auto change = device.comm.note(up, now);
  if (!change) return;
  if (!change->up) {
    const std::uint64_t read = errors != nullptr ? errors->mark() : 0;
    if (!device.failure && errors != nullptr && device.thread_mode) {
      device.failure =
          errors->claim(device.config.address, device.v3, device.error_lines_told, read);
    }
    change->reason = device.settings_refused ? plugin_lines::reason::kSettingsRefused
                     : device.failure        ? device.failure->reason
                                             : "other";
    device.error_lines_told = read;
    device.down_reason = change->reason;
  } else if (errors != nullptr) {
    device.error_lines_told = errors->lines();
    // It answered: the line taken while it seemed down was another's.
    if (device.failure) errors->release(device.config.address, *device.failure);
  }
  device.failure.reset();
  output_.comm(device.config.data_id, *change);
  if (metrics_ != nullptr && device.plugin) {
    metrics_->comm(device.plugin.get(), change->up, change->reason);
  }
}

RoundEnded Ledger::round_returned(Device& device, bool committed, std::uint64_t lines_before) {
  RoundEnded end;
  end.data_id = device.config.data_id;
  end.by_loop = true;
  end.committed = committed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    device.first_round_over = true;
    device.failure.reset();
    if (!committed) {
      ++device.failed_rounds;
      // Since lines_before the newest failure line for its address is its
      // own, unless a device of the same address had a round at once.
      if (PluginErrors* errors = PluginErrors::active()) {
        device.failure =
            errors->claim(device.config.address, device.v3, lines_before, errors->mark());
      }
      end.reason = device.settings_refused ? plugin_lines::reason::kSettingsRefused
                   : device.failure        ? device.failure->reason
                                           : "other";
    }
  }
  observe(device);
  end.up = up(*device.plugin, device);
  end.rounds_committed = device.comm.committed();
  return end;
}

std::vector<DeviceState> Ledger::states() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<DeviceState> out;
  out.reserve(devices_.size());
  for (const auto& [plugin, device] : devices_) {
    const bool is_up = up(*plugin, *device);
    out.push_back({plugin, is_up, is_up ? std::string() : device->down_reason});
  }
  return out;
}

Ledger::Tally Ledger::tally() {
  std::lock_guard<std::mutex> lock(mutex_);
  Tally t;
  t.lost = lost_of_removed_;
  for (const auto& entry : devices_) {
    const Device& d = *entry.second;
    (d.comm.up() ? t.up : t.down) += 1;
    t.lost += d.comm.lost();
    t.committed += d.comm.committed();
    t.failed += d.failed_rounds;
  }
  return t;
}

bool Ledger::summary(const Device& device) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string& last = device.comm.last_record_text();
  log_line(LogLevel::Info, device.config.data_id,
           "device " + std::to_string(device.config.data_id) + ": " + device.comm.summary_state() +
               ", rounds committed " + std::to_string(device.comm.committed()) + ", last record " +
               (last.empty() ? "-" : last) +
               (device.comm.last_record_restored() ? " (restored)" : ""));
  return device.comm.up();
}

}  // namespace smdhost
