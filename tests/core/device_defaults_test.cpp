// A directly constructed device: the state the host gets from create().
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "device_probe.h"
#include "stand_in_host.h"

#ifndef TAVREL_DEFAULT_COMMUNITY
#error "the build passes the default community"
#endif

namespace {

TEST(DeviceDefaults, ConstructionSetsTheDocumentedState) {
  standin::clear_calls();
  DeviceProbe device;

  EXPECT_EQ(device.DeviceType(), "tavrel");
  const auto* data = reinterpret_cast<const unsigned char*>(&device.data_);
  for (std::size_t i = 0; i < sizeof device.data_; ++i) ASSERT_EQ(data[i], 0) << "byte " << i;
  EXPECT_EQ(device.b_mode_.load(), 1);
  EXPECT_EQ(device.use_thread_.load(), 0);
  EXPECT_TRUE(device.jsonData_.isNull());
  EXPECT_TRUE(device.nmAlarmIdMap_.empty());
  EXPECT_TRUE(device.signalNameMap_.empty());
  EXPECT_TRUE(device.alarmSignalIdMap_.empty());
  EXPECT_TRUE(device.upThresholdMap_.empty());
  EXPECT_TRUE(device.up2ThresholdMap_.empty());
  EXPECT_TRUE(device.lowThresholdMap_.empty());
  EXPECT_TRUE(device.low2ThresholdMap_.empty());
  EXPECT_TRUE(device.aiSignalMap_.empty());

  // SNMP settings of every round until the device settings change them.
  EXPECT_EQ(device.snmpSession_.version, SNMP_VERSION_2c);
  EXPECT_EQ(device.snmpSession_.retries, 1);
  // net-snmp takes the timeout in microseconds, so this is ten seconds per try.
  EXPECT_EQ(device.snmpSession_.timeout, 10000000L);
  const std::string community = TAVREL_DEFAULT_COMMUNITY;
  // The community is a counted byte array, not a C string. Its length has to match first, or the
  // memcmp below could read past its end.
  ASSERT_EQ(device.snmpSession_.community_len, community.size());
  EXPECT_EQ(0, std::memcmp(device.snmpSession_.community, community.data(), community.size()));
  EXPECT_EQ(device.snmpSession_.peername, nullptr);

  const oid root[] = {1, 3, 6, 1, 4, 1, 2011, 6, 178, 1, 1};
  ASSERT_EQ(device.rootOidLen_, 11u);
  // Goes through all 128 components, so leftovers beyond the eleven in use fail too.
  for (std::size_t i = 0; i < 128; ++i) {
    EXPECT_EQ(device.rootOid_[i], i < 11 ? root[i] : 0u) << "component " << i;
  }
  EXPECT_EQ(device.snmpHandle_, nullptr);
  EXPECT_EQ(device.requestPdu_, nullptr);
  EXPECT_EQ(device.responsePdu_, nullptr);
  EXPECT_EQ(device.samplerThread_, nullptr);

  EXPECT_FALSE(StandInHostAccess::data_ready(device));
  EXPECT_TRUE(standin::calls(&device).empty()) << "construction talks to no host service";
}

// The no-op paths must hold for any arguments, so the cases include a null buffer and a negative
// length alongside a real one.
TEST(DeviceDefaults, HooksAndSocketInputChangeNothing) {
  standin::clear_calls();
  DeviceProbe device;
  device.RunCheckThreshold();
  device.GenJsonData();

  unsigned char buffer[16];
  // A nonzero fill makes it visible if either call clears or writes the caller's buffer.
  std::memset(buffer, 0x3C, sizeof buffer);
  struct Case {
    const char* name;
    int socket;
    unsigned char* data;
    int length;
  };
  const Case cases[] = {
      {"a buffer", 4, buffer, static_cast<int>(sizeof buffer)},
      {"no buffer", -1, nullptr, 0},
      {"a negative length", 0, buffer, -8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(device.process_data(c.socket, c.data, c.length), 0);
    EXPECT_EQ(device.process(c.socket, c.data, c.length), 0);
  }
  for (unsigned char b : buffer) EXPECT_EQ(b, 0x3C);

  const auto* data = reinterpret_cast<const unsigned char*>(&device.data_);
  for (std::size_t i = 0; i < sizeof device.data_; ++i) ASSERT_EQ(data[i], 0) << "byte " << i;
  EXPECT_TRUE(device.jsonData_.isNull());
  EXPECT_TRUE(standin::calls(&device).empty());
  // Returning 0 is not enough; no reply may have been sent on a socket either.
  EXPECT_TRUE(standin::socket_writes(&device).empty());
}

}  // namespace
