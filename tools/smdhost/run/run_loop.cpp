// The runner's tick loop: rounds, state watching and progress lines.
#include "run_loop.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string>
#include <utility>

#include "plugin_output.h"
#include "runner_log.h"
#include "stop_signals.h"
#include "tick_workers.h"

namespace smdhost {
namespace {

using Clock = std::chrono::steady_clock;

// How often the loop looks at the samplers while it waits.
constexpr std::chrono::milliseconds kWatchSlice{100};

// Seconds with one decimal, as the runner's lines write them.
std::string seconds_text(Clock::duration d) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(d).count());
  return text;
}

class TickLoop {
 public:
  TickLoop(std::vector<std::unique_ptr<Device>>& devices, Ledger& ledger, MetricsFeed* metrics,
           const LoopSettings& settings)
      : devices_(devices),
        ledger_(ledger),
        metrics_(metrics),
        ticks_(settings.ticks),
        reload_(settings.reload),
        progress_(settings.progress),
        workers_(
            settings.tick_workers, [this](std::size_t index) { tick_round(index); },
            [this](std::size_t index) {
              return std::make_pair(
                  std::chrono::duration_cast<Clock::duration>(longest_rounds_[index]),
                  devices_[index]->first_round_time);
            }) {
    take_devices(settings.tick_seconds);
  }

  bool run() {
    auto next = Clock::now();
    serve_reload();  // one asked for while the devices were set up
    bool stop = stop_requested();
    for (std::uint64_t tick = 1; !stop && (!ticks_ || tick <= *ticks_); ++tick) {
      const auto tick_start = Clock::now();
      stop = refresh_all();
      observe_all();
      next += period_;
      const auto now = Clock::now();
      const bool late = next < now && period_.count() > 0;
      if (late) tell_late(tick, now - tick_start, now - next);
      if (metrics_ != nullptr) {
        const std::chrono::duration<double> took = now - tick_start;
        metrics_->tick_ended(took.count(), late, ledger_.states());
      }
      if (progress_) progress(tick);
      if (stop) break;
      const bool last = ticks_ && tick == *ticks_;
      if (last && !any_thread_) break;
      // A tick that overran its period skips the ticks it missed rather than
      // running them back to back: the agents are not asked in a burst, and
      // the history gets no rows a moment apart.
      if (late) next += period_ * ((now - next) / period_ + 1);
      stop = wait_observing(next);
    }
    if (stop) log_info("stop requested, shutting down");
    return stop;
  }

 private:
  // One RefreshStatus per device; true when a stop was asked for, which
  // stops before the next device. Thread-mode devices are refreshed on the
  // loop's thread, tick-mode rounds handed to the workers; while those run,
  // the loop keeps watching the samplers, so that their changes show at
  // once whatever the rounds take.
  bool refresh_all() {
    std::vector<std::size_t> rounds;
    for (std::size_t index = 0; index < devices_.size(); ++index) {
      Device& device = *devices_[index];
      if (!device.thread_mode) {
        rounds.push_back(index);
        continue;
      }
      if (stop_requested()) return true;
      refresh(device);
    }
    workers_.start(rounds);
    while (!workers_.wait_until(Clock::now() + kWatchSlice)) observe_samplers();
    return stop_requested();
  }

  // A tick-mode round, on a worker. A round is marked while it runs (by
  // the workers), so that a stop during it says how long it may still take.
  void tick_round(std::size_t index) {
    Device& device = *devices_[index];
    try {
      const std::uint64_t before = device.comm.committed();
      std::uint64_t lines_before = 0;
      if (PluginErrors* errors = PluginErrors::active()) lines_before = errors->mark();
      refresh(device);
      const RoundEnded end =
          ledger_.round_returned(device, device.comm.committed() != before, lines_before);
      if (metrics_ != nullptr) metrics_->round_ended(device.plugin.get(), end);
    } catch (const std::exception& e) {
      round_failed(device, e.what());
    }
  }

  static void round_failed(const Device& device, const char* what) {
    log_line(LogLevel::Error, device.config.data_id,
             "device " + std::to_string(device.config.data_id) + ": round failed: " + what);
  }

  void refresh(Device& device) {
    try {
      device.plugin->RefreshStatus();
    } catch (const std::exception& e) {
      round_failed(device, e.what());
    }
  }

  // Said once a run: later late ticks are only counted (--metrics).
  void tell_late(std::uint64_t tick, Clock::duration took, Clock::duration late) {
    if (told_late_) return;
    told_late_ = true;
    log_line(LogLevel::Warning, std::nullopt,
             "tick " + std::to_string(tick) + " took " + seconds_text(took) + ", " +
                 seconds_text(late) + " past its period of " + seconds_text(period_) +
                 ": the ticks it overran are skipped (said once; --metrics counts each late "
                 "tick)");
  }

  // The samplers' state, while tick-mode rounds run: a tick-mode device is
  // looked at when its round returns.
  void observe_samplers() {
    for (auto& d : devices_) {
      if (d->thread_mode) ledger_.observe(*d);
    }
  }

  void observe_all() {
    for (auto& d : devices_) ledger_.observe(*d);
  }

  // What the loop keeps of the devices and the tick, read again after a
  // reload.
  void take_devices(double tick_seconds) {
    period_ =
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(tick_seconds));
    any_thread_ = any_tick_ = false;
    longest_rounds_.clear();
    for (const auto& d : devices_) {
      (d->thread_mode ? any_thread_ : any_tick_) = true;
      longest_rounds_.push_back(longest_round(d->config.settings));
    }
  }

  void serve_reload() {
    if (!take_reload()) return;
    if (!reload_) {
      reload_done({false, "reload refused: this loop cannot reload"});
      return;
    }
    take_devices(reload_());
  }

  // Waits for the deadline, looking at the devices' state now and then, so
  // that a sampler's change shows soon after it happens, and serving a
  // reload asked for meanwhile. True on a stop.
  bool wait_observing(Clock::time_point deadline) {
    for (;;) {
      const auto slice = std::min(deadline, Clock::now() + kWatchSlice);
      if (wait_for_stop(slice)) return true;
      serve_reload();
      observe_all();
      if (Clock::now() >= deadline) return false;
    }
  }

  void progress(std::uint64_t tick) {
    const Ledger::Tally t = ledger_.tally();
    std::string failed_text;
    if (any_tick_) failed_text = ", failed rounds " + std::to_string(t.failed);
    log_info("tick " + std::to_string(tick) + (ticks_ ? "/" + std::to_string(*ticks_) : "") +
             ": devices " + std::to_string(devices_.size()) + ", up " + std::to_string(t.up) +
             ", down " + std::to_string(t.down) + ", lost " + std::to_string(t.lost) +
             ", rounds committed " + std::to_string(t.committed) + failed_text);
  }

  std::vector<std::unique_ptr<Device>>& devices_;
  Ledger& ledger_;
  MetricsFeed* metrics_;
  const std::optional<std::uint64_t> ticks_;
  const std::function<double()> reload_;
  const bool progress_;
  Clock::duration period_{};
  std::vector<std::chrono::milliseconds> longest_rounds_;  // per device, in order
  bool any_thread_ = false;
  bool any_tick_ = false;
  bool told_late_ = false;
  TickWorkers workers_;  // last: its threads end before what they use
};

}  // namespace

bool run_ticks(std::vector<std::unique_ptr<Device>>& devices, Ledger& ledger, MetricsFeed* metrics,
               const LoopSettings& settings) {
  return TickLoop(devices, ledger, metrics, settings).run();
}

}  // namespace smdhost
