// One device's threshold alarms as the host last heard them: the host hears
// every bound's state every round and names the changes.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

namespace smdhost {

// Not thread-safe: the owner orders the calls.
class AlarmStates {
 public:
  struct Heard {
    const char* state;  // "raised", "active", "cleared", "normal" or "restored"
    bool changed;       // raised or cleared
  };

  // One alarm as last heard.
  struct Alarm {
    std::string alarm_id;
    std::string signal;
    bool active = false;
    int level = 0;  // the level the check gave the bound
  };

  // The state of the alarm (signal, alarm id) now that it is heard as active
  // or not at level; an alarm heard for the first time was not active before.
  [[nodiscard]] Heard hear(const std::string& signal, const std::string& alarm_id, bool active,
                           int level = 0);
  // The alarm as a restored record holds it: not heard from the device, so
  // neither raised nor cleared; the next round's state is named against it.
  [[nodiscard]] Heard restore(const std::string& signal, const std::string& alarm_id, bool active,
                              int level = 0);

  // Every alarm heard, in the order first heard.
  [[nodiscard]] const std::vector<Alarm>& alarms() const { return alarms_; }

 private:
  Alarm& entry(const std::string& signal, const std::string& alarm_id);

  std::vector<Alarm> alarms_;
  std::map<std::string, std::size_t> index_;  // by signal and alarm id, into alarms_
};

}  // namespace smdhost
