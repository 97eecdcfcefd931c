// A device's communication state: when it changes and for how long it was down.
#include "comm_state.h"

#include <chrono>
#include <utility>

namespace smdhost {
namespace {

double seconds_between(WallTime from, WallTime to) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  return static_cast<double>(ms < 0 ? 0 : ms) / 1000.0;
}

}  // namespace

void CommState::published(WallTime now, std::string record_time) {
  committed_.fetch_add(1);
  // Several rounds may commit before the runner looks (a tick-mode round
  // holds the loop): the time down ends at is the first of them.
  if (!first_record_after_down_) first_record_after_down_ = now;
  last_record_ = now;
  last_record_text_ = std::move(record_time);
  last_restored_ = false;
}

void CommState::restored(std::string measured) {
  last_record_text_ = std::move(measured);
  last_restored_ = true;
}

std::optional<CommChange> CommState::note(bool up, WallTime now) {
  if (told_ && up == up_) return std::nullopt;
  CommChange change;
  change.up = up;
  change.time = now;
  change.lost_before = lost_ != 0;
  if (up) {
    change.down_seconds =
        seconds_between(down_since_, first_record_after_down_.value_or(last_record_.value_or(now)));
  } else {
    down_since_ = last_record_.value_or(start_);
    first_record_after_down_.reset();
    change.down_seconds = seconds_between(down_since_, now);
    if (up_) ++lost_;
  }
  up_ = up;
  told_ = true;
  change.last_record = last_record_text_;
  change.last_record_restored = last_restored_;
  change.rounds_committed = committed_.load();
  return change;
}

const char* CommState::summary_state() const {
  if (up_) return "up";
  return last_record_ ? "down (its last round failed)" : "down (it never committed a round)";
}

}  // namespace smdhost
