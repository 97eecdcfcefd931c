// Declarations of the host device framework that plug-ins are built against.
//
// The host process defines every non-inline member below; a plug-in never
// links an implementation of them, its references are resolved from the
// process that loads it. The order of the virtual functions is part of the
// binary interface with the host: a real host's vtables are laid out in
// exactly this order, so new virtuals must never be inserted or reordered.
//
// Nothing includes this file by name: the seam (host/seam/tavrel_host.h)
// does, unless the build names a host SDK's header instead.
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

 protected:
  unsigned int dataId_ = 0;
  std::string deviceType_;
  bool useControllerDb_ = false;

  friend class StandInHostAccess;
};

class SMDVDevice : public VDeviceInterface {
 public:
  // A signal's analog report setting, kept by the host per signal id.
  struct BAOSetting {
    bool absEnable = false;
    float absDelta = 0.0f;
    bool percentEnable = false;
    float percent = 0.0f;
    bool periodEnable = false;
    float periodMinutes = 0.0f;
    std::uint32_t lastReportTime = 0;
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
  bool DoBatchCheckThreshold(const std::vector<rule_value>& rules);
  void SaveDeviceHistory(const unsigned char* data, unsigned int length);

 protected:
  std::string ip_;
  boost::posix_time::ptime lastUpdateTime_;
  bool dataReady_ = false;
  std::int16_t commStatus_ = 0;
  unsigned char alarmFlag_ = 0;
  std::vector<rule_value> pendingRules_;
  std::map<std::string, int> signalLevels_;
  std::map<std::string, float> signalValues_;
  std::map<std::string, BAOSetting> baoSettingMap_;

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
  int socketId_ = -1;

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
