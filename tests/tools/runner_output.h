// Reading back what the runner leaves: its history database and the raw
// record bytes of its --json lines.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct sqlite3;

namespace tavrel_test {

struct HistoryCloser {
  void operator()(sqlite3* db) const;
};
using HistoryDb = std::unique_ptr<sqlite3, HistoryCloser>;

// The history database, open for reading and writing (a test failure when
// it cannot be opened).
HistoryDb open_history(const std::string& path);

// One saved record of the runner's history, in save order.
struct HistoryRow {
  std::int64_t id;
  std::int64_t data_id;
  std::string saved_at;
  std::vector<unsigned char> record;
};

// Every row of the history table; a test failure (and no rows) when the
// database cannot be read.
std::vector<HistoryRow> history_rows(const std::string& path);

// The first value of the first row of sql, or "" (a test failure when sql fails).
std::string query_text(const std::string& path, const char* sql);

// The bytes of a hex text such as a record's "record_hex".
std::vector<unsigned char> from_hex(const std::string& hex);

}  // namespace tavrel_test
