// A whole runner session with an SNMPv3 device under authPriv: neither
// passphrase reaches any of its outputs - standard output and error, the
// settings check, the history file's bytes, the exporter's /metrics.
#include <sys/stat.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "http_get.h"
#include "process.h"
#include "profile.h"
#include "snmpsim.h"
#include "temp_dir.h"

namespace {

using namespace tavrel_test;
using namespace std::chrono_literals;

// Both passphrases are 20 characters, above the eight that Net-SNMP asks of a USM passphrase. They
// hold only letters, digits and hyphens, which neither JSON nor a metrics label has to escape, so
// a plain byte search finds them wherever they are printed.
constexpr const char* kAuthPass = "runner-Auth-Secret-1";
constexpr const char* kPrivPass = "runner-Priv-Secret-2";

std::vector<std::string> runner(const std::vector<std::string>& args) {
  return emulated_command(TAVREL_RUNNER_EMULATOR, TAVREL_RUNNER_PATH, args);
}

// Reads raw bytes, so a binary file can be searched like text. A file that cannot be opened gives
// an empty string instead of an error, and the caller decides whether empty is acceptable.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(RunnerV3, NoPassphraseReachesAnyOutputOfARun) {
  SnmpSim::Options o;
  o.data_dir = profile_dir();
  o.probe_community = "controller";
  // User, protocols and passphrases must agree with the device settings written below, though the
  // two sides spell the digest differently: SHA256 here, SHA-256 there.
  o.extra_args = {"--v3-user=runner", std::string("--v3-auth-key=") + kAuthPass,
                  "--v3-auth-proto=SHA256", std::string("--v3-priv-key=") + kPrivPass,
                  "--v3-priv-proto=AES"};
  SnmpSim sim(o);

  TempDir tmp;
  const std::string path = tmp / "run.json";
  const std::string db = tmp / "history.db";
  {
    // The inner scope closes the stream, so the whole text is on disk before the file is read back
    // or handed to the runner.
    std::ofstream out(path);
    // The JSON is joined from pieces without escaping, so a passphrase, address or plugin path
    // with a quote or backslash in it would break the document.
    out << "{\"plugin\": \"" TAVREL_PLUGIN_PATH "\", \"tick_seconds\": 0.2, \"devices\": ["
        << "{\"data_id\": 7, \"address\": \"" << sim.address()
        << "\", \"settings\": {\"appSetting\": "
        << "{\"version\": \"3\", \"security_name\": \"runner\", \"security_level\": \"authPriv\", "
        << "\"context_name\": \"controller\", \"auth_protocol\": \"SHA-256\", \"auth_passphrase\": "
           "\""
        << kAuthPass << "\", \"priv_protocol\": \"AES\", \"priv_passphrase\": \"" << kPrivPass
        << "\"}}}]}";
  }
  // Only its owner may read a configuration with passphrases in it.
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);
  // The search below finds them where they are.
  for (const char* secret : {kAuthPass, kPrivPass}) {
    // Without this, a passphrase that never got into the configuration would let each later search
    // pass for nothing.
    ASSERT_NE(read_file(path).find(secret), std::string::npos);
  }
  // Outputs are collected first and searched together at the end; the first member names the
  // output in a failure.
  std::vector<std::pair<std::string, std::string>> outputs;  // what, bytes

  const Finished check = run_program(runner({"check", path}));
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  outputs.emplace_back("check stdout", check.out);
  outputs.emplace_back("check stderr", check.err);

  // Port 0 lets the system choose a free port, so parallel runs do not collide; the real one is
  // read from the line on standard error.
  Child child(runner({path, "--json", "--check", "--history", db, "--metrics", "127.0.0.1:0"}));
  const std::string prefix = "smdhost: metrics on http://127.0.0.1:";
  ASSERT_TRUE(child.wait_for_err(prefix, 20s)) << child.err();
  const std::size_t at = child.err().find(prefix) + prefix.size();
  // Parsing starts right after the prefix and strtoul stops at the first character that is not a
  // digit, so whatever follows the port does no harm.
  const auto port = static_cast<std::uint16_t>(std::strtoul(child.err().c_str() + at, nullptr, 10));
  ASSERT_TRUE(child.wait_for_lines(3, 30s)) << child.out() << child.err();
  const HttpReply metrics = http_get(port, "/metrics");
  EXPECT_EQ(metrics.status, 200) << metrics.error;
  // The metrics are fetched while the runner is still up. Its two streams and the history file are
  // read only after it has exited, so anything written during shutdown is searched too.
  child.signal(SIGTERM);
  EXPECT_EQ(child.wait(30s), 0) << child.err();
  outputs.emplace_back("run stdout", child.out());
  outputs.emplace_back("run stderr", child.err());
  outputs.emplace_back("/metrics", metrics.body);
  const std::string history = read_file(db);
  // An empty string here would mean a missing or unwritten file, in which the search could find
  // nothing.
  EXPECT_FALSE(history.empty());
  outputs.emplace_back("history file", history);
  // These are the suffixes SQLite gives its side files. One that does not exist reads as empty and
  // passes, hence no check for content here.
  for (const char* suffix : {"-wal", "-journal", "-shm"}) {
    outputs.emplace_back(std::string("history") + suffix, read_file(db + suffix));
  }

  // The run sampled: the device's rounds show in the output and the exporter.
  EXPECT_NE(child.out().find("\"data_id\":7"), std::string::npos) << child.out();
  // The label set is left open after the data id, so further labels may follow it.
  EXPECT_NE(metrics.body.find("tavrel_device_rounds_committed_total{data_id=\"7\""),
            std::string::npos)
      << metrics.body;
  for (const auto& [what, bytes] : outputs) {
    SCOPED_TRACE(what);
    for (const char* secret : {kAuthPass, kPrivPass}) {
      EXPECT_EQ(bytes.find(secret), std::string::npos) << bytes.substr(0, 4000);
    }
  }
}

}  // namespace
