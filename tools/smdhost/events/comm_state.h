// A device's communication state as the host shows it: up from its first
// committed round, down after a round that committed nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "times.h"

namespace smdhost {

// One change of the state, for the comm event.
struct CommChange {
  bool up = false;
  bool lost_before = false;  // it had gone down before (a recovery, not a first record)
  WallTime time{};
  std::string last_record;            // the host's time of the last record; empty before the first
  bool last_record_restored = false;  // last_record is that of a restored record
  // Up: how long it was down (from the last record before, or the start, to
  // the first record after). Down: since the last record (or the start).
  double down_seconds = 0;
  std::uint64_t rounds_committed = 0;
  std::string reason;  // down: why its round committed nothing (see PluginErrors)
};

// Not thread-safe, but for committed(): the owner orders the calls.
class CommState {
 public:
  // A new device is down since start.
  explicit CommState(WallTime start) : start_(start), down_since_(start) {}

  // The device published a record at now; record_time is the host's own
  // time of it (lastUpdateTime_ as ISO 8601 text).
  void published(WallTime now, std::string record_time);
  // A saved record was restored; measured is its own time (as record_time).
  // It is the last record shown until a round commits, but neither a round
  // committed nor a sign that the device answers.
  void restored(std::string measured);

  // The state read from the device at now: the change to show when it is not
  // the state last shown (the first state read is always shown).
  [[nodiscard]] std::optional<CommChange> note(bool up, WallTime now);

  [[nodiscard]] bool up() const { return up_; }
  [[nodiscard]] bool told() const { return told_; }
  // Times it went from up to down.
  [[nodiscard]] std::uint64_t lost() const { return lost_; }
  // Rounds committed (restores not counted); safe from any thread.
  [[nodiscard]] std::uint64_t committed() const { return committed_.load(); }
  [[nodiscard]] const std::string& last_record_text() const { return last_record_text_; }
  [[nodiscard]] bool last_record_restored() const { return last_restored_; }

  // The state for the end summary: "up", "down (its last round failed)" or
  // "down (it never committed a round)".
  [[nodiscard]] const char* summary_state() const;

 private:
  const WallTime start_;
  std::atomic<std::uint64_t> committed_{0};
  bool up_ = false;
  bool told_ = false;  // a state has been shown
  std::uint64_t lost_ = 0;
  std::optional<WallTime> last_record_;
  std::string last_record_text_;
  bool last_restored_ = false;
  WallTime down_since_;
  std::optional<WallTime> first_record_after_down_;  // since down_since_ (or the start)
};

}  // namespace smdhost
