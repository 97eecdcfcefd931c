// Threshold and analog report checks of UniDataDevice.
#pragma once

#include <cmath>
#include <cstdint>

#include "c_number.h"

// Decides which of a round's values the host hears about, by two separate tests. The threshold
// test keeps its raised or cleared state inside each map entry, so an outcome depends on earlier
// rounds as well as on the value. The report test instead measures the value against the last one
// reported, kept per signal with its time. RunModeChecks fills jsonData_ through GenJsonData
// first, then calls either test with mutex_ held.
template <typename Data, typename Base, int N>
void UniDataDevice<Data, Base, N>::CheckSignalThresholdMap(SignalThresholdMap& map, bool upper) {
  for (auto& [signalName, entry] : map) {
    if (!jsonData_.isMember(signalName)) continue;
    const Json::Value& member = jsonData_[signalName];
    if (!member.isNumeric()) continue;
    const float value = member.asFloat();

    auto& [alarmId, threshold, recoverValue, active, level] = entry;
    if (upper) {
      // With threshold 80 and recovery 75, a value of 80 raises, 78 stays raised and 75 clears. A
      // NaN fails both comparisons, so it leaves the state as it was.
      active = active ? !(value <= recoverValue) : (value >= threshold);
    } else {
      active = active ? !(value >= recoverValue) : (value <= threshold);
    }

    // As lexical_cast renders a float, but never with the host's decimal comma.
    const std::string valueText = c_number::alarm_float_text(value);
    std::string message;
    if (active) {
      message = "当前值" + valueText + (upper ? "高于阈值:" : "低于阈值:") +
                c_number::alarm_float_text(threshold);
    }
    this->CheckThresholdBool(level, signalName, alarmId, valueText, message, active, 1);
  }
}

template <typename Data, typename Base, int N>
bool UniDataDevice<Data, Base, N>::CheckAOReport(const std::string& settingId,
                                                 const std::string& signalId, float value) {
  auto& settings = this->baoSettingMap_;
  if (settings.empty()) return false;
  auto it = settings.find(signalId);
  if (it == settings.end()) {
    const auto source = settings.find(settingId);
    if (source == settings.end()) return false;
    const SMDVDevice::BAOSetting copy = source->second;
    it = settings.emplace(signalId, copy).first;
  }
  SMDVDevice::BAOSetting& e = it->second;

  // Single precision throughout, in this order: stored settings and the
  // bookkeeping they are compared with are floats.
  const bool absFires = e.absEnable && (e.lastReportValue + e.absDelta < value ||
                                        e.lastReportValue - e.absDelta > value);
  // With percent 10 and a last report of 50 the limits are 55 and 45. After a last report of 0
  // both limits are 0, and any nonzero value fires.
  const bool percentFires =
      e.percentEnable && ((e.percent + 100.0f) * e.lastReportValue / 100.0f < value ||
                          (100.0f - e.percent) * e.lastReportValue / 100.0f > value);
  bool periodFires = false;
  if (e.periodEnable) {
    const float now = static_cast<float>(timeSource_(nullptr));
    const float due = std::fma(e.periodMinutes, 60.0f, static_cast<float>(e.lastReportTime));
    periodFires = now > due;
  }
  if (!(absFires || percentFires || periodFires)) return false;

  // The baseline moves only when a report goes out, so a slow drift adds up until it crosses a
  // limit.
  e.lastReportValue = value;
  e.lastReportTime = static_cast<std::uint32_t>(timeSource_(nullptr));
  SMDVDevice::CheckAOReport(signalId, value);
  return true;
}
