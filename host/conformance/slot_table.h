// The device's vtable slot table, and a reader of the slot each virtual
// function of the host declarations in use actually occupies. A real host
// calls its virtuals through these slots, so the plug-in's must match.
//
// The slot is read from a pointer to member function, as the Itanium C++ ABI
// lays it out (two words, ptr and adj). For a virtual function ptr is
// 1 + the byte offset of its entry in the vtable; the ARM variant of the ABI
// keeps the offset in ptr as it is and marks "virtual" in adj's low bit.
//
// Destructors have no pointer to member. In the Itanium ABI a virtual
// destructor takes two slots (complete-object and deleting destructor), so
// the table has the function after the destructor two slots further on.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tavrel_host.h"

namespace slot_table {

struct Reading {
  bool isVirtual = false;
  std::ptrdiff_t slot = -1;  // -1 unless virtual
};

template <typename Pointer>
Reading read_slot(Pointer function) {
  static_assert(sizeof(Pointer) == 2 * sizeof(std::ptrdiff_t),
                "a member function pointer of the Itanium C++ ABI is two words");
  std::ptrdiff_t word[2];
  std::memcpy(word, &function, sizeof word);
  const auto entry = static_cast<std::ptrdiff_t>(sizeof(void*));
#if defined(__arm__) || defined(__aarch64__)
  const bool isVirtual = (word[1] & 1) != 0;
  const std::ptrdiff_t offset = word[0];
#else
  const bool isVirtual = (word[0] & 1) != 0;
  const std::ptrdiff_t offset = word[0] - 1;
#endif
  return isVirtual ? Reading{true, offset / entry} : Reading{false, -1};
}

struct Entry {
  const char* function;
  std::ptrdiff_t expected;
  Reading actual;
};

// Slots of the destructor in the device's vtable (between UseControllerDb
// and Reset), and of the provider's.
constexpr std::ptrdiff_t kDeviceDestructorSlot = 8;
constexpr std::ptrdiff_t kProviderDestructorSlot = 0;

// signature: the parameter list with its qualifiers, e.g. (int) const.
#define TAVREL_SLOT(slot, owner, name, result, signature)                                     \
  Entry {                                                                                     \
#owner "::" #name #signature, slot,                                                       \
        read_slot(static_cast <result(SMDSocketDevice::*) signature>(&SMDSocketDevice::name)) \
  }

// Every virtual of the device's host bases, in the host's vtable order.
inline std::vector<Entry> host_device_slots() {
  using Children = std::vector<std::shared_ptr<SMDVDevice>>;
  return {
      TAVREL_SLOT(0, VDeviceInterface, Get_Value, float, (unsigned int, const std::string&) const),
      TAVREL_SLOT(1, VDeviceInterface, LoadFromCache, bool, (const std::string&)),
      TAVREL_SLOT(2, VDeviceInterface, LoadFromCache, bool, (const unsigned char*, int)),
      TAVREL_SLOT(3, VDeviceInterface, DataId, unsigned int, () const),
      TAVREL_SLOT(4, VDeviceInterface, DeviceType, const std::string&, () const),
      TAVREL_SLOT(5, SMDVDevice, DeviceIoControl, int, (int, const void*, int, void*, int, int&)),
      TAVREL_SLOT(6, VDeviceInterface, RoundDone, void, ()),
      TAVREL_SLOT(7, VDeviceInterface, UseControllerDb, bool, ()),
      // 8 and 9: the destructor
      TAVREL_SLOT(10, SMDVDevice, Reset, void, ()),
      TAVREL_SLOT(11, SMDVDevice, InitV, int, (SMDVDevice*, unsigned int, const Json::Value&)),
      TAVREL_SLOT(12, SMDSocketDevice, Init, int,
                  (std::weak_ptr<SMDController>, unsigned int, const Json::Value&)),
      TAVREL_SLOT(13, SMDVDevice, InitSetting, int, (const Json::Value&)),
      TAVREL_SLOT(14, SMDVDevice, IsSupportDevice, bool, (const std::string&) const),
      TAVREL_SLOT(15, SMDVDevice, GetChildVDevice, std::shared_ptr<SMDVDevice>, (unsigned int)),
      TAVREL_SLOT(16, SMDVDevice, GetAllChildVDevices, Children, ()),
      TAVREL_SLOT(17, SMDVDevice, SendSP, int, (int, const unsigned char*, unsigned int, bool)),
      TAVREL_SLOT(18, SMDVDevice, SendDelayData, int, (int)),
      TAVREL_SLOT(19, SMDVDevice, SendDoData, int, (int, char)),
      TAVREL_SLOT(20, SMDVDevice, ReadDi, int, (int)),
      TAVREL_SLOT(21, SMDVDevice, ReadAi, float, (int)),
      TAVREL_SLOT(22, SMDVDevice, Get_SP_Value, float, (unsigned int, const std::string&)),
      TAVREL_SLOT(23, SMDSocketDevice, process, int, (int, unsigned char*, int)),
      TAVREL_SLOT(24, SMDSocketDevice, process_data, int, (int, unsigned char*, int)),
      TAVREL_SLOT(25, SMDSocketDevice, OnConnected, void, (int)),
      TAVREL_SLOT(26, SMDSocketDevice, RefreshStatus, int, ()),
      TAVREL_SLOT(27, SMDSocketDevice, StartSocket, int, (const std::string&, unsigned short)),
      TAVREL_SLOT(28, SMDSocketDevice, CloseSocket, void, (int)),
      TAVREL_SLOT(29, SMDSocketDevice, SendSocketData, int, (const unsigned char*, unsigned int)),
      TAVREL_SLOT(30, SMDSocketDevice, SendSocketData, int,
                  (int, const unsigned char*, unsigned int)),
      TAVREL_SLOT(31, SMDSocketDevice, SendSocketData, int,
                  (const std::vector<boost::asio::const_buffer>&)),
      TAVREL_SLOT(32, SMDSocketDevice, SendSocketData, int,
                  (int, const std::vector<boost::asio::const_buffer>&)),
  };
}
#undef TAVREL_SLOT

// The slot after the last host virtual: where the data-device layer's own
// virtuals begin.
constexpr std::ptrdiff_t kFirstLayerSlot = 33;

inline std::vector<Entry> provider_slots() {
  // 0 and 1: the destructor
  return {{"Provider::create() const", 2,
           read_slot(static_cast<SMDSocketDevice* (Provider::*)() const>(&Provider::create))}};
}

// One line per entry whose slot differs from the table, naming the function.
inline std::vector<std::string> mismatches(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const Entry& e : entries) {
    const std::string expected = std::to_string(e.expected);
    if (!e.actual.isVirtual) {
      out.push_back(std::string("host declarations: ") + e.function +
                    " is not virtual; the device's slot table has it in vtable slot " + expected);
    } else if (e.actual.slot != e.expected) {
      out.push_back(std::string("host declarations: ") + e.function + " is in vtable slot " +
                    std::to_string(e.actual.slot) + ", the device's slot table has it in slot " +
                    expected);
    }
  }
  return out;
}

// Offset of a base class within a derived one, from a pointer conversion
// alone: for a non-virtual base the compiler adds a constant, so no object
// (and no host library to build one) is needed. The storage holds no object,
// which the sanitizers' type check would report; it is not one.
template <typename Base, typename Derived>
__attribute__((no_sanitize("undefined"))) std::ptrdiff_t base_offset() {
  alignas(Derived) static unsigned char storage[sizeof(Derived)];
  auto* derived = reinterpret_cast<Derived*>(storage);
  return reinterpret_cast<unsigned char*>(static_cast<Base*>(derived)) - storage;
}

// The host converts device and provider pointers to their bases freely and
// calls through the vtable at the object's start: every base must begin
// where the object begins (single inheritance, each base the primary one).
inline std::vector<std::string> base_order_mismatches() {
  struct Base {
    const char* relation;
    std::ptrdiff_t offset;
  };
  const Base bases[] = {
      {"VDeviceInterface in SMDSocketDevice", base_offset<VDeviceInterface, SMDSocketDevice>()},
      {"SMDVDevice in SMDSocketDevice", base_offset<SMDVDevice, SMDSocketDevice>()},
      {"VDeviceInterface in SMDVDevice", base_offset<VDeviceInterface, SMDVDevice>()},
      {"Provider in SMDSocketDeviceProvider", base_offset<Provider, SMDSocketDeviceProvider>()},
  };
  std::vector<std::string> out;
  for (const Base& b : bases) {
    if (b.offset != 0) {
      out.push_back(std::string("host declarations: ") + b.relation + " starts at byte " +
                    std::to_string(b.offset) + ", it must start at byte 0 (the first base)");
    }
  }
  return out;
}

}  // namespace slot_table
