// The history of a run: saves, the restore source and the closing report.
#include "history_sink.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <utility>

#include "record_view.h"
#include "runner_log.h"
#include "times.h"

namespace smdhost {
namespace {

// A record's own time, as its lines show it: its stamp with the offset it
// was written with.
std::string record_time(const HistoryEntry& entry) {
  if (entry.record.size() != kRecordSize) return entry.saved_at;
  const std::string stamp = time_text(entry.record.data() + record_schema::kUpdateTimeOffset);
  return entry.update_offset ? iso_record_time(stamp, *entry.update_offset)
                             : iso_record_time(stamp);
}

}  // namespace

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

bool HistorySink::write_queue(std::uint32_t data_id, std::deque<HistoryEntry>& queue) {
  try {
    const std::uint64_t pruned = history_.save_rows(data_id, queue);
    queue.clear();
    if (pruned != 0) {
      std::lock_guard<std::mutex> lock(counts_mutex_);
      pruned_[data_id] += pruned;
    }
    return true;
  } catch (const HistoryError& e) {
    log_line(LogLevel::Error, data_id, e.what());
    return false;
  }
}

void HistorySink::save(const RecordSaved& saved) {
  std::vector<HistoryEntry> dropped;
  {
    const std::lock_guard<std::mutex> lock(history_mutex_);
    std::deque<HistoryEntry>& queue = queues_[saved.data_id];
    queue.push_back({iso_time(std::chrono::system_clock::now()), saved.utc_offset, saved.bytes});
    if (!write_queue(saved.data_id, queue)) {
      while (queue.size() > kSaveQueueBound) {
        dropped.push_back(std::move(queue.front()));
        queue.pop_front();
      }
    }
  }
  if (!dropped.empty()) {
    give_up(saved.data_id, dropped,
            "its device's " + std::to_string(kSaveQueueBound) + " newer records wait to be saved");
  }
}

void HistorySink::give_up(std::uint32_t data_id, const std::vector<HistoryEntry>& records,
                          const std::string& why) {
  for (const HistoryEntry& r : records) {
    log_line(LogLevel::Error, data_id,
             "device " + std::to_string(data_id) + ": record of " + record_time(r) +
                 " not stored (first tried " + r.saved_at + "): " + why);
  }
  {
    std::lock_guard<std::mutex> lock(counts_mutex_);
    not_stored_[data_id] += records.size();
  }
  if (tell_not_stored_) tell_not_stored_(data_id, records.size());
}

std::optional<HistoryRow> HistorySink::last_record(std::uint32_t data_id) {
  const std::lock_guard<std::mutex> lock(history_mutex_);
  return history_.last_record(data_id);
}

bool HistorySink::finish(const std::vector<std::uint32_t>& data_ids) {
  std::unique_lock<std::mutex> history_lock(history_mutex_);
  // The queues' last chance; what is still there is not stored.
  std::vector<std::pair<std::uint32_t, std::vector<HistoryEntry>>> left;
  std::vector<std::uint32_t> order = data_ids;
  for (const auto& [id, queue] : queues_) {
    if (std::find(order.begin(), order.end(), id) == order.end()) order.push_back(id);
  }
  for (const std::uint32_t id : order) {
    const auto found = queues_.find(id);
    if (found == queues_.end() || found->second.empty()) continue;
    if (write_queue(id, found->second)) continue;
    left.emplace_back(id, std::vector<HistoryEntry>(std::make_move_iterator(found->second.begin()),
                                                    std::make_move_iterator(found->second.end())));
    found->second.clear();
  }
  history_lock.unlock();
  for (const auto& [id, records] : left) give_up(id, records, "the run ended before a save worked");
  history_lock.lock();

  bool ok = true;
  try {
    for (const std::uint32_t id : data_ids) {
      std::string text = "history " + history_.path() + " holds " +
                         std::to_string(history_.count(id)) + " records of device " +
                         std::to_string(id);
      std::lock_guard<std::mutex> lock(counts_mutex_);
      if (pruning_) text += " (pruned " + std::to_string(pruned_[id]) + ")";
      const std::uint64_t lost = not_stored_[id];
      if (lost != 0) text += "; " + std::to_string(lost) + " records not stored";
      log_line(lost != 0 ? LogLevel::Error : LogLevel::Info, id, text);
    }
  } catch (const HistoryError& e) {
    log_error(e.what());
    ok = false;
  }
  history_.close();
  std::lock_guard<std::mutex> lock(counts_mutex_);
  for (const auto& [id, lost] : not_stored_) ok = ok && lost == 0;
  return ok;
}

}  // namespace smdhost
