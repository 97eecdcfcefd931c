#include "tavrel.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <optional>

#include "json_text.h"
#include "oid_map.h"
#include "snmp_process.h"

#ifndef TAVREL_DEFAULT_COMMUNITY
#error "TAVREL_DEFAULT_COMMUNITY must be set by the build"
#endif

namespace {
constexpr auto kPause = std::chrono::seconds(5);

// A walk setting, read like use_thread. A value outside [low, high] keeps
// the default, and the line says so; absent keeps the current value.
std::optional<long> ranged_setting(const Json::Value& appSetting, const char* key, long low,
                                   long high, long fallback) {
  const auto text = json_text::given_text(appSetting, key);
  if (!text) return std::nullopt;
  const long value = std::strtol(text->c_str(), nullptr, 10);
  if (value >= low && value <= high) return value;
  std::cout << "tavrel: appSetting." << key << " " << value << " is out of range " << low << ".."
            << high << ", using " << fallback << std::endl;
  return fallback;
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
    if (const auto text = json_text::given_text(appSetting, "use_thread")) {
      use_thread_ = static_cast<int>(std::strtol(text->c_str(), nullptr, 10));
    }
    if (const auto text = json_text::given_text(appSetting, "check_values")) {
      check_values_ = static_cast<int>(std::strtol(text->c_str(), nullptr, 10));
    }
    if (const auto text = json_text::given_text(appSetting, "community"); text && !text->empty()) {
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

  std::lock_guard<std::mutex> lock(settingsMutex_);
  if (nonRepeaters) walk_.nonRepeaters = *nonRepeaters;
  if (maxRepetitions) walk_.maxRepetitions = *maxRepetitions;
  if (timeoutMs) walk_.timeoutMs = *timeoutMs;
  if (retries) walk_.retries = static_cast<int>(*retries);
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
