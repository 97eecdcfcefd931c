// Round completion of UniDataDevice: publication, checks, batch rules, history.
#pragma once

#include "stream_line.h"

// Finishes a round in a fixed order: the record is stamped and published, the checks run, then the
// batch rules, and last the record is saved to history. The stamp goes into data_ first, so the
// published and the saved bytes both carry it. The mode checks work on jsonData_ and the
// dictionaries under mutex_, which is taken inside roundMutex_.
template <typename Data, typename Base, int N>
void UniDataDevice<Data, Base, N>::RoundDone() {
  if (!this->dataReady_) this->dataReady_ = true;
  this->lastUpdateTime_ = boost::posix_time::second_clock::local_time();
  const ttime_t stamp = get_ttime(this->lastUpdateTime_);
  std::memcpy(&data_.update_time, stamp.bytes, sizeof(stamp.bytes));

  const auto* bytes = reinterpret_cast<const unsigned char*>(&data_);
  this->SendSP(0, bytes, sizeof(Data), false);
  this->Reset();

  this->alarmFlag_ = 0;
  StoreCommStatus(1);
  RunCheckThreshold();
  RunModeChecks();

  plugin_lines::put<plugin_lines::kRvSize>(std::cout, this->pendingRules_.size());
  const bool batchAlarm = this->DoBatchCheckThreshold(this->pendingRules_);
  // Combined by OR, so bits set since the reset above survive when the batch rules raise nothing.
  this->alarmFlag_ = static_cast<unsigned char>(this->alarmFlag_ | (batchAlarm ? 1 : 0));
  this->SaveDeviceHistory(bytes, sizeof(Data));
  this->pendingRules_.clear();
}

template <typename Data, typename Base, int N>
void UniDataDevice<Data, Base, N>::RunModeChecks() {
  const int mode = b_mode_.load();
  if (mode == 1) {
    GenJsonData();
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [key, signal] : aiSignalMap_) {
      const std::string& signalId = signal.first;
      // The rewrite replaces the fourth and ninth characters; a shorter id
      // cannot carry it, so the entry takes no part in the round.
      if (signalId.size() < 9) continue;
      // "012345678" becomes "012645671". The copy keeps the dictionary entry intact for the next
      // round.
      std::string rewritten = signalId;
      rewritten[3] = '6';
      rewritten[8] = '1';
      // A key missing from jsonData_ is inserted here as null, and the null test then skips it.
      const Json::Value& member = jsonData_[key];
      if (member.isNull()) continue;
      const float value = member.asFloat();
      this->CheckThreshold(rewritten, signal.second, value, 1);
      CheckAOReport(rewritten, signalId, member.asFloat());
    }
  } else if (mode == 5) {
    GenJsonData();
    std::lock_guard<std::mutex> lock(mutex_);
    CheckSignalThresholdMap(upThresholdMap_, true);
    CheckSignalThresholdMap(up2ThresholdMap_, true);
    CheckSignalThresholdMap(lowThresholdMap_, false);
    CheckSignalThresholdMap(low2ThresholdMap_, false);
  }
}
