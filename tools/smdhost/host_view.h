// What the host shows and keeps of its devices: every call of a known device
// goes to the metrics feed, the output and the history sink, and every change
// of a device's communication state to the output. Calls arrive on the
// devices' threads; one lock orders the output and the state.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "devices.h"
#include "event_format.h"
#include "field_filter.h"
#include "history_sink.h"
#include "metrics_feed.h"
#include "options.h"
#include "stand_in_host.h"

namespace smdhost {

class HostView {
 public:
  // history and metrics may be null (not kept, not served).
  HostView(std::FILE* out, const EventFormat& format, FieldFilter fields, AlarmFilter alarms,
           HistorySink* history, MetricsFeed* metrics);

  // When the view was made: a new device is down since then.
  [[nodiscard]] WallTime start() const { return start_; }

  // Adds a device before it runs.
  void add(Device& device);
  // Forgets a device whose plug-in object is destroyed (a reload removed it):
  // its calls are over, so it counts no more among those up and down.
  void remove(Device& device);

  // One host call, on the calling device's thread.
  void on_call(const standin::HostCall& call);

  // Reads the device's communication state and shows a comm event when it
  // changed since the last look. Safe while the device's sampler runs; does
  // nothing once the device is destroyed.
  void observe(Device& device);
  // Shows a comm event when up differs from the state last shown.
  void note_state(Device& device, bool up);

  // Devices up and down as last observed.
  [[nodiscard]] std::pair<std::size_t, std::size_t> up_down();
  // Times any device went from up to down.
  [[nodiscard]] std::uint64_t lost();
  // Prints the device's end summary line to stderr; true when it is up.
  bool summary(const Device& device);

  // Marks the calls of this thread as those of the restore of saved (a
  // row of the history) while it lives.
  class Restoring {
   public:
    explicit Restoring(const HistoryRow& saved) { restoring_ = &saved; }
    ~Restoring() { restoring_ = nullptr; }
    Restoring(const Restoring&) = delete;
    Restoring& operator=(const Restoring&) = delete;
  };

 private:
  void show_record(Device& device, const standin::HostCall& call);
  void show_alarm(Device& device, const standin::HostCall& call);

  // The saved record being restored on this thread, or null.
  static thread_local const HistoryRow* restoring_;

  std::FILE* out_;
  const EventFormat& format_;
  const FieldFilter fields_;
  const AlarmFilter alarms_;
  HistorySink* history_;
  MetricsFeed* metrics_;
  const WallTime start_;
  std::unordered_map<const SMDVDevice*, Device*> devices_;  // under mutex_
  std::uint64_t lost_of_removed_ = 0;  // lost() of the devices removed, under mutex_
  std::mutex mutex_;
};

}  // namespace smdhost
