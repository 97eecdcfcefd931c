// Decoder microbenchmarks: one binding of each kind, the number-text parser,
// and a whole 99-binding response (decode alone, and with the walk checks).
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "convert.h"
#include "oid_map.h"
#include "response_fixture.h"

namespace {

using Chain = std::unique_ptr<netsnmp_variable_list, decltype(&snmp_free_varbind)>;

// Takes ownership of `made`. The first decode runs untimed and is checked against `expect_stored`,
// so a binding that takes the wrong path stops with an error instead of giving a plausible time
// for other work. The same record is reused, so each iteration decodes over the result of the one
// before.
void decode_one(benchmark::State& state, netsnmp_variable_list* made, bool expect_stored) {
  Chain var(made, &snmp_free_varbind);
  tavrel_Data_t record{};
  if (decode_varbind(*var, record) != expect_stored) {
    state.SkipWithError("the binding did not decode as expected");
    return;
  }
  for (auto _ : state) {
    // The result and the record are not read afterwards; these two calls make the compiler treat
    // both as used, so the decode stays in the loop.
    benchmark::DoNotOptimize(decode_varbind(*var, record));
    benchmark::ClobberMemory();
  }
}

void BM_decode_integer(benchmark::State& s) {
  decode_one(s, tavrel_bench::integer_binding("7.1.3.1.1.0", ASN_INTEGER, 230), true);
}
void BM_decode_counter32(benchmark::State& s) {
  decode_one(s, tavrel_bench::integer_binding("1.1.14.0", ASN_COUNTER, 52007), true);
}
void BM_decode_number_text(benchmark::State& s) {
  decode_one(s, tavrel_bench::octet_binding("7.1.3.2.80.0", "12.5"), true);
}
void BM_decode_text(benchmark::State& s) {
  decode_one(s, tavrel_bench::octet_binding("1.1.1.0", "TVR-9000 Controller"), true);
}
// Expects false: the time measured here is that of turning a binding down, with nothing stored.
void BM_decode_unmapped(benchmark::State& s) {
  decode_one(s, tavrel_bench::integer_binding("7.1.3.1.3.0", ASN_INTEGER, 7), false);
}
BENCHMARK(BM_decode_integer);
BENCHMARK(BM_decode_counter32);
BENCHMARK(BM_decode_number_text);
BENCHMARK(BM_decode_text);
BENCHMARK(BM_decode_unmapped);

// Checks the outcome once before timing, as `decode_one` does. The length is also taken once,
// outside the loop, so strlen is not part of the measured time.
void parse(benchmark::State& state, const char* text, bool accepted) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text);
  const std::size_t length = std::strlen(text);
  if (tavrel_convert::parse_number_text(bytes, length).has_value() != accepted) {
    state.SkipWithError("the text did not parse as expected");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(tavrel_convert::parse_number_text(bytes, length));
}
void BM_parse_number_plain(benchmark::State& s) { parse(s, "12.5", true); }
// Eight bytes: two leading spaces, the four characters of the number, then CR and LF. The parser
// has to accept the padding for this benchmark to run.
void BM_parse_number_spaced(benchmark::State& s) { parse(s, "  42.5\r\n", true); }
// Just below the largest finite float, so still a value that the parser must accept.
void BM_parse_number_exponent(benchmark::State& s) { parse(s, "3.4028234e38", true); }
void BM_parse_number_rejected(benchmark::State& s) { parse(s, "PSU-1", false); }
BENCHMARK(BM_parse_number_plain);
BENCHMARK(BM_parse_number_spaced);
BENCHMARK(BM_parse_number_exponent);
BENCHMARK(BM_parse_number_rejected);

void BM_decode_response_99(benchmark::State& state) {
  Chain chain(tavrel_bench::mapped_response_chain(), &snmp_free_varbind);
  tavrel_Data_t record{};
  std::size_t stored = 0;
  // Counts what one untimed pass stores: each decode adds 1 or 0, and the total must equal the
  // number of schema fields before anything is timed.
  for (auto* v = chain.get(); v != nullptr; v = v->next_variable)
    stored += decode_varbind(*v, record);
  if (stored != record_schema::kFields.size()) {
    state.SkipWithError("not every binding of the response was stored");
    return;
  }
  for (auto _ : state) {
    bool any = false;
    // The `|=` evaluates its right side even once `any` is true; a short-circuiting `||` would
    // skip the decodes after the first stored binding.
    for (auto* v = chain.get(); v != nullptr; v = v->next_variable)
      any |= decode_varbind(*v, record);
    benchmark::DoNotOptimize(any);
    benchmark::ClobberMemory();
  }
  state.counters["bindings"] = static_cast<double>(stored);
}
BENCHMARK(BM_decode_response_99)->Unit(benchmark::kMicrosecond);

// The same response through the walk's per-response examination, which a
// round runs on every response it receives.
void BM_examine_response_99(benchmark::State& state) {
  Chain chain(tavrel_bench::mapped_response_chain(), &snmp_free_varbind);
  netsnmp_pdu pdu{};
  // The PDU only borrows the list. `chain` frees it, so the PDU must not go to snmp_free_pdu as
  // well.
  pdu.variables = chain.get();
  tavrel_bench::ExposedDevice device;
  tavrel_Data_t record{};
  bool any = false;
  if (!device.examine_first_response(pdu, record, any) || !any) {
    state.SkipWithError("the walk did not accept the response");
    return;
  }
  for (auto _ : state) {
    any = false;
    // The same response can be examined repeatedly because the call puts the walk position back to
    // the root first.
    benchmark::DoNotOptimize(device.examine_first_response(pdu, record, any));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_examine_response_99)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
