// Settings entry of UniDataDevice: the mode and the signal dictionaries.
#pragma once

#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <optional>

#include <boost/lexical_cast.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "json_text.h"

namespace dictionary_file {

// Boost's INI reader drops a section that holds no key, yet a dictionary
// may have an empty "AI" or "ALARM" section. A header line for the section
// in the file (blanks trimmed as the reader trims them) tells the two apart.
inline bool has_section_header(const std::string& fileName, const std::string& section) {
  // A file that cannot be opened yields no lines, so the answer is false. Carriage returns stay in
  // the lines read and are trimmed as blanks.
  std::ifstream in(fileName, std::ios::binary);
  std::string line;
  const auto trim = [](const std::string& text) {
    // std::isspace is undefined for negative values, which a plain char holding a non-ASCII byte
    // can have; hence the cast.
    const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && blank(text[begin])) ++begin;
    while (end > begin && blank(text[end - 1])) --end;
    return text.substr(begin, end - begin);
  };
  while (std::getline(in, line)) {
    const std::string t = trim(line);
    // The length test comes first because front() and back() need a non-empty text and the inner
    // length is size minus 2. A line "[ AI ]" matches the section "AI".
    if (t.size() >= 2 && t.front() == '[' && t.back() == ']' &&
        trim(t.substr(1, t.size() - 2)) == section) {
      return true;
    }
  }
  return false;
}

// The named top-level section; an empty one when only its header is in the
// file. A section that is not there at all raises ptree_bad_path.
inline const boost::property_tree::ptree& section(const boost::property_tree::ptree& tree,
                                                  const std::string& name,
                                                  const std::string& fileName) {
  // Static because a reference to it is returned and must outlive the call. In the other case the
  // reference points into tree, so the caller has to keep tree alive while using it.
  static const boost::property_tree::ptree empty;
  if (const auto child = tree.get_child_optional(name)) return *child;
  if (has_section_header(fileName, name)) return empty;
  return tree.get_child(name);
}

}  // namespace dictionary_file

// StoreDataId takes and releases roundMutex_ before mutex_ is locked here, which keeps the lock
// order of the rounds. Without a b_mode member the mode stays what it was, 1 on a new device, and
// that mode's loader still runs. The host base is called after mutex_ is released, and not at all
// when a loader throws.
template <typename Data, typename Base, int N>
int UniDataDevice<Data, Base, N>::InitSetting(const Json::Value& setting) {
  StoreDataId();
  {
    // Held from the change of mode to the end of the mode's work, so a
    // round's checks never see half-loaded dictionaries.
    std::lock_guard<std::mutex> lock(mutex_);
    const Json::Value& appSetting = json_text::member(setting, "appSetting");
    if (appSetting.isObject()) {
      if (const auto mode = json_text::given_text(appSetting, "b_mode")) {
        // Text without a leading number gives 0, which selects no loader below; "5x" gives 5.
        b_mode_ = static_cast<int>(std::strtol(mode->c_str(), nullptr, 10));
        std::cout << "InitSetting " << this->DataId() << " b_mode_:" << b_mode_.load() << std::endl;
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

// Picks one dictionary file from eight paths relative to the working directory and, for an INI
// file, fills aiSignalMap_ and alarmSignalIdMap_ from it. The caller holds mutex_. When no
// candidate exists, the maps stay as they were and the call ends normally.
template <typename Data, typename Base, int N>
void UniDataDevice<Data, Base, N>::LoadModeOne() {
  const std::string id = boost::lexical_cast<std::string>(this->DataId());
  const std::string& type = this->DeviceType();
  // The order is the priority: within a folder the data id's own file wins over the one for the
  // device type, and ./ini is searched completely before ./ini/altnet.
  const std::string candidates[] = {
      "./ini/" + id + ".yaml",          "./ini/" + id + ".ini",
      "./ini/" + type + ".yaml",        "./ini/" + type + ".ini",
      "./ini/altnet/" + id + ".yaml",   "./ini/altnet/" + id + ".ini",
      "./ini/altnet/" + type + ".yaml", "./ini/altnet/" + type + ".ini",
  };
  std::string name;
  for (const std::string& candidate : candidates) {
    // F_OK asks only whether the path exists. An INI file that exists but cannot be read is still
    // chosen, and read_ini then throws out of InitSetting.
    if (access(candidate.c_str(), F_OK) == 0) {
      name = candidate;
      break;
    }
  }
  if (name.empty()) {
    std::cout << "data_id:" << id << " model:" << type << " b ini not found" << std::endl;
  }
  std::cout << "parse ini/yaml filename:" << name << std::endl;
  if (name.empty()) return;

  const std::string yaml = ".yaml";
  const bool isYaml =
      name.size() >= yaml.size() && name.compare(name.size() - yaml.size(), yaml.size(), yaml) == 0;
  if (!isYaml) {
    boost::property_tree::ptree tree;
    boost::property_tree::ini_parser::read_ini(name, tree);
    // Both sections must be present, though either may be empty. If "ALARM" is absent, the
    // exception comes after the "AI" entries have already been stored.
    for (const auto& [key, node] : dictionary_file::section(tree, "AI", name)) {
      const std::string& value = node.data();
      // Only the first comma splits: "S1,Room,C" gives the id "S1" and the name "Room,C". Without
      // a comma the whole value serves as both.
      const std::size_t comma = value.find(',');
      if (comma == std::string::npos) {
        aiSignalMap_[key] = {value, value};
      } else {
        aiSignalMap_[key] = {value.substr(0, comma), value.substr(comma + 1)};
      }
    }
    for (const auto& [key, node] : dictionary_file::section(tree, "ALARM", name)) {
      const std::string& value = node.data();
      // Without a comma find returns npos, and substr then takes the whole value.
      const std::string signalId = value.substr(0, value.find(','));
      alarmSignalIdMap_[key] = signalId;
      std::cout << "alarmSignalIdMap_ " << key << " : " << signalId << std::endl;
    }
  }

  std::cout << "AI " << id << std::endl;
  for (const auto& [key, signal] : aiSignalMap_) {
    std::cout << "first:" << key << " second:" << signal.first << " name:" << signal.second
              << std::endl;
  }
}

// Joins the alarm id of each member of thresholdSetting and stores it under the member's name, as
// signalNameMap_ does with the signal name. Members that are not objects are skipped. The maps are
// not cleared, so an element without a SignalName leaves an earlier entry for its key in place.
template <typename Data, typename Base, int N>
void UniDataDevice<Data, Base, N>::LoadModeThree(const Json::Value& setting) {
  std::cout << "here 1" << std::endl;
  const Json::Value& thresholds = json_text::member(setting, "thresholdSetting");
  if (thresholds.isNull()) return;
  std::cout << "here 2" << std::endl;
  // Only an object has members; any other value (an array included) has none.
  if (!thresholds.isObject()) return;

  const unsigned int id = this->DataId();
  for (auto it = thresholds.begin(); it != thresholds.end(); ++it) {
    const std::string key = it.name();
    const Json::Value& element = *it;
    std::cout << "here " << key << std::endl;
    if (!element.isObject()) continue;

    if (const auto name = json_text::given_text(element, "SignalName")) {
      signalNameMap_[key] = *name;
    }
    std::string text;
    for (const char* part : {"NMAlarmID", "ID", "SignalNumber"}) {
      if (const auto value = json_text::given_text(element, part)) {
        text += *value;
      } else {
        std::cout << id << " " << part << " is missing" << std::endl;
      }
      // Added even after a missing part, so each part keeps its position: "7", no ID and "3" give
      // "7;;3;".
      text += ";";
    }
    const int level = this->signalLevels_[key];
    const float value = this->signalValues_[key];
    std::cout << "mobile:" << key << ":" << text << " level:" << level << " value:" << value
              << std::endl;
    nmAlarmIdMap_[key] = text;
  }
}

// Rebuilds the four threshold maps that the mode 5 checks read. Clearing them first drops signals
// no longer in the settings, and an absent or non-object thresholdSetting leaves them all empty.
// Each entry starts as not active, so after a reload a signal is judged by its threshold again,
// even if it was raised before.
template <typename Data, typename Base, int N>
void UniDataDevice<Data, Base, N>::LoadModeFive(const Json::Value& setting) {
  upThresholdMap_.clear();
  up2ThresholdMap_.clear();
  lowThresholdMap_.clear();
  low2ThresholdMap_.clear();

  const Json::Value& thresholds = json_text::member(setting, "thresholdSetting");
  if (!thresholds.isObject()) return;

  struct Bound {
    const char* valueKey;
    const char* recoverKey;
    const char* levelKey;
    const char* suffix;
    SignalThresholdMap* map;
  };
  // The suffix keeps the bounds of one element apart: ID "A7" gives "A7001" for the first upper
  // bound and "A7003" for the first lower one.
  const Bound bounds[] = {
      {"UpValue", "UpReconverValue", "UpAlarmLevel", "001", &upThresholdMap_},
      {"Up2Value", "Up2ReconverValue", "Up2AlarmLevel", "002", &up2ThresholdMap_},
      {"LowValue", "LowReconverValue", "LowAlarmLevel", "003", &lowThresholdMap_},
      {"Low2Value", "Low2ReconverValue", "Low2AlarmLevel", "004", &low2ThresholdMap_},
  };

  for (const Json::Value& element : thresholds) {
    if (!element.isObject()) continue;
    const auto id = json_text::given_text(element, "ID");
    const auto name = json_text::given_text(element, "SignalName");
    if (!id || id->empty() || !name || name->empty()) continue;
    // Each bound stands alone, so an incomplete one is left out without losing the others. When
    // two elements share a SignalName, the later one replaces the earlier only in the bounds it
    // fills completely.
    for (const Bound& bound : bounds) {
      const auto value = json_text::given_text(element, bound.valueKey);
      const auto recover = json_text::given_text(element, bound.recoverKey);
      const auto level = json_text::given_text(element, bound.levelKey);
      if (!value || value->empty() || !recover || recover->empty() || !level || level->empty()) {
        continue;
      }
      (*bound.map)[*name] = SignalThresholdEntry(
          *id + bound.suffix, static_cast<float>(std::strtod(value->c_str(), nullptr)),
          static_cast<float>(std::strtod(recover->c_str(), nullptr)), false,
          static_cast<int>(std::strtol(level->c_str(), nullptr, 10)));
    }
  }
}
