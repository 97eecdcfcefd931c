// The stand-in host: our own implementation of the host framework, used by
// the tests and by the runner in tools/. It records every call a device
// makes into the host, in order, and lets its user set the host-owned state
// of a device (data id, address, pending rules, report settings).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tavrel_host.h"

namespace standin {

enum class CallKind {
  SendSP,
  Reset,
  CheckThreshold,
  CheckThresholdBool,
  CheckAOReport,
  DoBatchCheckThreshold,
  SaveDeviceHistory,
  InitSetting,
};

const char* call_kind_name(CallKind kind);

// One call a device made into the host. Only the members that the kind
// carries are filled: bytes for SendSP and SaveDeviceHistory; id, name,
// value for the checks; texts and flags for CheckThresholdBool.
struct HostCall {
  const SMDVDevice* device = nullptr;
  CallKind kind = CallKind::Reset;
  std::vector<unsigned char> bytes;  // SendSP, SaveDeviceHistory
  int channel = 0;                   // SendSP
  bool force = false;                // SendSP
  std::string id;         // CheckThreshold id, CheckThresholdBool alarm id, CheckAOReport signal id
  std::string name;       // CheckThreshold name, CheckThresholdBool signal name
  std::string valueText;  // CheckThresholdBool
  std::string message;    // CheckThresholdBool
  float value = 0.0f;     // CheckThreshold, CheckAOReport
  int level = 0;          // CheckThresholdBool level, CheckThreshold flag
  bool active = false;    // CheckThresholdBool
  unsigned flag = 0;      // CheckThresholdBool last argument
  std::size_t ruleCount = 0;  // DoBatchCheckThreshold
};

// Every call recorded so far for one device (or for all with nullptr), in order.
std::vector<HostCall> calls(const SMDVDevice* device = nullptr);
std::vector<CallKind> call_kinds(const SMDVDevice* device = nullptr);
void clear_calls();

// Called for every host call as it happens, on the calling thread. The runner
// uses it to show and store what devices do; tests mostly read calls().
// Set it before devices run; an empty function removes it.
void set_listener(std::function<void(const HostCall&)> listener);
// Turns recording into calls() off (a long run would otherwise grow without end).
void set_recording(bool on);

// Sockets written through SendSocketData: (socket id, byte count) per call.
std::vector<std::pair<int, std::size_t>> socket_writes(const SMDVDevice* device);

}  // namespace standin

// Access to the host-owned state of a device.
class StandInHostAccess {
 public:
  static void set_data_id(VDeviceInterface& device, unsigned int id);
  static void set_address(SMDVDevice& device, const std::string& address);
  static void set_pending_rules(SMDVDevice& device, std::vector<rule_value> rules);
  static std::vector<rule_value>& pending_rules(SMDVDevice& device);
  static std::map<std::string, SMDVDevice::BAOSetting>& bao_settings(SMDVDevice& device);
  static std::map<std::string, int>& signal_levels(SMDVDevice& device);
  static std::map<std::string, float>& signal_values(SMDVDevice& device);
  static bool data_ready(const SMDVDevice& device);
  static std::int16_t comm_status(const SMDVDevice& device);
  static unsigned char alarm_flag(const SMDVDevice& device);
  static void set_alarm_flag(SMDVDevice& device, unsigned char flag);
  static boost::posix_time::ptime last_update_time(const SMDVDevice& device);
  static int socket_id(const SMDSocketDevice& device);
  static void set_socket_id(SMDSocketDevice& device, int id);
  // The result that DoBatchCheckThreshold gives this device from now on.
  static void set_batch_result(const SMDVDevice& device, bool result);
};
