// `smdhost check` against the plug-in itself: for every number row of the
// settings table and each probe value, the value the check's finding says
// the plug-in uses is the value a real device holds after reading the same
// settings. No finding means the value is plainly a number, taken as it is.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include <json/json.h>

#include "check.h"
#include "device_probe.h"
#include "settings_table.h"
#include "stand_in_host.h"
#include "temp_dir.h"

namespace {

using settings_table::Kind;
using settings_table::Setting;

constexpr unsigned int kDataId = 7;
constexpr const char* kSignal = "oid_7_1_3_1_1_0";

// Probe values, each given as the member's value; null for the key given
// as JSON null. Rows add their own values past either end of their range.
std::vector<std::pair<std::string, Json::Value>> probes(const Setting& row) {
  std::vector<std::pair<std::string, Json::Value>> p = {
      {"empty", ""},
      {"a word", "abc"},
      {"a number and a word", "12abc"},
      {"leading space", " 7"},
      {"minus one", "-1"},
      {"beyond 64 bits", "99999999999999999999"},
      {"below 64 bits", "-99999999999999999999"},
      {"hexadecimal", "0x10"},
      {"exponent", "1e3"},
      {"decimal", "2.5"},
      {"trailing space", "3 "},
      {"null", Json::Value()},
      {"JSON number", 5},
      {"JSON boolean", true},
      {"JSON number past 32 bits", Json::Value(Json::Int64(4294967296LL))},
  };
  if (row.kind == Kind::Integer || row.kind == Kind::Ranged) {
    p.emplace_back("the top of the range", std::to_string(row.high));
    p.emplace_back("the bottom of the range", std::to_string(row.low));
    if (row.high < LLONG_MAX) p.emplace_back("past the top", std::to_string(row.high + 1));
    if (row.low > LLONG_MIN) p.emplace_back("past the bottom", std::to_string(row.low - 1));
  }
  return p;
}

// The findings of the check for one device, key and text.
struct Said {
  std::string key;
  std::string text;
};

class CheckReading : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_.path());
  }
  void TearDown() override { std::filesystem::current_path(previous_); }

  std::vector<Said> check(const Json::Value& settings) {
    Json::Value device;
    device["data_id"] = kDataId;
    device["address"] = "127.0.0.1:16100";
    device["settings"] = settings;
    Json::Value config;
    config["plugin"] = "tavrel.so";
    config["tick_seconds"] = 1;
    config["devices"].append(device);
    std::ofstream(dir_ / "config.json") << Json::writeString(Json::StreamWriterBuilder(), config);
    std::vector<Said> said;
    for (const smdhost::Finding& f : smdhost::check_config(dir_ / "config.json")) {
      said.push_back({f.key, f.text});
    }
    return said;
  }

  // A fresh device after its first InitSetting with these settings; its
  // address is on loopback, where no agent answers a sampler's round.
  static std::unique_ptr<DeviceProbe> read(const Json::Value& settings) {
    auto device = std::make_unique<DeviceProbe>();
    StandInHostAccess::set_data_id(*device, kDataId);
    StandInHostAccess::set_address(*device, "127.0.0.1:1");
    testing::internal::CaptureStdout();
    device->InitSetting(settings);
    (void)testing::internal::GetCapturedStdout();
    return device;
  }

  tavrel_test::TempDir dir_{"smdhost-check-reading"};
  std::filesystem::path previous_;
};

// The first reading finding about key: every text that says how a value
// reads has "reads" in it (a bound on the wrong side of its recovery value
// is said about the same key, in other words).
std::optional<std::string> reading_of(const std::vector<Said>& said, const std::string& key) {
  for (const Said& s : said) {
    if (s.key == key && s.text.find("reads") != std::string::npos) return s.text;
  }
  return std::nullopt;
}

// The integer a finding says the plug-in uses: the default it falls back
// to, else the number it reads.
long long integer_said(const std::string& text) {
  std::smatch m;
  static const std::regex uses("uses (-?[0-9]+)");
  static const std::regex reads("reads (?:as )?(-?[0-9]+)");
  if (std::regex_search(text, m, uses)) return std::stoll(m[1]);
  if (std::regex_search(text, m, reads)) return std::stoll(m[1]);
  ADD_FAILURE() << "no number in " << text;
  return 0;
}

// The number a finding of a Number row says the plug-in reads.
float number_said(const std::string& text) {
  std::smatch m;
  static const std::regex reads("reads (?:as )?([^ ,]+)");
  if (!std::regex_search(text, m, reads)) {
    ADD_FAILURE() << "no number in " << text;
    return 0.0f;
  }
  return std::strtof(m[1].str().c_str(), nullptr);
}

// What the device holds for each Integer and Ranged appSetting row.
using Holder = std::function<long long(DeviceProbe&)>;
const std::map<std::string_view, Holder>& holders() {
  static const std::map<std::string_view, Holder> map = {
      {"use_thread", [](DeviceProbe& d) { return d.use_thread_.load(); }},
      {"check_values", [](DeviceProbe& d) { return d.check_values_.load(); }},
      {"b_mode", [](DeviceProbe& d) { return d.b_mode_.load(); }},
      {"non_repeaters", [](DeviceProbe& d) { return d.walk_settings().nonRepeaters; }},
      {"max_repetitions", [](DeviceProbe& d) { return d.walk_settings().maxRepetitions; }},
      {"timeout_ms", [](DeviceProbe& d) { return d.walk_settings().timeoutMs; }},
      {"retries", [](DeviceProbe& d) { return d.walk_settings().retries; }},
      {"max_exchanges", [](DeviceProbe& d) { return d.walk_settings().maxExchanges; }},
      {"round_timeout_ms", [](DeviceProbe& d) { return d.walk_settings().roundTimeoutMs; }},
  };
  return map;
}

TEST_F(CheckReading, EveryIntegerAppSettingIsUsedAsTheCheckSays) {
  int rows = 0;
  for (const Setting& row : settings_table::kAppSettings) {
    if (row.kind != Kind::Integer && row.kind != Kind::Ranged) continue;
    ++rows;
    const std::string key(row.key);
    const auto holder = holders().find(row.key);
    ASSERT_NE(holder, holders().end()) << "no member known for appSetting." << key;
    for (const auto& [name, value] : probes(row)) {
      SCOPED_TRACE(key + ": " + name);
      Json::Value settings;
      // Another mode than 1, 3 or 5: no dictionary, no thresholds.
      settings["appSetting"]["b_mode"] = "7";
      settings["appSetting"][key] = value;
      const std::optional<std::string> said = reading_of(check(settings), "appSetting." + key);
      long long expected = row.fallback;
      if (said) {
        expected = integer_said(*said);
      } else if (!value.isNull()) {
        // Nothing said: a plain integer within the range.
        expected = std::stoll(value.asString());
      }
      EXPECT_EQ(holder->second(*read(settings)), expected) << said.value_or("(nothing said)");
    }
  }
  EXPECT_EQ(rows, static_cast<int>(holders().size())) << "a member without its row";
}

// Each key of each mode-5 bound, probed with the bound's other keys given:
// whether the bound loads and the values it loads with are the check's.
TEST_F(CheckReading, EveryBoundKeyIsUsedAsTheCheckSays) {
  // In the order of settings_table::kBounds.
  const std::function<SignalThresholdMap&(DeviceProbe&)> maps[] = {
      [](DeviceProbe& d) -> SignalThresholdMap& { return d.upThresholdMap_; },
      [](DeviceProbe& d) -> SignalThresholdMap& { return d.up2ThresholdMap_; },
      [](DeviceProbe& d) -> SignalThresholdMap& { return d.lowThresholdMap_; },
      [](DeviceProbe& d) -> SignalThresholdMap& { return d.low2ThresholdMap_; },
  };
  static_assert(std::size(maps) == std::size(settings_table::kBounds));
  int keys = 0;
  for (std::size_t b = 0; b < std::size(settings_table::kBounds); ++b) {
    const settings_table::Bound& bound = settings_table::kBounds[b];
    const std::string_view boundKeys[] = {bound.valueKey, bound.recoverKey, bound.levelKey};
    for (std::string_view probed : boundKeys) {
      ++keys;
      const Setting* row = settings_table::find(settings_table::kThresholdKeys, probed);
      ASSERT_NE(row, nullptr);
      const std::string key(probed);
      for (const auto& [name, value] : probes(*row)) {
        SCOPED_TRACE(key + ": " + name);
        Json::Value settings;
        settings["appSetting"]["b_mode"] = "5";
        settings["appSetting"]["check_values"] = "1";
        Json::Value& element = settings["thresholdSetting"]["t"];
        element["ID"] = "A";
        element["SignalName"] = kSignal;
        element[std::string(bound.valueKey)] = "30";
        element[std::string(bound.recoverKey)] = "28";
        element[std::string(bound.levelKey)] = "2";
        element[key] = value;
        const std::vector<Said> said = check(settings);
        bool loads = true;
        for (const Said& s : said) {
          if (s.text.find("does not load this bound") != std::string::npos) loads = false;
        }
        const std::unique_ptr<DeviceProbe> device = read(settings);
        SignalThresholdMap& map = maps[b](*device);
        const auto entry = map.find(kSignal);
        ASSERT_EQ(entry != map.end(), loads);
        if (!loads) continue;
        const std::optional<std::string> reading = reading_of(said, "thresholdSetting.t." + key);
        if (row->kind == Kind::Integer) {
          const long long expected =
              reading ? integer_said(*reading) : std::stoll(value.asString());
          EXPECT_EQ(std::get<4>(entry->second), expected) << reading.value_or("(nothing said)");
        } else {
          const float expected =
              reading ? number_said(*reading) : std::strtof(value.asString().c_str(), nullptr);
          const float held =
              probed == bound.valueKey ? std::get<1>(entry->second) : std::get<2>(entry->second);
          EXPECT_EQ(held, expected) << reading.value_or("(nothing said)");
        }
      }
    }
  }
  EXPECT_EQ(keys, 12);
}

// The text rows the device reads outside SNMPv3 (whose keys one reading
// serves both, v3_settings.h): the community, and a mode-5 element's ID and
// SignalName, without which it loads no bound.
TEST_F(CheckReading, TextSettingsAreUsedAsTheCheckSays) {
  const std::string fallback(
      reinterpret_cast<const char*>(read(Json::Value())->snmpSession_.community),
      read(Json::Value())->snmpSession_.community_len);
  const Json::Value texts[] = {"", "abc", " x ", Json::Value(), 5, true};
  for (const Json::Value& value : texts) {
    SCOPED_TRACE("community = " + Json::writeString(Json::StreamWriterBuilder(), value));
    Json::Value settings;
    settings["appSetting"]["b_mode"] = "7";
    settings["appSetting"]["community"] = value;
    bool defaulted = value.isNull();
    for (const Said& s : check(settings)) {
      if (s.key == "appSetting.community" &&
          s.text.find("default community") != std::string::npos) {
        defaulted = true;
      }
    }
    const std::unique_ptr<DeviceProbe> device = read(settings);
    const std::string held(reinterpret_cast<const char*>(device->snmpSession_.community),
                           device->snmpSession_.community_len);
    EXPECT_EQ(held, defaulted ? fallback : value.asString());
  }
  for (std::string_view key : {"ID", "SignalName"}) {
    for (const Json::Value& value : texts) {
      SCOPED_TRACE(std::string(key) + " = " +
                   Json::writeString(Json::StreamWriterBuilder(), value));
      Json::Value settings;
      settings["appSetting"]["b_mode"] = "5";
      settings["appSetting"]["check_values"] = "1";
      Json::Value& element = settings["thresholdSetting"]["t"];
      element["ID"] = "A";
      element["SignalName"] = kSignal;
      element["UpValue"] = "30";
      element["UpReconverValue"] = "28";
      element["UpAlarmLevel"] = "2";
      element[std::string(key)] = value;
      bool loads = true;
      for (const Said& s : check(settings)) {
        if (s.key == "thresholdSetting.t" && s.text.find("loads no bound") != std::string::npos) {
          loads = false;
        }
      }
      const std::unique_ptr<DeviceProbe> device = read(settings);
      EXPECT_EQ(device->upThresholdMap_.size(), loads ? 1u : 0u);
    }
  }
}

}  // namespace
