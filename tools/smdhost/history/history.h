// The stand-in host's device history: one SQLite row per saved record.
//
//   history(id INTEGER PRIMARY KEY, data_id INTEGER, saved_at TEXT, record BLOB,
//           update_offset INTEGER)
//
// saved_at is the host's local time of the save in ISO 8601 with its UTC
// offset, "YYYY-MM-DDTHH:MM:SS.mmm+01:00" (older files: without the T and
// the offset). update_offset is the UTC offset, in seconds east, that the
// record's own stamp (a local time without a zone) was written with; NULL in
// rows saved before the column was added, which a writer adds to an older
// file (schema version 1 in user_version).
// The database runs in WAL mode, so the history command can read it while
// a runner writes; every save is a transaction of its own.
//
// Retention prunes a device's oldest rows in the transaction of its save,
// by id (ids grow in save order; the index on (data_id, id) finds them):
// those saved longer ago than the save's own time minus keep, and those
// beyond its newest rows. SQLite reuses the freed pages for later rows, so
// a history under a limit stops growing. At most kPruneBatch rows go per
// save, so that one save never stalls the rounds: a longer history kept
// from before is cut back over the following saves.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

struct sqlite3;

namespace smdhost {

class HistoryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct HistoryRow {
  std::int64_t id = 0;
  std::uint32_t data_id = 0;
  std::string saved_at;
  std::vector<unsigned char> record;
  std::optional<long> update_offset;  // empty in older rows
};

// What a writer prunes at each save of a device; nothing when both are empty.
struct HistoryRetention {
  std::optional<std::chrono::milliseconds> keep;  // rows saved longer ago go
  std::optional<std::uint64_t> rows;              // only the newest N of a device stay
};

// One row to append: its time of saving, its stamp's UTC offset, the record.
struct HistoryEntry {
  std::string saved_at;
  std::optional<long> update_offset;
  std::vector<unsigned char> record;
};

// The most rows one save prunes.
inline constexpr std::uint64_t kPruneBatch = 1000;

class History {
 public:
  // Opens (creating when needed) a history for writing, and writes to it
  // once, so that a file that cannot be written is refused here. Throws
  // HistoryError naming the file and SQLite's reason.
  static History open_for_writing(const std::string& path);
  // Opens an existing history read-only; never creates a file.
  static History open_read_only(const std::string& path);

  History(History&&) noexcept = default;
  History& operator=(History&&) noexcept = default;
  ~History();

  // What later saves prune. The count of a device's rows (for rows) is
  // read at its first save and followed from there: this writer is taken
  // to be the only one of that device's rows.
  void set_retention(const HistoryRetention& retention);

  // Appends one row and prunes as set_retention says, in one transaction;
  // returns the number of rows pruned. Throws HistoryError (nothing saved
  // or pruned then).
  std::uint64_t save(std::uint32_t data_id, const std::string& saved_at,
                     std::optional<long> update_offset, const unsigned char* record,
                     std::size_t size);
  // Appends the rows of data_id in their order, each pruned after as a save
  // of its own, all in one transaction; returns the rows pruned. Throws
  // HistoryError (nothing saved or pruned then).
  template <typename Rows>
  std::uint64_t save_rows(std::uint32_t data_id, const Rows& rows) {
    begin_save();
    std::uint64_t pruned = 0;
    try {
      for (const HistoryEntry& row : rows) {
        pruned +=
            insert(data_id, row.saved_at, row.update_offset, row.record.data(), row.record.size());
      }
      commit_save();
    } catch (const HistoryError&) {
      roll_back_save();
      throw;
    }
    return pruned;
  }
  // The newest row saved for data_id, if any.
  [[nodiscard]] std::optional<HistoryRow> last_record(std::uint32_t data_id);
  // Every row of data_id, oldest first.
  void for_each(std::uint32_t data_id, const std::function<void(const HistoryRow&)>& visit);
  [[nodiscard]] std::int64_t count(std::uint32_t data_id);
  // The rows of data_id saved at or after since_ms (ms since the epoch;
  // rows whose time does not read count as before it), only the newest
  // limit of them; oldest first.
  [[nodiscard]] std::vector<HistoryRow> select(std::uint32_t data_id,
                                               std::optional<std::int64_t> since_ms,
                                               std::optional<std::uint64_t> limit);

  // Closes the database (also done by the destructor); further use throws.
  void close();

  const std::string& path() const { return path_; }

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  History(std::string path, sqlite3* db) : path_(std::move(path)), db_(db) {}
  // Runs sql; a failure names the file, what (when given) and SQLite's reason.
  void exec(const char* sql, const char* what = nullptr);
  [[nodiscard]] bool has_column(const char* name);
  // The columns the readers select, update_offset read as NULL where absent.
  [[nodiscard]] std::string row_columns() const;
  [[noreturn]] void fail(const std::string& what) const;
  // One save's transaction: opened, committed, or rolled back (the row
  // counts then forgotten, since they followed rows that are not kept).
  void begin_save();
  void commit_save() { exec("COMMIT"); }
  void roll_back_save();
  // One row inserted and pruned after, inside the save's transaction; the
  // rows pruned.
  std::uint64_t insert(std::uint32_t data_id, const std::string& saved_at,
                       std::optional<long> update_offset, const unsigned char* record,
                       std::size_t size);
  // The pruning of one save, inside its transaction; the rows it deleted.
  [[nodiscard]] std::uint64_t prune(std::uint32_t data_id, const std::string& saved_at);
  [[nodiscard]] std::uint64_t prune_older(std::uint32_t data_id, std::int64_t cutoff_ms);
  [[nodiscard]] std::uint64_t prune_beyond(std::uint32_t data_id, std::uint64_t rows);
  // Runs a statement of two integer parameters to its end; the rows it
  // changed. Throws HistoryError naming what.
  std::uint64_t run(const char* sql, std::int64_t first, std::int64_t second, const char* what);

  std::string path_;
  std::unique_ptr<sqlite3, Closer> db_;
  bool has_update_offset_ = true;
  HistoryRetention retention_;
  std::unordered_map<std::uint32_t, std::uint64_t> row_counts_;  // with retention_.rows
};

}  // namespace smdhost
