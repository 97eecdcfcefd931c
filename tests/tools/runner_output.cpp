/*
 * Reads a SQLite history file back for the tests and decodes hex text into bytes. Each query
 * function opens its own connection through open_history, and the HistoryDb closes it on return,
 * after the statement is finalized. SQLite errors are recorded as non-fatal test failures, so the
 * caller goes on with an empty result.
 */
#include "runner_output.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

namespace tavrel_test {

void HistoryCloser::operator()(sqlite3* db) const { sqlite3_close(db); }

HistoryDb open_history(const std::string& path) {
  sqlite3* db = nullptr;
  // Without the create flag an absent file is an error rather than a new empty database.
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path;
  }
  return HistoryDb(db);
}

std::vector<HistoryRow> history_rows(const std::string& path) {
  HistoryDb db = open_history(path);
  std::vector<HistoryRow> rows;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db.get(), "SELECT id, data_id, saved_at, record FROM history ORDER BY id",
                         -1, &s, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sqlite3_errmsg(db.get());
    return rows;
  }
  while (sqlite3_step(s) == SQLITE_ROW) {
    HistoryRow r;
    r.id = sqlite3_column_int64(s, 0);
    r.data_id = sqlite3_column_int64(s, 1);
    r.saved_at = reinterpret_cast<const char*>(sqlite3_column_text(s, 2));
    const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(s, 3));
    // The bytes are copied because SQLite's pointer lasts only until the next step.
    r.record.assign(blob, blob + sqlite3_column_bytes(s, 3));
    rows.push_back(std::move(r));
  }
  sqlite3_finalize(s);
  return rows;
}

std::string query_text(const std::string& path, const char* sql) {
  HistoryDb db = open_history(path);
  sqlite3_stmt* s = nullptr;
  std::string result;
  if (sqlite3_prepare_v2(db.get(), sql, -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW) {
    result = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  } else {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db.get());
  }
  sqlite3_finalize(s);
  return result;
}

std::vector<unsigned char> from_hex(const std::string& hex) {
  std::vector<unsigned char> bytes;
  // Two digits make a byte: "0aff" gives 10 and 255. An odd last digit is ignored.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

}  // namespace tavrel_test
