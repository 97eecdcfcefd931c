// The process_* series every Prometheus exporter has (CPU time, memory,
// descriptors, threads, start time), read from /proc at scrape time, with
// the names, HELP and TYPE texts of Prometheus's own client libraries.
#pragma once

#include <optional>
#include <string>

namespace smdhost::metrics {

// What /proc and getrlimit tell of this process; a value that could not be
// read is none and its family is left out. 64-bit fields: on armhf a
// 32-bit long does not hold a large address space in bytes.
struct ProcessSample {
  std::optional<double> cpu_seconds;  // user and system time
  std::optional<long long> resident_bytes;
  std::optional<long long> virtual_bytes;
  std::optional<long long> open_fds;
  std::optional<long long> max_fds;  // RLIMIT_NOFILE's soft limit
  std::optional<double> start_time;  // Unix seconds
  std::optional<long long> threads;
};

// The sample of this process now.
[[nodiscard]] ProcessSample read_process();

// The sample as exposition families (HELP, TYPE, one sample each), in the
// order of their names.
void append_process_series(std::string& out, const ProcessSample& sample);

}  // namespace smdhost::metrics
