// Rounds under SNMPv3 against net-snmp's snmpd with users made by
// createUser: the record equals the v2c record of the same agent, each USM
// failure ends the round with its one line, and an agent that restarts
// costs at most one round.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "profile.h"
#include "snmpd.h"
#include "walk_support.h"

namespace {

using namespace walk_test;

constexpr const char* kAuthPass = "snmpd-Auth-Secret";
constexpr const char* kPrivPass = "snmpd-Priv-Secret";
constexpr unsigned kId = 0x5EC0DE04u;

std::vector<std::string> users() {
  const std::string a = kAuthPass;
  const std::string p = kPrivPass;
  return {"createUser u256 SHA-256 " + a + " AES " + p,
          "createUser u512 SHA-512 " + a + " AES-256 " + p,
          "createUser uauth SHA " + a,
          "createUser unone",
          "rouser u256 priv",
          "rouser u512 priv",
          "rouser uauth auth",
          "rouser unone noauth"};
}

Json::Value v3(const std::string& user, const std::string& level, const std::string& auth,
               const std::string& authPass, const std::string& priv, const std::string& privPass) {
  Json::Value app(Json::objectValue);
  app["version"] = "3";
  app["security_name"] = user;
  app["security_level"] = level;
  app["timeout_ms"] = 500;
  app["retries"] = 0;
  if (!auth.empty()) app["auth_protocol"] = auth;
  if (!authPass.empty()) app["auth_passphrase"] = authPass;
  if (!priv.empty()) app["priv_protocol"] = priv;
  if (!privPass.empty()) app["priv_passphrase"] = privPass;
  return app;
}

std::vector<unsigned char> fields(const tavrel_Data_t& record) {
  const std::vector<unsigned char> b = bytes_of(record);
  return {b.begin(), b.begin() + 1104};
}

class V3Snmpd : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::clear_calls();
    agent_ = std::make_unique<tavrel_test::Snmpd>(
        tavrel_test::Snmpd::Options{tavrel_test::profile_file("controller"), users()});
  }
  std::vector<unsigned char> v2c_record() {
    auto device = make_device(kId, agent_->address(), app_setting("controller"));
    preload(*device, pattern_record(9));
    device->do_sample();
    return fields(device->data_);
  }
  // One round; true when it committed. `err` gets its standard error.
  bool round(WalkProbe& device, std::string* err = nullptr) {
    standin::clear_calls();
    StderrCapture capture;
    device.do_sample();
    const std::string text = capture.take();
    if (err != nullptr) *err = text;
    EXPECT_EQ(text.find(kAuthPass), std::string::npos) << text;
    EXPECT_EQ(text.find(kPrivPass), std::string::npos) << text;
    return count_calls(device, standin::CallKind::SendSP) == 1;
  }
  std::unique_ptr<tavrel_test::Snmpd> agent_;
};

TEST_F(V3Snmpd, UsersOfEachLevelCommitTheV2cRecord) {
  const std::vector<unsigned char> expected = v2c_record();
  ASSERT_NE(expected, std::vector<unsigned char>(expected.size(), 0));
  struct Case {
    const char* name;
    Json::Value app;
  };
  const Case cases[] = {
      {"SHA-256 + AES", v3("u256", "authPriv", "SHA-256", kAuthPass, "AES", kPrivPass)},
      {"SHA-512 + AES-256", v3("u512", "authPriv", "SHA-512", kAuthPass, "AES-256", kPrivPass)},
      {"SHA authNoPriv", v3("uauth", "authNoPriv", "SHA", kAuthPass, "", "")},
      {"noAuthNoPriv", v3("unone", "noAuthNoPriv", "", "", "", "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto device = make_device(kId, agent_->address(), c.app);
    preload(*device, pattern_record(9));
    std::string err;
    EXPECT_TRUE(round(*device, &err)) << err;
    EXPECT_EQ(err, "");
    EXPECT_EQ(fields(device->data_), expected);
    expect_idle(*device);
  }
}

// Each USM failure: one line naming the address and the reason, nothing
// committed, and the round over within its usual bound (one wait at most).
TEST_F(V3Snmpd, EachUsmFailureIsOneLineWithItsReason) {
  struct Case {
    const char* reason;
    Json::Value app;
  };
  const Case cases[] = {
      {"unknown user", v3("nobody", "authPriv", "SHA-256", kAuthPass, "AES", kPrivPass)},
      {"wrong digest", v3("u256", "authPriv", "SHA-256", "wrong-Auth-Secret", "AES", kPrivPass)},
      {"unsupported security level", v3("uauth", "authPriv", "SHA", kAuthPass, "AES", kPrivPass)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    auto device = make_device(kId, agent_->address(), c.app);
    preload(*device, pattern_record(9));
    for (int attempt = 0; attempt < 2; ++attempt) {
      const auto start = Clock::now();
      std::string err;
      EXPECT_FALSE(round(*device, &err));
      EXPECT_EQ(err, "tavrel: SNMPv3 failed for " + agent_->address() + " (" + c.reason + ")\n")
          << "attempt " << attempt;
      EXPECT_LT(seconds_since(start), 3.0);
      const std::vector<unsigned char> before = pattern_record(9);
      EXPECT_EQ(fields(device->data_),
                std::vector<unsigned char>(before.begin(), before.begin() + 1104))
          << "nothing committed";
    }
    expect_idle(*device);
  }
}

void set_boots(const std::string& persistent_conf, long boots) {
  std::ifstream in(persistent_conf);
  std::ostringstream out;
  std::string line;
  bool found = false;
  while (std::getline(in, line)) {
    if (line.rfind("engineBoots ", 0) == 0) {
      line = "engineBoots " + std::to_string(boots);
      found = true;
    }
    out << line << "\n";
  }
  ASSERT_TRUE(found) << "snmpd saved its engine boots";
  in.close();
  std::ofstream(persistent_conf) << out.str();
}

// A restart that grows the engine boots costs at most one round; one whose boots
// fall behind what the library learned (a lost persistent folder with the
// engine id kept) costs exactly one, which says "not in time window".
TEST_F(V3Snmpd, AnAgentRestartCostsAtMostOneRound) {
  Json::Value app = v3("u256", "authPriv", "SHA-256", kAuthPass, "AES", kPrivPass);
  app["timeout_ms"] = 3000;
  app["retries"] = 1;
  auto device = make_device(kId, agent_->address(), app);
  ASSERT_TRUE(round(*device));
  ASSERT_TRUE(round(*device));
  for (int restart = 0; restart < 2; ++restart) {
    agent_->stop();
    agent_->start();
    // At most the first round after the restart fails; the next commits.
    std::string err;
    const bool first = round(*device, &err);
    if (!first) std::cerr << "restart " << restart << ": first round failed: " << err;
    EXPECT_TRUE(round(*device, &err)) << "restart " << restart << ": " << err;
  }
}

// Boots that fall behind what the library learned (the agent's persistent
// folder restored from an older copy, its engine id kept) cost exactly one
// round, which says "not in time window"; the next round synchronises afresh.
TEST_F(V3Snmpd, BootsThatGoBackCostOneRoundThatSaysSo) {
  Json::Value app = v3("u256", "authPriv", "SHA-256", kAuthPass, "AES", kPrivPass);
  app["timeout_ms"] = 1000;
  app["retries"] = 1;
  auto device = make_device(kId, agent_->address(), app);
  ASSERT_TRUE(round(*device));
  agent_->stop();
  set_boots(agent_->persistent_dir() + "/snmpd.conf", 100);
  agent_->start();
  std::string err;
  EXPECT_TRUE(round(*device, &err)) << "boots that grow cost no round: " << err;
  agent_->stop();
  set_boots(agent_->persistent_dir() + "/snmpd.conf", 3);
  agent_->start();
  const auto start = Clock::now();
  EXPECT_FALSE(round(*device, &err));
  EXPECT_EQ(err, "tavrel: SNMPv3 failed for " + agent_->address() + " (not in time window)\n");
  // One request's wait and its retry, as for any silent agent.
  EXPECT_LT(seconds_since(start), 3.0);
  EXPECT_TRUE(round(*device, &err)) << err;
  EXPECT_EQ(err, "");
}

// A wrong privacy passphrase: the agent checks the digest, answers the
// clock synchronisation, and drops the request it cannot decrypt without a
// word. That sequence is what the round names "decryption error", on every
// round, also when another device made the engine's clock known before.
TEST_F(V3Snmpd, AWrongPrivacyPassphraseSaysDecryptionError) {
  auto good = make_device(kId, agent_->address(),
                          v3("u256", "authPriv", "SHA-256", kAuthPass, "AES", kPrivPass));
  ASSERT_TRUE(round(*good));
  Json::Value app = v3("u256", "authPriv", "SHA-256", kAuthPass, "AES", "wrong-Priv-Secret");
  app["timeout_ms"] = 500;
  auto wrong = make_device(kId, agent_->address(), app);
  for (int attempt = 0; attempt < 2; ++attempt) {
    std::string err;
    EXPECT_FALSE(round(*wrong, &err));
    EXPECT_EQ(err, "tavrel: SNMPv3 failed for " + agent_->address() + " (decryption error)\n")
        << "attempt " << attempt;
  }
}

// A context the agent does not serve: snmpd drops the request as silently as
// one it cannot decrypt, so under authPriv the round says "decryption error",
// and under authNoPriv it is the timeout's line. Without the context the
// same settings commit.
TEST_F(V3Snmpd, AContextTheAgentDoesNotServeReadsAsTheLevelsSilence) {
  struct Case {
    const char* name;
    Json::Value app;
    std::string line;
  };
  const Case cases[] = {
      {"authPriv", v3("u256", "authPriv", "SHA-256", kAuthPass, "AES", kPrivPass),
       "tavrel: SNMPv3 failed for " + agent_->address() + " (decryption error)\n"},
      {"authNoPriv", v3("uauth", "authNoPriv", "SHA", kAuthPass, "", ""),
       "tavrel: SNMP walk failed for " + agent_->address() + " (status=2, errstat=-1)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string err;
    auto served = make_device(kId, agent_->address(), c.app);
    ASSERT_TRUE(round(*served, &err)) << err;
    Json::Value app = c.app;
    app["context_name"] = "no-such-context";
    auto device = make_device(kId, agent_->address(), app);
    EXPECT_FALSE(round(*device, &err));
    EXPECT_EQ(err, c.line);
  }
}

// Two devices of one user name on one agent, the second with a wrong
// privacy passphrase, running rounds at the same time. The library keeps
// one user per engine and name, so each device must hold its own through
// every call: the good one commits every round, the wrong one commits none
// and says only that it failed, and neither's keys serve the other.
TEST_F(V3Snmpd, DevicesOfOneUserNameKeepTheirOwnKeys) {
  const std::vector<unsigned char> expected = v2c_record();
  // A long wait for the good device: on a busy machine a late answer must
  // not pass for a borrowed key. The wrong device's wait is its whole round.
  Json::Value app = v3("u256", "authPriv", "SHA-256", kAuthPass, "AES", kPrivPass);
  app["timeout_ms"] = 3000;
  auto good = make_device(kId, agent_->address(), app);
  auto wrong =
      make_device(kId + 1, agent_->address(),
                  v3("u256", "authPriv", "SHA-256", kAuthPass, "AES", "wrong-Priv-Secret"));
  preload(*good, pattern_record(9));
  standin::clear_calls();
  StderrCapture capture;
  std::atomic<bool> done{false};
  int wrongRounds = 0;
  std::thread other([&] {
    while (!done.load() || wrongRounds < 4) {
      wrong->do_sample();
      ++wrongRounds;
    }
  });
  int goodRounds = 0;
  const auto start = Clock::now();
  while (seconds_since(start) < 3.0) {
    good->do_sample();
    ++goodRounds;
  }
  done = true;
  other.join();
  const std::string err = capture.take();

  EXPECT_EQ(count_calls(*good, standin::CallKind::SendSP), static_cast<std::size_t>(goodRounds))
      << goodRounds << " rounds\n"
      << err;
  EXPECT_EQ(fields(good->data_), expected);
  EXPECT_EQ(count_calls(*wrong, standin::CallKind::SendSP), 0u) << err;
  // Every line is the wrong device's: one per round, naming the agent.
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(wrongRounds)) << err;
  const std::regex failed("tavrel: SNMP(v3 failed for | walk failed for )" +
                          std::regex_replace(agent_->address(), std::regex("\\."), "\\.") + " .*");
  for (const std::string& line : lines) EXPECT_TRUE(std::regex_match(line, failed)) << line;
  EXPECT_EQ(err.find(kPrivPass), std::string::npos);
  EXPECT_EQ(err.find("wrong-Priv-Secret"), std::string::npos);
  expect_idle(*good);
  expect_idle(*wrong);
}

}  // namespace
