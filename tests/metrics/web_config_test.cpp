// The exporter behind a web configuration file: a real Prometheus scrapes
// it over HTTPS with a password (a certificate signed by a CA of the
// test's own, made with openssl; the hash made with libcrypt), one with a
// wrong password is refused with 401, and a file that names what cannot be
// used stops the start with one line.
#include <crypt.h>
#include <signal.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "http_get.h"
#include "process.h"
#include "prometheus_server.h"
#include "temp_dir.h"

namespace {

using namespace tavrel_test;
using namespace std::chrono_literals;

// Both ways of starting the runner here, Child and run_program, take their argument list from this
// helper, so the emulator and runner paths are put in front of args in one place.
std::vector<std::string> runner(const std::vector<std::string>& args) {
  return emulated_command(TAVREL_RUNNER_EMULATOR, TAVREL_RUNNER_PATH, args);
}

// Returns void because ASSERT_TRUE leaves the function with a plain return; a failure is recorded
// against the path.
void write_file(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
  ASSERT_TRUE(out.good()) << path;
}

// A CA, and a certificate for 127.0.0.1 that it signed, in dir.
void make_certificates(const TempDir& dir) {
  // The order matters: the third step reads the CA's key and certificate from the first and the
  // signing request from the second. -nodes leaves the keys without a passphrase, so nothing
  // prompts. -copy_extensions carries subjectAltName from the request into the certificate;
  // without it a client that checks the address against that extension would refuse 127.0.0.1.
  const std::vector<std::vector<std::string>> steps = {
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
       dir / "ca.key", "-out", dir / "ca.crt", "-days", "2", "-subj", "/CN=tavrel test CA"},
      {"/usr/bin/openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", dir / "server.key",
       "-out", dir / "server.csr", "-subj", "/CN=127.0.0.1", "-addext",
       "subjectAltName=IP:127.0.0.1"},
      {"/usr/bin/openssl", "x509", "-req", "-in", dir / "server.csr", "-CA", dir / "ca.crt",
       "-CAkey", dir / "ca.key", "-CAcreateserial", "-out", dir / "server.crt", "-days", "2",
       "-copy_extensions", "copy"},
  };
  for (const auto& step : steps) {
    // Each step needs the files of the one before, so the first failure ends the function. step[1]
    // is the openssl subcommand, such as "req".
    const Finished done = run_program(step);
    ASSERT_EQ(done.status, 0) << step[1] << ": " << done.err;
  }
}

// Makes a new salt on each call, so the same password gives a different hash each time. Returns an
// empty string if hashing fails.
std::string bcrypt(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // A null source of length 0 lets libcrypt draw the random bytes itself. The cost 5 means 2^5 =
  // 32 rounds, which keeps hashing quick.
  EXPECT_NE(crypt_gensalt_rn("$2y$", 5, nullptr, 0, salt, sizeof salt), nullptr);
  crypt_data data{};
  const char* hash = crypt_r(password.c_str(), salt, &data);
  // hash points into the local data, so it must be copied into the returned string before data
  // goes away.
  return hash != nullptr ? hash : "";
}

// Reads the port from the runner's own announcement on stderr, since the tests ask for port 0 and
// the system picks one. Returns 0 if the line does not come within 20 seconds, which includes an
// announcement with the other scheme.
std::uint16_t exporter_port(Child& child, const std::string& scheme) {
  const std::string prefix = "smdhost: metrics on " + scheme + "://127.0.0.1:";
  if (!child.wait_for_err(prefix, 20s)) return 0;
  const std::size_t at = child.err().find(prefix) + prefix.size();
  // strtoul stops at the first character that is not a digit, so text after the port does no harm.
  return static_cast<std::uint16_t>(std::strtoul(child.err().c_str() + at, nullptr, 10));
}

// The short timeout and zero retries keep a round against a device that does not answer brief.
const char kConfig[] = "{\"plugin\": \"" TAVREL_PLUGIN_PATH
                       "\", \"tick_seconds\": 0.5, \"devices\": "
                       "[{\"data_id\": 7, \"address\": \"127.0.0.1:9\", \"settings\": "
                       "{\"appSetting\": {\"timeout_ms\": \"100\", \"retries\": \"0\"}}}]}";

TEST(WebConfig, PrometheusScrapesOverHttpsWithAPasswordAndAWrongOneGets401) {
  TempDir tmp;
  ASSERT_NO_FATAL_FAILURE(make_certificates(tmp));
  write_file(tmp / "run.json", kConfig);
  // Paths relative to the web configuration's folder.
  write_file(tmp / "web.yml",
             "tls_server_config:\n  cert_file: server.crt\n  key_file: server.key\n"
             "basic_auth_users:\n  scraper: " +
                 bcrypt("Scrape-Pass-1") + "\n");
  Child run(
      runner({tmp / "run.json", "--metrics", "127.0.0.1:0", "--web.config.file", tmp / "web.yml"}));
  const std::uint16_t port = exporter_port(run, "https");
  ASSERT_NE(port, 0) << run.err();
  // Handed to wait_for, so the runner is still attended to while the test waits for Prometheus.
  const auto pump = [&] { run.pump_for(200ms); };

  // Status 0 stands for no HTTP reply at all; any real status would mean that the TLS port also
  // talks plain HTTP.
  const HttpReply plain = http_get(port, "/metrics", 5s);
  EXPECT_EQ(plain.status, 0) << "answered over plain HTTP:\n" << plain.head;

  ScrapeSettings good;
  good.scheme = "https";
  good.ca_file = tmp / "ca.crt";
  good.username = "scraper";
  good.password = "Scrape-Pass-1";
  {
    // The inner scope ends this Prometheus before the one with the wrong password starts.
    PrometheusServer prometheus({"127.0.0.1:" + std::to_string(port)}, good);
    EXPECT_TRUE(
        prometheus.wait_for(R"(up{job="tavrel"})", [](double v) { return v == 1; }, pump, 20s))
        << prometheus.log();
    // Only the presence of the series for data_id 7 is checked, not its value: the device need not
    // be up.
    EXPECT_EQ(prometheus.query(R"(tavrel_device_up{data_id="7"})").size(), 1u);
  }
  ScrapeSettings wrong = good;
  wrong.password = "Scrape-Pass-2";
  {
    PrometheusServer prometheus({"127.0.0.1:" + std::to_string(port)}, wrong);
    // Prometheus sets up to 0 after any failed scrape, a TLS error included, so this alone does
    // not prove a refused password. The target's error text below does.
    EXPECT_TRUE(
        prometheus.wait_for(R"(up{job="tavrel"})", [](double v) { return v == 0; }, pump, 20s))
        << prometheus.log();
    const HttpReply targets = http_get(prometheus.port(), "/api/v1/targets", 5s);
    EXPECT_NE(targets.body.find("401 Unauthorized"), std::string::npos) << targets.body;
  }
  // The refused scrapes must not have harmed the exporter: it still has to end with status 0.
  run.signal(SIGTERM);
  EXPECT_EQ(run.wait(30s), 0) << run.err();
}

TEST(WebConfig, AFileThatCannotBeUsedStopsTheStartWithOneLine) {
  TempDir tmp;
  ASSERT_NO_FATAL_FAILURE(make_certificates(tmp));
  write_file(tmp / "run.json", kConfig);
  struct Case {
    const char* name;
    std::string web;   // the file's text; empty: no file at all
    std::string line;  // stderr, whole
  };
  const std::string web = tmp / "web.yml";
  const Case cases[] = {
      {"no such file", "", "smdhost: " + web + ": cannot read: No such file or directory\n"},
      {"a key file that is not there",
       "tls_server_config:\n  cert_file: server.crt\n  key_file: gone.key\n",
       "smdhost: " + web + ": key_file " + (tmp / "gone.key") +
           ": cannot read: No such file or directory\n"},
      {"the certificate's and the key's places swapped",
       "tls_server_config:\n  cert_file: server.key\n  key_file: server.crt\n",
       "smdhost: " + web + ": cert_file " + (tmp / "server.key") +
           ": cannot use as a certificate: no start line\n"},
      {"a key that is not the certificate's",
       "tls_server_config:\n  cert_file: server.crt\n  key_file: ca.key\n",
       "smdhost: " + web + ": key_file " + (tmp / "ca.key") +
           ": cannot use as the certificate's private key: key values mismatch\n"},
      {"a password in clear", "basic_auth_users:\n  scraper: secret\n",
       "smdhost: " + web + ": line 2: basic_auth_users: scraper: not a bcrypt hash ($2y$...)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's file, so an empty web text really means that no file exists. The
    // result is ignored because on the first pass there is nothing to remove.
    std::remove(web.c_str());
    if (!c.web.empty()) write_file(web, c.web);
    const std::string db = tmp / "history.db";
    const Finished run = run_program(runner(
        {tmp / "run.json", "--history", db, "--metrics", "127.0.0.1:0", "--web.config.file", web}));
    EXPECT_EQ(run.status, 2);
    // Compares the whole of stderr, so a further message, for example about the history given with
    // --history, fails the case too.
    EXPECT_EQ(run.err, c.line);
    EXPECT_EQ(run.out, "");
  }
}

}  // namespace
