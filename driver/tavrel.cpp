#include "tavrel.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <iostream>
#include <limits>
#include <optional>
#include <string>
#include <system_error>

#include "c_number.h"
#include "diagnostics.h"
#include "json_text.h"
#include "oid_map.h"
#include "settings_table.h"
#include "snmp_process.h"
#include "stream_line.h"

#ifndef TAVREL_DEFAULT_COMMUNITY
#error "TAVREL_DEFAULT_COMMUNITY must be set by the build"
#endif

namespace {
constexpr auto kPause = std::chrono::seconds(5);

namespace rows = settings_table::app_row;

// Every member takes any value its row gives it, on armhf (32-bit long) as
// on x86_64, and a wait in microseconds fits the session's long.
static_assert(settings_table::fits<int>(rows::use_thread));
static_assert(settings_table::fits<int>(rows::check_values));
static_assert(settings_table::fits<long>(rows::non_repeaters));
static_assert(settings_table::fits<long>(rows::max_repetitions));
static_assert(settings_table::fits<long>(rows::timeout_ms));
static_assert(rows::timeout_ms.high <= std::numeric_limits<long>::max() / 1000);
static_assert(settings_table::fits<int>(rows::retries));
static_assert(settings_table::fits<long>(rows::max_exchanges));
static_assert(settings_table::fits<long>(rows::round_timeout_ms));

// An Integer or Ranged appSetting as its row reads it, or nothing when it
// is not given. A ranged value outside the row's range gives the default,
// and the line says so.
template <typename T>
std::optional<T> read_setting(const Json::Value& appSetting, const settings_table::Setting& row) {
  const settings_table::IntegerReading reading = settings_table::read_integer(appSetting, row);
  if (reading.how == settings_table::How::Absent) return std::nullopt;
  if (settings_table::defaulted(reading, row)) {
    plugin_lines::put<plugin_lines::kOutOfRange>(std::cout, row.key, reading.read, row.low,
                                                 row.high, reading.value);
  }
  return static_cast<T>(reading.value);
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
    if (const auto value = read_setting<int>(appSetting, rows::use_thread)) use_thread_ = *value;
    if (const auto value = read_setting<int>(appSetting, rows::check_values)) {
      check_values_ = *value;
    }
    if (const auto text = settings_table::read_text(appSetting, rows::community)) {
      std::lock_guard<std::mutex> lock(settingsMutex_);
      community_ = *text;
      snmpSession_.community = reinterpret_cast<u_char*>(community_.data());
      snmpSession_.community_len = community_.size();
    }
    read_walk_settings(appSetting);
  }
  read_v3_settings(appSetting.isObject() ? appSetting : Json::Value());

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
  const auto nonRepeaters = read_setting<long>(appSetting, rows::non_repeaters);
  const auto maxRepetitions = read_setting<long>(appSetting, rows::max_repetitions);
  const auto timeoutMs = read_setting<long>(appSetting, rows::timeout_ms);
  const auto retries = read_setting<int>(appSetting, rows::retries);
  const auto maxExchanges = read_setting<long>(appSetting, rows::max_exchanges);
  const auto roundTimeoutMs = read_setting<long>(appSetting, rows::round_timeout_ms);

  std::lock_guard<std::mutex> lock(settingsMutex_);
  if (nonRepeaters) walk_.nonRepeaters = *nonRepeaters;
  if (maxRepetitions) walk_.maxRepetitions = *maxRepetitions;
  if (timeoutMs) walk_.timeoutMs = *timeoutMs;
  if (retries) walk_.retries = *retries;
  if (maxExchanges) walk_.maxExchanges = *maxExchanges;
  if (roundTimeoutMs) walk_.roundTimeoutMs = *roundTimeoutMs;
  snmpSession_.retries = walk_.retries;
  snmpSession_.timeout = walk_.timeoutMs * 1000L;
}

tavrel::WalkSettings tavrel::walk_settings() {
  std::lock_guard<std::mutex> lock(settingsMutex_);
  return walk_;
}

void tavrel::read_v3_settings(const Json::Value& appSetting) {
  const v3_settings::Reading reading = v3_settings::read(appSetting);
  if (reading.unknownVersion) {
    diagnostics::line(plugin_lines::kUnknownVersion, reading.unknownVersion->c_str());
  }
  std::shared_ptr<snmp_v3::Credentials> credentials;
  std::string refusal = reading.error;
  if (refusal.empty() && reading.v3) {
    if (!snmp_v3::ensure_ready()) {
      refusal = "the library cannot take SNMPv3 sessions in this process";
    } else {
      credentials = std::make_shared<snmp_v3::Credentials>();
      refusal = credentials->derive(reading);
    }
  }
  if (!refusal.empty()) {
    plugin_lines::put<plugin_lines::kV3SettingsRefused>(std::cout, refusal);
    // Standard error too: there a host (the runner among them) reads why a
    // device went down.
    diagnostics::line(plugin_lines::kV3SettingsRefused, refusal.c_str());
    credentials.reset();
  }
  std::lock_guard<std::mutex> lock(settingsMutex_);
  v3_ = std::move(credentials);
  v3Refused_ = !refusal.empty();
}

int tavrel::RefreshStatus() {
  bool samplerRuns = false;
  {
    std::lock_guard<std::mutex> lock(samplerMutex_);
    samplerRuns = samplerThread_ != nullptr;
  }
  if (use_thread_ == 0 && !samplerRuns) {
    do_sample();
  } else if (use_thread_ != 0 && !samplerRuns) {
    start_sampler();  // its thread could not be made at InitSetting
  }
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
  for (const record_schema::Field& row : record_schema::kFields) {
    if (row.kind != FieldKind::Float) continue;
    float value = 0.0f;
    std::memcpy(&value, record + row.offset, sizeof(value));
    values[row.name] = value;
  }
  jsonData_ = std::move(values);
}

namespace {
// A sampler's stack: a round, with the host calls it makes, needs a small
// part of this; the sanitizers' frames need more.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kSamplerStack = std::size_t{8} << 20;
#else
constexpr std::size_t kSamplerStack = std::size_t{1} << 20;
#endif
}  // namespace

void tavrel::start_sampler() {
  std::lock_guard<std::mutex> lock(samplerMutex_);
  if (samplerThread_ || stopRequested_) return;
  try {
    samplerThread_ =
        std::make_unique<SamplerThread>([this] { sample_data(nullptr); }, kSamplerStack);
    samplerRefused_ = false;
  } catch (const std::system_error& e) {
    // Said once; the host's next RefreshStatus tries again, so the device
    // samples once the process has threads to give.
    if (!samplerRefused_) {
      diagnostics::line(plugin_lines::kNoSamplerThread, DataId(), std::strerror(e.code().value()));
    }
    samplerRefused_ = true;
  }
}

void tavrel::stop_sampler() {
  // First the wake: a round waiting on a silent agent ends now rather than
  // after its timeouts.
  stop_.raise();
  std::unique_ptr<SamplerThread> thread;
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
      sample_round(true);
    } catch (const std::exception& e) {
      // No host caller to hand the failure to: report it and keep sampling.
      diagnostics::line(plugin_lines::kCompletionFailedWhat, e.what());
    } catch (...) {
      diagnostics::line(plugin_lines::kCompletionFailed);
    }
    lock.lock();
    samplerWake_.wait_for(lock, kPause, [this] { return stopRequested_; });
  }
}
