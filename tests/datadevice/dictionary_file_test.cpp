// Dictionary files that are no dictionary: FIFOs, devices, folders and
// files past the size limit are refused at once, with the file and the
// reason, and set-up never waits on them.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "dictionary_file.h"
#include "test_device.h"

namespace ddtest {
namespace {

namespace fs = std::filesystem;
using dictionary_file::kMaxBytes;

const std::string kFile = "./ini/4711.ini";

// A valid dictionary of exactly `size` bytes: one AI and one ALARM entry,
// then a comment line that fills it up.
std::string dictionary_of_size(std::size_t size) {
  std::string text = "[AI]\nsig=ABCDEFGHIJ,Signal\n[ALARM]\ndoor=ALM000001,door\n;";
  EXPECT_LT(text.size() + 1, size);
  text += std::string(size - text.size() - 1, 'x');
  text += '\n';
  return text;
}

class DictionaryFile : public DataDeviceTest {
 public:
  // For the cases' set-up functions.
  using DataDeviceTest::Write;
  void Folder(const std::string& relative) { fs::create_directories(dir_ / relative); }

 protected:
  // InitSetting in mode 1, given a deadline. Should it block on a FIFO at
  // the dictionary's place, a writer that opens and closes it ends the wait,
  // so the test fails instead of hanging.
  InitOutcome InitWithin(TestDevice& device, std::chrono::seconds limit, bool* blocked) {
    auto pending = std::async(std::launch::async, [&] { return Init(device, parse("{}")); });
    *blocked = pending.wait_for(limit) != std::future_status::ready;
    if (*blocked) {
      const int fd = ::open(kFile.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    return pending.get();
  }
};

TEST_F(DictionaryFile, WhatIsNoDictionaryIsRefusedAtOnceWithTheFileAndTheReason) {
  struct Case {
    const char* name;
    std::function<void(DictionaryFile&)> make;
    std::string reason;
  };
  const std::string tooLarge = "larger than " + std::to_string(kMaxBytes) + " bytes";
  const Case cases[] = {
      {"one byte past the limit",
       [](DictionaryFile& t) { t.Write(kFile, dictionary_of_size(kMaxBytes + 1)); }, tooLarge},
      {"5 GiB (sparse)",
       [](DictionaryFile& t) {
         t.Write(kFile, "[AI]\n");
         ASSERT_EQ(::truncate64(kFile.c_str(), off64_t{5} << 30), 0) << std::strerror(errno);
       },
       tooLarge},
      {"FIFO",
       [](DictionaryFile& t) {
         t.Folder("ini");
         ASSERT_EQ(::mkfifo(kFile.c_str(), 0600), 0) << std::strerror(errno);
       },
       "not a regular file"},
      {"symbolic link to /dev/zero",
       [](DictionaryFile& t) {
         t.Folder("ini");
         fs::create_symlink("/dev/zero", kFile);
       },
       "not a regular file"},
      {"symbolic link to a FIFO",
       [](DictionaryFile& t) {
         t.Folder("ini");
         ASSERT_EQ(::mkfifo("elsewhere.fifo", 0600), 0) << std::strerror(errno);
         fs::create_symlink("../elsewhere.fifo", kFile);
       },
       "not a regular file"},
      {"folder", [](DictionaryFile& t) { t.Folder(kFile); }, "not a regular file"},
      // A socket cannot even be opened (ENXIO): the reader's own refusal.
      {"Unix socket",
       [](DictionaryFile& t) {
         t.Folder("ini");
         const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(s, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         std::strncpy(addr.sun_path, kFile.c_str(), sizeof addr.sun_path - 1);
         ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
             << std::strerror(errno);
         ::close(s);
       },
       "cannot open file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "ini");
    fs::remove_all(dir_ / "elsewhere.fifo");
    c.make(*this);
    if (HasFatalFailure()) return;

    TestDevice device;
    bool blocked = false;
    const InitOutcome r = InitWithin(device, std::chrono::seconds(10), &blocked);
    EXPECT_FALSE(blocked) << "set-up waited on the file";
    EXPECT_EQ(r.thrown, Thrown::IniError) << r.what;
    EXPECT_EQ(r.what, kFile + ": " + c.reason);
    // The file is named as picked, and nothing after it: no listing.
    EXPECT_EQ(r.out, std::vector<std::string>{"parse ini/yaml filename:" + kFile});
    EXPECT_TRUE(device.Ai().empty());
    EXPECT_TRUE(device.Alarms().empty());
  }
}

TEST_F(DictionaryFile, ARegularFileUpToTheLimitLoadsAlsoThroughALink) {
  struct Case {
    const char* name;
    std::function<void(DictionaryFile&)> make;
  };
  const Case cases[] = {
      {"exactly the limit",
       [](DictionaryFile& t) { t.Write(kFile, dictionary_of_size(kMaxBytes)); }},
      {"symbolic link to a dictionary at the limit",
       [](DictionaryFile& t) {
         t.Write("shared/site.ini", dictionary_of_size(kMaxBytes));
         t.Folder("ini");
         fs::create_symlink("../shared/site.ini", kFile);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "ini");
    fs::remove_all(dir_ / "shared");
    c.make(*this);

    TestDevice device;
    bool blocked = false;
    const InitOutcome r = InitWithin(device, std::chrono::seconds(10), &blocked);
    EXPECT_FALSE(blocked);
    ASSERT_EQ(r.thrown, Thrown::None) << r.what;
    ASSERT_EQ(device.Ai().count("sig"), 1u);
    EXPECT_EQ(device.Ai()["sig"], std::make_pair(std::string("ABCDEFGHIJ"), std::string("Signal")));
    EXPECT_EQ(device.Alarms(), (std::map<std::string, std::string>{{"door", "ALM000001"}}));
  }
}

// A file can hold more than its size said when it was opened (it grows, or,
// like a /proc file, has no size at all): the read itself stops one byte
// past the limit.
TEST_F(DictionaryFile, TheReadStopsPastTheLimitWhateverTheSizeSaid) {
  const std::string proc = "/proc/self/status";
  struct stat st {};
  ASSERT_EQ(::stat(proc.c_str(), &st), 0);
  ASSERT_TRUE(S_ISREG(st.st_mode));
  ASSERT_EQ(st.st_size, 0) << "the case needs a regular file whose size says nothing";

  const std::string whole = dictionary_file::read_file(proc);
  ASSERT_GT(whole.size(), 64u);
  try {
    (void)dictionary_file::read_file(proc, 64);
    ADD_FAILURE() << "a 64-byte limit let " << whole.size() << " bytes through";
  } catch (const boost::property_tree::ini_parser_error& e) {
    EXPECT_EQ(std::string(e.what()), proc + ": larger than 64 bytes");
  }
  // At the limit exactly, the text is whole.
  Write("exact.txt", std::string(64, 'x'));
  EXPECT_EQ(dictionary_file::read_file("exact.txt", 64), std::string(64, 'x'));
}

}  // namespace
}  // namespace ddtest
