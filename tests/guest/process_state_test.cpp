// What the plug-in's start-up does to the process it is loaded into. Each
// test needs a process in which nothing used net-snmp before it (ctest runs
// every test of this binary as a process of its own); a test that finds
// the library already in use skips.
#include <stdlib.h>

#include <clocale>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "ber.h"
#include "scripted_agent.h"
#include "snmp_process.h"
#include "stand_in_host.h"
#include "tavrel.h"
#include "temp_dir.h"

namespace {

using namespace tavrel_test;

const char kRoot[] = "1.3.6.1.4.1.2011.6.178.1.1";

bool library_untouched() {
  return netsnmp_ds_get_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_APPTYPE) == nullptr &&
         get_logh_head() == nullptr;
}

std::vector<long> random_sequence() {
  std::vector<long> out;
  for (int i = 0; i < 8; ++i) out.push_back(random());
  return out;
}

std::vector<std::string> handler_tokens() {
  std::vector<std::string> out;
  for (netsnmp_log_handler* h = get_logh_head(); h != nullptr; h = h->next) {
    out.emplace_back(h->token != nullptr ? h->token : "");
  }
  return out;
}

std::unique_ptr<tavrel> make_device(const std::string& address, long timeout_ms, long retries) {
  auto device = std::make_unique<tavrel>();
  StandInHostAccess::set_data_id(*device, 42);
  StandInHostAccess::set_address(*device, address);
  Json::Value setting(Json::objectValue);
  setting["appSetting"]["community"] = "public";
  setting["appSetting"]["timeout_ms"] = static_cast<Json::Int64>(timeout_ms);
  setting["appSetting"]["retries"] = static_cast<Json::Int64>(retries);
  EXPECT_EQ(device->InitSetting(setting), 1);
  return device;
}

std::size_t published(const tavrel& device) {
  std::size_t n = 0;
  for (const standin::HostCall& call : standin::calls(&device)) {
    n += call.kind == standin::CallKind::SendSP;
  }
  return n;
}

// The host's own log lines, as a host that logs through a callback gets them.
std::vector<std::string>* g_host_lines = nullptr;
int host_log(int, int, void* server_arg, void*) {
  const auto* message = static_cast<const snmp_log_message*>(server_arg);
  if (g_host_lines != nullptr) g_host_lines->emplace_back(message->msg);
  return 0;
}

TEST(GuestStart, LeavesLocaleRandomStateAndPersistenceOfTheProcessAlone) {
  if (!library_untouched()) GTEST_SKIP() << "net-snmp was used earlier in this process";
  // A host in the C locale whose environment names another one, and whose
  // random() sequence is its own.
  setenv("LANG", "de_DE.UTF-8", 1);
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  ASSERT_NE(std::setlocale(LC_ALL, "C"), nullptr);
  srandom(7);
  const std::vector<long> expected = random_sequence();
  srandom(7);

  auto device = std::make_unique<tavrel>();

  EXPECT_EQ(random_sequence(), expected) << "the library reseeded the host's random()";
  EXPECT_STREQ(std::setlocale(LC_CTYPE, nullptr), "C");
  EXPECT_FALSE(snmp_process::host_owns_library());
  // No persistent-state switch thrown for the process, no application
  // type claimed, no configuration read; one log handler: the plug-in's.
  EXPECT_EQ(netsnmp_ds_get_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD),
            0);
  EXPECT_EQ(netsnmp_ds_get_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE),
            0);
  EXPECT_EQ(netsnmp_ds_get_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_APPTYPE), nullptr);
  EXPECT_EQ(netsnmp_ds_get_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_HAVE_READ_CONFIG), 0);
  EXPECT_EQ(handler_tokens(), std::vector<std::string>{"tavrel"});

  // A host that initialises the library after the plug-in still can.
  TempDir tmp("tavrel-guest-late-host");
  setenv("SNMP_PERSISTENT_DIR", tmp.path().c_str(), 1);
  setenv("SNMPCONFPATH", tmp.path().c_str(), 1);
  init_snmp("latehost");
  EXPECT_STREQ(netsnmp_ds_get_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_APPTYPE), "latehost");
  // Once it logs through a handler of its own, the lines are its alone.
  std::vector<std::string> host_lines;
  g_host_lines = &host_lines;
  netsnmp_register_loghandler(NETSNMP_LOGHANDLER_CALLBACK, LOG_DEBUG);
  snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, host_log, nullptr);
  testing::internal::CaptureStderr();
  snmp_log(LOG_ERR, "a line of the host\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  {
    // Also inside a round: the plug-in writes no copy of the host's line.
    snmp_process::RoundLog round;
    testing::internal::CaptureStderr();
    snmp_log(LOG_ERR, "a line during a round\n");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  }
  EXPECT_EQ(host_lines,
            (std::vector<std::string>{"a line of the host\n", "a line during a round\n"}));
  g_host_lines = nullptr;
}

TEST(HostFirst, TheHostsSettingsPersistenceAndLoggingStayTheHosts) {
  if (!library_untouched()) GTEST_SKIP() << "net-snmp was used earlier in this process";
  TempDir tmp("tavrel-guest-host");
  {
    std::ofstream conf(tmp / "snmp.conf");
    conf << "defVersion 1\ndefCommunity forged\ntimeout 7\nretries 4\n";
  }
  setenv("SNMPCONFPATH", tmp.path().c_str(), 1);
  setenv("SNMP_PERSISTENT_DIR", tmp.path().c_str(), 1);
  std::vector<std::string> host_lines;
  g_host_lines = &host_lines;
  netsnmp_register_loghandler(NETSNMP_LOGHANDLER_CALLBACK, LOG_DEBUG);
  snmp_register_callback(SNMP_CALLBACK_LIBRARY, SNMP_CALLBACK_LOGGING, host_log, nullptr);
  init_snmp("somehost");
  const std::vector<std::string> host_handlers = handler_tokens();
  ASSERT_STREQ(netsnmp_ds_get_string(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_COMMUNITY), "forged")
      << "the host's configuration was read";

  // The answering agent floods each answer with datagrams for another
  // request id, which the library's parser reports.
  ScriptedAgent agent([](const Request& r, int) {
    Reply flood;
    flood.raw = bad_type_flood(r.request_id + 3, "public", 1, make_oid(kRoot));
    Reply first = flood;
    for (int i = 0; i < 30; ++i) first.then.push_back(flood);
    first.then.push_back(answer_from_table(
        sort_table({Binding::integer(make_oid(std::string(kRoot) + ".7.1.3.1.1.0"), 230)}), r));
    return first;
  });
  ScriptedAgent silent([](const Request&, int) { return Reply::none(); });

  auto device = make_device(agent.address(), 2000, 0);
  auto quiet = make_device(silent.address(), 700, 1);
  EXPECT_TRUE(snmp_process::host_owns_library());
  EXPECT_EQ(handler_tokens(), host_handlers) << "the plug-in added no log handler";
  EXPECT_EQ(netsnmp_ds_get_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_LOAD),
            0);
  EXPECT_EQ(netsnmp_ds_get_boolean(NETSNMP_DS_LIBRARY_ID, NETSNMP_DS_LIB_DISABLE_PERSISTENT_SAVE),
            0);

  standin::clear_calls();
  host_lines.clear();
  device->RefreshStatus();
  quiet->RefreshStatus();
  EXPECT_EQ(published(*device), 1u);

  // The wire is the device's, not the host configuration's.
  const std::vector<Request> asked = agent.requests();
  ASSERT_FALSE(asked.empty());
  for (const Request& r : asked) {
    EXPECT_EQ(r.version, SNMP_VERSION_2c);
    EXPECT_EQ(r.community, "public");
    EXPECT_EQ(r.pdu_type, SNMP_MSG_GETBULK);
    EXPECT_EQ(r.non_repeaters, 1);
    EXPECT_EQ(r.max_repetitions, 100);
  }
  const std::vector<Request> waited = silent.requests();
  ASSERT_EQ(waited.size(), 2u) << "one request and one retry";
  const double gap = std::chrono::duration<double>(waited[1].received - waited[0].received).count();
  EXPECT_GT(gap, 0.5);
  EXPECT_LT(gap, 3.0);

  // The host's logging is left as it is: the library's lines reach the
  // host's handler, unbounded by the plug-in.
  EXPECT_GT(host_lines.size(), snmp_process::kLogLinesPerRound);
  g_host_lines = nullptr;
}

}  // namespace
