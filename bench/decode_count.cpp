// Decodes the 99-binding response N times (argument, default 100) through
// one non-inlined function, so that callgrind can count its instructions:
//   valgrind --tool=callgrind --toggle-collect=tavrel_bench_decode_response
//            build/bench/bench/decode_count 100
// Instructions per response = the collected total / N.
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "oid_map.h"
#include "response_fixture.h"

extern "C" __attribute__((noinline)) int tavrel_bench_decode_response(
    const netsnmp_variable_list* chain, tavrel_Data_t* record) {
  int stored = 0;
  for (const auto* v = chain; v != nullptr; v = v->next_variable) {
    stored += decode_varbind(*v, *record) ? 1 : 0;
  }
  return stored;
}

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 100;
  if (n < 1) {
    std::fprintf(stderr, "usage: decode_count [N >= 1]\n");
    return 2;
  }
  std::unique_ptr<netsnmp_variable_list, decltype(&snmp_free_varbind)> chain(
      tavrel_bench::mapped_response_chain(), &snmp_free_varbind);
  tavrel_Data_t record{};
  long total = 0;
  for (long i = 0; i < n; ++i) total += tavrel_bench_decode_response(chain.get(), &record);
  if (total != n * static_cast<long>(record_schema::kFields.size())) {
    std::fprintf(stderr, "decode_count: stored %ld bindings, expected %ld\n", total,
                 n * static_cast<long>(record_schema::kFields.size()));
    return 1;
  }
  std::printf("decoded %ld responses of %zu bindings\n", n, record_schema::kFields.size());
  return 0;
}
