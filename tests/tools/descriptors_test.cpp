// The runner's descriptors: the warning of a worst case above the hard
// open-file limit, and the reserve that lets a reload read its file when
// every other descriptor is taken.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config.h"
#include "descriptors.h"
#include "temp_dir.h"

namespace {

using smdhost::DescriptorBudget;
using smdhost::DescriptorReserve;
using tavrel_test::TempDir;

TEST(RunnerDescriptors, TheWarningNamesEachPartOnlyWhenTheWorstCaseExceedsTheHardLimit) {
  struct Case {
    const char* name;
    DescriptorBudget budget;
    rlim_t hard;
    const char* line;  // empty: no warning
  };
  const Case cases[] = {
      {"fits", {100, 0, 10, 0}, 256, ""},
      {"exactly at the limit", {100, 1, 9, 36}, 256, ""},
      {"unlimited", {100000, 0, 10, 0}, RLIM_INFINITY, ""},
      {"samplers only, one over",
       {100, 0, 57, 0},
       256,
       "open-file limit 256 is below the 257 descriptors the run may hold at once (100 "
       "thread-mode devices x 2, the runner's own 57): rounds that find none left fail until "
       "some are free"},
      {"every part",
       {500, 40, 12, 36},
       256,
       "open-file limit 256 is below the 1049 descriptors the run may hold at once (500 "
       "thread-mode devices x 2, tick-mode rounds 1, the exporter's connections 36, the "
       "runner's own 12): rounds that find none left fail until some are free"},
      // Tick-mode rounds run one per worker: many tick devices cost that many.
      {"tick mode only",
       {0, 5000, 300, 0},
       256,
       "open-file limit 256 is below the 301 descriptors the run may hold at once (0 "
       "thread-mode devices x 2, tick-mode rounds 1, the runner's own 300): rounds that find "
       "none left fail until some are free"},
      {"tick mode, eight workers",
       {0, 5000, 250, 0, 8},
       256,
       "open-file limit 256 is below the 258 descriptors the run may hold at once (0 "
       "thread-mode devices x 2, tick-mode rounds 8, the runner's own 250): rounds that find "
       "none left fail until some are free"},
      {"fewer tick devices than workers",
       {0, 3, 254, 0, 8},
       256,
       "open-file limit 256 is below the 257 descriptors the run may hold at once (0 "
       "thread-mode devices x 2, tick-mode rounds 3, the runner's own 254): rounds that find "
       "none left fail until some are free"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(smdhost::descriptor_warning(c.budget, c.hard), c.line);
  }
}

// Takes every descriptor the process may still open, under a soft limit a
// few above what it holds; gives them and the limit back.
class AllTaken {
 public:
  AllTaken() {
    (void)getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = smdhost::open_descriptor_count() + 8;
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
  }
  ~AllTaken() {
    for (const int fd : taken_) close(fd);
    (void)setrlimit(RLIMIT_NOFILE, &saved_);
  }
  AllTaken(const AllTaken&) = delete;
  AllTaken& operator=(const AllTaken&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

TEST(RunnerDescriptors, AReloadReadsItsFileWithEveryOtherDescriptorTaken) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer build pairs AddressSanitizer with UBSan, whose virtual-call
  // check probes memory through a pipe of its own: with no descriptor left it
  // reports every virtual call as one on a bad object.
  GTEST_SKIP() << "UBSan's virtual-call check needs descriptors this test takes away";
#endif
  TempDir tmp;
  const std::string path = tmp / "run.json";
  {
    std::ofstream out(path);
    out << R"({"plugin": "/nonexistent/tavrel.so", "tick_seconds": 1, "devices": [)"
        << R"({"data_id": 7, "address": "127.0.0.1:161"}, {"data_id": 8, "address": "127.0.0.1:162"}]})";
  }
  DescriptorReserve reserve;
  ASSERT_TRUE(reserve.held());
  AllTaken taken;
  // Without the reserve the file cannot be opened now.
  try {
    (void)smdhost::load_config(path);
    ADD_FAILURE() << "a file was read with no descriptor left";
  } catch (const smdhost::ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("Too many open files"), std::string::npos) << e.what();
  }
  // With it, as often as asked, and the reserve is still the process's
  // afterwards: nothing was freed that another thread could have taken.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const smdhost::Config config = reserve.load(path);
    ASSERT_EQ(config.devices.size(), 2u);
    EXPECT_EQ(config.devices[1].data_id, 8u);
    EXPECT_TRUE(reserve.held());
    errno = 0;
    EXPECT_LT(open("/dev/null", O_RDONLY | O_CLOEXEC), 0);
    EXPECT_EQ(errno, EMFILE);
  }
  // A file that is not there says so, not that descriptors ran out.
  try {
    (void)reserve.load(tmp / "missing.json");
    ADD_FAILURE() << "a missing file loaded";
  } catch (const smdhost::ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("No such file or directory"), std::string::npos)
        << e.what();
  }
}

}  // namespace
