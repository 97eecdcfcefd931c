// The history of a run: saves, the restore source and the closing report.
#include "history_sink.h"

#include <chrono>
#include <cstdio>

#include "record_view.h"
#include "times.h"

namespace smdhost {

HistorySink::HistorySink(const std::string& path) : history_(History::open_for_writing(path)) {}

void HistorySink::save(std::uint32_t data_id, const std::vector<unsigned char>& record) {
  try {
    // The record was stamped in this round, by this process's clock: that
    // fixes which offset its local stamp had, even in a repeated hour.
    const WallTime now = std::chrono::system_clock::now();
    const std::optional<long> offset =
        record.size() == kRecordSize ? record_stamp_offset(record.data(), now) : std::nullopt;
    history_.save(data_id, iso_time(now), offset, record.data(), record.size());
  } catch (const HistoryError& e) {
    failures_.fetch_add(1);
    std::fprintf(stderr, "smdhost: %s\n", e.what());
  }
}

std::optional<std::vector<unsigned char>> HistorySink::last_record(std::uint32_t data_id) {
  return history_.last_record(data_id);
}

bool HistorySink::finish(const std::vector<std::uint32_t>& data_ids) {
  bool ok = true;
  try {
    for (const std::uint32_t id : data_ids) {
      std::fprintf(stderr, "smdhost: history %s holds %lld records of device %u\n",
                   history_.path().c_str(), static_cast<long long>(history_.count(id)), id);
    }
  } catch (const HistoryError& e) {
    std::fprintf(stderr, "smdhost: %s\n", e.what());
    ok = false;
  }
  history_.close();
  return ok && failures_.load() == 0;
}

}  // namespace smdhost
