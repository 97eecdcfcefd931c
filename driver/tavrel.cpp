#include "tavrel.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

#include "c_number.h"
#include "json_text.h"
#include "oid_map.h"
#include "settings_table.h"
#include "snmp_process.h"

#ifndef TAVREL_DEFAULT_COMMUNITY
#error "TAVREL_DEFAULT_COMMUNITY must be set by the build"
#endif

namespace {
constexpr auto kPause = std::chrono::seconds(5);

// A walk setting, read like use_thread. A value outside [low, high] keeps
// the default, and the line says so; absent keeps the current value. The
// range and default must be the settings table's, which the runner's check
// reports from: a setting read here but not listed there fails every test
// that reads settings.
std::optional<long> ranged_setting(const Json::Value& appSetting, const char* key, long low,
                                   long high, long fallback) {
  const settings_table::Setting* row = settings_table::find(settings_table::kAppSettings, key);
  if (row == nullptr || row->kind != settings_table::Kind::Ranged || row->low != low ||
      row->high != high || row->fallback != fallback) {
    throw std::logic_error(std::string("tavrel: appSetting.") + key +
                           " is read differently from the settings table");
  }
  const auto text = json_text::given_text(appSetting, key);
  if (!text) return std::nullopt;
  // Read 64 bits wide on every target, so an out-of-range text is reported
  // with the same number on armhf as on x86_64.
  const long long value = c_number::read_integer(*text, std::numeric_limits<long long>::min(),
                                                 std::numeric_limits<long long>::max())
                              .value;
  if (value >= low && value <= high) return static_cast<long>(value);
  std::cout << "tavrel: appSetting." << key << " " << value << " is out of range " << low << ".."
            << high << ", using " << fallback << std::endl;
  return fallback;
}

// An integer setting saturated to its member's int range.
std::optional<int> int_setting(const Json::Value& appSetting, const char* key) {
  const settings_table::Setting& row = settings_table::app(key);
  const auto text = json_text::given_text(appSetting, row.key);
  if (!text) return std::nullopt;
  return static_cast<int>(c_number::read_integer(*text, row.low, row.high).value);
}
}  // namespace

tavrel::tavrel() : community_(TAVREL_DEFAULT_COMMUNITY) {
  deviceType_ = "tavrel";
  snmp_process::ensure_initialised();
  snmp_sess_init(&snmpSession_);
  // Every field that the library would otherwise fill from its defaults
  // (and so from a host's snmp.conf) is set here: version, community, wait,
  // retries, message sizes and local port. Only the source address follows
  // the library's clientaddr setting, which is the host's to make.
  snmpSession_.version = SNMP_VERSION_2c;
  snmpSession_.retries = walk_.retries;
  snmpSession_.timeout = walk_.timeoutMs * 1000L;
  snmpSession_.community = reinterpret_cast<u_char*>(community_.data());
  snmpSession_.community_len = community_.size();
  snmpSession_.rcvMsgMaxSize = SNMP_MAX_PACKET_LEN;
  snmpSession_.sndMsgMaxSize = SNMP_MAX_PACKET_LEN;
  snmpSession_.localname = nullptr;
  snmpSession_.local_port = 0;
}

tavrel::~tavrel() { stop_sampler(); }

int tavrel::InitSetting(const Json::Value& setting) {
  StoreDataId();
  const Json::Value& appSetting = json_text::member(setting, "appSetting");
  if (appSetting.isObject()) {
    if (const auto value = int_setting(appSetting, "use_thread")) use_thread_ = *value;
    if (const auto value = int_setting(appSetting, "check_values")) check_values_ = *value;
    if (const auto text = json_text::given_text(appSetting, settings_table::app("community").key);
        text && !text->empty()) {
      std::lock_guard<std::mutex> lock(settingsMutex_);
      community_ = *text;
      snmpSession_.community = reinterpret_cast<u_char*>(community_.data());
      snmpSession_.community_len = community_.size();
    }
    read_walk_settings(appSetting);
  }

  Layer::InitSetting(setting);

  {
    std::lock_guard<std::mutex> lock(settingsMutex_);
    peer_ = ip_;
    snmpSession_.peername = peer_.data();
  }
  if (use_thread_ != 0) start_sampler();
  return 1;
}

void tavrel::read_walk_settings(const Json::Value& appSetting) {
  const WalkSettings defaults;
  const auto nonRepeaters =
      ranged_setting(appSetting, "non_repeaters", 0, 1, defaults.nonRepeaters);
  const auto maxRepetitions =
      ranged_setting(appSetting, "max_repetitions", 1, 1000, defaults.maxRepetitions);
  const auto timeoutMs = ranged_setting(appSetting, "timeout_ms", 1, 600000, defaults.timeoutMs);
  const auto retries = ranged_setting(appSetting, "retries", 0, 10, defaults.retries);
  const auto maxExchanges =
      ranged_setting(appSetting, "max_exchanges", 1, 1000000, defaults.maxExchanges);
  const auto roundTimeoutMs =
      ranged_setting(appSetting, "round_timeout_ms", 1, 86400000, defaults.roundTimeoutMs);

  std::lock_guard<std::mutex> lock(settingsMutex_);
  if (nonRepeaters) walk_.nonRepeaters = *nonRepeaters;
  if (maxRepetitions) walk_.maxRepetitions = *maxRepetitions;
  if (timeoutMs) walk_.timeoutMs = *timeoutMs;
  if (retries) walk_.retries = static_cast<int>(*retries);
  if (maxExchanges) walk_.maxExchanges = *maxExchanges;
  if (roundTimeoutMs) walk_.roundTimeoutMs = *roundTimeoutMs;
  snmpSession_.retries = walk_.retries;
  snmpSession_.timeout = walk_.timeoutMs * 1000L;
}

int tavrel::RefreshStatus() {
  bool samplerRuns = false;
  {
    std::lock_guard<std::mutex> lock(samplerMutex_);
    samplerRuns = samplerThread_ != nullptr;
  }
  if (use_thread_ == 0 && !samplerRuns) do_sample();
  return 0;
}

int tavrel::process_data(int, unsigned char*, int) { return 0; }

void tavrel::RunCheckThreshold() {}

void tavrel::GenJsonData() {
  if (check_values_ == 0) {
    // Values from an earlier setting must not keep alarms alive.
    jsonData_ = Json::Value();
    return;
  }
  Json::Value values(Json::objectValue);
  const auto* record = reinterpret_cast<const unsigned char*>(&data_);
  for (const OidMapRow& row : kOidMap) {
    if (row.kind != FieldKind::Float) continue;
    float value = 0.0f;
    std::memcpy(&value, record + row.offset, sizeof(value));
    values[row.name] = value;
  }
  jsonData_ = std::move(values);
}

void tavrel::start_sampler() {
  std::lock_guard<std::mutex> lock(samplerMutex_);
  if (samplerThread_ || stopRequested_) return;
  samplerThread_ = std::make_unique<std::thread>(&tavrel::sample_data, this, nullptr);
}

void tavrel::stop_sampler() {
  // First the wake: a round waiting on a silent agent ends now rather than
  // after its timeouts.
  stop_.raise();
  std::unique_ptr<std::thread> thread;
  {
    std::lock_guard<std::mutex> lock(samplerMutex_);
    stopRequested_ = true;
    thread = std::move(samplerThread_);
  }
  samplerWake_.notify_all();
  if (thread && thread->joinable()) thread->join();
}

void tavrel::sample_data(void*) {
  std::unique_lock<std::mutex> lock(samplerMutex_);
  while (!stopRequested_) {
    lock.unlock();
    try {
      do_sample();
    } catch (const std::exception& e) {
      // No host caller to hand the failure to: report it and keep sampling.
      std::fprintf(stderr, "tavrel: round completion failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "tavrel: round completion failed\n");
    }
    lock.lock();
    samplerWake_.wait_for(lock, kPause, [this] { return stopRequested_; });
  }
}
