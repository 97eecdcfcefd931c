// One device's threshold alarms: which were active when last heard.
#include "alarm_state.h"

namespace smdhost {

// The reference points into alarms_, so a later call that adds an alarm may invalidate it.
AlarmStates::Alarm& AlarmStates::entry(const std::string& signal, const std::string& alarm_id) {
  // The size is the new alarm's index; for a known key emplace changes nothing and returns the old
  // index.
  const auto [it, added] = index_.emplace(signal + "\x1f" + alarm_id, alarms_.size());
  if (added) alarms_.push_back({alarm_id, signal, false, 0});
  return alarms_[it->second];
}

AlarmStates::Heard AlarmStates::hear(const std::string& signal, const std::string& alarm_id,
                                     bool active, int level) {
  Alarm& alarm = entry(signal, alarm_id);
  const bool was = alarm.active;
  alarm.active = active;
  alarm.level = level;
  // Heard as true, true, false, false, a new alarm gives raised, active, cleared, normal.
  return {active ? (was ? "active" : "raised") : (was ? "cleared" : "normal"), active != was};
}

AlarmStates::Heard AlarmStates::restore(const std::string& signal, const std::string& alarm_id,
                                        bool active, int level) {
  Alarm& alarm = entry(signal, alarm_id);
  alarm.active = active;
  alarm.level = level;
  return {"restored", false};
}

}  // namespace smdhost
