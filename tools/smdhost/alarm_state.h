// One device's threshold alarms as the host last heard them: the host hears
// every bound's state every round and names the changes.
#pragma once

#include <map>
#include <string>

namespace smdhost {

// Not thread-safe: the owner orders the calls.
class AlarmStates {
 public:
  struct Heard {
    const char* state;  // "raised", "active", "cleared", "normal" or "restored"
    bool changed;       // raised or cleared
  };

  // The state of the alarm (signal, alarm id) now that it is heard as active
  // or not; an alarm heard for the first time was not active before.
  [[nodiscard]] Heard hear(const std::string& signal, const std::string& alarm_id, bool active);
  // The alarm as a restored record holds it: not heard from the device, so
  // neither raised nor cleared; the next round's state is named against it.
  [[nodiscard]] Heard restore(const std::string& signal, const std::string& alarm_id, bool active);

 private:
  std::map<std::string, bool> active_;  // by signal and alarm id
};

}  // namespace smdhost
