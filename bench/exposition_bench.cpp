// The exporter's own share of a scrape, without HTTP: writing one record's
// series and their gzip members (done once per published record, under the
// runner's ledger lock) and joining a 500-device exposition, plain or
// compressed (done per scrape).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "exposition.h"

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

// The two gzip members a published record keeps for compressed scrapes.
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
  GzipWriter gzip;
  s.last_tick_seconds = 0.5;
  for (int i = 0; i < state.range(0); ++i) {
    DeviceSnapshot d;
    d.data_id = static_cast<std::uint32_t>(i + 1);
    d.up = true;
    auto r = std::make_shared<PublishedRecord>();
    r->bytes = sample_record();
    record_series(d.data_id, r->bytes.data(), r->value_series, r->text_series);
    r->value_series_gzip = gzip.member(r->value_series);
    r->text_series_gzip = gzip.member(r->text_series);
    d.record = std::move(r);
    d.rounds_committed = 100;
    d.alarms = std::make_shared<const std::vector<AlarmState>>(
        std::vector<AlarmState>{{"7001001", "oid_7_1_3_1_1_0", true}});
    s.devices.push_back(std::move(d));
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
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
