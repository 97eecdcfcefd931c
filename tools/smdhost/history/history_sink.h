// Where a run's SaveDeviceHistory calls go: one history row per saved
// record, its restore source, and its report at the end of the run.
//
// A save that fails keeps its record, with the time it was first saved and
// its stamp's offset, in a queue of its device, which its next save writes
// first, in the same transaction: a short outage (a full disk, a lock held
// past the busy timeout) loses nothing and keeps the order, and a device
// never waits longer than for one save. A queue holds at most
// kSaveQueueBound records; the oldest beyond it, and what is left at the
// end of the run, are not stored: each gets a line and is counted.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "history.h"
#include "run_events.h"

namespace smdhost {

// The most records of one device waiting for a save that works: at one
// round a minute, an hour's outage; at one a second, a minute's.
inline constexpr std::size_t kSaveQueueBound = 64;

class HistorySink {
 public:
  // Opens (creating when needed) the history at path, to be pruned at each
  // save as retention says; throws HistoryError.
  explicit HistorySink(const std::string& path, const HistoryRetention& retention = {});

  // Called (on the saving thread, no lock of the sink held) with the number
  // of a device's records that were not stored, each time some are given up.
  void on_not_stored(std::function<void(std::uint32_t data_id, std::uint64_t records)> tell) {
    tell_not_stored_ = std::move(tell);
  }

  // Saves the device's queued records and this one, stamped now, with the
  // UTC offset its own stamp was written with. A failure is printed and the
  // records wait for the next save; never thrown.
  void save(const RecordSaved& saved);
  // The same for a record of data_id stamped by this process's clock in the
  // moment before (which fixes the offset its local stamp had).
  void save(std::uint32_t data_id, const std::vector<unsigned char>& record);

  // The newest row saved for data_id, with the offset its stamp was
  // written with; throws HistoryError.
  [[nodiscard]] std::optional<HistoryRow> last_record(std::uint32_t data_id);

  // Tries the queued records once more, then prints how many records each
  // device has (with a retention, how many its saves pruned; and how many
  // were not stored, when any) and closes the history. False when that
  // failed or a record was not stored.
  [[nodiscard]] bool finish(const std::vector<std::uint32_t>& data_ids);

 private:
  // Writes the device's queue; false (the reason printed) when it waits on.
  bool write_queue(std::uint32_t data_id, std::deque<HistoryEntry>& queue);
  // Prints a line for each record given up and counts them.
  void give_up(std::uint32_t data_id, const std::vector<HistoryEntry>& records,
               const std::string& why);

  // One connection, opened without SQLite's own lock: the samplers' saves
  // and a restore's read on the runner's thread take turns through this.
  // It also guards the queues.
  std::mutex history_mutex_;
  History history_;
  const bool pruning_;
  std::unordered_map<std::uint32_t, std::deque<HistoryEntry>> queues_;  // by data id
  std::function<void(std::uint32_t, std::uint64_t)> tell_not_stored_;
  std::mutex counts_mutex_;
  std::unordered_map<std::uint32_t, std::uint64_t> pruned_;      // by data id
  std::unordered_map<std::uint32_t, std::uint64_t> not_stored_;  // by data id
};

}  // namespace smdhost
