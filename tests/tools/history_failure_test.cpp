// Saves that fail under a real runner: a history on a full file system (a
// small tmpfs in a mount namespace of the runner's own) and a history
// another process holds locked past the busy timeout. Every record the run
// printed is either in the history, in order and with the time of its first
// save, or named by a line, counted in /metrics and in the end summary.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "http_get.h"
#include "json_read.h"
#include "process.h"
#include "profile.h"
#include "runner_output.h"
#include "snmpsim.h"
#include "temp_dir.h"
#include "times.h"

namespace {

using namespace tavrel_test;
using namespace std::chrono_literals;

constexpr std::uint32_t kDataId = 7;
constexpr std::size_t kQueueBound = 64;  // the runner's retry queue per device

std::vector<std::string> runner(const std::vector<std::string>& args) {
  return emulated_command(TAVREL_RUNNER_EMULATOR, TAVREL_RUNNER_PATH, args);
}

void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

// One tick-mode device on the controller profile.
std::string config(const std::string& address, int ticks, const char* tick_seconds) {
  return std::string("{\"plugin\": \"" TAVREL_PLUGIN_PATH "\", \"tick_seconds\": ") + tick_seconds +
         ", \"ticks\": " + std::to_string(ticks) +
         ", \"devices\": [{\"data_id\": " + std::to_string(kDataId) + ", \"address\": \"" +
         address + "\", \"settings\": {\"appSetting\": {\"community\": \"controller\"}}}]}";
}

struct Printed {
  std::vector<unsigned char> bytes;
  std::string update_time;
};

// The records of the run's --json output, in order.
std::vector<Printed> printed_records(const std::string& out) {
  std::vector<Printed> records;
  for (const std::string& line : split_lines(out)) {
    const Json::Value v = parse_json(line);
    if (v["event"].asString() != "record") continue;
    records.push_back({from_hex(v["record_hex"].asString()), v["update_time"].asString()});
  }
  return records;
}

std::size_t count_lines(const std::string& err, const std::string& part) {
  std::size_t n = 0;
  for (const std::string& line : split_lines(err)) n += line.find(part) != std::string::npos;
  return n;
}

// The times that the "record of TIME not stored" lines name.
std::vector<std::string> not_stored_times(const std::string& err) {
  const std::regex line("device 7: record of (\\S+) not stored \\(first tried \\S+\\): ");
  std::vector<std::string> times;
  std::smatch m;
  for (const std::string& l : split_lines(err)) {
    if (std::regex_search(l, m, line)) times.push_back(m[1]);
  }
  return times;
}

SnmpSim::Options controller() {
  SnmpSim::Options options;
  options.data_dir = profile_dir();
  options.probe_community = "controller";
  return options;
}

std::uint16_t exporter_port(Child& child) {
  const std::string prefix = "smdhost: metrics on http://127.0.0.1:";
  if (!child.wait_for_err(prefix, 20s)) return 0;
  const std::size_t at = child.err().find(prefix) + prefix.size();
  return static_cast<std::uint16_t>(std::strtoul(child.err().c_str() + at, nullptr, 10));
}

// Fills the file system of dir until it has no byte left.
void fill(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
  const std::vector<char> block(4096, 'x');
  std::size_t size = block.size();
  while (size > 0) {
    while (::write(fd, block.data(), size) > 0) {
    }
    size = errno == ENOSPC ? size / 2 : 0;  // down to the last byte
  }
  ::close(fd);
}

// The history's rows against what the run printed: every printed record is
// either the next row (stored in the printed order) or the next one the
// lines name not stored; each row saved (saved_at) with its first save,
// not at a retry (5 s, the busy timeout, or a tick later).
void expect_rows_match(const std::string& db, const std::vector<Printed>& printed,
                       const std::vector<std::string>& lost) {
  const std::vector<HistoryRow> rows = history_rows(db);
  std::size_t row = 0;
  std::size_t gone = 0;
  for (std::size_t i = 0; i < printed.size(); ++i) {
    SCOPED_TRACE("printed record " + std::to_string(i) + " of " + printed[i].update_time);
    if (row < rows.size() && rows[row].record == printed[i].bytes) {
      const auto saved = smdhost::parse_iso_time(rows[row].saved_at);
      const auto measured = smdhost::parse_iso_time(printed[i].update_time);
      ASSERT_TRUE(saved && measured) << rows[row].saved_at;
      // The stamp has whole seconds.
      EXPECT_GE(*saved, *measured) << rows[row].saved_at;
      EXPECT_LT(*saved - *measured, 3000) << "stamped at a retry: " << rows[row].saved_at;
      ++row;
    } else if (gone < lost.size() && lost[gone] == printed[i].update_time) {
      ++gone;
    } else {
      ADD_FAILURE() << "neither stored next nor named not stored";
      return;
    }
  }
  EXPECT_EQ(row, rows.size()) << "rows of no printed record";
  EXPECT_EQ(gone, lost.size()) << "lines of no printed record";
}

// The runner in a mount namespace of its own, its history on a tmpfs of
// 1 MiB there, which the test reaches through /proc/PID/root.
class FullDisk {
 public:
  explicit FullDisk(const TempDir& tmp) : dir_(tmp / "small") {
    const Finished probe =
        run_program({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                     "mount -t tmpfs -o size=1m tavrel-small \"$0\"", tmp.path()});
    usable_ = probe.status == 0;
    reason_ = probe.err;
    std::filesystem::create_directories(dir_);
  }
  [[nodiscard]] bool usable() const { return usable_; }
  [[nodiscard]] const std::string& reason() const { return reason_; }
  [[nodiscard]] std::string db() const { return dir_ + "/history.db"; }
  // Where the history is copied to when argv ends (the tmpfs goes with it).
  [[nodiscard]] std::string copied() const { return dir_ + "-history.db"; }
  // argv run with the tmpfs mounted on the folder first.
  [[nodiscard]] std::vector<std::string> inside(const std::vector<std::string>& argv) const {
    std::vector<std::string> out = {"/usr/bin/unshare",
                                    "-m",
                                    "--propagation",
                                    "private",
                                    "/bin/sh",
                                    "-c",
                                    "mount -t tmpfs -o size=1m tavrel-small \"$0\" || exit 99; "
                                    "\"$@\"; s=$?; for f in \"$0\"/history.db*; do "
                                    "cp \"$f\" \"$0-${f##*/}\"; done; exit $s",
                                    dir_};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  }
  // A path inside the child's tmpfs, seen from here.
  [[nodiscard]] std::string seen(const Child& child, const std::string& name) const {
    return "/proc/" + std::to_string(child.pid()) + "/root" + dir_ + "/" + name;
  }

 private:
  std::string dir_;
  bool usable_ = false;
  std::string reason_;
};

// A full disk for a few saves, then space again: the queued records are
// stored with the next save, nothing is lost and the run ends with 0. A
// disk that stays full: the oldest records beyond the queue's bound and
// those left at the end are named, counted in /metrics and in the summary,
// and the run ends with 1.
TEST(HistoryFailures, AFullDiskLosesNothingWhileTheQueueHoldsAndCountsWhatItDrops) {
  SnmpSim sim(controller());
  struct Case {
    const char* name;
    int ticks;
    bool frees_space;
  };
  const Case cases[] = {
      {"space again after three failed saves", 20, true},
      {"full to the end", static_cast<int>(kQueueBound) + 16, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    FullDisk disk(tmp);
    if (!disk.usable()) GTEST_SKIP() << "no tmpfs in a mount namespace here: " << disk.reason();
    write_file(tmp / "run.json", config(sim.address(), c.ticks, "0.1"));
    Child child(disk.inside(
        runner({tmp / "run.json", "--json", "--history", disk.db(), "--metrics", "127.0.0.1:0"})));
    const std::uint16_t port = exporter_port(child);
    ASSERT_NE(port, 0) << child.err();
    ASSERT_TRUE(child.wait_for_lines(3, 30s)) << child.err();  // comm and two records
    fill(disk.seen(child, "filler"));
    ASSERT_TRUE(child.wait_for_err("database or disk is full", 30s)) << child.err();
    if (c.frees_space) {
      while (count_lines(child.err(), "database or disk is full") < 3) child.pump_for(50ms);
      ASSERT_EQ(::unlink(disk.seen(child, "filler").c_str()), 0) << std::strerror(errno);

    } else {
      ASSERT_TRUE(child.wait_for_err(" not stored (first tried ", 60s)) << child.err();
      // The counter follows the line; a scrape a moment later shows it.
      std::string series;
      for (int i = 0; i < 50 && series.empty(); ++i) {
        const HttpReply scrape = http_get(port, "/metrics");
        ASSERT_EQ(scrape.status, 200) << scrape.error;
        std::smatch m;
        const std::regex counted(
            "\ntavrel_history_save_failures_total\\{data_id=\"7\"\\} ([1-9][0-9]*)\n");
        if (std::regex_search(scrape.body, m, counted)) {
          series = m[1];
          write_file(tmp / "scrape.txt", scrape.body);
        }
        child.pump_for(100ms);
      }
      EXPECT_FALSE(series.empty()) << "no count of the dropped records in /metrics";
      const Finished lint = run_program(
          {"/bin/sh", "-c", "exec promtool check metrics < '" + (tmp / "scrape.txt") + "' 2>&1"});
      EXPECT_EQ(lint.status, 0) << lint.out;
    }
    const int status = child.wait(120s);
    const std::vector<Printed> printed = printed_records(child.out());
    const std::vector<std::string> lost = not_stored_times(child.err());
    EXPECT_EQ(count_lines(child.err(), " not stored ("), lost.size());
    if (c.frees_space) {
      EXPECT_EQ(status, 0) << child.err();
      EXPECT_TRUE(lost.empty()) << child.err();
      EXPECT_NE(
          child.err().find("holds " + std::to_string(printed.size()) + " records of device 7\n"),
          std::string::npos)
          << child.err();
    } else {
      EXPECT_EQ(status, 1) << child.err();
      EXPECT_GT(lost.size(), kQueueBound) << "the dropped ones and those left at the end";
      // The queue held its bound to the end: that many were left, the rest dropped.
      EXPECT_EQ(count_lines(child.err(), "): the run ended before a save worked"), kQueueBound);
      EXPECT_EQ(count_lines(child.err(), "): its device's 64 newer records wait to be saved"),
                lost.size() - kQueueBound);
      EXPECT_NE(child.err().find("records of device 7; " + std::to_string(lost.size()) +
                                 " records not stored\n"),
                std::string::npos)
          << child.err();
    }
    expect_rows_match(disk.copied(), printed, lost);
  }
}

// Another process holds the history locked for 6 s, past the 5 s busy
// timeout: the save it blocks fails, and the next one stores its record
// before its own, each with the time of its first save.
TEST(HistoryFailures, ALockHeldPastTheBusyTimeoutLosesNothing) {
  SnmpSim sim(controller());
  TempDir tmp;
  const std::string db = tmp / "history.db";
  write_file(tmp / "run.json", config(sim.address(), 40, "0.2"));
  Child child(runner({tmp / "run.json", "--json", "--history", db, "--metrics", "127.0.0.1:0"}));
  const std::uint16_t port = exporter_port(child);
  ASSERT_NE(port, 0) << child.err();
  ASSERT_TRUE(child.wait_for_lines(3, 30s)) << child.err();
  Child locker(
      {"/usr/bin/sqlite3", db, ".timeout 5000", "BEGIN EXCLUSIVE;", ".shell sleep 6", "COMMIT;"});
  const int locked = locker.wait(60s);
  // The save the lock failed is stored by now: a record stored late is no
  // failure of the counter's.
  child.pump_for(1s);
  const HttpReply scrape = http_get(port, "/metrics");
  EXPECT_EQ(scrape.status, 200) << scrape.error;
  EXPECT_NE(scrape.body.find("\ntavrel_history_save_failures_total{data_id=\"7\"} 0\n"),
            std::string::npos)
      << scrape.body;
  const int status = child.wait(120s);
  ASSERT_EQ(locked, 0) << locker.err();
  EXPECT_EQ(status, 0) << child.err();
  EXPECT_GE(count_lines(child.err(), "database is locked"), 1u) << child.err();
  const std::vector<Printed> printed = printed_records(child.out());
  EXPECT_EQ(count_lines(child.err(), " not stored"), 0u) << child.err();
  EXPECT_NE(child.err().find("history " + db + " holds " + std::to_string(printed.size()) +
                             " records of device 7\n"),
            std::string::npos)
      << child.err();
  expect_rows_match(db, printed, {});
}

}  // namespace
