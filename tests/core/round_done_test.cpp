// A record handed back by the host goes through a full round against the
// stand-in host: stamped with the current time, published, batch-checked
// and saved, in that order.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "device_probe.h"
#include "stand_in_host.h"

namespace {

using standin::CallKind;
namespace pt = boost::posix_time;

constexpr std::size_t kSize = 1111;
// The stamp fills the last 7 bytes, 1111 - 7 = 1104. Bytes before this offset must come through a
// round unchanged; those from here on are replaced.
constexpr std::size_t kStampAt = 1104;

// Bytes step by 13 modulo 256, so neighbours differ and a shifted copy is noticed. The old stamp
// is part of the pattern: with seed 7, bytes 1104 and 1105 are 23 and 36, which is year 9239, and
// the month byte is 49, so a stamp left as it came cannot pass for the current time.
std::vector<unsigned char> cached_record(unsigned seed) {
  std::vector<unsigned char> b(kSize);
  for (std::size_t i = 0; i < kSize; ++i) b[i] = static_cast<unsigned char>(i * 13 + seed);
  b[5] = 0;  // an early NUL: the text form must not stop there
  return b;
}

// Two pointers in the braces select the vector's range constructor, since a pointer does not
// convert to an element. The result is a copy that stays valid when the record changes.
std::vector<unsigned char> bytes_of(const tavrel_Data_t& r) {
  const auto* p = reinterpret_cast<const unsigned char*>(&r);
  return {p, p + sizeof r};
}

// Reads the host's 7-byte time value: year (little-endian 16 bits), month,
// day, hour, minute, second.
pt::ptime decode_stamp(const unsigned char* s) {
  // The bytes widen to int before the shift, so 0xE8, 0x07 gives 0xE8 + 0x700 = 2024. The Boost
  // date constructor throws on an impossible month or day, so a garbled stamp fails the test here
  // and not in a later comparison.
  const int year = s[0] | (s[1] << 8);
  return pt::ptime(boost::gregorian::date(year, s[2], s[3]),
                   pt::hours(s[4]) + pt::minutes(s[5]) + pt::seconds(s[6]));
}

// Clearing on both sides keeps calls of one test from being counted in another, which matters
// because the log is asked for by device address and a later device may reuse an address.
class LoadFromCacheRound : public ::testing::Test {
 protected:
  void SetUp() override { standin::clear_calls(); }
  void TearDown() override { standin::clear_calls(); }
};

TEST_F(LoadFromCacheRound, WrongLengthsAreRefusedWithoutAnyHostCall) {
  struct Case {
    const char* name;
    int length;
    bool text_form;
  };
  // The lengths sit one byte to either side of 1111, at zero, at a whole multiple and below zero.
  // A negative length exists just for the byte form, as the text form carries a string's own size.
  const Case cases[] = {
      {"1110 bytes", 1110, false}, {"1112 bytes", 1112, false}, {"no bytes", 0, false},
      {"twice the record", 2222, false}, {"negative length", -1, false},
      {"1110 bytes as text", 1110, true}, {"1112 bytes as text", 1112, true},
      {"empty text", 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeviceProbe device;
    const auto earlier = cached_record(1);
    std::memcpy(static_cast<void*>(&device.data_), earlier.data(), kSize);
    // The rule and the raised flag are set so that a round started by mistake would show: it would
    // empty the rules and drop the flag to 0.
    StandInHostAccess::set_pending_rules(device, {{"r1", 1.0f, 1}});
    StandInHostAccess::set_alarm_flag(device, 1);

    const auto offered = cached_record(99);
    std::vector<unsigned char> buffer(offered);
    // The buffer is longer than the largest length offered, so reading 2222 bytes stays within it.
    // Its first 1111 bytes form a full record, so length is the one ground for refusal.
    buffer.resize(4000, 0x5A);
    testing::internal::CaptureStdout();
    bool result = true;
    if (c.text_form) {
      // The host holds the device as its interface type.
      VDeviceInterface& host = device;
      // The explicit length is needed: built from the pointer alone, the string would end at the
      // NUL in byte 5.
      result = host.LoadFromCache(std::string(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(c.length)));
    } else {
      result = device.LoadFromCache(buffer.data(), c.length);
    }
    const std::string out = testing::internal::GetCapturedStdout();

    EXPECT_FALSE(result);
    EXPECT_TRUE(standin::calls(&device).empty());
    EXPECT_EQ(out, "");
    EXPECT_EQ(bytes_of(device.data_), earlier);
    EXPECT_FALSE(StandInHostAccess::data_ready(device));
    EXPECT_EQ(StandInHostAccess::alarm_flag(device), 1);
    EXPECT_EQ(StandInHostAccess::comm_status(device), 0);
    EXPECT_EQ(StandInHostAccess::pending_rules(device).size(), 1u);
  }
}

TEST_F(LoadFromCacheRound, ARecordOfTheRightSizeIsPublishedWithTheCurrentTime) {
  struct Case {
    const char* name;
    bool text_form;
    int mode;
    std::size_t rules;
    unsigned char flag_before;
    bool batch_result;
    unsigned char flag_after;
  };
  // In these rows flag_after equals batch_result whatever flag_before was, so a flag left from
  // earlier must be cleared within the round. The modes vary to show that the order of calls does
  // not depend on them here.
  const Case cases[] = {
      {"bytes, three rules, flag cleared", false, 1, 3, 1, false, 0},
      {"bytes, batch alarm sets the flag", false, 1, 0, 0, true, 1},
      {"bytes, flag set and batch alarm", false, 1, 1, 1, true, 1},
      {"text form forwards", true, 1, 2, 0, false, 0},
      {"text form, batch alarm", true, 1, 0, 1, true, 1},
      {"mode 3", false, 3, 1, 1, false, 0},
      {"mode 0", false, 0, 0, 0, true, 1},
      {"mode 5 with no dictionaries", false, 5, 4, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    standin::clear_calls();
    DeviceProbe device;
    device.b_mode_ = c.mode;
    std::vector<rule_value> rules;
    for (std::size_t i = 0; i < c.rules; ++i) {
      rules.push_back({"rule" + std::to_string(i), static_cast<float>(i), 1});
    }
    StandInHostAccess::set_pending_rules(device, rules);
    StandInHostAccess::set_alarm_flag(device, c.flag_before);
    StandInHostAccess::set_batch_result(device, c.batch_result);

    const auto cached = cached_record(7);
    testing::internal::CaptureStdout();
    // Whole seconds match the stamp's resolution. A finer clock could read 12:00:00.7 here and
    // then find a stamp of 12:00:00 that seems to lie before it.
    const pt::ptime before = pt::second_clock::local_time();
    bool result = false;
    if (c.text_form) {
      VDeviceInterface& host = device;
      result = host.LoadFromCache(std::string(cached.begin(), cached.end()));
    } else {
      result = device.LoadFromCache(cached.data(), static_cast<int>(cached.size()));
    }
    const pt::ptime after = pt::second_clock::local_time();
    const std::string out = testing::internal::GetCapturedStdout();

    ASSERT_TRUE(result);
    EXPECT_EQ(out, "rvSize is " + std::to_string(c.rules) + "\n");

    const auto calls = standin::calls(&device);
    const std::vector<CallKind> expected_order = {CallKind::SendSP, CallKind::Reset,
                                                  CallKind::DoBatchCheckThreshold,
                                                  CallKind::SaveDeviceHistory};
    // Stops on a wrong sequence, because the checks below pick calls 0, 2 and 3 by position.
    ASSERT_EQ(standin::call_kinds(&device), expected_order);

    const auto& sent = calls[0];
    EXPECT_EQ(sent.channel, 0);
    EXPECT_FALSE(sent.force);
    ASSERT_EQ(sent.bytes.size(), kSize);
    EXPECT_TRUE(std::equal(cached.begin(), cached.begin() + kStampAt, sent.bytes.begin()))
        << "the restored bytes are published as they came";
    const pt::ptime stamp = decode_stamp(sent.bytes.data() + kStampAt);
    EXPECT_LE(before, stamp);
    EXPECT_LE(stamp, after);
    EXPECT_EQ(stamp, StandInHostAccess::last_update_time(device));

    // The batch check still sees the rules, yet none are pending at the end, so they must be
    // emptied after that call and not before.
    EXPECT_EQ(calls[2].ruleCount, c.rules);
    EXPECT_EQ(calls[3].bytes, sent.bytes) << "the history gets the published record";
    EXPECT_EQ(bytes_of(device.data_), sent.bytes);

    EXPECT_TRUE(StandInHostAccess::data_ready(device));
    EXPECT_EQ(StandInHostAccess::comm_status(device), 1);
    EXPECT_EQ(StandInHostAccess::alarm_flag(device), c.flag_after);
    EXPECT_TRUE(StandInHostAccess::pending_rules(device).empty());
  }
}

// A device whose own check raises the alarm flag and notes when it ran.
struct AlarmingDevice : DeviceProbe {
  // Copies the host calls made so far at the moment the hook runs; looking at the log after the
  // round would not show where the hook stood among them.
  void RunCheckThreshold() override {
    ++hookRuns;
    hostCallsBeforeHook = standin::call_kinds(this);
    alarmFlag_ = 1;
  }
  int hookRuns = 0;
  std::vector<CallKind> hostCallsBeforeHook;
};

TEST_F(LoadFromCacheRound, TheDeviceCheckRunsAfterResetAndItsAlarmSurvivesTheBatch) {
  // The pass with false is the telling one: the hook sets 1 and 1 | 0 stays 1, where plain
  // assignment would leave 0. The pass with true gives 1 either way.
  for (const bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "batch alarm" : "no batch alarm");
    standin::clear_calls();
    AlarmingDevice device;
    StandInHostAccess::set_batch_result(device, batch);
    const auto cached = cached_record(11);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(device.LoadFromCache(cached.data(), static_cast<int>(cached.size())));
    testing::internal::GetCapturedStdout();

    EXPECT_EQ(device.hookRuns, 1);
    const std::vector<CallKind> before_hook = {CallKind::SendSP, CallKind::Reset};
    EXPECT_EQ(device.hostCallsBeforeHook, before_hook);
    EXPECT_EQ(StandInHostAccess::alarm_flag(device), 1)
        << "the batch result is OR'ed into the flag, not assigned";
  }
}

TEST_F(LoadFromCacheRound, EachRestoreIsAFullRound) {
  DeviceProbe device;
  const auto first = cached_record(3);
  const auto second = cached_record(200);
  testing::internal::CaptureStdout();
  ASSERT_TRUE(device.LoadFromCache(first.data(), static_cast<int>(first.size())));
  // Added between the restores, so the first round reports 0 rules and the second 1. Rules carried
  // over or lost would change the printed counts.
  StandInHostAccess::set_pending_rules(device, {{"late", 2.0f, 2}});
  ASSERT_TRUE(device.LoadFromCache(second.data(), static_cast<int>(second.size())));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "rvSize is 0\nrvSize is 1\n");

  const auto calls = standin::calls(&device);
  // Two rounds of four calls give 8. The second round starts at index 4, so its batch check is at
  // 4 + 2 = 6.
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_TRUE(std::equal(first.begin(), first.begin() + kStampAt, calls[0].bytes.begin()));
  EXPECT_TRUE(std::equal(second.begin(), second.begin() + kStampAt, calls[4].bytes.begin()));
  EXPECT_EQ(calls[6].ruleCount, 1u);
}

}  // namespace
