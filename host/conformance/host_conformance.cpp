// Does the host framework in use (ours or an SDK's, through the seam) fit
// what the plug-in and the data-device layer rely on? Every item is checked
// here at compile time, and a mismatch names the item: a plug-in built
// against declarations that differ from the host's would write host state at
// the wrong places and call the wrong functions, silently.
//
// What a compiler cannot tell - the vtable slot of each virtual and the
// order of the bases in memory - is checked at run time by host_slot_probe
// (slot_probe.cpp, built beside the plug-in from the same declarations).
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "tavrel_host.h"

namespace tavrel_conformance {

// The type a pointer to data member points at; void for anything else (a
// missing member, a static one, a function).
template <typename P>
struct member_type {
  using type = void;
};
template <typename T, typename C>
struct member_type<T C::*> {
  using type = std::conditional_t<std::is_member_object_pointer_v<T C::*>, T, void>;
};

// A view from inside the device's host base: the members the device reads or
// writes are protected, so only a derived class may name them.
struct DeviceView : SMDSocketDevice {
#define TAVREL_MEMBER_PROBE(member)                                \
  template <typename V, typename = void>                           \
  struct member##type {                                            \
    using type = void;                                             \
  };                                                               \
  template <typename V>                                            \
  struct member##type<V, std::void_t<decltype(&V::member)>> {      \
    using type = typename member_type<decltype(&V::member)>::type; \
  };
  TAVREL_MEMBER_PROBE(deviceType_)
  TAVREL_MEMBER_PROBE(ip_)
  TAVREL_MEMBER_PROBE(socketId_)
  TAVREL_MEMBER_PROBE(lastUpdateTime_)
  TAVREL_MEMBER_PROBE(dataReady_)
  TAVREL_MEMBER_PROBE(commStatus_)
  TAVREL_MEMBER_PROBE(alarmFlag_)
  TAVREL_MEMBER_PROBE(pendingRules_)
  TAVREL_MEMBER_PROBE(signalLevels_)
  TAVREL_MEMBER_PROBE(signalValues_)
  TAVREL_MEMBER_PROBE(baoSettingMap_)
#undef TAVREL_MEMBER_PROBE
};

#define TAVREL_MEMBER_IS(owner, member, ...)                                             \
  static_assert(std::is_same_v<DeviceView::member##type<DeviceView>::type, __VA_ARGS__>, \
                "host declarations: " #owner "::" #member " must be " #__VA_ARGS__)

// Public fields of a host structure (one probe per field name).
template <typename T>
using public_member_t = typename member_type<T>::type;
#define TAVREL_FIELD_PROBE(field)                          \
  template <typename V, typename = void>                   \
  struct field##_of {                                      \
    using type = void;                                     \
  };                                                       \
  template <typename V>                                    \
  struct field##_of<V, std::void_t<decltype(&V::field)>> { \
    using type = public_member_t<decltype(&V::field)>;     \
  };
#define TAVREL_FIELD_IS(owner, field, ...)                            \
  static_assert(std::is_same_v<field##_of<owner>::type, __VA_ARGS__>, \
                "host declarations: " #owner "::" #field " must be " #__VA_ARGS__)

// A function the device calls or overrides, with its exact signature. The
// pointer type is given for the class the device calls it through; one
// declared in a base converts to it.
#define TAVREL_FUNCTION_PROBE(tag, cls, function) \
  template <typename P, typename = void>          \
  struct tag : std::false_type {};                \
  template <typename P>                           \
  struct tag<P, std::void_t<decltype(static_cast<P>(&cls::function))>> : std::true_type {};
#define TAVREL_FUNCTION_IS(tag, pointer, text) \
  static_assert(tag<pointer>::value, "host declarations: " text)

// ---- Classes and their bases -------------------------------------------

template <typename Base, typename Derived>
constexpr bool derives_publicly =
    std::conjunction_v<std::is_base_of<Base, Derived>, std::is_convertible<Derived*, Base*>>;

static_assert(derives_publicly<VDeviceInterface, SMDVDevice>,
              "host declarations: SMDVDevice must derive publicly from VDeviceInterface");
static_assert(derives_publicly<SMDVDevice, SMDSocketDevice>,
              "host declarations: SMDSocketDevice must derive publicly from SMDVDevice");
static_assert(derives_publicly<Provider, SMDSocketDeviceProvider>,
              "host declarations: SMDSocketDeviceProvider must derive publicly from Provider");
static_assert(std::has_virtual_destructor_v<VDeviceInterface>,
              "host declarations: VDeviceInterface must have a virtual destructor");
static_assert(std::has_virtual_destructor_v<Provider>,
              "host declarations: Provider must have a virtual destructor");

// The device is built on SMDSocketDevice's default constructor and supplies
// process_data and nothing else that the host leaves pure.
struct MinimalDevice : SMDSocketDevice {
  int process_data(int, unsigned char*, int) override { return 0; }
};
static_assert(std::is_default_constructible_v<MinimalDevice>,
              "host declarations: SMDSocketDevice must be default-constructible by a derived "
              "device whose only override is process_data");
static_assert(std::is_destructible_v<MinimalDevice>,
              "host declarations: SMDSocketDevice must have an accessible destructor");
struct MinimalProvider : SMDSocketDeviceProvider {
  SMDSocketDevice* create() const override { return nullptr; }
};
static_assert(std::is_default_constructible_v<MinimalProvider>,
              "host declarations: SMDSocketDeviceProvider must be default-constructible by a "
              "derived provider whose only override is create");

// ---- Base state the device reads or writes ------------------------------

TAVREL_MEMBER_IS(VDeviceInterface, deviceType_, std::string);
TAVREL_MEMBER_IS(SMDVDevice, ip_, std::string);
TAVREL_MEMBER_IS(SMDSocketDevice, socketId_, int);
TAVREL_MEMBER_IS(SMDVDevice, lastUpdateTime_, boost::posix_time::ptime);
TAVREL_MEMBER_IS(SMDVDevice, dataReady_, bool);
TAVREL_MEMBER_IS(SMDVDevice, commStatus_, std::int16_t);
TAVREL_MEMBER_IS(SMDVDevice, alarmFlag_, unsigned char);
TAVREL_MEMBER_IS(SMDVDevice, pendingRules_, std::vector<rule_value>);
TAVREL_MEMBER_IS(SMDVDevice, signalLevels_, std::map<std::string, int>);
TAVREL_MEMBER_IS(SMDVDevice, signalValues_, std::map<std::string, float>);
TAVREL_MEMBER_IS(SMDVDevice, baoSettingMap_, std::map<std::string, SMDVDevice::BAOSetting>);

// ---- Host value types ----------------------------------------------------

TAVREL_FIELD_PROBE(absEnable)
TAVREL_FIELD_PROBE(absDelta)
TAVREL_FIELD_PROBE(percentEnable)
TAVREL_FIELD_PROBE(percent)
TAVREL_FIELD_PROBE(periodEnable)
TAVREL_FIELD_PROBE(periodMinutes)
TAVREL_FIELD_PROBE(lastReportTime)
TAVREL_FIELD_PROBE(lastReportValue)
TAVREL_FIELD_IS(SMDVDevice::BAOSetting, absEnable, bool);
TAVREL_FIELD_IS(SMDVDevice::BAOSetting, absDelta, float);
TAVREL_FIELD_IS(SMDVDevice::BAOSetting, percentEnable, bool);
TAVREL_FIELD_IS(SMDVDevice::BAOSetting, percent, float);
TAVREL_FIELD_IS(SMDVDevice::BAOSetting, periodEnable, bool);
TAVREL_FIELD_IS(SMDVDevice::BAOSetting, periodMinutes, float);
TAVREL_FIELD_IS(SMDVDevice::BAOSetting, lastReportTime, std::uint32_t);
TAVREL_FIELD_IS(SMDVDevice::BAOSetting, lastReportValue, float);
static_assert(std::is_copy_constructible_v<SMDVDevice::BAOSetting>,
              "host declarations: SMDVDevice::BAOSetting must be copy-constructible");

static_assert(std::is_copy_constructible_v<rule_value> && std::is_destructible_v<rule_value>,
              "host declarations: rule_value must be a complete, copyable type");

// The record stores the time value byte for byte in its 7-byte update_time.
TAVREL_FIELD_PROBE(bytes)
TAVREL_FIELD_IS(ttime_t, bytes, unsigned char[7]);
static_assert(sizeof(ttime_t) == 7 && std::is_trivially_copyable_v<ttime_t>,
              "host declarations: ttime_t must be a trivially copyable 7-byte value");

// ---- Host functions the device calls --------------------------------------

template <typename F, typename = void>
struct get_ttime_is : std::false_type {};
template <typename F>
struct get_ttime_is<F, std::void_t<decltype(static_cast<F>(&get_ttime))>> : std::true_type {};
static_assert(get_ttime_is<ttime_t (*)(boost::posix_time::ptime)>::value,
              "host declarations: get_ttime must be ttime_t get_ttime(boost::posix_time::ptime)");

using D = SMDSocketDevice;
TAVREL_FUNCTION_PROBE(has_DataId, D, DataId)
TAVREL_FUNCTION_PROBE(has_DeviceType, D, DeviceType)
TAVREL_FUNCTION_PROBE(has_HostInitSetting, SMDVDevice, InitSetting)
TAVREL_FUNCTION_PROBE(has_SendSP, D, SendSP)
TAVREL_FUNCTION_PROBE(has_Reset, D, Reset)
TAVREL_FUNCTION_PROBE(has_CheckThreshold, D, CheckThreshold)
TAVREL_FUNCTION_PROBE(has_CheckThresholdBool, D, CheckThresholdBool)
TAVREL_FUNCTION_PROBE(has_CheckAOReport, D, CheckAOReport)
TAVREL_FUNCTION_PROBE(has_DoBatchCheckThreshold, D, DoBatchCheckThreshold)
TAVREL_FUNCTION_PROBE(has_SaveDeviceHistory, D, SaveDeviceHistory)
TAVREL_FUNCTION_PROBE(has_SendSocketData, D, SendSocketData)
TAVREL_FUNCTION_PROBE(has_create, Provider, create)

TAVREL_FUNCTION_IS(has_DataId, unsigned int (D::*)() const,
                   "VDeviceInterface::DataId must be unsigned int DataId() const");
TAVREL_FUNCTION_IS(has_DeviceType, const std::string& (D::*)() const,
                   "VDeviceInterface::DeviceType must be const std::string& DeviceType() const");
TAVREL_FUNCTION_IS(has_HostInitSetting, int (SMDVDevice::*)(const Json::Value&),
                   "SMDVDevice::InitSetting must be int InitSetting(const Json::Value&)");
TAVREL_FUNCTION_IS(has_SendSP, int (D::*)(int, const unsigned char*, unsigned int, bool),
                   "SMDVDevice::SendSP must be int SendSP(int, const unsigned char*, unsigned "
                   "int, bool)");
TAVREL_FUNCTION_IS(has_Reset, void (D::*)(), "SMDVDevice::Reset must be void Reset()");
TAVREL_FUNCTION_IS(has_CheckThreshold,
                   bool (D::*)(const std::string&, const std::string&, const float&, int),
                   "SMDVDevice::CheckThreshold must be bool CheckThreshold(const std::string&, "
                   "const std::string&, const float&, int)");
TAVREL_FUNCTION_IS(has_CheckThresholdBool,
                   bool (D::*)(int, const std::string&, const std::string&, const std::string&,
                               const std::string&, bool, unsigned short),
                   "SMDVDevice::CheckThresholdBool must be bool CheckThresholdBool(int, const "
                   "std::string&, const std::string&, const std::string&, const std::string&, "
                   "bool, unsigned short)");
TAVREL_FUNCTION_IS(has_CheckAOReport, bool (D::*)(const std::string&, float),
                   "SMDVDevice::CheckAOReport must be bool CheckAOReport(const std::string&, "
                   "float)");
TAVREL_FUNCTION_IS(has_DoBatchCheckThreshold, bool (D::*)(const std::vector<rule_value>&),
                   "SMDVDevice::DoBatchCheckThreshold must be bool DoBatchCheckThreshold(const "
                   "std::vector<rule_value>&)");
TAVREL_FUNCTION_IS(has_SaveDeviceHistory, void (D::*)(const unsigned char*, unsigned int),
                   "SMDVDevice::SaveDeviceHistory must be void SaveDeviceHistory(const unsigned "
                   "char*, unsigned int)");
TAVREL_FUNCTION_IS(has_SendSocketData, int (D::*)(int, const unsigned char*, unsigned int),
                   "SMDSocketDevice::SendSocketData must have the overload int "
                   "SendSocketData(int, const unsigned char*, unsigned int)");
TAVREL_FUNCTION_IS(has_SendSocketData,
                   int (D::*)(int, const std::vector<boost::asio::const_buffer>&),
                   "SMDSocketDevice::SendSocketData must have the overload int "
                   "SendSocketData(int, const std::vector<boost::asio::const_buffer>&)");
TAVREL_FUNCTION_IS(has_create, SMDSocketDevice* (Provider::*)() const,
                   "Provider::create must be SMDSocketDevice* create() const");

// ---- Virtual functions the device overrides --------------------------------

TAVREL_FUNCTION_PROBE(has_LoadFromCache, D, LoadFromCache)
TAVREL_FUNCTION_PROBE(has_RoundDone, D, RoundDone)
TAVREL_FUNCTION_PROBE(has_InitSetting, D, InitSetting)
TAVREL_FUNCTION_PROBE(has_process_data, D, process_data)
TAVREL_FUNCTION_PROBE(has_RefreshStatus, D, RefreshStatus)

TAVREL_FUNCTION_IS(has_LoadFromCache, bool (D::*)(const unsigned char*, int),
                   "VDeviceInterface::LoadFromCache must have the overload bool "
                   "LoadFromCache(const unsigned char*, int)");
TAVREL_FUNCTION_IS(has_RoundDone, void (D::*)(),
                   "VDeviceInterface::RoundDone must be void "
                   "RoundDone()");
TAVREL_FUNCTION_IS(has_InitSetting, int (D::*)(const Json::Value&),
                   "SMDVDevice::InitSetting must be int InitSetting(const Json::Value&)");
TAVREL_FUNCTION_IS(has_process_data, int (D::*)(int, unsigned char*, int),
                   "SMDSocketDevice::process_data must be int process_data(int, unsigned char*, "
                   "int)");
TAVREL_FUNCTION_IS(has_RefreshStatus, int (D::*)(),
                   "SMDSocketDevice::RefreshStatus must be int "
                   "RefreshStatus()");

// That they are virtual: C++ has no trait for it, so this class overrides
// each one; a compiler names the function that does not override anything.
struct OverridesEach final : SMDSocketDevice {
  ~OverridesEach() override = default;
  bool LoadFromCache(const unsigned char*, int) override { return false; }
  void RoundDone() override {}
  int InitSetting(const Json::Value&) override { return 0; }
  int process_data(int, unsigned char*, int) override { return 0; }
  int RefreshStatus() override { return 0; }
};

}  // namespace tavrel_conformance
