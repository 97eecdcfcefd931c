// The exporter's own share of a scrape, without HTTP: writing one record's
// series (done once per published record, under the feed's lock), their
// gzip members (done per compressed scrape), the snapshot a scrape takes
// from the keeper, and joining an exposition of 500 or 2000 devices, plain
// or compressed (done per scrape).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "exposition.h"
#include "metrics_snapshot.h"
#include "record_view.h"
#include "run_events.h"

namespace {

using namespace smdhost::metrics;

std::array<unsigned char, smdhost::kRecordSize> sample_record() {
  std::array<unsigned char, smdhost::kRecordSize> bytes{};
  for (int k = 0; k < 83; ++k) {
    const float f = 230.5f + static_cast<float>(k) * 0.25f;
    std::memcpy(bytes.data() + 4 + 4 * k, &f, sizeof f);
  }
  const char text[] = "Power distribution unit, left rack column, #003";
  for (int k = 0; k < 16; ++k) std::memcpy(bytes.data() + 336 + 48 * k, text, 47);
  return bytes;
}

void BM_record_series(benchmark::State& state) {
  const auto bytes = sample_record();
  std::string values;
  std::string texts;
  for (auto _ : state) {
    record_series(42, bytes.data(), values, texts);
    benchmark::DoNotOptimize(values.data());
  }
}
BENCHMARK(BM_record_series);

// The two gzip members a compressed scrape makes of each record.
void BM_record_gzip_members(benchmark::State& state) {
  const auto bytes = sample_record();
  std::string values;
  std::string texts;
  record_series(42, bytes.data(), values, texts);
  std::size_t size = 0;
  GzipWriter gzip;
  for (auto _ : state) {
    const std::string a = gzip.member(values);
    const std::string b = gzip.member(texts);
    size = a.size() + b.size();
    benchmark::DoNotOptimize(a.data());
  }
  state.counters["bytes"] = static_cast<double>(size);
  state.counters["plain"] = static_cast<double>(values.size() + texts.size());
}
BENCHMARK(BM_record_gzip_members);

void BM_exposition(benchmark::State& state) {
  Snapshot s;
  s.last_tick_seconds = 0.5;
  for (int i = 0; i < state.range(0); ++i) {
    DeviceSnapshot d;
    d.data_id = static_cast<std::uint32_t>(i + 1);
    d.up = true;
    auto r = std::make_shared<PublishedRecord>();
    r->bytes = sample_record();
    record_series(d.data_id, r->bytes.data(), r->value_series, r->text_series);
    d.record = std::move(r);
    d.rounds_committed = 100;
    d.alarms = std::make_shared<const std::vector<AlarmState>>(
        std::vector<AlarmState>{{"7001001", "oid_7_1_3_1_1_0", true}});
    s.devices.push_back(std::make_shared<const DeviceSnapshot>(std::move(d)));
  }
  std::size_t size = 0;
  for (auto _ : state) {
    const std::string text = exposition(s, state.range(1) != 0);
    size = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["bytes"] = static_cast<double>(size);
}
// Arguments: devices, compressed (0 or 1).
BENCHMARK(BM_exposition)
    ->Args({1, 0})
    ->Args({500, 0})
    ->Args({500, 1})
    ->Args({2000, 0})
    ->Args({2000, 1})
    ->Unit(benchmark::kMillisecond);

// A scrape's snapshot from a keeper of 2000 devices that each changed since
// the last one (a record and the end of its round), as between two scrapes
// in a run: the changes are made outside the timing.
void BM_keeper_snapshot(benchmark::State& state) {
  const auto sample = sample_record();
  const std::vector<unsigned char> bytes(sample.begin(), sample.end());
  const smdhost::RecordView view = smdhost::decode_record(bytes.data(), bytes.size());
  const int devices = static_cast<int>(state.range(0));
  std::vector<int> keys(static_cast<std::size_t>(devices));
  SnapshotKeeper keeper(1700000000.0, 5.0);
  for (int i = 0; i < devices; ++i)
    keeper.add(&keys[static_cast<std::size_t>(i)], static_cast<std::uint32_t>(i + 1),
               "127.0.0.1:1161", false);
  std::uint64_t rounds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    ++rounds;
    for (int& key : keys) {
      smdhost::RecordPublished published;
      published.bytes = &bytes;
      published.view = &view;
      published.rounds_committed = rounds;
      keeper.record(&key, published);
      smdhost::RoundEnded end;
      end.committed = true;
      end.up = true;
      end.rounds_committed = rounds;
      end.alarms = {{"7001001", "oid_7_1_3_1_1_0", rounds % 2 == 0, 0}};
      keeper.round_ended(&key, end);
    }
    state.ResumeTiming();
    const auto snapshot = keeper.snapshot();
    benchmark::DoNotOptimize(snapshot.get());
  }
}
// Few iterations: each makes 4000 changes outside the timing.
BENCHMARK(BM_keeper_snapshot)->Arg(2000)->Iterations(50)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
