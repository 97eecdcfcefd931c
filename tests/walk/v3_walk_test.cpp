// Rounds under SNMPv3 against snmpsimd's USM users: every combination of
// security level, authentication and privacy protocol commits the record a
// v2c round commits from the same profile, and the settings the device
// refuses are one line at InitSetting and no round at all.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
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
