// The exporter's snapshot as the runner's events make it, on the keeper
// itself: what a scrape would show between and after the events of a round.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "exposition.h"
#include "metrics_snapshot.h"
#include "record_schema.h"
#include "record_view.h"
#include "run_events.h"

namespace {

using smdhost::AlarmStates;
using smdhost::RecordPublished;
using smdhost::RoundEnded;
using smdhost::metrics::DeviceSnapshot;
using smdhost::metrics::SnapshotKeeper;

// The keys of two devices: any two distinct addresses.
const char kTick = 't';
const char kThread = 'h';

DeviceSnapshot shown(const SnapshotKeeper& keeper, std::size_t index) {
  return *keeper.snapshot()->devices.at(index);
}

RoundEnded loop_end(bool committed, bool up) {
  RoundEnded end;
  end.by_loop = true;
  end.committed = committed;
  end.up = up;
  return end;
}

RoundEnded device_end(bool up, std::uint64_t rounds, std::vector<AlarmStates::Alarm> alarms) {
  RoundEnded end;
  end.committed = true;
  end.up = up;
  end.rounds_committed = rounds;
  end.alarms = std::move(alarms);
  return end;
}

// A tick-mode device's failed rounds in a row count only the loop's ends of
// its rounds, and a commit sets them back to 0; a thread-mode device has
// none. Up is what the last end or tick said.
TEST(SnapshotKeeper, FailedRoundsInARowCountTheLoopsEndsOnly) {
  struct Step {
    enum Kind { LoopEnd, DeviceEnd, Tick } kind;
    bool committed_or_up;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::uint64_t failed;  // of the tick-mode device after the steps
    bool up;
  };
  const Case cases[] = {
      {"two failures", {{Step::LoopEnd, false}, {Step::LoopEnd, false}}, 2, false},
      {"a commit resets", {{Step::LoopEnd, false}, {Step::LoopEnd, true}}, 0, true},
      {"the device's own end counts no failure",
       {{Step::LoopEnd, false}, {Step::DeviceEnd, true}},
       1,
       true},
      {"a tick's state is the last word", {{Step::LoopEnd, true}, {Step::Tick, false}}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SnapshotKeeper keeper(0.0, 1.0);
    keeper.add(&kTick, 1, "127.0.0.1:1", true);
    keeper.add(&kThread, 2, "127.0.0.1:2", false);
    for (const Step& s : c.steps) {
      switch (s.kind) {
        case Step::LoopEnd:
          keeper.round_ended(&kTick, loop_end(s.committed_or_up, s.committed_or_up));
          break;
        case Step::DeviceEnd:
          keeper.round_ended(&kTick, device_end(s.committed_or_up, 1, {}));
          break;
        case Step::Tick:
          keeper.tick_ended(0.5, {{&kTick, s.committed_or_up, {}}, {&kThread, true, {}}});
          break;
      }
    }
    const DeviceSnapshot tick = shown(keeper, 0);
    ASSERT_TRUE(tick.failed_in_a_row.has_value());
    EXPECT_EQ(*tick.failed_in_a_row, c.failed);
    EXPECT_EQ(tick.up, c.up);
    EXPECT_FALSE(shown(keeper, 1).failed_in_a_row.has_value());
  }
}

// A record is in the snapshot from its publication, with the round count it
// came with; its alarms only from the device's end of the round, in the
// order first heard; a loop's end leaves them as they were. A text that
// fills its field without a NUL is cut to 47 bytes in its label, and a
// restored record is as old as the time it was measured at.
TEST(SnapshotKeeper, RecordsAndAlarmsShowAsTheirRoundEnds) {
  std::vector<unsigned char> bytes(smdhost::kRecordSize, 0);
  const auto text_row = std::find_if(
      record_schema::kFields.begin(), record_schema::kFields.end(),
      [](const record_schema::Field& f) { return f.kind == record_schema::FieldKind::Text; });
  ASSERT_NE(text_row, record_schema::kFields.end());
  std::memset(bytes.data() + text_row->offset, 'x', record_schema::kTextWidth);
  const smdhost::RecordView view = smdhost::decode_record(bytes.data(), bytes.size(), 0);

  SnapshotKeeper keeper(0.0);
  keeper.add(&kTick, 7, "127.0.0.1:1", true);
  RecordPublished record;
  record.data_id = 7;
  record.bytes = &bytes;
  record.view = &view;
  record.rounds_committed = 3;
  keeper.record(&kTick, record);
  {
    const DeviceSnapshot d = shown(keeper, 0);
    ASSERT_TRUE(d.record);
    EXPECT_EQ(d.rounds_committed, 3u);
    EXPECT_TRUE(d.record->published_at.has_value());
    EXPECT_NE(d.record->text_series.find("text=\"" + std::string(47, 'x') + "\"} 1\n"),
              std::string::npos);
    EXPECT_EQ(d.record->text_series.find(std::string(48, 'x')), std::string::npos);
    EXPECT_TRUE(d.alarms->empty());
    EXPECT_FALSE(d.up);
  }

  keeper.round_ended(&kTick, device_end(true, 3, {{"a2", "s", true, 2}, {"a1", "s", false, 1}}));
  keeper.round_ended(&kTick, loop_end(true, true));
  {
    const DeviceSnapshot d = shown(keeper, 0);
    EXPECT_TRUE(d.up);
    ASSERT_EQ(d.alarms->size(), 2u);
    EXPECT_EQ((*d.alarms)[0].alarm_id, "a2");
    EXPECT_TRUE((*d.alarms)[0].active);
    EXPECT_EQ((*d.alarms)[0].level, 2);
    EXPECT_EQ((*d.alarms)[1].alarm_id, "a1");
  }

  struct Restore {
    const char* name;
    std::string measured;
    std::optional<double> published_at;
  };
  const Restore restores[] = {
      {"measured time known", "2026-12-31T23:00:00+00:00", 1798758000.0},
      {"measured time unknown", "", std::nullopt},
  };
  for (const Restore& r : restores) {
    SCOPED_TRACE(r.name);
    RecordPublished restored = record;
    restored.restored = true;
    restored.measured = r.measured;
    keeper.record(&kTick, restored);
    EXPECT_EQ(shown(keeper, 0).record->published_at, r.published_at);
  }
}

// A device's down reason shows from the failed round's end (tick mode) or
// the tick's end (the ledger's word, either mode) until it is up again.
TEST(SnapshotKeeper, ADownDeviceShowsWhyUntilItIsUp) {
  struct Step {
    enum Kind { LoopEnd, Tick } kind;
    bool up;
    const char* reason;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string tick_reason;
    std::string thread_reason;
  };
  const Case cases[] = {
      {"a failed tick-mode round", {{Step::LoopEnd, false, "no answer"}}, "no answer", ""},
      {"the tick tells a thread-mode device's",
       {{Step::Tick, false, "wrong digest"}},
       "wrong digest",
       "wrong digest"},
      {"up again clears it",
       {{Step::LoopEnd, false, "no answer"},
        {Step::Tick, false, "no answer"},
        {Step::LoopEnd, true, ""},
        {Step::Tick, true, "stale"}},
       "",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SnapshotKeeper keeper(0.0, 1.0);
    keeper.add(&kTick, 1, "127.0.0.1:1", true);
    keeper.add(&kThread, 2, "127.0.0.1:2", false);
    for (const Step& s : c.steps) {
      if (s.kind == Step::LoopEnd) {
        RoundEnded end = loop_end(s.up, s.up);
        end.reason = s.reason;
        keeper.round_ended(&kTick, end);
      } else {
        keeper.tick_ended(0.5, {{&kTick, s.up, s.reason}, {&kThread, s.up, s.reason}});
      }
    }
    EXPECT_EQ(shown(keeper, 0).down_reason, c.tick_reason);
    EXPECT_EQ(shown(keeper, 1).down_reason, c.thread_reason);
  }
}

// Each event shows in the next scrape's text at once; a snapshot shares the
// devices the event left alone with the one before it; the lines the
// keeper wrote when a device changed are those its state gives written
// afresh, and the parts of a plain scrape join to the same text.
TEST(SnapshotKeeper, EachEventShowsAtOnceAndUnchangedDevicesAreShared) {
  std::vector<unsigned char> bytes(smdhost::kRecordSize, 0);
  const smdhost::RecordView view = smdhost::decode_record(bytes.data(), bytes.size(), 0);
  RecordPublished record;
  record.bytes = &bytes;
  record.view = &view;
  RoundEnded failed = loop_end(false, false);
  failed.reason = "no answer";
  const char keys[3] = {'a', 'b', 'c'};
  struct Step {
    const char* name;
    std::size_t device;  // the one the event is about (3: none in particular)
    void (*apply)(SnapshotKeeper&, const void* key, const RecordPublished&, const RoundEnded&);
    std::string shown;  // a line the text holds after it
  };
  const Step steps[] = {
      {"a record", 0,
       [](SnapshotKeeper& k, const void* key, const RecordPublished& r, const RoundEnded&) {
         RecordPublished one = r;
         one.rounds_committed = 4;
         k.record(key, one);
       },
       "tavrel_device_rounds_committed_total{data_id=\"1\"} 4\n"},
      {"the device's end of its round", 0,
       [](SnapshotKeeper& k, const void* key, const RecordPublished&, const RoundEnded&) {
         k.round_ended(key, device_end(true, 4, {{"a1", "s", true, 2}}));
       },
       "tavrel_alarm_active{data_id=\"1\",alarm_id=\"a1\",signal=\"s\",level=\"2\"} 1\n"},
      {"an alarm raised", 0,
       [](SnapshotKeeper& k, const void* key, const RecordPublished&, const RoundEnded&) {
         k.alarm_raised(key, "a1", "s", 2);
       },
       "tavrel_alarms_raised_total{data_id=\"1\",alarm_id=\"a1\",signal=\"s\",level=\"2\"} 1\n"},
      {"a failed tick-mode round", 1,
       [](SnapshotKeeper& k, const void* key, const RecordPublished&, const RoundEnded& f) {
         k.round_ended(key, f);
       },
       "tavrel_device_rounds_failed_total{data_id=\"2\",reason=\"no answer\"} 1\n"},
      {"told down", 2,
       [](SnapshotKeeper& k, const void* key, const RecordPublished&, const RoundEnded&) {
         k.comm(key, false, "no answer");
       },
       "tavrel_device_downs_total{data_id=\"3\",reason=\"no answer\"} 1\n"},
      {"records not stored", 2,
       [](SnapshotKeeper& k, const void*, const RecordPublished&, const RoundEnded&) {
         k.keep_history();
         k.not_stored(3, 5);
       },
       "tavrel_history_save_failures_total{data_id=\"3\"} 5\n"},
      {"a tick that tells the first device down", 0,
       [](SnapshotKeeper& k, const void* key, const RecordPublished&, const RoundEnded&) {
         k.tick_ended(0.5, {{key, false, "stale"}});
       },
       "tavrel_device_up{data_id=\"1\"} 0\n"},
  };
  SnapshotKeeper keeper(0.0, 1.0);
  keeper.add(&keys[0], 1, "127.0.0.1:1", false);
  keeper.add(&keys[1], 2, "127.0.0.1:2", true);
  keeper.add(&keys[2], 3, "127.0.0.1:3", false);
  auto before = keeper.snapshot();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.apply(keeper, &keys[step.device], record, failed);
    const auto now = keeper.snapshot();
    ASSERT_EQ(now->devices.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(now->devices[i] == before->devices[i], i != step.device);
    }
    // The process series are read at each scrape: left out, the texts compare.
    auto steady = std::make_shared<smdhost::metrics::Snapshot>(*now);
    steady->process = false;
    const std::string text = smdhost::metrics::exposition(*steady);
    EXPECT_NE(text.find(step.shown), std::string::npos) << text;
    auto fresh = std::make_shared<smdhost::metrics::Snapshot>(*steady);
    for (auto& d : fresh->devices) {
      auto copy = std::make_shared<DeviceSnapshot>(*d);
      copy->lines.reset();
      d = std::move(copy);
    }
    EXPECT_EQ(smdhost::metrics::exposition(*fresh), text);
    const auto parts = smdhost::metrics::exposition_parts(steady);
    std::string joined;
    for (const std::string_view part : parts->parts) joined += part;
    EXPECT_EQ(joined, text);
    before = now;
  }
}

}  // namespace
