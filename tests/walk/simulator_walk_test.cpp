// Rounds against snmpsimd serving the controller profile: the committed
// record field by field, net-snmp's snmpbulkwalk as an independent reader of
// the same agent, and eight devices sampling it at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "bulkwalk.h"
#include "profile.h"
#include "record_layout.h"
#include "snmprec.h"
#include "snmpsim.h"
#include "walk_support.h"

namespace {

using namespace walk_test;
using tavrel_test::FieldRow;
using tavrel_test::kRecordFields;
using tavrel_test::OidComponents;
using tavrel_test::SnmprecEntry;
using standin::CallKind;

// A 1111-byte record ends with its time stamp, which starts at this offset and differs from round
// to round, so a comparison of whole records has to stop short of it.
constexpr std::size_t kStampAt = 1104;

// Appends the row's suffix to the root, giving the full numeric name. Both the profile's entries
// and the snmpbulkwalk lines are looked up by that full name, so a bare suffix would match
// neither.
OidComponents mapped_oid(const FieldRow& row) {
  OidComponents o = tavrel_test::parse_oid(kRoot);
  const OidComponents s = tavrel_test::parse_oid(row.suffix);
  o.insert(o.end(), s.begin(), s.end());
  return o;
}

AgentValue value_of(const SnmprecEntry& e) {
  AgentValue v;
  v.tag = e.tag;
  if (e.has_integer) {
    // Tag 2 is INTEGER, the signed type, so a negative value must come from the signed member. The
    // other numeric types are unsigned: a Counter32 of 4294967295 fits the 64-bit signed target
    // and stays positive.
    v.integer = e.tag == 2 ? e.integer : static_cast<std::int64_t>(e.unsigned_integer);
  }
  v.octets = e.octets;
  return v;
}

AgentValue value_of(const tavrel_test::WalkLine& w) {
  AgentValue v;
  v.tag = w.tag;
  v.integer = static_cast<std::int64_t>(w.number);
  v.octets = w.octets;
  return v;
}

// The record a round makes from `before` when the agent serves `values`
// (one per mapped field, nullptr where it serves nothing): bytes 0..3 the
// data id, every accepted value in its field, everything else as before.
// The time stamp bytes are left as before; callers compare up to them.
std::vector<unsigned char> expected_record(std::vector<unsigned char> before, unsigned id,
                                           const std::vector<const AgentValue*>& values) {
  // Copied in the machine's own byte order. The id goes in even when the agent serves no value at
  // all.
  std::memcpy(before.data(), &id, sizeof id);
  for (std::size_t i = 0; i < kRecordFields.size(); ++i) {
    // `values` runs parallel to kRecordFields and must be at least as long, because the index
    // alone ties a value to its field.
    if (values[i] == nullptr) continue;
    // An empty result means the conversion refuses this value. The field then keeps the bytes it
    // had in `before`, just as if nothing had been served.
    if (const auto bytes = expected_field(kRecordFields[i].kind, *values[i])) {
      std::copy(bytes->begin(), bytes->end(), before.begin() + kRecordFields[i].offset);
    }
  }
  return before;
}

// Returns one value per kRecordFields row, in the same order, so the result can be indexed like
// the table. Entries are found by full name, whatever their order in the profile.
std::vector<AgentValue> profile_values() {
  const auto entries = tavrel_test::read_snmprec(tavrel_test::profile_file("controller"));
  std::vector<AgentValue> out;
  for (const FieldRow& row : kRecordFields) {
    const SnmprecEntry* e = tavrel_test::find_entry(entries, mapped_oid(row));
    EXPECT_NE(e, nullptr) << "the profile serves " << row.suffix;
    // A missing entry has already failed the expectation above; pushing a default value still
    // keeps every later index lined up with its row.
    out.push_back(e ? value_of(*e) : AgentValue{});
  }
  return out;
}

// Compares the data id and each mapped field, so that a mismatch names its suffix and offset.
// Bytes outside the mapped fields, the time stamp among them, are not compared.
void expect_fields_equal(const std::vector<unsigned char>& actual,
                         const std::vector<unsigned char>& expected) {
  // Fatal, because the ranges below would run past the end of a shorter vector. It leaves only
  // this helper, though; the calling test carries on.
  ASSERT_EQ(actual.size(), expected.size());
  EXPECT_TRUE(std::equal(actual.begin(), actual.begin() + 4, expected.begin())) << "data id";
  for (const FieldRow& row : kRecordFields) {
    const std::size_t width =
        row.kind == tavrel_test::FieldKind::kFloat ? tavrel_test::kFloatWidth : tavrel_test::kTextWidth;
    EXPECT_TRUE(std::equal(actual.begin() + row.offset, actual.begin() + row.offset + width,
                           expected.begin() + row.offset))
        << "field " << row.suffix << " at " << row.offset;
  }
}

// One simulator serves the whole suite: it is started before the first test and deleted after the
// last. The tests only read from it, so they can share it in any order.
class SimulatorWalk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sim_ = new tavrel_test::SnmpSim(tavrel_test::profile_dir()); }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
  }
  // Recorded calls are looked up by device pointer, and a new device may be allocated at the
  // address of one from an earlier test. Without clearing, that device's calls would be counted
  // here too.
  void SetUp() override { standin::clear_calls(); }

  static tavrel_test::SnmpSim* sim_;
};
tavrel_test::SnmpSim* SimulatorWalk::sim_ = nullptr;

TEST_F(SimulatorWalk, CommitsTheProfileFieldByField) {
  // Four different bytes, so a swapped or shortened copy of the id would show.
  const unsigned id = 0xA1B2C3D4u;
  auto device = make_device(id, sim_->address(), app_setting("controller"));
  // A previous record whose bytes no served value reproduces: every field
  // byte, text padding included, must come from this round.
  const std::vector<unsigned char> before = pattern_record(3);
  preload(*device, before);

  StderrCapture err;
  device->do_sample();
  EXPECT_EQ(err.take(), "");
  expect_idle(*device);

  const std::vector<AgentValue> served = profile_values();
  std::vector<const AgentValue*> values;
  // These pointers refer into `served`, which must stay alive and unresized for as long as
  // `values` is used.
  for (const AgentValue& v : served) values.push_back(&v);
  const std::vector<unsigned char> expected = expected_record(before, id, values);
  const std::vector<unsigned char> record = bytes_of(device->data_);
  expect_fields_equal(record, expected);

  // One round completion, which published and saved exactly this record.
  EXPECT_EQ(standin::call_kinds(device.get()),
            (std::vector<CallKind>{CallKind::SendSP, CallKind::Reset,
                                   CallKind::DoBatchCheckThreshold, CallKind::SaveDeviceHistory}));
  const auto sent = published(*device);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], record);
  EXPECT_TRUE(StandInHostAccess::data_ready(*device));
}

TEST_F(SimulatorWalk, AgreesWithSnmpbulkwalkOnEveryMappedObject) {
  const unsigned id = 77;
  auto device = make_device(id, sim_->address(), app_setting("controller"));
  StderrCapture err;
  device->do_sample();
  EXPECT_EQ(err.take(), "");
  ASSERT_EQ(count_calls(*device, CallKind::SendSP), 1u);
  const std::vector<unsigned char> record = bytes_of(device->data_);

  const std::string text = tavrel_test::bulkwalk(sim_->port(), "controller", kRoot);
  const std::vector<tavrel_test::WalkLine> walk = tavrel_test::parse_walk(text);
  ASSERT_FALSE(walk.empty()) << text;

  // What the tool read, mapped to the record's fields.
  std::vector<AgentValue> read(kRecordFields.size());
  // An entry stays null until the tool's output yields the object. The pointers set below stay
  // valid because `read` gets its full size up front and never grows.
  std::vector<const AgentValue*> values(kRecordFields.size(), nullptr);
  for (std::size_t i = 0; i < kRecordFields.size(); ++i) {
    const OidComponents name = mapped_oid(kRecordFields[i]);
    const auto line = std::find_if(walk.begin(), walk.end(),
                                   [&](const tavrel_test::WalkLine& w) { return w.oid == name; });
    if (line == walk.end()) continue;
    // A tag of 0 marks a line whose value could not be parsed. Comparing it would blame the record
    // for a gap in the reading, so the test stops here and shows the raw line.
    ASSERT_NE(line->tag, 0) << "unparsed line " << line->raw;
    read[i] = value_of(*line);
    values[i] = &read[i];
  }
  EXPECT_EQ(std::count(values.begin(), values.end(), nullptr), 0)
      << "snmpbulkwalk reads every mapped object\n" << text;

  // A fresh device: fields the tool reads but the conversions refuse stay zero.
  const std::vector<unsigned char> expected =
      expected_record(std::vector<unsigned char>(record.size(), 0), id, values);
  expect_fields_equal(record, expected);
}

TEST_F(SimulatorWalk, ASecondRoundStartsAgainAtTheRootAndCommitsAgain) {
  auto device = make_device(5, sim_->address(), app_setting("controller"));
  device->do_sample();
  const std::vector<unsigned char> first = bytes_of(device->data_);
  device->do_sample();
  expect_idle(*device);
  const std::vector<unsigned char> second = bytes_of(device->data_);
  EXPECT_EQ(count_calls(*device, CallKind::SendSP), 2u);
  // Same agent values: the same record apart from the time stamp.
  EXPECT_TRUE(std::equal(first.begin(), first.begin() + kStampAt, second.begin()));
}

// Eight devices in one process, each on its own sampler thread, walking the
// same simulator at once: every round commits the profile's record.
TEST_F(SimulatorWalk, SlowEightSamplerThreadsCommitEveryRound) {
  constexpr int kDevices = 8;
  constexpr std::size_t kRounds = 2;
  const std::vector<AgentValue> served = profile_values();
  std::vector<const AgentValue*> values;
  for (const AgentValue& v : served) values.push_back(&v);

  // Guards `commits`: the listener runs on the sampler threads while the test thread polls the
  // same map.
  std::mutex mutex;
  std::map<const SMDVDevice*, std::vector<double>> commits;  // seconds since start
  const auto start = Clock::now();
  // Installed before any device exists, since a sampler may commit its first round while later
  // devices are still being made.
  standin::set_listener([&](const standin::HostCall& call) {
    if (call.kind != CallKind::SendSP) return;
    std::lock_guard<std::mutex> lock(mutex);
    commits[call.device].push_back(seconds_since(start));
  });

  std::vector<std::unique_ptr<WalkProbe>> devices;
  StderrCapture err;
  Json::Value app = app_setting("controller");
  app["use_thread"] = 1;
  for (int i = 0; i < kDevices; ++i) devices.push_back(make_device(100 + i, sim_->address(), app));

  const bool done = wait_until(
      [&] {
        std::lock_guard<std::mutex> lock(mutex);
        // The map holds only devices that have committed at least once. With three devices at two
        // rounds each the loop below would find nothing short, so the count of devices has to be
        // checked first.
        if (commits.size() < kDevices) return false;
        for (const auto& entry : commits) {
          if (entry.second.size() < kRounds) return false;
        }
        return true;
      },
      std::chrono::seconds(60));
  const double elapsed = seconds_since(start);
  const auto stopAt = Clock::now();
  std::vector<std::vector<std::vector<unsigned char>>> records;
  // Read while the devices still exist, as the lookup takes a device. Samplers may still be
  // committing, so a list can hold more than kRounds records.
  for (auto& d : devices) records.push_back(published(*d));
  devices.clear();
  const double stopSeconds = seconds_since(stopAt);
  // Removed only once every device is gone, because the listener refers to this function's locals.
  // From here on `commits` is read without the lock.
  standin::set_listener({});
  const std::string errors = err.take();

  EXPECT_TRUE(done) << "each device committed " << kRounds << " rounds within 60 s";
  EXPECT_EQ(errors, "") << "no round failed";
  double firstRoundMax = 0;
  // front() is valid for every entry: the listener creates an entry only by pushing a time into
  // it.
  for (const auto& entry : commits) firstRoundMax = std::max(firstRoundMax, entry.second.front());
  for (int i = 0; i < kDevices; ++i) {
    SCOPED_TRACE("device " + std::to_string(i));
    ASSERT_GE(records[i].size(), kRounds);
    // The devices began with zeroed records and ids 100 to 107. Device 3 must therefore publish id
    // 103, and a record mixed up between threads would fail on its id even though all devices read
    // the same values.
    const auto expected = expected_record(std::vector<unsigned char>(1111, 0), 100 + i, values);
    for (const auto& record : records[i]) expect_fields_equal(record, expected);
  }
  std::size_t total = 0;
  for (const auto& r : records) total += r.size();
  std::cout << "eight devices: " << total << " rounds committed, " << kRounds
            << " per device after " << elapsed << " s; last first round committed at " << firstRoundMax
            << " s; stopping all took " << stopSeconds << " s" << std::endl;
  RecordProperty("rounds_committed", static_cast<int>(total));
  RecordProperty("seconds_to_two_rounds_each", std::to_string(elapsed));
  RecordProperty("slowest_first_round_seconds", std::to_string(firstRoundMax));
}

}  // namespace
