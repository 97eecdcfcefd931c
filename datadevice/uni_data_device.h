// UniDataDevice: the generic data-device layer between a device's record
// and the host. It owns the current record and the signal dictionaries,
// completes every round (publication, checks, batch rules, history) and
// loads the dictionaries from the device settings.
#pragma once

#include <atomic>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include <json/json.h>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "settings_table.h"
#include "tavrel_host.h"

// One bound of one signal: (alarmId, threshold, recoverValue, active, level).
using SignalThresholdEntry = std::tuple<std::string, float, float, bool, int>;
using SignalThresholdMap = std::map<std::string, SignalThresholdEntry>;

template <typename Data, typename Base, int N>
class UniDataDevice : public Base {
  static_assert(sizeof(Data) >= 4, "the record starts with the 4-byte data id");
  static_assert(sizeof(Data::update_time) == sizeof(ttime_t),
                "the record's time stamp holds the host's 7-byte time value");

 public:
  UniDataDevice() { std::memset(static_cast<void*>(&data_), 0, sizeof(Data)); }
  ~UniDataDevice() override = default;

  UniDataDevice(const UniDataDevice&) = delete;
  UniDataDevice& operator=(const UniDataDevice&) = delete;

  // Restores a record the host kept and completes a round on it. Refuses,
  // changing nothing and calling nothing, unless length is the record size.
  bool LoadFromCache(const unsigned char* data, int length) override {
    if (data == nullptr || length != static_cast<int>(sizeof(Data))) return false;
    std::lock_guard<std::mutex> round(roundMutex_);
    std::memcpy(static_cast<void*>(&data_), data, sizeof(Data));
    this->dataReady_ = true;
    RoundDone();
    return true;
  }

  // Completes a round on data_: stamps, publishes, checks, saves. Callers
  // hold roundMutex_ so that rounds of one device never overlap.
  void RoundDone() override;

  // Applies the settings to the layer (mode and dictionaries), then hands
  // them to the host base and returns its result. Exceptions from reading a
  // dictionary file leave it (the lock is released on the way out).
  int InitSetting(const Json::Value& setting) override;

  int process_data(int socket, unsigned char* data, int length) override = 0;

  // Called once per round after publication; a device adds its own checks.
  virtual void RunCheckThreshold() {}
  // Called before the mode 1 and 5 checks; a device fills jsonData_ here.
  virtual void GenJsonData() {}

  // Evaluates one threshold map against jsonData_ with hysteresis and tells
  // the host each outcome. The caller holds mutex_.
  void CheckSignalThresholdMap(SignalThresholdMap& map, bool upper);

  // Reports value for signalId when one of its report rules fires; a signal
  // without a setting of its own gets a copy of settingId's. Returns true
  // when it reported. The caller holds mutex_.
  bool CheckAOReport(const std::string& settingId, const std::string& signalId, float value);
  using Base::CheckAOReport;

 protected:
  // The host reads commStatus_ on its own threads while a round writes it:
  // relaxed atomic access on the plain member keeps its type and offset.
  void StoreCommStatus(std::int16_t status) {
    __atomic_store_n(&this->commStatus_, status, __ATOMIC_RELAXED);
  }

  // Stores the data id into the record's first four bytes.
  void StoreDataId() {
    const unsigned int id = this->DataId();
    std::lock_guard<std::mutex> round(roundMutex_);
    std::memcpy(static_cast<void*>(&data_), &id, sizeof(id));
  }

  Data data_;
  std::atomic<int> b_mode_{static_cast<int>(settings_table::app_row::b_mode.fallback)};
  std::map<std::string, std::string> nmAlarmIdMap_;
  std::map<std::string, std::string> signalNameMap_;
  std::map<std::string, std::string> alarmSignalIdMap_;
  SignalThresholdMap upThresholdMap_;
  SignalThresholdMap up2ThresholdMap_;
  SignalThresholdMap lowThresholdMap_;
  SignalThresholdMap low2ThresholdMap_;
  std::mutex mutex_;
  Json::Value jsonData_;
  std::map<std::string, std::pair<std::string, std::string>> aiSignalMap_;

  // Guards data_ and serialises rounds: a sampled round's commit and
  // completion, a cache restore and the data-id write of the settings.
  // Taken before mutex_ whenever both are held.
  std::mutex roundMutex_;
  // The clock of the report period rule; tests replace it.
  std::time_t (*timeSource_)(std::time_t*) = &std::time;

 private:
  void RunModeChecks();
  void LoadModeOne();
  void LoadModeThree(const Json::Value& setting);
  void LoadModeFive(const Json::Value& setting);
};

// The member definitions, by concern: a template's definitions must be seen
// wherever it is instantiated.
#include "uni_data_device_checks_inl.h"
#include "uni_data_device_round_inl.h"
#include "uni_data_device_settings_inl.h"
