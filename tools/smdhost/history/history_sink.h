// Where a run's SaveDeviceHistory calls go: one history row per saved
// record, its restore source, and its report at the end of the run.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "history.h"
#include "run_events.h"

namespace smdhost {

class HistorySink {
 public:
  // Opens (creating when needed) the history at path, to be pruned at each
  // save as retention says; throws HistoryError.
  explicit HistorySink(const std::string& path, const HistoryRetention& retention = {});

  // Saves one record, stamped now, with the UTC offset its own stamp was
  // written with. A failure is printed and counted, never thrown: the run
  // goes on and ends with status 1.
  void save(const RecordSaved& saved);
  // The same for a record of data_id stamped by this process's clock in the
  // moment before (which fixes the offset its local stamp had).
  void save(std::uint32_t data_id, const std::vector<unsigned char>& record);

  // The newest row saved for data_id, with the offset its stamp was
  // written with; throws HistoryError.
  [[nodiscard]] std::optional<HistoryRow> last_record(std::uint32_t data_id);

  // Prints how many records each device has (and, with a retention, how
  // many its saves pruned) and closes the history. False when that failed
  // or a save failed during the run.
  [[nodiscard]] bool finish(const std::vector<std::uint32_t>& data_ids);

 private:
  // One connection, opened without SQLite's own lock: the samplers' saves
  // and a restore's read on the runner's thread take turns through this.
  std::mutex history_mutex_;
  History history_;
  const bool pruning_;
  std::atomic<std::uint64_t> failures_{0};
  std::mutex pruned_mutex_;
  std::unordered_map<std::uint32_t, std::uint64_t> pruned_;  // by data id
};

}  // namespace smdhost
