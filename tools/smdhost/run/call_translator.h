// The one place of the runner that reads the stand-in host's call records
// (besides the device owner, devices.h): each call of a known device becomes
// a typed event (run_events.h) that the ledger counts and the output, the
// exporter and the history take. Calls arrive on the devices' threads.
#pragma once

#include "history.h"
#include "history_sink.h"
#include "ledger.h"
#include "metrics_feed.h"
#include "stand_in_host.h"

namespace smdhost {

class CallTranslator {
 public:
  // history and metrics may be null (not kept, not served).
  CallTranslator(Ledger& ledger, HistorySink* history, MetricsFeed* metrics)
      : ledger_(ledger), history_(history), metrics_(metrics) {}
  ~CallTranslator() { stop_listening(); }
  CallTranslator(const CallTranslator&) = delete;
  CallTranslator& operator=(const CallTranslator&) = delete;

  // From now on the stand-in host hands every call to on_call, and keeps no
  // record of it (a long run would otherwise grow without end). Before the
  // devices run.
  void listen();
  // No call reaches on_call any more; after the devices are gone.
  static void stop_listening();

  // One host call, on the calling device's thread. The ledger, the output
  // and the exporter take its event under the ledger's lock; a history save
  // runs after it, so that no other device waits behind the file.
  void on_call(const standin::HostCall& call);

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
  void publish(const standin::HostCall& call, Device& device, RunOutput& output);

  // The saved record being restored on this thread, or null.
  static thread_local const HistoryRow* restoring_;

  Ledger& ledger_;
  HistorySink* history_;
  MetricsFeed* metrics_;
};

}  // namespace smdhost
