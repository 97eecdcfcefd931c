// A host SDK as a real one would look: our declarations of the host
// framework with more host state before and between the members the device
// uses, and more non-virtual host functions (overloads among them). The
// virtual functions are the same, in the same order. A plug-in and a
// stand-in host built from this header agree with each other; each offset of
// the device's base state differs from the one our own declarations give.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/value.h>
#include <boost/asio/buffer.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>

class SMDController;
class SMDVDevice;
class StandInHostAccess;  // the stand-in host's test and runner access

// One rule gathered during a round for the host's batch check. Its contents
// are the host's; a device only counts, forwards and empties the list.
struct rule_value {
  std::string id;
  float value = 0.0f;
  int level = 0;
};

// The host's 7-byte time value, as get_ttime returns it and records store it.
struct ttime_t {
  unsigned char bytes[7];
};
static_assert(sizeof(ttime_t) == 7, "time value must be 7 bytes");

// Converts a time to the host's 7-byte time value.
ttime_t get_ttime(boost::posix_time::ptime time);

class VDeviceInterface {
 public:
  // Per-value queries; the default answers none of them.
  virtual float Get_Value(unsigned int, const std::string&) const {
    throw std::out_of_range("数据未就绪");
  }
  // Restores a record the host kept; forwards to the byte form.
  virtual bool LoadFromCache(const std::string& bytes) {
    return LoadFromCache(reinterpret_cast<const unsigned char*>(bytes.data()),
                         static_cast<int>(bytes.size()));
  }
  virtual bool LoadFromCache(const unsigned char* data, int length);
  virtual unsigned int DataId() const { return dataId_; }
  virtual const std::string& DeviceType() const { return deviceType_; }
  virtual int DeviceIoControl(int code, const void* in, int inLength, void* out, int outLength,
                              int& returned) = 0;
  virtual void RoundDone();
  virtual bool UseControllerDb() { return useControllerDb_; }
  virtual ~VDeviceInterface();

  // Host bookkeeping the device never touches.
  std::uint64_t HostObjectId() const { return hostObjectId_; }
  const std::string& HostLabel() const;

 protected:
  std::uint64_t hostObjectId_ = 0x5eed5eed5eedULL;
  std::string hostLabel_ = "extended-sdk";
  unsigned int dataId_ = 0;
  std::uint16_t protocolVersion_ = 3;
  std::string deviceType_;
  char vendorTag_[5] = {'x', 's', 'd', 'k', 0};
  bool useControllerDb_ = false;

  friend class StandInHostAccess;
};

class SMDVDevice : public VDeviceInterface {
 public:
  // A signal's analog report setting, kept by the host per signal id.
  struct BAOSetting {
    std::uint8_t kind = 7;
    bool absEnable = false;
    double absScale = 1.0;
    float absDelta = 0.0f;
    bool percentEnable = false;
    float percent = 0.0f;
    bool periodEnable = false;
    float periodMinutes = 0.0f;
    std::uint32_t lastReportTime = 0;
    std::string unit = "V";
    float lastReportValue = 0.0f;
  };

  SMDVDevice();
  ~SMDVDevice() override;

  int DeviceIoControl(int code, const void* in, int inLength, void* out, int outLength,
                      int& returned) override;
  virtual void Reset();
  virtual int InitV(SMDVDevice* parent, unsigned int dataId, const Json::Value& setting);
  virtual int Init(std::weak_ptr<SMDController> controller, unsigned int dataId,
                   const Json::Value& setting);
  virtual int InitSetting(const Json::Value& setting);
  virtual bool IsSupportDevice(const std::string& type) const;
  virtual std::shared_ptr<SMDVDevice> GetChildVDevice(unsigned int) { return {}; }
  virtual std::vector<std::shared_ptr<SMDVDevice>> GetAllChildVDevices() { return {}; }
  virtual int SendSP(int channel, const unsigned char* data, unsigned int length, bool force);
  virtual int SendDelayData(int channel);
  virtual int SendDoData(int channel, char value);
  virtual int ReadDi(int channel);
  virtual float ReadAi(int channel);
  virtual float Get_SP_Value(unsigned int index, const std::string& name);

  // Host services a round calls.
  bool CheckThreshold(const std::string& id, const std::string& name, const float& value, int flag);
  bool CheckThresholdBool(int level, const std::string& signalName, const std::string& alarmId,
                          const std::string& valueText, const std::string& message, bool active,
                          unsigned short flag);
  bool CheckAOReport(const std::string& signalId, float value);
  // Overloads a real SDK carries beside the ones the device calls.
  bool CheckAOReport(const std::string& signalId, double value, bool force);
  void SaveDeviceHistory(const std::vector<unsigned char>& record);
  int ChannelCount() const { return static_cast<int>(channelNames_.size()); }
  void MarkOffline();
  bool DoBatchCheckThreshold(const std::vector<rule_value>& rules);
  void SaveDeviceHistory(const unsigned char* data, unsigned int length);

 protected:
  std::vector<std::string> channelNames_{"ch0", "ch1"};
  double scanPeriodSeconds_ = 5.0;
  std::string ip_;
  unsigned short port_ = 161;
  boost::posix_time::ptime lastUpdateTime_;
  boost::posix_time::ptime lastOfflineTime_;
  bool dataReady_ = false;
  char siteCode_[13] = "SITE-0001";
  std::int16_t commStatus_ = 0;
  std::int64_t roundCounter_ = 0;
  unsigned char alarmFlag_ = 0;
  std::map<int, std::string> channelLabels_;
  std::vector<rule_value> pendingRules_;
  float deadband_ = 0.5f;
  std::map<std::string, int> signalLevels_;
  std::map<std::string, std::string> signalUnits_;
  std::map<std::string, float> signalValues_;
  std::uint32_t historyFlags_ = 0xA5A5A5A5u;
  std::map<std::string, BAOSetting> baoSettingMap_;
  std::string lastError_;

  friend class StandInHostAccess;
};

class SMDSocketDevice : public SMDVDevice {
 public:
  SMDSocketDevice();
  ~SMDSocketDevice() override;

  int Init(std::weak_ptr<SMDController> controller, unsigned int dataId,
           const Json::Value& setting) override;
  virtual int process(int socket, unsigned char* data, int length);
  virtual int process_data(int socket, unsigned char* data, int length) = 0;
  virtual void OnConnected(int socket);
  virtual int RefreshStatus();
  virtual int StartSocket(const std::string& address, unsigned short port);
  virtual void CloseSocket(int socket);
  virtual int SendSocketData(const unsigned char* data, unsigned int length) {
    return SendSocketData(socketId_, data, length);
  }
  virtual int SendSocketData(int socket, const unsigned char* data, unsigned int length);
  virtual int SendSocketData(const std::vector<boost::asio::const_buffer>& buffers) {
    return SendSocketData(socketId_, buffers);
  }
  virtual int SendSocketData(int socket, const std::vector<boost::asio::const_buffer>& buffers);

 protected:
  std::string remoteHost_;
  unsigned short remotePort_ = 0;
  int socketId_ = -1;
  std::vector<unsigned char> receiveBuffer_;

  friend class StandInHostAccess;
};

// Factory of one kind of device; the host keeps providers in shared ownership.
class Provider {
 public:
  virtual ~Provider();
  // A new device; the caller owns it and deletes it through its virtual destructor.
  virtual SMDSocketDevice* create() const = 0;
};

class SMDSocketDeviceProvider : public Provider {};

// The entry point every plug-in exports with C linkage.
using get_providers_fn = std::vector<std::shared_ptr<Provider>> (*)();
