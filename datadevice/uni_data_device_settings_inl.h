// Settings entry of UniDataDevice: the mode and the signal dictionaries.
#pragma once

#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

#include "c_number.h"
#include "dictionary_file.h"
#include "json_text.h"
#include "settings_table.h"
#include "stream_line.h"

template <typename Data, typename Base, int N>
int UniDataDevice<Data, Base, N>::InitSetting(const Json::Value& setting) {
  StoreDataId();
  {
    // Held from the change of mode to the end of the mode's work, so a
    // round's checks never see half-loaded dictionaries.
    std::lock_guard<std::mutex> lock(mutex_);
    const Json::Value& appSetting = json_text::member(setting, "appSetting");
    if (appSetting.isObject()) {
      constexpr const settings_table::Setting& row = settings_table::app_row::b_mode;
      static_assert(settings_table::fits<int>(row));
      if (const auto mode = settings_table::read_integer(appSetting, row);
          mode.how != settings_table::How::Absent) {
        b_mode_ = static_cast<int>(mode.value);
        plugin_lines::put<plugin_lines::kInitSetting>(std::cout, this->DataId(), b_mode_.load());
      }
    }
    switch (b_mode_.load()) {
      case 1:
        LoadModeOne();
        break;
      case 3:
        LoadModeThree(setting);
        break;
      case 5:
        LoadModeFive(setting);
        break;
      default:
        break;
    }
  }
  return Base::InitSetting(setting);
}

template <typename Data, typename Base, int N>
void UniDataDevice<Data, Base, N>::LoadModeOne() {
  const std::string id = std::to_string(this->DataId());
  const std::string& type = this->DeviceType();
  const std::string name = dictionary_file::pick(this->DataId(), type).value_or(std::string());
  if (name.empty()) {
    plugin_lines::put<plugin_lines::kNoDictionary>(std::cout, id, type);
  }
  plugin_lines::put<plugin_lines::kDictionaryFile>(std::cout, name);
  if (name.empty()) return;

  if (!dictionary_file::is_yaml(name)) {
    // Read once, bounded and without blocking: a FIFO or device in the
    // file's place is refused, never waited on.
    const dictionary_file::Dictionary dictionary = dictionary_file::load(name);
    for (const auto& [key, node] : dictionary_file::section(dictionary, "AI")) {
      const std::string& value = node.data();
      const std::size_t comma = value.find(',');
      if (comma == std::string::npos) {
        aiSignalMap_[key] = {value, value};
      } else {
        aiSignalMap_[key] = {value.substr(0, comma), value.substr(comma + 1)};
      }
    }
    for (const auto& [key, node] : dictionary_file::section(dictionary, "ALARM")) {
      const std::string& value = node.data();
      const std::string signalId = value.substr(0, value.find(','));
      alarmSignalIdMap_[key] = signalId;
      plugin_lines::put<plugin_lines::kAlarmSignal>(std::cout, key, signalId);
    }
  }

  plugin_lines::put<plugin_lines::kAiSignals>(std::cout, id);
  for (const auto& [key, signal] : aiSignalMap_) {
    plugin_lines::put<plugin_lines::kAiSignal>(std::cout, key, signal.first, signal.second);
  }
}

template <typename Data, typename Base, int N>
void UniDataDevice<Data, Base, N>::LoadModeThree(const Json::Value& setting) {
  plugin_lines::put<plugin_lines::kModeThree>(std::cout);
  const Json::Value& thresholds = json_text::member(setting, "thresholdSetting");
  if (thresholds.isNull()) return;
  plugin_lines::put<plugin_lines::kModeThreeThresholds>(std::cout);
  // Only an object has members; any other value (an array included) has none.
  if (!thresholds.isObject()) return;

  const unsigned int id = this->DataId();
  for (auto it = thresholds.begin(); it != thresholds.end(); ++it) {
    const std::string key = it.name();
    const Json::Value& element = *it;
    plugin_lines::put<plugin_lines::kModeThreeKey>(std::cout, key);
    if (!element.isObject()) continue;

    if (const auto name = json_text::given_text(element, "SignalName")) {
      signalNameMap_[key] = *name;
    }
    std::string text;
    for (std::string_view part : settings_table::kAlarmIdParts) {
      if (const auto value = json_text::given_text(element, part)) {
        text += *value;
      } else {
        plugin_lines::put<plugin_lines::kThresholdMissing>(std::cout, id, part);
      }
      text += ";";
    }
    const int level = this->signalLevels_[key];
    const float value = this->signalValues_[key];
    plugin_lines::put<plugin_lines::kThreshold>(std::cout, key, text, level, value);
    nmAlarmIdMap_[key] = text;
  }
}

template <typename Data, typename Base, int N>
void UniDataDevice<Data, Base, N>::LoadModeFive(const Json::Value& setting) {
  upThresholdMap_.clear();
  up2ThresholdMap_.clear();
  lowThresholdMap_.clear();
  low2ThresholdMap_.clear();

  const Json::Value& thresholds = json_text::member(setting, "thresholdSetting");
  if (!thresholds.isObject()) return;

  // In the order of settings_table::kBounds.
  SignalThresholdMap* const maps[] = {&upThresholdMap_, &up2ThresholdMap_, &lowThresholdMap_,
                                      &low2ThresholdMap_};
  static_assert(std::size(settings_table::kBounds) == std::size(maps));

  for (const Json::Value& element : thresholds) {
    if (!element.isObject()) continue;
    const settings_table::ElementReading named = settings_table::read_element(element);
    if (!named.loads()) continue;
    for (std::size_t i = 0; i < std::size(settings_table::kBounds); ++i) {
      const settings_table::Bound& bound = settings_table::kBounds[i];
      const settings_table::BoundReading r = settings_table::read_bound(element, bound);
      if (!r.loads()) continue;
      (*maps[i])[*named.signal] = SignalThresholdEntry(*named.id + std::string(bound.suffix),
                                                       r.value, r.recover, false, r.level);
    }
  }
}
