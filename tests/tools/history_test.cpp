// The history's retention on the History class itself: which rows each
// save prunes (by age, by count per device, both), how an older, longer
// history is cut back, and that a file under a limit stops growing.
#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "history.h"
#include "history_sink.h"
#include "temp_dir.h"

namespace {

using smdhost::History;
using smdhost::HistoryRetention;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;

const std::vector<unsigned char> kRecord(1111, 0x5a);

std::uint64_t save(History& history, std::uint32_t data_id, const std::string& saved_at) {
  return history.save(data_id, saved_at, 3600, kRecord.data(), kRecord.size());
}

// The saved_at texts of data_id's rows, oldest first.
std::vector<std::string> times_of(History& history, std::uint32_t data_id) {
  std::vector<std::string> times;
  history.for_each(data_id, [&](const smdhost::HistoryRow& row) { times.push_back(row.saved_at); });
  return times;
}

// The integer a PRAGMA or query answers.
std::int64_t query(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* statement = nullptr;
  std::int64_t value = -1;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW) {
    value = sqlite3_column_int64(statement, 0);
  } else {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return value;
}

// "2026-12-21T14:MM:00.000+01:00", minute m of one hour (m up to 59), or of
// the next ones beyond.
std::string at_minute(int m) {
  char text[40];
  std::snprintf(text, sizeof text, "2026-12-21T%02d:%02d:00.000+01:00", 14 + m / 60, m % 60);
  return text;
}

TEST(HistoryRetention, EachSavePrunesItsDevicesOldRowsAndKeepsTheNewest) {
  struct Save {
    std::uint32_t data_id;
    std::string saved_at;
    std::uint64_t pruned;  // what this save prunes
  };
  struct Case {
    const char* name;
    HistoryRetention retention;
    std::vector<Save> saves;
    std::vector<std::string> kept_7;  // device 7's rows at the end, oldest first
    std::vector<std::string> kept_9;
  };
  const Case cases[] = {
      {"no retention keeps every row",
       {},
       {{7, at_minute(0), 0}, {7, at_minute(90), 0}, {9, at_minute(200), 0}},
       {at_minute(0), at_minute(90)},
       {at_minute(200)}},
      {"rows: the newest N of each device",
       {std::nullopt, 2},
       {{7, at_minute(0), 0},
        {9, at_minute(1), 0},
        {7, at_minute(2), 0},
        {7, at_minute(3), 1},
        {9, at_minute(4), 0},
        {7, at_minute(5), 1}},
       {at_minute(3), at_minute(5)},
       {at_minute(1), at_minute(4)}},
      {"rows: a limit of one keeps the row just saved",
       {std::nullopt, 1},
       {{7, at_minute(0), 0}, {7, at_minute(1), 1}, {7, at_minute(2), 1}},
       {at_minute(2)},
       {}},
      {"keep: older than the save's time minus keep; a row at the bound stays",
       {milliseconds(hours(1)), std::nullopt},
       {{7, at_minute(0), 0},
        {7, at_minute(30), 0},
        {7, at_minute(60), 0},
        {9, at_minute(61), 0},
        {7, at_minute(90), 1},
        {7, at_minute(150), 2}},
       {at_minute(90), at_minute(150)},
       {at_minute(61)}},
      {"keep: times in other offsets are the same instants",
       {milliseconds(minutes(30)), std::nullopt},
       {{7, "2026-12-21T13:00:00.000Z", 0},
        {7, "2026-12-21T13:20:00.000Z", 0},
        {7, "2026-12-21T14:45:00.000+01:00", 1}},
       {"2026-12-21T13:20:00.000Z", "2026-12-21T14:45:00.000+01:00"},
       {}},
      {"keep: a time that does not read counts as old",
       {milliseconds(hours(1)), std::nullopt},
       {{7, "not a time", 0}, {7, at_minute(0), 1}},
       {at_minute(0)},
       {}},
      {"keep and rows: whichever prunes more",
       {milliseconds(hours(1)), 2},
       {{7, at_minute(0), 0},
        {7, at_minute(10), 0},
        {7, at_minute(20), 1},
        {7, at_minute(100), 2},
        {7, at_minute(101), 0},
        {7, at_minute(102), 1}},
       {at_minute(101), at_minute(102)},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tavrel_test::TempDir tmp("smdhost-history");
    History history = History::open_for_writing(tmp / "h.db");
    history.set_retention(c.retention);
    for (const Save& s : c.saves) {
      SCOPED_TRACE(s.saved_at);
      EXPECT_EQ(save(history, s.data_id, s.saved_at), s.pruned);
    }
    EXPECT_EQ(times_of(history, 7), c.kept_7);
    EXPECT_EQ(times_of(history, 9), c.kept_9);
    EXPECT_EQ(history.count(7), static_cast<std::int64_t>(c.kept_7.size()));
  }
}

// A history kept without a limit, then run with one: the first saves cut it
// back a batch each, so that no single save stalls the rounds, and the
// newest rows stay.
TEST(HistoryRetention, AnOlderLongerHistoryIsCutBackABatchPerSave) {
  tavrel_test::TempDir tmp("smdhost-history");
  const std::string path = tmp / "h.db";
  { (void)History::open_for_writing(path); }
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // 2500 rows of device 7 and 5 of device 9, as an older run left them.
    const char* fill =
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2505) "
        "INSERT INTO history(data_id, saved_at, record, update_offset) "
        "SELECT CASE WHEN i <= 2500 THEN 7 ELSE 9 END, '2026-12-21T14:00:00.000+01:00', "
        "zeroblob(1111), 3600 FROM n";
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db, fill, nullptr, nullptr, &error), SQLITE_OK) << error;
    sqlite3_close(db);
  }
  History history = History::open_for_writing(path);
  history.set_retention({std::nullopt, 10});
  std::vector<std::uint64_t> pruned;
  for (int i = 0; i < 4; ++i) pruned.push_back(save(history, 7, at_minute(i)));
  EXPECT_EQ(pruned, (std::vector<std::uint64_t>{smdhost::kPruneBatch, smdhost::kPruneBatch,
                                                2503 - 2 * smdhost::kPruneBatch - 10, 1}));
  EXPECT_EQ(history.count(7), 10);
  EXPECT_EQ(history.count(9), 5) << "another device's rows are its own";
  const std::vector<std::string> times = times_of(history, 7);
  ASSERT_EQ(times.size(), 10u);
  EXPECT_EQ(times.back(), at_minute(3));
  EXPECT_EQ(times[6], at_minute(0)) << "the four new rows are the newest";
}

// Under a row limit the freed pages take the new rows: after the first
// rounds of pruning the file has all the pages it will ever have.
TEST(HistoryRetention, TheFileStopsGrowingUnderALimit) {
  tavrel_test::TempDir tmp("smdhost-history");
  const std::string path = tmp / "h.db";
  History history = History::open_for_writing(path);
  history.set_retention({std::nullopt, 40});
  const auto save_rounds = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      // Two devices, so that their rows interleave in the file.
      (void)save(history, 7, at_minute(i));
      (void)save(history, 9, at_minute(i));
    }
  };
  std::vector<std::int64_t> pages;
  save_rounds(0, 100);
  pages.push_back(query(path, "PRAGMA page_count"));
  for (int n = 100; n < 400; n += 100) {
    save_rounds(n, n + 100);
    pages.push_back(query(path, "PRAGMA page_count"));
  }
  EXPECT_EQ(history.count(7), 40);
  EXPECT_EQ(history.count(9), 40);
  // 80 rows of 1.1 KB need about 30 pages of 4 KB; 800 saves without the
  // limit would need ten times as many.
  EXPECT_LT(pages.back(), 80) << "pages after each 200 saves: " << ::testing::PrintToString(pages);
  EXPECT_EQ(pages[1], pages.back()) << ::testing::PrintToString(pages);
}

}  // namespace

namespace {

// A restore reads the history on the runner's thread while the samplers of
// thread-mode devices save to it on theirs (at the start and at a reload):
// one connection, used from both at once. Every save is kept and every read
// gets a whole record.
TEST(HistorySink, SavesOnOneThreadAndRestoreReadsOnAnotherShareTheFile) {
  tavrel_test::TempDir tmp("smdhost-history");
  const std::string path = tmp.path() + "/h.db";
  constexpr int kSaves = 400;
  {
    smdhost::HistorySink sink(path, HistoryRetention{std::nullopt, 50});
    sink.save(7, kRecord);
    std::thread sampler([&sink] {
      for (int i = 1; i < kSaves; ++i) sink.save(7, kRecord);
    });
    int whole = 0;
    for (int i = 0; i < kSaves; ++i) {
      const auto record = sink.last_record(7);
      if (record && record->record == kRecord) ++whole;
    }
    sampler.join();
    EXPECT_EQ(whole, kSaves);
    EXPECT_TRUE(sink.finish({7}));
  }
  EXPECT_EQ(query(path, "SELECT count(*) FROM history WHERE data_id = 7"), 50);
}

}  // namespace
