// Rounds under SNMPv3 against snmpsimd's USM users: every combination of
// security level, authentication and privacy protocol commits the record a
// v2c round commits from the same profile, and the settings the device
// refuses are one line at InitSetting and no round at all. A version other
// than "2c" or "3" alone keeps the device on v2c.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "profile.h"
#include "snmpsim.h"
#include "temp_dir.h"
#include "walk_support.h"

namespace {

using namespace walk_test;

// One USM user that snmpsimd serves, and how the device names the same.
struct User {
  const char* name;
  const char* level;  // the device's security_level
  const char* auth;   // the device's auth_protocol, or null
  const char* priv;   // the device's priv_protocol, or null
  const char* simAuth;
  const char* simPriv;
};

// snmpsim's AES192/AES256 extend keys differently from net-snmp; its
// "BLMT" variants are the ones net-snmp's AES-192/AES-256 speak.
const User kUsers[] = {
    {"sha-aes", "authPriv", "SHA", "AES", "SHA", "AES"},
    {"sha224-aes192", "authPriv", "SHA-224", "AES-192", "SHA224", "AES192BLMT"},
    {"sha256-aes", "authPriv", "SHA-256", "AES", "SHA256", "AES"},
    {"sha256-aes256", "authPriv", "SHA-256", "AES-256", "SHA256", "AES256BLMT"},
    {"sha384-aes256", "authPriv", "SHA-384", "AES-256", "SHA384", "AES256BLMT"},
    {"sha512-aes", "authPriv", "SHA-512", "AES", "SHA512", "AES"},
    {"sha512-aes192", "authPriv", "SHA-512", "AES-192", "SHA512", "AES192BLMT"},
    {"md5-des", "authPriv", "MD5", "DES", "MD5", "DES"},
    {"sha-des", "authPriv", "SHA", "DES", "SHA", "DES"},
    {"sha256-auth", "authNoPriv", "SHA-256", nullptr, "SHA256", nullptr},
    {"sha512-auth", "authNoPriv", "SHA-512", nullptr, "SHA512", nullptr},
    {"md5-auth", "authNoPriv", "MD5", nullptr, "MD5", nullptr},
};

// The rows a round runs: all natively; under the emulator and the
// sanitizers, where each round costs many times as much, a default
// authPriv pair, one with the longer AES key and one authNoPriv.
std::vector<const User*> table_rows() {
  std::vector<const User*> rows;
#if defined(__arm__) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  for (const char* name : {"sha256-aes", "sha512-aes192", "sha256-auth"}) {
    for (const User& u : kUsers) {
      if (std::string(u.name) == name) rows.push_back(&u);
    }
  }
#else
  for (const User& u : kUsers) rows.push_back(&u);
#endif
  return rows;
}

constexpr const char* kAuthPass = "v3-auth-Passphrase";
constexpr const char* kPrivPass = "v3-priv-Passphrase";

std::vector<std::string> sim_users() {
  std::vector<std::string> args;
  for (const User& u : kUsers) {
    args.push_back(std::string("--v3-user=") + u.name);
    args.push_back(std::string("--v3-auth-key=") + kAuthPass);
    args.push_back(std::string("--v3-auth-proto=") + u.simAuth);
    if (u.simPriv != nullptr) {
      args.push_back(std::string("--v3-priv-key=") + kPrivPass);
      args.push_back(std::string("--v3-priv-proto=") + u.simPriv);
    }
  }
  return args;
}

Json::Value v3_setting(const User& u) {
  Json::Value app(Json::objectValue);
  app["version"] = "3";
  app["security_name"] = u.name;
  app["security_level"] = u.level;
  app["context_name"] = "controller";
  app["timeout_ms"] = 3000;
  if (u.auth != nullptr) {
    app["auth_protocol"] = u.auth;
    app["auth_passphrase"] = kAuthPass;
  }
  if (u.priv != nullptr) {
    app["priv_protocol"] = u.priv;
    app["priv_passphrase"] = kPrivPass;
  }
  return app;
}

class V3Walk : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tavrel_test::SnmpSim::Options o;
    o.data_dir = tavrel_test::profile_dir();
    o.probe_community = "controller";
    o.extra_args = sim_users();
    sim_ = new tavrel_test::SnmpSim(o);
    // The v2c record of the same profile, from a device that starts from
    // the same previous record.
    auto v2c = make_device(kId, sim_->address(), app_setting("controller"));
    preload(*v2c, pattern_record(5));
    v2c->do_sample();
    v2cRecord_ = new std::vector<unsigned char>(bytes_of(v2c->data_));
  }
  static void TearDownTestSuite() {
    delete sim_;
    sim_ = nullptr;
    delete v2cRecord_;
    v2cRecord_ = nullptr;
  }
  void SetUp() override { standin::clear_calls(); }

  // The record up to its time stamp.
  static std::vector<unsigned char> fields(const std::vector<unsigned char>& record) {
    return {record.begin(), record.begin() + 1104};
  }

  static constexpr unsigned kId = 0x5EC0DE03u;
  static tavrel_test::SnmpSim* sim_;
  static std::vector<unsigned char>* v2cRecord_;
};
tavrel_test::SnmpSim* V3Walk::sim_ = nullptr;
std::vector<unsigned char>* V3Walk::v2cRecord_ = nullptr;

TEST_F(V3Walk, EveryLevelAndProtocolCommitsTheV2cRecord) {
  ASSERT_NE(fields(*v2cRecord_), fields(pattern_record(5))) << "the v2c round committed";
  const std::vector<const User*> rows = table_rows();
  ASSERT_GE(rows.size(), 3u);
  for (const User* row : rows) {
    const User& u = *row;
    SCOPED_TRACE(u.name);
    auto device = make_device(kId, sim_->address(), v3_setting(u));
    preload(*device, pattern_record(5));
    StderrCapture err;
    // Two rounds: the first discovers the engine and sets the clock, the
    // second uses what the first learned.
    for (int round = 0; round < 2; ++round) {
      standin::clear_calls();
      device->do_sample();
      EXPECT_EQ(count_calls(*device, standin::CallKind::SendSP), 1u) << "round " << round;
      EXPECT_EQ(fields(bytes_of(device->data_)), fields(*v2cRecord_)) << "round " << round;
    }
    EXPECT_EQ(err.take(), "");
    expect_idle(*device);
  }
}

// Captures standard output for the lifetime of the object.
class StdoutCapture {
 public:
  StdoutCapture() { testing::internal::CaptureStdout(); }
  ~StdoutCapture() {
    if (!taken_) (void)testing::internal::GetCapturedStdout();
  }
  [[nodiscard]] std::string take() {
    taken_ = true;
    return testing::internal::GetCapturedStdout();
  }

 private:
  bool taken_ = false;
};

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// Only "3" selects SNMPv3. Another version samples over v2c with one line
// naming it, unless an SNMPv3 key beside it says v3 was meant: then the
// device is refused, as the community would otherwise go out in the clear.
TEST_F(V3Walk, AnUnknownVersionSamplesOverV2cUnlessAnSnmpV3KeyIsBesideIt) {
  enum class Then { Quiet, Warned, Refused };
  struct Case {
    const char* name;
    std::optional<Json::Value> version;  // nothing: the key is left out
    std::vector<std::pair<const char*, Json::Value>> beside;
    Then then;
  };
  const Case cases[] = {
      {"absent", std::nullopt, {}, Then::Quiet},
      {"null", Json::Value(Json::nullValue), {}, Then::Quiet},
      {"empty", "", {}, Then::Quiet},
      {"2c", "2c", {}, Then::Quiet},
      {"2c beside a v3 key, ignored as before",
       "2c",
       {{"security_name", "sha256-auth"}},
       Then::Quiet},
      {"2", "2", {}, Then::Warned},
      {"v2c", "v2c", {}, Then::Warned},
      {"2C", "2C", {}, Then::Warned},
      {"1", "1", {}, Then::Warned},
      {"the number 2", 2, {}, Then::Warned},
      {"v3 alone", "v3", {}, Then::Warned},
      {"a null v3 key counts as left out", "2", {{"security_name", Json::Value()}}, Then::Warned},
      {"v3 beside the user name", "v3", {{"security_name", "sha256-auth"}}, Then::Refused},
      {"\"3 \" beside the user name", "3 ", {{"security_name", "sha256-auth"}}, Then::Refused},
      {"2 beside the level", "2", {{"security_level", "noAuthNoPriv"}}, Then::Refused},
      {"1 beside a protocol", "1", {{"priv_protocol", "AES"}}, Then::Refused},
      {"2 beside a passphrase", "2", {{"auth_passphrase", kAuthPass}}, Then::Refused},
      {"2 beside a passphrase file",
       "2",
       {{"priv_passphrase_file", "/nonexistent"}},
       Then::Refused},
      {"2 beside an empty context", "2", {{"context_name", ""}}, Then::Refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json::Value app = app_setting("controller");
    app["timeout_ms"] = 3000;
    if (c.version) app["version"] = *c.version;
    for (const auto& [key, value] : c.beside) app[key] = value;
    const std::string shown = c.version && !c.version->isNull() ? c.version->asString() : "";
    const std::string warning = "tavrel: appSetting.version \"" + shown +
                                "\" is neither \"2c\" nor \"3\"; sampling over SNMPv2c\n";
    const std::string refusal = "tavrel: SNMPv3 settings refused: appSetting.version \"" + shown +
                                "\" is neither \"2c\" nor \"3\"; no rounds run\n";

    StderrCapture err;
    StdoutCapture out;
    auto device = make_device(kId, sim_->address(), app);
    const std::string setUp = out.take();
    preload(*device, pattern_record(5));
    device->do_sample();
    device->do_sample();  // a second round says nothing again
    const std::string said = err.take();

    if (c.then == Then::Refused) {
      EXPECT_EQ(occurrences(setUp, refusal), 1u) << setUp;
      // The same line on standard error, where a host reads failures.
      EXPECT_EQ(said, refusal);
      EXPECT_EQ(count_calls(*device, standin::CallKind::SendSP), 0u);
      EXPECT_EQ(fields(bytes_of(device->data_)), fields(pattern_record(5)));
    } else {
      EXPECT_EQ(setUp.find("refused"), std::string::npos) << setUp;
      EXPECT_EQ(said, c.then == Then::Warned ? warning : "");
      EXPECT_EQ(count_calls(*device, standin::CallKind::SendSP), 2u);
      EXPECT_EQ(fields(bytes_of(device->data_)), fields(*v2cRecord_));
    }
    expect_idle(*device);
  }
}

// A passphrase file is opened without blocking and only a regular file that
// neither group nor others can read is used: anything else is refused at
// InitSetting, once, with the file and the reason, and never waited on.
TEST_F(V3Walk, OnlyAPrivateRegularPassphraseFileIsRead) {
  tavrel_test::TempDir dir;
  const std::string file = dir / "auth.pass";
  const std::string fifo = dir / "fifo";
  const auto write = [](const std::string& path, const std::string& text, mode_t mode) {
    std::ofstream(path, std::ios::binary) << text;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  };
  struct Case {
    const char* name;
    std::function<void()> make;
    const char* reason;  // null: the file is read and the rounds commit
  };
  const Case cases[] = {
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(file.c_str(), 0600), 0); }, " is not a file"},
      {"a link to a FIFO",
       [&] {
         ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
         ASSERT_EQ(symlink(fifo.c_str(), file.c_str()), 0);
       },
       " is not a file"},
      {"a link to /dev/zero", [&] { ASSERT_EQ(symlink("/dev/zero", file.c_str()), 0); },
       " is not a file"},
      {"a folder", [&] { ASSERT_EQ(mkdir(file.c_str(), 0700), 0); }, " is not a file"},
      {"a link loop",
       [&] {
         ASSERT_EQ(symlink((file + ".b").c_str(), file.c_str()), 0);
         ASSERT_EQ(symlink(file.c_str(), (file + ".b").c_str()), 0);
       },
       " is a link loop"},
      {"a file of mode 0644", [&] { write(file, std::string(kAuthPass) + "\n", 0644); },
       " can be read by group or others (mode 0644): make it 0600 or 0400"},
      {"a file of mode 0600", [&] { write(file, std::string(kAuthPass) + "\nnext line\n", 0600); },
       nullptr},
      {"a link to a file of mode 0400",
       [&] {
         write(file + ".b", std::string(kAuthPass) + "\r\n", 0400);
         ASSERT_EQ(symlink((file + ".b").c_str(), file.c_str()), 0);
       },
       nullptr},
  };
  Json::Value app(Json::objectValue);
  app["version"] = "3";
  app["security_name"] = "sha256-auth";
  app["security_level"] = "authNoPriv";
  app["auth_protocol"] = "SHA-256";
  app["auth_passphrase_file"] = file;
  app["context_name"] = "controller";
  app["timeout_ms"] = 3000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& path : {file, file + ".b", fifo}) std::filesystem::remove_all(path);
    c.make();

    StderrCapture err;
    StdoutCapture out;
    // Should InitSetting block on a FIFO, a writer that opens and closes it
    // ends the wait, so the case fails instead of hanging.
    auto pending =
        std::async(std::launch::async, [&] { return make_device(kId, sim_->address(), app); });
    if (pending.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "InitSetting waited on the file";
      for (const std::string& path : {file, fifo}) {
        const int fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) close(fd);
      }
    }
    auto device = pending.get();
    const std::string setUp = out.take();
    preload(*device, pattern_record(5));
    // Two rounds: the first discovers the engine, the second uses it.
    device->do_sample();
    device->do_sample();
    const std::string said = err.take();
    if (c.reason != nullptr) {
      const std::string refusal =
          "tavrel: SNMPv3 settings refused: appSetting.auth_passphrase_file " + file + c.reason +
          "; no rounds run\n";
      EXPECT_EQ(occurrences(setUp, refusal), 1u) << setUp;
      EXPECT_EQ(said, refusal);
      EXPECT_EQ(count_calls(*device, standin::CallKind::SendSP), 0u);
      EXPECT_EQ(fields(bytes_of(device->data_)), fields(pattern_record(5)));
    } else {
      EXPECT_EQ(setUp.find("refused"), std::string::npos) << setUp;
      EXPECT_EQ(said, "");
      EXPECT_EQ(count_calls(*device, standin::CallKind::SendSP), 2u);
      EXPECT_EQ(fields(bytes_of(device->data_)), fields(*v2cRecord_));
    }
    expect_idle(*device);
  }
}

// 32 sampler threads open their v3 sessions at once, two users of
// different protocols side by side, and close them as their rounds end; a
// fresh batch does it again. Each device commits the v2c record. A profile
// of a few values keeps the rounds short: the single simulator answers all
// of them. The sanitizer builds run this for the USM state every session
// shares.
TEST(V3Samplers, ThirtyTwoOpenAndCloseSessionsAtOnce) {
  constexpr unsigned kId = 0x5EC0DE05u;
  constexpr int kDevices = 32;
#if defined(__arm__)
  constexpr int kBatches = 1;  // the emulator runs 32 threads' crypto on one core's worth
#else
  constexpr int kBatches = 3;
#endif
  const User* mix[] = {&kUsers[2], &kUsers[6]};  // SHA-256 + AES, SHA-512 + AES-192

  tavrel_test::TempDir dir;
  {
    std::ifstream in(tavrel_test::profile_file("controller"));
    std::ofstream out(dir / "small.snmprec");
    std::string line;
    int kept = 0;
    while (kept < 6 && std::getline(in, line)) {
      if (line.rfind(kRoot, 0) != 0) continue;
      out << line << '\n';
      ++kept;
    }
    ASSERT_EQ(kept, 6);
  }
  tavrel_test::SnmpSim::Options o;
  o.data_dir = dir.path();
  o.probe_community = "small";
  std::vector<std::string> args;
  for (const User* u : mix) {
    args.push_back(std::string("--v3-user=") + u->name);
    args.push_back(std::string("--v3-auth-key=") + kAuthPass);
    args.push_back(std::string("--v3-auth-proto=") + u->simAuth);
    args.push_back(std::string("--v3-priv-key=") + kPrivPass);
    args.push_back(std::string("--v3-priv-proto=") + u->simPriv);
  }
  o.extra_args = args;
  tavrel_test::SnmpSim sim(o);

  auto fields = [](const std::vector<unsigned char>& r) {
    return std::vector<unsigned char>(r.begin(), r.begin() + 1104);
  };
  // What a v2c round commits from a fresh device, as the samplers start.
  standin::clear_calls();
  std::vector<unsigned char> expected;
  {
    auto v2c = make_device(kId, sim.address(), app_setting("small"));
    v2c->do_sample();
    const auto sent = published(*v2c);
    ASSERT_EQ(sent.size(), 1u);
    expected = fields(sent[0]);
  }
  ASSERT_NE(expected, std::vector<unsigned char>(expected.size(), 0));

  std::mutex mutex;
  std::map<const SMDVDevice*, int> commits;
  standin::set_listener([&](const standin::HostCall& call) {
    if (call.kind != standin::CallKind::SendSP) return;
    std::lock_guard<std::mutex> lock(mutex);
    ++commits[call.device];
  });
  StderrCapture err;
  for (int batch = 0; batch < kBatches; ++batch) {
    SCOPED_TRACE("batch " + std::to_string(batch));
    standin::clear_calls();
    {
      std::lock_guard<std::mutex> lock(mutex);
      commits.clear();
    }
    std::vector<std::unique_ptr<WalkProbe>> devices;
    for (int i = 0; i < kDevices; ++i) {
      Json::Value app = v3_setting(*mix[i % 2]);
      app["context_name"] = "small";
      app["use_thread"] = 1;
      devices.push_back(make_device(kId, sim.address(), app));
      ASSERT_NE(devices.back()->samplerThread_, nullptr);
    }
    const bool all = wait_until(
        [&] {
          std::lock_guard<std::mutex> lock(mutex);
          return commits.size() == static_cast<std::size_t>(kDevices);
        },
        std::chrono::seconds(15));
    std::vector<std::vector<std::vector<unsigned char>>> records;
    for (auto& d : devices) records.push_back(published(*d));
    devices.clear();  // every sampler stopped and joined here
    ASSERT_TRUE(all) << "every device committed within 15 s";
    for (int i = 0; i < kDevices; ++i) {
      SCOPED_TRACE(std::string("device ") + std::to_string(i) + " " + mix[i % 2]->name);
      ASSERT_FALSE(records[i].empty());
      for (const auto& record : records[i]) EXPECT_EQ(fields(record), expected);
    }
  }
  standin::set_listener({});
  EXPECT_EQ(err.take(), "") << "no round failed";
}

}  // namespace
