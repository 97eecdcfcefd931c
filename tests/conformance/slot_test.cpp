// The host declarations in use, as the host's binary sees them: each virtual
// in the slot the device's slot table gives it, each base class at the start
// of the object, so that a vtable and a base pointer mean what the host
// expects. Runs natively and under qemu-arm, whose ABI variant differs.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "slot_table.h"
#include "stand_in_host.h"
#include "tavrel.h"

namespace {

using slot_table::read_slot;

// A class whose layout the ABI fixes without any host header.
struct Known {
  virtual ~Known();
  virtual void first();
  virtual int second(int) const;
  void plain() {}
};

TEST(SlotReader, ReadsSlotsOfAClassWithAKnownLayout) {
  // Known's destructor takes slots 0 and 1.
  const auto first = read_slot(&Known::first);
  const auto second = read_slot(&Known::second);
  const auto plain = read_slot(&Known::plain);
  EXPECT_TRUE(first.isVirtual);
  EXPECT_EQ(first.slot, 2);
  EXPECT_TRUE(second.isVirtual);
  EXPECT_EQ(second.slot, 3);
  EXPECT_FALSE(plain.isVirtual);
  // A non-virtual host function reads as such too.
  EXPECT_FALSE(read_slot(&SMDVDevice::CheckThreshold).isVirtual);
}

TEST(HostSlots, EveryHostVirtualSitsInItsSlot) {
  for (const slot_table::Entry& e : slot_table::host_device_slots()) {
    SCOPED_TRACE(e.function);
    EXPECT_TRUE(e.actual.isVirtual);
    EXPECT_EQ(e.actual.slot, e.expected);
  }
  for (const slot_table::Entry& e : slot_table::provider_slots()) {
    SCOPED_TRACE(e.function);
    EXPECT_TRUE(e.actual.isVirtual);
    EXPECT_EQ(e.actual.slot, e.expected);
  }
  const auto all = slot_table::host_device_slots();
  EXPECT_TRUE(slot_table::mismatches(all).empty());
}

TEST(HostSlots, TheLayerAddsItsVirtualsAfterTheHosts) {
  const auto run = read_slot(&tavrel::RunCheckThreshold);
  const auto gen = read_slot(&tavrel::GenJsonData);
  EXPECT_TRUE(run.isVirtual);
  EXPECT_EQ(run.slot, slot_table::kFirstLayerSlot);
  EXPECT_TRUE(gen.isVirtual);
  EXPECT_EQ(gen.slot, slot_table::kFirstLayerSlot + 1);
}

// A second device class beside tavrel: its vtable differs from tavrel's
// exactly where either class has a function of its own.
struct OtherDevice : SMDSocketDevice {
  ~OtherDevice() override = default;
  int process_data(int, unsigned char*, int) override { return 0; }
};

struct OtherProvider : SMDSocketDeviceProvider {
  ~OtherProvider() override = default;
  SMDSocketDevice* create() const override { return nullptr; }
};
struct ThirdProvider : SMDSocketDeviceProvider {
  SMDSocketDevice* create() const override { return new OtherDevice(); }
};

using VtableEntry = void (*)();
VtableEntry vtable_entry(const void* object, std::ptrdiff_t slot) {
  const VtableEntry* vtable = nullptr;
  std::memcpy(&vtable, object, sizeof vtable);
  return vtable[slot];
}

TEST(HostSlots, TheDestructorHoldsTheTwoSlotsTheTableLeavesOut) {
  // Two device classes share the host's Reset and UseControllerDb, and
  // each has its own destructors: so slots 8 and 9, skipped by the slot
  // reader, hold functions of each class - the destructors.
  tavrel device;
  OtherDevice other;
  const std::ptrdiff_t dtor = slot_table::kDeviceDestructorSlot;
  EXPECT_EQ(vtable_entry(&device, dtor - 1), vtable_entry(&other, dtor - 1)) << "UseControllerDb";
  EXPECT_NE(vtable_entry(&device, dtor), vtable_entry(&other, dtor));
  EXPECT_NE(vtable_entry(&device, dtor + 1), vtable_entry(&other, dtor + 1));
  EXPECT_NE(vtable_entry(&device, dtor), vtable_entry(&device, dtor + 1))
      << "complete-object and deleting destructor";
  EXPECT_EQ(vtable_entry(&device, dtor + 2), vtable_entry(&other, dtor + 2)) << "Reset";

  OtherProvider first;
  ThirdProvider second;
  const std::ptrdiff_t pdtor = slot_table::kProviderDestructorSlot;
  EXPECT_NE(vtable_entry(&first, pdtor), vtable_entry(&second, pdtor));
  EXPECT_NE(vtable_entry(&first, pdtor + 1), vtable_entry(&second, pdtor + 1));
}

// Address of a base subobject relative to the whole object.
template <typename Base, typename Derived>
std::ptrdiff_t base_offset(Derived& object) {
  return reinterpret_cast<const char*>(static_cast<Base*>(&object)) -
         reinterpret_cast<const char*>(&object);
}

TEST(HostBases, EveryBaseStartsWhereTheDeviceStarts) {
  // Single inheritance down the host's classes (the walk's position is a
  // plain base after them): the host's pointer to any of its bases is the
  // device's address, and the vtable at the start is the one the host calls
  // through.
  tavrel device;
  EXPECT_EQ((base_offset<VDeviceInterface>(device)), 0);
  EXPECT_EQ((base_offset<SMDVDevice>(device)), 0);
  EXPECT_EQ((base_offset<SMDSocketDevice>(device)), 0);
  EXPECT_EQ((base_offset<tavrel::Layer>(device)), 0);
  ThirdProvider provider;
  EXPECT_EQ((base_offset<Provider>(provider)), 0);
  EXPECT_EQ((base_offset<SMDSocketDeviceProvider>(provider)), 0);
  // The probe's reading without objects agrees.
  EXPECT_TRUE(slot_table::base_order_mismatches().empty());

  // A call through the host's base pointer lands in the device.
  VDeviceInterface* asHost = &device;
  EXPECT_EQ(asHost->DeviceType(), "tavrel");
  std::unique_ptr<SMDSocketDevice> made(provider.create());
  ASSERT_TRUE(made);
  EXPECT_EQ(made->process_data(0, nullptr, 0), 0);
}

}  // namespace
