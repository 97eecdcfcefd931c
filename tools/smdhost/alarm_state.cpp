// One device's threshold alarms: which were active when last heard.
#include "alarm_state.h"

namespace smdhost {

AlarmStates::Heard AlarmStates::hear(const std::string& signal, const std::string& alarm_id,
                                     bool active) {
  // A first hearing inserts false here. The separator keeps ("ab", "c") and ("a", "bc") under
  // different keys.
  bool& was = active_[signal + "\x1f" + alarm_id];
  // Must be built before the old state is overwritten below, since both the name and the change
  // compare against it.
  const Heard heard{active ? (was ? "active" : "raised") : (was ? "cleared" : "normal"),
                    active != was};
  was = active;
  return heard;
}

AlarmStates::Heard AlarmStates::restore(const std::string& signal, const std::string& alarm_id,
                                        bool active) {
  active_[signal + "\x1f" + alarm_id] = active;
  return {"restored", false};
}

}  // namespace smdhost
