#include "history.h"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>

#include "times.h"

namespace smdhost {
namespace {

struct StatementFinalizer {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS history ("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " data_id INTEGER NOT NULL,"
    " saved_at TEXT NOT NULL,"
    " record BLOB NOT NULL,"
    " update_offset INTEGER);"
    "CREATE INDEX IF NOT EXISTS history_by_device ON history(data_id, id);";

sqlite3* open_db(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    const std::string reason = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    throw HistoryError(path + ": cannot open history: " + reason);
  }
  sqlite3_busy_timeout(db, 5000);
  return db;
}

std::optional<long> offset_column(sqlite3_stmt* row, int column) {
  if (sqlite3_column_type(row, column) == SQLITE_NULL) return std::nullopt;
  return static_cast<long>(sqlite3_column_int64(row, column));
}

}  // namespace

void History::Closer::operator()(sqlite3* db) const { sqlite3_close(db); }

History::~History() = default;

History History::open_for_writing(const std::string& path) {
  History h(path, open_db(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX));
  constexpr const char* kOpen = "cannot open history";
  h.exec("PRAGMA journal_mode=WAL", kOpen);
  // Every committed save reaches the disk before the next round.
  h.exec("PRAGMA synchronous=FULL", kOpen);
  // SQLite opens a file it may not write read-only and says so only at the
  // first write: setting the schema version is one, made before any round.
  h.exec("BEGIN IMMEDIATE", kOpen);
  h.exec(kSchema, kOpen);
  if (!h.has_column("update_offset")) {
    h.exec("ALTER TABLE history ADD COLUMN update_offset INTEGER", kOpen);
  }
  h.exec("PRAGMA user_version = 1", kOpen);
  h.exec("COMMIT", kOpen);
  return h;
}

History History::open_read_only(const std::string& path) {
  History h(path, open_db(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX));
  // Fails early, with a clear reason, on a file that is no history.
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(h.db_.get(), "SELECT id, data_id, saved_at, record FROM history LIMIT 0",
                         -1, &raw, nullptr) != SQLITE_OK) {
    h.fail("not a history database");
  }
  sqlite3_finalize(raw);
  // A file no writer has opened since the column came reads without it.
  h.has_update_offset_ = h.has_column("update_offset");
  return h;
}

bool History::has_column(const char* name) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_.get(), "SELECT 1 FROM pragma_table_info('history') WHERE name = ?", -1,
                         &raw, nullptr) != SQLITE_OK) {
    fail("read");
  }
  Statement query(raw);
  sqlite3_bind_text(query.get(), 1, name, -1, SQLITE_STATIC);
  const int rc = sqlite3_step(query.get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail("read");
  return rc == SQLITE_ROW;
}

std::string History::row_columns() const {
  return std::string("id, data_id, saved_at, record, ") +
         (has_update_offset_ ? "update_offset" : "NULL");
}

void History::close() { db_.reset(); }

void History::fail(const std::string& what) const {
  std::string reason = db_ ? sqlite3_errmsg(db_.get()) : "closed";
  throw HistoryError(path_ + ": " + what + ": " + reason);
}

void History::exec(const char* sql, const char* what) {
  if (!db_) fail("history");
  char* message = nullptr;
  if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string reason = message != nullptr ? message : "unknown error";
    sqlite3_free(message);
    throw HistoryError(path_ + ": " + (what != nullptr ? std::string(what) + ": " : "") + reason);
  }
}

void History::set_retention(const HistoryRetention& retention) {
  retention_ = retention;
  row_counts_.clear();
}

std::uint64_t History::run(const char* sql, std::int64_t first, std::int64_t second,
                           const char* what) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_.get(), sql, -1, &raw, nullptr) != SQLITE_OK) fail(what);
  Statement statement(raw);
  sqlite3_bind_int64(statement.get(), 1, first);
  sqlite3_bind_int64(statement.get(), 2, second);
  if (sqlite3_step(statement.get()) != SQLITE_DONE) fail(what);
  return static_cast<std::uint64_t>(sqlite3_changes(db_.get()));
}

std::uint64_t History::prune_older(std::uint32_t data_id, std::int64_t cutoff_ms) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_.get(),
                         "SELECT id, saved_at FROM history WHERE data_id = ? ORDER BY id LIMIT ?",
                         -1, &raw, nullptr) != SQLITE_OK) {
    fail("prune");
  }
  Statement oldest(raw);
  sqlite3_bind_int64(oldest.get(), 1, data_id);
  sqlite3_bind_int64(oldest.get(), 2, static_cast<std::int64_t>(kPruneBatch));
  // The oldest rows up to the first one young enough; a time that does not
  // read counts as old, as the history command's --since takes it.
  std::optional<std::int64_t> last_old;
  int rc = 0;
  while ((rc = sqlite3_step(oldest.get())) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(oldest.get(), 1);
    const auto at =
        text != nullptr ? parse_iso_time(reinterpret_cast<const char*>(text)) : std::nullopt;
    if (at && *at >= cutoff_ms) break;
    last_old = sqlite3_column_int64(oldest.get(), 0);
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) fail("prune");
  oldest.reset();
  if (!last_old) return 0;
  return run("DELETE FROM history WHERE data_id = ? AND id <= ?", data_id, *last_old, "prune");
}

std::uint64_t History::prune_beyond(std::uint32_t data_id, std::uint64_t rows) {
  const std::uint64_t have = row_counts_[data_id];
  if (have <= rows) return 0;
  const std::uint64_t excess = std::min(have - rows, kPruneBatch);
  // The newest of the rows that go: the excess-th oldest.
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_.get(),
                         "SELECT id FROM history WHERE data_id = ? ORDER BY id LIMIT 1 OFFSET ?",
                         -1, &raw, nullptr) != SQLITE_OK) {
    fail("prune");
  }
  Statement nth(raw);
  sqlite3_bind_int64(nth.get(), 1, data_id);
  sqlite3_bind_int64(nth.get(), 2, static_cast<std::int64_t>(excess - 1));
  const int rc = sqlite3_step(nth.get());
  if (rc == SQLITE_DONE) return 0;
  if (rc != SQLITE_ROW) fail("prune");
  const std::int64_t cut = sqlite3_column_int64(nth.get(), 0);
  nth.reset();
  return run("DELETE FROM history WHERE data_id = ? AND id <= ?", data_id, cut, "prune");
}

std::uint64_t History::prune(std::uint32_t data_id, const std::string& saved_at) {
  std::uint64_t pruned = 0;
  if (retention_.rows) {
    const auto known = row_counts_.find(data_id);
    if (known != row_counts_.end()) {
      ++known->second;
    } else {
      row_counts_[data_id] = static_cast<std::uint64_t>(count(data_id));
    }
  }
  if (retention_.keep) {
    const auto now = parse_iso_time(saved_at);
    if (now) pruned += prune_older(data_id, *now - retention_.keep->count());
  }
  if (retention_.rows) {
    row_counts_[data_id] -= pruned;
    const std::uint64_t beyond = prune_beyond(data_id, *retention_.rows);
    row_counts_[data_id] -= beyond;
    pruned += beyond;
  }
  return pruned;
}

void History::begin_save() {
  if (!db_) fail("save");
  exec("BEGIN IMMEDIATE");
}

void History::roll_back_save() {
  row_counts_.clear();
  sqlite3_exec(db_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

std::uint64_t History::insert(std::uint32_t data_id, const std::string& saved_at,
                              std::optional<long> update_offset, const unsigned char* record,
                              std::size_t size) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(
          db_.get(),
          "INSERT INTO history(data_id, saved_at, record, update_offset) VALUES(?, ?, ?, ?)", -1,
          &raw, nullptr) != SQLITE_OK) {
    throw HistoryError(path_ + ": save: " + sqlite3_errmsg(db_.get()));
  }
  Statement insert(raw);
  sqlite3_bind_int64(insert.get(), 1, data_id);
  sqlite3_bind_text(insert.get(), 2, saved_at.c_str(), static_cast<int>(saved_at.size()),
                    SQLITE_TRANSIENT);
  sqlite3_bind_blob(insert.get(), 3, record, static_cast<int>(size), SQLITE_TRANSIENT);
  if (update_offset) {
    sqlite3_bind_int64(insert.get(), 4, *update_offset);
  } else {
    sqlite3_bind_null(insert.get(), 4);
  }
  if (sqlite3_step(insert.get()) != SQLITE_DONE) {
    throw HistoryError(path_ + ": save: " + sqlite3_errmsg(db_.get()));
  }
  insert.reset();
  return retention_.keep || retention_.rows ? prune(data_id, saved_at) : 0;
}

std::uint64_t History::save(std::uint32_t data_id, const std::string& saved_at,
                            std::optional<long> update_offset, const unsigned char* record,
                            std::size_t size) {
  begin_save();
  std::uint64_t pruned = 0;
  try {
    pruned = insert(data_id, saved_at, update_offset, record, size);
    commit_save();
  } catch (const HistoryError&) {
    roll_back_save();
    throw;
  }
  return pruned;
}

std::optional<HistoryRow> History::last_record(std::uint32_t data_id) {
  std::vector<HistoryRow> rows = select(data_id, std::nullopt, 1);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

void History::for_each(std::uint32_t data_id, const std::function<void(const HistoryRow&)>& visit) {
  if (!db_) fail("read");
  sqlite3_stmt* raw = nullptr;
  const std::string sql = "SELECT " + row_columns() + " FROM history WHERE data_id = ? ORDER BY id";
  if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    fail("read");
  }
  Statement select(raw);
  sqlite3_bind_int64(select.get(), 1, data_id);
  int rc = 0;
  while ((rc = sqlite3_step(select.get())) == SQLITE_ROW) {
    HistoryRow row;
    row.id = sqlite3_column_int64(select.get(), 0);
    row.data_id = static_cast<std::uint32_t>(sqlite3_column_int64(select.get(), 1));
    const auto* text = sqlite3_column_text(select.get(), 2);
    if (text != nullptr) row.saved_at = reinterpret_cast<const char*>(text);
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(select.get(), 3));
    row.record.assign(blob, blob + sqlite3_column_bytes(select.get(), 3));
    row.update_offset = offset_column(select.get(), 4);
    visit(row);
  }
  if (rc != SQLITE_DONE) fail("read");
}

std::int64_t History::count(std::uint32_t data_id) {
  if (!db_) fail("read");
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_.get(), "SELECT count(*) FROM history WHERE data_id = ?", -1, &raw,
                         nullptr) != SQLITE_OK) {
    fail("read");
  }
  Statement select(raw);
  sqlite3_bind_int64(select.get(), 1, data_id);
  if (sqlite3_step(select.get()) != SQLITE_ROW) fail("read");
  return sqlite3_column_int64(select.get(), 0);
}

std::vector<HistoryRow> History::select(std::uint32_t data_id, std::optional<std::int64_t> since_ms,
                                        std::optional<std::uint64_t> limit) {
  if (!db_) fail("read");
  sqlite3_stmt* raw = nullptr;
  // Newest first, so that a limit stops the read early.
  const std::string sql =
      "SELECT " + row_columns() + " FROM history WHERE data_id = ? ORDER BY id DESC";
  if (sqlite3_prepare_v2(db_.get(), sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    fail("read");
  }
  Statement query(raw);
  sqlite3_bind_int64(query.get(), 1, data_id);
  std::vector<HistoryRow> rows;
  int rc = 0;
  while ((!limit || rows.size() < *limit) && (rc = sqlite3_step(query.get())) == SQLITE_ROW) {
    HistoryRow row;
    const auto* text = sqlite3_column_text(query.get(), 2);
    if (text != nullptr) row.saved_at = reinterpret_cast<const char*>(text);
    if (since_ms) {
      const auto at = parse_iso_time(row.saved_at);
      if (!at || *at < *since_ms) continue;
    }
    row.id = sqlite3_column_int64(query.get(), 0);
    row.data_id = static_cast<std::uint32_t>(sqlite3_column_int64(query.get(), 1));
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(query.get(), 3));
    row.record.assign(blob, blob + sqlite3_column_bytes(query.get(), 3));
    row.update_offset = offset_column(query.get(), 4);
    rows.push_back(std::move(row));
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE && rc != 0) fail("read");
  return {std::make_move_iterator(rows.rbegin()), std::make_move_iterator(rows.rend())};
}

}  // namespace smdhost
