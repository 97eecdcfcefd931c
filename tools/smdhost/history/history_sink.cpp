// The history of a run: saves, the restore source and the closing report.
#include "history_sink.h"

#include <chrono>

#include "record_view.h"
#include "runner_log.h"
#include "times.h"

namespace smdhost {

HistorySink::HistorySink(const std::string& path, const HistoryRetention& retention)
    : history_(History::open_for_writing(path)), pruning_(retention.keep || retention.rows) {
  history_.set_retention(retention);
}

void HistorySink::save(std::uint32_t data_id, const std::vector<unsigned char>& record) {
  const std::optional<long> offset =
      record.size() == kRecordSize
          ? record_stamp_offset(record.data(), std::chrono::system_clock::now())
          : std::nullopt;
  save(RecordSaved{data_id, record, offset});
}

void HistorySink::save(const RecordSaved& saved) {
  try {
    const WallTime now = std::chrono::system_clock::now();
    std::uint64_t pruned = 0;
    {
      const std::lock_guard<std::mutex> lock(history_mutex_);
      pruned = history_.save(saved.data_id, iso_time(now), saved.utc_offset, saved.bytes.data(),
                             saved.bytes.size());
    }
    if (pruned != 0) {
      std::lock_guard<std::mutex> lock(pruned_mutex_);
      pruned_[saved.data_id] += pruned;
    }
  } catch (const HistoryError& e) {
    failures_.fetch_add(1);
    log_line(LogLevel::Error, saved.data_id, e.what());
  }
}

std::optional<HistoryRow> HistorySink::last_record(std::uint32_t data_id) {
  const std::lock_guard<std::mutex> lock(history_mutex_);
  return history_.last_record(data_id);
}

bool HistorySink::finish(const std::vector<std::uint32_t>& data_ids) {
  const std::lock_guard<std::mutex> history_lock(history_mutex_);
  bool ok = true;
  try {
    for (const std::uint32_t id : data_ids) {
      std::string text = "history " + history_.path() + " holds " +
                         std::to_string(history_.count(id)) + " records of device " +
                         std::to_string(id);
      if (pruning_) {
        std::lock_guard<std::mutex> lock(pruned_mutex_);
        text += " (pruned " + std::to_string(pruned_[id]) + ")";
      }
      log_line(LogLevel::Info, id, text);
    }
  } catch (const HistoryError& e) {
    log_error(e.what());
    ok = false;
  }
  history_.close();
  return ok && failures_.load() == 0;
}

}  // namespace smdhost
