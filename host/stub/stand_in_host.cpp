// The stand-in host's implementation of the host framework.
#include "stand_in_host.h"

#include <mutex>
#include <unordered_map>

#include <boost/date_time/posix_time/posix_time.hpp>

namespace standin {
namespace {

// State shared by the free functions and the host methods below. One mutex guards every field, and
// since it is not recursive, code holding it must not call anything that locks it again, such as
// record or calls.
struct Recorder {
  std::mutex mutex;
  std::vector<HostCall> calls;
  std::function<void(const HostCall&)> listener;
  // Gates only the storing of calls; the listener is still told of each one while this is false,
  // and socket writes are stored regardless.
  bool recording = true;
  // Keyed by device address and used only to look up a preset answer; a device without an entry
  // gets false.
  std::unordered_map<const SMDVDevice*, bool> batchResults;
  // Device, then socket and byte count. Kept apart from calls, so a socket write shows up neither
  // in calls() nor at the listener.
  std::vector<std::pair<const SMDVDevice*, std::pair<int, std::size_t>>> socketWrites;
};

// The local static is built on first use, and C++ makes that initialisation thread-safe, so a
// device may report from any thread without a setup step.
Recorder& recorder() {
  static Recorder instance;
  return instance;
}

// Stores the call and then notifies the listener, on the thread that made the host call.
void record(HostCall call) {
  Recorder& r = recorder();
  std::function<void(const HostCall&)> listener;
  {
    std::lock_guard<std::mutex> lock(r.mutex);
    // Copied under the lock so that a concurrent set_listener cannot replace the function while it
    // is being invoked. The old listener may therefore still run once after it has been replaced.
    listener = r.listener;
    if (r.recording) r.calls.push_back(call);
  }
  // Runs after the lock is released, so a listener may itself use calls() or clear_calls() without
  // deadlocking.
  if (listener) listener(call);
}

HostCall make_call(const SMDVDevice* device, CallKind kind) {
  HostCall call;
  call.device = device;
  call.kind = kind;
  return call;
}

}  // namespace

const char* call_kind_name(CallKind kind) {
  switch (kind) {
    case CallKind::SendSP:
      return "SendSP";
    case CallKind::Reset:
      return "Reset";
    case CallKind::CheckThreshold:
      return "CheckThreshold";
    case CallKind::CheckThresholdBool:
      return "CheckThresholdBool";
    case CallKind::CheckAOReport:
      return "CheckAOReport";
    case CallKind::DoBatchCheckThreshold:
      return "DoBatchCheckThreshold";
    case CallKind::SaveDeviceHistory:
      return "SaveDeviceHistory";
    case CallKind::InitSetting:
      return "InitSetting";
  }
  return "?";
}

// Returns a copy, in the order recorded, that later calls do not change. A null device selects the
// calls of all devices.
std::vector<HostCall> calls(const SMDVDevice* device) {
  Recorder& r = recorder();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (device == nullptr) return r.calls;
  std::vector<HostCall> out;
  for (const HostCall& c : r.calls) {
    if (c.device == device) out.push_back(c);
  }
  return out;
}

std::vector<CallKind> call_kinds(const SMDVDevice* device) {
  std::vector<CallKind> out;
  for (const HostCall& c : calls(device)) out.push_back(c.kind);
  return out;
}

// Empties both logs but keeps the listener, the recording switch and the preset batch results.
void clear_calls() {
  Recorder& r = recorder();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.calls.clear();
  r.socketWrites.clear();
}

void set_listener(std::function<void(const HostCall&)> listener) {
  Recorder& r = recorder();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.listener = std::move(listener);
}

void set_recording(bool on) {
  Recorder& r = recorder();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.recording = on;
}

// Unlike calls(), null is no wildcard here: entries are stored with the sending device's address,
// so null matches nothing.
std::vector<std::pair<int, std::size_t>> socket_writes(const SMDVDevice* device) {
  Recorder& r = recorder();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::vector<std::pair<int, std::size_t>> out;
  for (const auto& w : r.socketWrites) {
    if (w.first == device) out.push_back(w.second);
  }
  return out;
}

}  // namespace standin

using standin::CallKind;
using standin::HostCall;

// Packs the time as year (low byte first), month, day, hour, minute, second, dropping fractions of
// a second. 2024-03-05 14:07:09 gives E8 07 03 05 0E 07 09, as 2024 is 0x07E8.
ttime_t get_ttime(boost::posix_time::ptime time) {
  ttime_t value{};
  // Special values, such as the not_a_date_time of a default-constructed ptime, have no calendar
  // fields to split, so they become seven zero bytes.
  if (time.is_special()) return value;
  const auto date = time.date();
  const auto clock = time.time_of_day();
  const unsigned year = static_cast<unsigned>(date.year());
  value.bytes[0] = static_cast<unsigned char>(year & 0xFFu);
  value.bytes[1] = static_cast<unsigned char>(year >> 8);
  value.bytes[2] = static_cast<unsigned char>(date.month().as_number());
  value.bytes[3] = static_cast<unsigned char>(date.day().as_number());
  value.bytes[4] = static_cast<unsigned char>(clock.hours());
  value.bytes[5] = static_cast<unsigned char>(clock.minutes());
  value.bytes[6] = static_cast<unsigned char>(clock.seconds());
  return value;
}

// VDeviceInterface

bool VDeviceInterface::LoadFromCache(const unsigned char*, int) { return false; }
void VDeviceInterface::RoundDone() {}
VDeviceInterface::~VDeviceInterface() = default;

// SMDVDevice

SMDVDevice::SMDVDevice() = default;

SMDVDevice::~SMDVDevice() {
  standin::Recorder& r = standin::recorder();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Without this, a new device allocated at the same address would inherit the preset batch result
  // of the destroyed one.
  r.batchResults.erase(this);
}

int SMDVDevice::DeviceIoControl(int, const void*, int, void*, int, int& returned) {
  returned = 0;
  return 0;
}

void SMDVDevice::Reset() { standin::record(standin::make_call(this, CallKind::Reset)); }

int SMDVDevice::InitV(SMDVDevice*, unsigned int dataId, const Json::Value& setting) {
  // Set before InitSetting, which is virtual, so a device's override already sees its id through
  // DataId().
  dataId_ = dataId;
  return InitSetting(setting);
}

int SMDVDevice::Init(std::weak_ptr<SMDController>, unsigned int dataId,
                     const Json::Value& setting) {
  dataId_ = dataId;
  return InitSetting(setting);
}

// Recorded only when this base version runs, so an override that does not call it leaves no
// InitSetting entry.
int SMDVDevice::InitSetting(const Json::Value&) {
  standin::record(standin::make_call(this, CallKind::InitSetting));
  return 1;
}

bool SMDVDevice::IsSupportDevice(const std::string& type) const { return type == deviceType_; }

int SMDVDevice::SendSP(int channel, const unsigned char* data, unsigned int length, bool force) {
  HostCall call = standin::make_call(this, CallKind::SendSP);
  call.channel = channel;
  call.force = force;
  // The bytes are copied, so the caller may reuse its buffer at once; null data leaves the
  // recorded bytes empty whatever the length.
  if (data != nullptr) call.bytes.assign(data, data + length);
  standin::record(std::move(call));
  return 0;
}

int SMDVDevice::SendDelayData(int) { return 0; }
int SMDVDevice::SendDoData(int, char) { return 0; }
int SMDVDevice::ReadDi(int) { return 0; }
float SMDVDevice::ReadAi(int) { return 0.0f; }
float SMDVDevice::Get_SP_Value(unsigned int, const std::string&) { return 0.0f; }

bool SMDVDevice::CheckThreshold(const std::string& id, const std::string& name, const float& value,
                                int flag) {
  HostCall call = standin::make_call(this, CallKind::CheckThreshold);
  call.id = id;
  call.name = name;
  call.value = value;
  // The flag is stored in level here, whereas CheckThresholdBool fills both level and flag.
  call.level = flag;
  standin::record(std::move(call));
  return false;
}

bool SMDVDevice::CheckThresholdBool(int level, const std::string& signalName,
                                    const std::string& alarmId, const std::string& valueText,
                                    const std::string& message, bool active, unsigned short flag) {
  HostCall call = standin::make_call(this, CallKind::CheckThresholdBool);
  call.level = level;
  call.name = signalName;
  call.id = alarmId;
  call.valueText = valueText;
  call.message = message;
  call.active = active;
  call.flag = flag;
  standin::record(std::move(call));
  return false;
}

// Answers true for every value without consulting baoSettingMap_.
bool SMDVDevice::CheckAOReport(const std::string& signalId, float value) {
  HostCall call = standin::make_call(this, CallKind::CheckAOReport);
  call.id = signalId;
  call.value = value;
  standin::record(std::move(call));
  return true;
}

// Keeps only the number of rules, not their contents, and returns the result preset through
// set_batch_result.
bool SMDVDevice::DoBatchCheckThreshold(const std::vector<rule_value>& rules) {
  HostCall call = standin::make_call(this, CallKind::DoBatchCheckThreshold);
  call.ruleCount = rules.size();
  bool result = false;
  {
    // The lookup has its own scope because record locks the same mutex; calling it with the lock
    // held would deadlock.
    standin::Recorder& r = standin::recorder();
    std::lock_guard<std::mutex> lock(r.mutex);
    auto it = r.batchResults.find(this);
    if (it != r.batchResults.end()) result = it->second;
  }
  standin::record(std::move(call));
  return result;
}

void SMDVDevice::SaveDeviceHistory(const unsigned char* data, unsigned int length) {
  HostCall call = standin::make_call(this, CallKind::SaveDeviceHistory);
  if (data != nullptr) call.bytes.assign(data, data + length);
  standin::record(std::move(call));
}

// SMDSocketDevice

SMDSocketDevice::SMDSocketDevice() = default;
SMDSocketDevice::~SMDSocketDevice() = default;

int SMDSocketDevice::Init(std::weak_ptr<SMDController> controller, unsigned int dataId,
                          const Json::Value& setting) {
  // The qualified name calls the base version directly; an unqualified Init would dispatch back to
  // this override and recurse.
  return SMDVDevice::Init(std::move(controller), dataId, setting);
}

int SMDSocketDevice::process(int socket, unsigned char* data, int length) {
  // Virtual, so the data reaches the device's own process_data, whose result is passed back
  // unchanged.
  return process_data(socket, data, length);
}

// The SendSocketData overloads without a socket argument send to the id stored here; until one is
// set it is -1.
void SMDSocketDevice::OnConnected(int socket) { socketId_ = socket; }
int SMDSocketDevice::RefreshStatus() { return 0; }
int SMDSocketDevice::StartSocket(const std::string&, unsigned short) { return -1; }
void SMDSocketDevice::CloseSocket(int) {}

// Sends nothing: it logs the length and reports it all as written. The payload itself is not kept.
int SMDSocketDevice::SendSocketData(int socket, const unsigned char*, unsigned int length) {
  standin::Recorder& r = standin::recorder();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.socketWrites.push_back({this, {socket, length}});
  return static_cast<int>(length);
}

int SMDSocketDevice::SendSocketData(int socket,
                                    const std::vector<boost::asio::const_buffer>& buffers) {
  // The buffers count as one write: two of 7 and 20 bytes give a single entry of 27.
  std::size_t total = 0;
  for (const auto& b : buffers) total += b.size();
  standin::Recorder& r = standin::recorder();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.socketWrites.push_back({this, {socket, total}});
  return static_cast<int>(total);
}

// Provider

Provider::~Provider() = default;

// StandInHostAccess

void StandInHostAccess::set_data_id(VDeviceInterface& device, unsigned int id) {
  device.dataId_ = id;
}
void StandInHostAccess::set_address(SMDVDevice& device, const std::string& address) {
  device.ip_ = address;
}
void StandInHostAccess::set_pending_rules(SMDVDevice& device, std::vector<rule_value> rules) {
  device.pendingRules_ = std::move(rules);
}
// A reference to the device's own list, not a copy, so edits reach the device directly and no lock
// is taken. The three map accessors below work the same way.
std::vector<rule_value>& StandInHostAccess::pending_rules(SMDVDevice& device) {
  return device.pendingRules_;
}
std::map<std::string, SMDVDevice::BAOSetting>& StandInHostAccess::bao_settings(SMDVDevice& device) {
  return device.baoSettingMap_;
}
std::map<std::string, int>& StandInHostAccess::signal_levels(SMDVDevice& device) {
  return device.signalLevels_;
}
std::map<std::string, float>& StandInHostAccess::signal_values(SMDVDevice& device) {
  return device.signalValues_;
}
bool StandInHostAccess::data_ready(const SMDVDevice& device) { return device.dataReady_; }
std::int16_t StandInHostAccess::comm_status(const SMDVDevice& device) {
  // Read while a sampler thread may store it, as a host does.
  return __atomic_load_n(&device.commStatus_, __ATOMIC_RELAXED);
}
unsigned char StandInHostAccess::alarm_flag(const SMDVDevice& device) { return device.alarmFlag_; }
void StandInHostAccess::set_alarm_flag(SMDVDevice& device, unsigned char flag) {
  device.alarmFlag_ = flag;
}
boost::posix_time::ptime StandInHostAccess::last_update_time(const SMDVDevice& device) {
  return device.lastUpdateTime_;
}
int StandInHostAccess::socket_id(const SMDSocketDevice& device) { return device.socketId_; }
void StandInHostAccess::set_socket_id(SMDSocketDevice& device, int id) { device.socketId_ = id; }
// The result stays in force for each later batch check of this device until it is set again or the
// device is destroyed.
void StandInHostAccess::set_batch_result(const SMDVDevice& device, bool result) {
  standin::Recorder& r = standin::recorder();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.batchResults[&device] = result;
}
