/*
 * Samples this process from /proc, sysconf and getrlimit, and writes the sample as exposition
 * text. read_process splits /proc/self/stat once and picks its values by field number, converting
 * clock ticks to seconds and pages to bytes. Each value is optional from the helper that reads it
 * to the series template that prints it, so a failed read costs its own series and those derived
 * from it, not the scrape.
 */
#include "process_metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string_view>
#include <vector>

#include "exposition.h"

namespace smdhost::metrics {
namespace {

// A file that cannot be opened gives an empty string, which the callers' parsing turns into
// missing values.
std::string read_whole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The fields of /proc/self/stat after the command name, which may hold
// spaces and parentheses itself: fields[0] is the state (field 3).
std::vector<std::string_view> stat_fields(const std::string& stat) {
  std::vector<std::string_view> out;
  // The last parenthesis ends the name, whatever the name holds: "42 (a) b) S 1" leaves " S 1", so
  // the fields are "S" and "1".
  const std::size_t close = stat.rfind(')');
  if (close == std::string::npos) return out;
  std::string_view rest(stat);
  rest.remove_prefix(close + 1);
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    // At the last field find_first_of returns npos, which min cuts down to the length left.
    const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    out.push_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  return out;
}

// Field 14 is read from fields[11]. A short list, an overflow or text left over after the digits
// gives none rather than a partial number.
std::optional<long long> number(const std::vector<std::string_view>& fields, std::size_t field) {
  // field is the 1-based number proc(5) gives; fields start at field 3.
  if (field < 3 || field - 3 >= fields.size()) return std::nullopt;
  const std::string_view text = fields[field - 3];
  long long value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) return std::nullopt;
  return value;
}

// The kernel's boot time (Unix seconds), the base of a process's start.
std::optional<long long> boot_time() {
  std::istringstream in(read_whole("/proc/stat"));
  std::string key;
  long long value = 0;
  while (in >> key) {
    if (key == "btime" && in >> value) return value;
    // Skips the rest of a line of no interest, so that normally only the first word of each line
    // is compared with the key.
    in.ignore(1 << 20, '\n');
  }
  return std::nullopt;
}

std::optional<long long> open_fds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  long long n = 0;
  while (const dirent* entry = readdir(dir)) n += entry->d_name[0] != '.';
  closedir(dir);
  // opendir holds a descriptor that its own listing shows: with 8 numbered entries the process has
  // 7 others open. Names starting with a dot were not counted.
  return n - 1;  // the listing's own descriptor
}

// Writes nothing for a missing value, not even the family's header, so an unread value does not
// show up as 0.
template <typename T>
void series(std::string& out, const char* name, const char* type, const char* help,
            const std::optional<T>& value) {
  if (!value) return;
  family(out, name, type, help);
  // 40 characters hold the longest shortest-form double (24) and any long long (20), so to_chars
  // cannot run out of room.
  char text[40];
  const auto result = std::to_chars(text, text + sizeof(text), *value);
  out += name;
  out += ' ';
  out.append(text, result.ptr);
  out += '\n';
}

}  // namespace

ProcessSample read_process() {
  ProcessSample s;
  const std::string stat = read_whole("/proc/self/stat");
  const auto fields = stat_fields(stat);  // views into stat
  const long ticks = sysconf(_SC_CLK_TCK);
  const long page = sysconf(_SC_PAGESIZE);
  const auto utime = number(fields, 14);
  const auto stime = number(fields, 15);
  // With 100 ticks a second, 250 user and 50 system ticks make 3.0 seconds. Both fields are
  // needed, or the sum would be too low.
  if (utime && stime && ticks > 0)
    s.cpu_seconds = static_cast<double>(*utime + *stime) / static_cast<double>(ticks);
  s.threads = number(fields, 20);
  const auto started = number(fields, 22);
  const auto boot = boot_time();
  // The kernel gives the start in ticks since boot: boot time 1000 and 500 ticks at 100 a second
  // make 1005.
  if (started && boot && ticks > 0)
    s.start_time =
        static_cast<double>(*boot) + static_cast<double>(*started) / static_cast<double>(ticks);
  // Already in bytes, unlike field 24 below, which counts pages: 2000 pages of 4096 bytes are
  // 8192000.
  s.virtual_bytes = number(fields, 23);
  if (const auto pages = number(fields, 24); pages && page > 0)
    s.resident_bytes = *pages * static_cast<long long>(page);
  s.open_fds = open_fds();
  rlimit files{};
  // No limit is left as none, since there is no number to show for it.
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY)
    s.max_fds = static_cast<long long>(files.rlim_cur);
  return s;
}

void append_process_series(std::string& out, const ProcessSample& s) {
  series(out, "process_cpu_seconds_total", "counter",
         "Total user and system CPU time spent in seconds.", s.cpu_seconds);
  series(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.", s.max_fds);
  series(out, "process_open_fds", "gauge", "Number of open file descriptors.", s.open_fds);
  series(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
         s.resident_bytes);
  series(out, "process_start_time_seconds", "gauge",
         "Start time of the process since unix epoch in seconds.", s.start_time);
  series(out, "process_threads", "gauge", "Number of OS threads in the process.", s.threads);
  series(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.",
         s.virtual_bytes);
}

}  // namespace smdhost::metrics
