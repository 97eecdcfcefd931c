// The tavrel device: samples one controller over SNMP (v2c, or v3 with the
// user-based security model) into a tavrel_Data_t record and hands each
// committed round to the data-device layer, which publishes it to the host.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include "exchange.h"
#include "record.h"
#include "record_schema.h"
#include "sampler_thread.h"
#include "settings_table.h"
#include "snmp_v3.h"
#include "subtree_walk.h"
#include "tavrel_host.h"
#include "uni_data_device.h"
#include "v3_engine.h"

// The host's class comes first: its layout and virtual slots are the ones a
// host relies on. The walk's position is a plain base of the device.
class tavrel : public UniDataDevice<tavrel_Data_t, SMDSocketDevice, 0>, protected SubtreeWalk {
 public:
  using Layer = UniDataDevice<tavrel_Data_t, SMDSocketDevice, 0>;

  tavrel();
  // Stops the sampler thread and waits for it (a round in progress first
  // ends through its own cleanup) before anything else is released.
  ~tavrel() override;

  // Reads appSetting.use_thread and appSetting.community, runs the layer's
  // settings, points the session at the device address and, in thread
  // mode, starts the sampler once. Always returns 1.
  int InitSetting(const Json::Value& setting) override;
  // Runs one round on the caller's thread unless a sampler thread runs the
  // rounds. Always returns 0.
  int RefreshStatus() override;
  int process_data(int socket, unsigned char* data, int length) override;
  void RunCheckThreshold() override;
  // With appSetting.check_values nonzero, puts every float field of the
  // current record into jsonData_ under its field name, so the threshold
  // (mode 5) and report (mode 1) checks see the controller's values.
  // Otherwise leaves jsonData_ untouched and the checks find nothing.
  void GenJsonData() override;

  // One sampling round: walks the controller's subtree and commits the
  // record when the walk ended cleanly with at least one value stored.
  void do_sample();

 protected:
  void sample_data(void*);
  // Stops the sampler thread and waits for it. A class derived from tavrel
  // calls this first in its own destructor, so that no round runs on a
  // half-destroyed object.
  void stop_sampler();

  netsnmp_session snmpSession_;
  // What the round in progress holds, seen from the device: its session,
  // the request being built and the response (the binding being examined
  // is the walk's currentVar_). The round owns them and shows them here
  // through mirror(); between rounds they are null.
  void* snmpHandle_ = nullptr;
  netsnmp_pdu* requestPdu_ = nullptr;
  netsnmp_pdu* responsePdu_ = nullptr;
  std::unique_ptr<SamplerThread> samplerThread_;
  std::atomic<int> use_thread_{static_cast<int>(settings_table::app_row::use_thread.fallback)};
  std::atomic<int> check_values_{static_cast<int>(settings_table::app_row::check_values.fallback)};

 private:
  // One round's session, exchange and PDUs (walk.cpp).
  class Round;

  // How a round asks: GETBULK shape, wait per request and retries; and the
  // bounds that end a round which does not end by itself. Until the
  // settings say otherwise, the settings table's defaults.
  struct WalkSettings {
    long nonRepeaters = settings_table::app_row::non_repeaters.fallback;
    long maxRepetitions = settings_table::app_row::max_repetitions.fallback;
    long timeoutMs = settings_table::app_row::timeout_ms.fallback;
    int retries = static_cast<int>(settings_table::app_row::retries.fallback);
    long maxExchanges = settings_table::app_row::max_exchanges.fallback;
    long roundTimeoutMs = settings_table::app_row::round_timeout_ms.fallback;
  };

  // What a round starts from, taken at once under the settings lock: a
  // change of settings during the round reaches the next one.
  struct RoundSettings {
    std::string peer;
    std::string community;
    WalkSettings walk;
    std::shared_ptr<const snmp_v3::Credentials> v3;
    netsnmp_session session{};
  };
  [[nodiscard]] RoundSettings round_settings();
  // The one place the round's session and PDUs are shown on the device's
  // members; a null response also clears the binding being examined.
  void mirror(void* handle, netsnmp_pdu* request, netsnmp_pdu* response);

 protected:
  // The walk settings as the last reading left them, taken under the
  // settings lock.
  [[nodiscard]] WalkSettings walk_settings();

 private:
  void read_walk_settings(const Json::Value& appSetting);
  // do_sample's round; a stoppable one (the sampler's) waits on stop_.
  void sample_round(bool stoppable);
  // A copy of data_ with the data id in its first four bytes.
  [[nodiscard]] tavrel_Data_t working_record();
  void start_sampler();

  // Reads the SNMPv3 keys: a v3 device's credentials, or none for v2c. An
  // unusable combination is one line here and no rounds until the settings
  // change.
  void read_v3_settings(const Json::Value& appSetting);

  // Owns the texts the session points at.
  std::string community_;
  // SNMPv3: the credentials rounds open their sessions with (null: v2c),
  // and whether the settings were refused.
  std::shared_ptr<const snmp_v3::Credentials> v3_;
  bool v3Refused_ = false;
  // The agent's engine as the last v3 round discovered it; unknown until
  // then and after a v3 round failed. Only rounds touch it.
  V3Engine v3Engine_;
  std::string peer_;
  WalkSettings walk_;
  // Guards community_, peer_, walk_, v3_, v3Refused_ and the session settings between
  // InitSetting and the start of a round.
  std::mutex settingsMutex_;
  // Held for a whole round: one device never runs two rounds at once.
  std::mutex sampleMutex_;
  // Sampler thread start, stop request and pause.
  std::mutex samplerMutex_;
  std::condition_variable samplerWake_;
  bool stopRequested_ = false;
  bool samplerRefused_ = false;  // its thread could not be made: said once
  // Raised by stop_sampler: cuts short a sampler round's wait for an
  // answer. Each sampler round holds its descriptor while it runs.
  Wake stop_;
};
