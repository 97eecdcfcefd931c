// A device's communication state on the class itself: how long an up event
// says the device was without a record when more than one round committed
// before the runner looked (a tick-mode round held its loop meanwhile).
#include <chrono>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "comm_state.h"

namespace {

using std::chrono::milliseconds;

const smdhost::WallTime kStart{milliseconds(1797859805000LL)};

smdhost::WallTime at(long long ms) { return kStart + milliseconds(ms); }

TEST(CommState, UpCountsTheTimeWithoutARecordToTheFirstRecordAfterIt) {
  // A step: a record published, or the state read (and maybe told).
  struct Step {
    enum Kind { Record, Up, Down } kind;
    long long ms;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<double> told_seconds;  // down_seconds of each change told
  };
  const Case cases[] = {
      {"first up, one record", {{Step::Record, 200}, {Step::Up, 300}}, {0.2}},
      {"first up, two records before the look",
       {{Step::Record, 200}, {Step::Record, 5200}, {Step::Up, 6000}},
       {0.2}},
      {"told down first, then three records",
       {{Step::Down, 1000},
        {Step::Record, 1500},
        {Step::Record, 6500},
        {Step::Record, 11500},
        {Step::Up, 12000}},
       {1.0, 1.5}},
      {"recovery, two records before the look",
       {{Step::Record, 100},
        {Step::Up, 150},
        {Step::Record, 5100},
        {Step::Down, 11000},
        {Step::Record, 16000},
        {Step::Record, 21000},
        {Step::Up, 22000}},
       {0.1, 5.9, 10.9}},
      {"a second recovery counts from its own loss",
       {{Step::Record, 100},
        {Step::Up, 150},
        {Step::Down, 5000},
        {Step::Record, 9000},
        {Step::Up, 9100},
        {Step::Down, 15000},
        {Step::Record, 19100},
        {Step::Record, 24100},
        {Step::Up, 25000}},
       {0.1, 4.9, 8.9, 6.0, 10.1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    smdhost::CommState state(kStart);
    std::vector<double> told;
    for (const Step& s : c.steps) {
      if (s.kind == Step::Record) {
        state.published(at(s.ms), "record");
        continue;
      }
      const std::optional<smdhost::CommChange> change = state.note(s.kind == Step::Up, at(s.ms));
      if (change) told.push_back(change->down_seconds);
    }
    ASSERT_EQ(told.size(), c.told_seconds.size());
    for (std::size_t i = 0; i < told.size(); ++i) {
      EXPECT_DOUBLE_EQ(told[i], c.told_seconds[i]) << "change " << i;
    }
  }
}

}  // namespace
