// Only the device's own agent can answer: forged answers from a second
// sender on loopback (another port, another loopback address), answers with
// a wrong community, and request ids that no earlier request predicts.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "record_layout.h"
#include "scripted_agent.h"
#include "walk_support.h"

namespace {

using namespace walk_test;
using namespace std::chrono_literals;
using standin::CallKind;
using tavrel_test::FieldRow;
using tavrel_test::kRecordFields;
using tavrel_test::Reply;
using tavrel_test::Request;
using tavrel_test::ScriptedAgent;

constexpr unsigned kId = 0x0000A11Eu;

// A v2c RESPONSE with one Gauge32 binding, encoded by net-snmp.
std::string encode_answer(long request_id, const std::string& community, const Oid& name,
                          std::uint32_t value) {
  auto* pdu = static_cast<netsnmp_pdu*>(std::calloc(1, sizeof(netsnmp_pdu)));
  if (pdu == nullptr) throw std::bad_alloc();
  pdu->version = SNMP_VERSION_2c;
  pdu->command = SNMP_MSG_RESPONSE;
  pdu->reqid = request_id;
  pdu->msgid = request_id;
  pdu->community = static_cast<u_char*>(std::malloc(community.size() + 1));
  std::memcpy(pdu->community, community.data(), community.size());
  pdu->community_len = community.size();
  const u_long v = value;
  snmp_pdu_add_variable(pdu, name.data(), name.size(), ASN_GAUGE, &v, sizeof v);
  netsnmp_session session;
  snmp_sess_init(&session);
  session.version = SNMP_VERSION_2c;
  size_t size = 2048;
  size_t used = 0;
  auto* buf = static_cast<u_char*>(std::malloc(size));
  const int rc = snmp_build(&buf, &size, &used, &session, pdu);
  snmp_free_pdu(pdu);
  if (rc != 0 || used > size) {
    std::free(buf);
    throw std::runtime_error("snmp_build failed");
  }
  // net-snmp encodes back to front: the message ends at the buffer's end.
  std::string out(reinterpret_cast<const char*>(buf + size - used), used);
  std::free(buf);
  return out;
}

// A second sender on loopback, bound to `address`:`port` (0: any port); an
// address with a colon is IPv6. It sends to the loopback address of its own
// family.
class Forger {
 public:
  Forger(const char* address, std::uint16_t port)
      : v6_(std::strchr(address, ':') != nullptr),
        sock_(socket(v6_ ? AF_INET6 : AF_INET, SOCK_DGRAM, 0)) {
    if (sock_ < 0) throw std::runtime_error("socket");
    const int one = 1;
    setsockopt(sock_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage a{};
    const socklen_t length = tavrel_test::socket_address(address, port, a);
    if (bind(sock_, reinterpret_cast<sockaddr*>(&a), length) != 0) {
      close(sock_);
      throw std::runtime_error(std::string("bind ") + address);
    }
  }
  // The agent's thread sends through it; the lock orders its last send
  // before the close, which the datagrams alone do not show to TSan.
  ~Forger() {
    std::lock_guard<std::mutex> lock(mutex_);
    close(sock_);
  }
  Forger(const Forger&) = delete;
  Forger& operator=(const Forger&) = delete;

  void send_to(std::uint16_t port, const std::string& datagram) const {
    sockaddr_storage to{};
    const socklen_t length = tavrel_test::socket_address(v6_ ? "::1" : "127.0.0.1", port, to);
    std::lock_guard<std::mutex> lock(mutex_);
    (void)sendto(sock_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 length);
  }

 private:
  bool v6_;
  int sock_;
  mutable std::mutex mutex_;
};

std::vector<unsigned char> field_bytes(const std::vector<unsigned char>& record,
                                       const FieldRow& row) {
  const std::size_t width = row.kind == tavrel_test::FieldKind::kFloat ? 4 : 48;
  return {record.begin() + row.offset, record.begin() + row.offset + width};
}

class OwnAgent : public ::testing::Test {
 protected:
  void SetUp() override { standin::clear_calls(); }
  void TearDown() override { EXPECT_TRUE(agent_.errors().empty()); }

  ScriptedAgent agent_{[](const Request&, int) { return Reply::none(); }};
};

TEST_F(OwnAgent, ForgedAnswersNeverReachTheRecord) {
  const FieldRow& row = kRecordFields[0];
  const Oid name = under_root(row.suffix);
  // The real agent: the value 230 and then the end of the subtree, each
  // answer late enough that a forged one arrives first.
  auto real = [name](const Request& r) {
    Reply reply;
    if (r.names.at(0) == under_root("")) {
      reply.bindings = {Binding::unsigned32(name, ASN_GAUGE, 230)};
    } else {
      reply.bindings = {Binding::exception(r.names[0], SNMP_ENDOFMIBVIEW)};
    }
    reply.delay = 150ms;
    return reply;
  };
  struct Case {
    const char* name;
    const char* address;  // of the second sender; null: the agent itself forges
    bool agent_port;      // the second sender uses the agent's port number
    const char* community;
  };
  const Case cases[] = {
      {"another port on the agent's address", "127.0.0.1", false, "public"},
      {"another loopback address with the agent's port", "127.0.0.2", true, "public"},
      {"the agent's own address and port, another community", nullptr, false, "publik"},
      {"the agent's own address and port, an empty community", nullptr, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Forger> forger;
    if (c.address != nullptr)
      forger = std::make_unique<Forger>(c.address, c.agent_port ? agent_.port() : 0);
    const std::string community = c.community;
    Forger* f = forger.get();
    agent_.set_script([&, f, community](const Request& r, int) {
      Reply reply = real(r);
      // Every request of the round, with its own id and value 9999 for the
      // name the round asks about first.
      if (f != nullptr) {
        f->send_to(r.peer_port, encode_answer(r.request_id, community, name, 9999));
        return reply;
      }
      Reply forged = Reply::with({Binding::unsigned32(name, ASN_GAUGE, 9999)});
      forged.community = community;
      forged.delay = reply.delay;
      reply.delay = 0ms;
      forged.then = {reply};
      return forged;
    });
    agent_.clear_requests();
    auto device = make_device(kId, agent_.address(), app_setting("public", 2000));
    standin::clear_calls();
    StderrCapture err;
    device->do_sample();
    EXPECT_EQ(err.take(), "") << "a refused answer is dropped without a word";
    EXPECT_EQ(agent_.request_count(), 2u) << "each request answered once, by the agent";
    ASSERT_EQ(count_calls(*device, CallKind::SendSP), 1u);
    EXPECT_EQ(field_bytes(bytes_of(device->data_), row), field_for(row, 230));
    for (const auto& sent : published(*device))
      EXPECT_EQ(field_bytes(sent, row), field_for(row, 230));
    expect_idle(*device);
  }
}

// An answer whose value type net-snmp's parser does not know: the parser
// logs it ("bad type returned"), so a datagram that reaches the library at
// all leaves a line.
std::string answer_of_unknown_type(long request_id, const Oid& name) {
  std::string datagram = encode_answer(request_id, "public", name, 9999);
  // The Gauge32 tag before the two content bytes of 9999 (0x27 0x0F).
  const std::size_t tag = datagram.size() - 4;
  if (static_cast<unsigned char>(datagram[tag]) != ASN_GAUGE) throw std::logic_error("layout");
  datagram[tag] = static_cast<char>(0x49);
  return datagram;
}

// A second sender's datagram of a type net-snmp's parser names when it sees
// one, sent on every request of a round: from the agent itself the parser
// says so; from any other source the kernel drops it first.
struct SourceCase {
  const char* name;
  const char* address;  // of the second sender; null: the agent itself sends it
  bool agent_port;      // the second sender uses the agent's port number
};

void expect_only_the_agent_reaches_the_library(ScriptedAgent& agent,
                                               const std::vector<SourceCase>& cases) {
  const FieldRow& row = kRecordFields[0];
  const Oid name = under_root(row.suffix);
  auto answer = [name](const Request& r) {
    Reply reply;
    reply.bindings = {r.names.at(0) == under_root("")
                          ? Binding::unsigned32(name, ASN_GAUGE, 230)
                          : Binding::exception(r.names[0], SNMP_ENDOFMIBVIEW)};
    return reply;
  };
  for (const SourceCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Forger> forger;
    if (c.address != nullptr)
      forger = std::make_unique<Forger>(c.address, c.agent_port ? agent.port() : 0);
    Forger* f = forger.get();
    agent.set_script([&, f](const Request& r, int) {
      Reply reply = answer(r);
      const std::string odd = answer_of_unknown_type(r.request_id, name);
      if (f != nullptr) {
        f->send_to(r.peer_port, odd);
        // Late enough that the other datagram arrives first.
        reply.delay = 100ms;
        return reply;
      }
      Reply first;
      first.raw = odd;
      first.then = {reply};
      return first;
    });
    agent.clear_requests();
    auto device = make_device(kId, agent.address(), app_setting("public", 2000));
    standin::clear_calls();
    StderrCapture err;
    device->do_sample();
    const std::string said = err.take();
    if (f == nullptr) {
      EXPECT_NE(said.find("bad type returned (49)"), std::string::npos) << said;
    } else {
      EXPECT_EQ(said, "") << "the kernel drops it before the library reads it";
    }
    EXPECT_EQ(count_calls(*device, CallKind::SendSP), 1u);
    EXPECT_EQ(field_bytes(bytes_of(device->data_), row), field_for(row, 230));
    expect_idle(*device);
  }
}

TEST_F(OwnAgent, DatagramsFromAnotherSourceNeverReachTheLibrary) {
  expect_only_the_agent_reaches_the_library(
      agent_, {
                  // The control: from the agent, the parser sees it and says so.
                  {"from the agent itself", nullptr, false},
                  {"another port on the agent's address", "127.0.0.1", false},
                  {"another loopback address with the agent's port", "127.0.0.2", true},
              });
}

// The same over IPv6, where the filter reads the source from the IPv6
// header; an IPv4 datagram to the device's port number comes from another
// family altogether.
TEST(OwnAgentIPv6, DatagramsFromAnotherSourceNeverReachTheLibrary) {
  std::unique_ptr<ScriptedAgent> agent;
  try {
    agent = std::make_unique<ScriptedAgent>([](const Request&, int) { return Reply::none(); }, 0,
                                            ScriptedAgent::Family::kIPv6);
  } catch (const std::system_error& e) {
    GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
  }
  standin::clear_calls();
  expect_only_the_agent_reaches_the_library(
      *agent, {
                  {"from the agent itself", nullptr, false},
                  {"another port on the agent's address", "::1", false},
                  {"IPv4 loopback with the agent's port number", "127.0.0.1", true},
              });
  EXPECT_TRUE(agent->errors().empty());
}

TEST_F(OwnAgent, RequestIdsAreDrawnAtRandomAndKeptByTheRetries) {
  std::vector<Binding> table;
  for (std::size_t i = 0; i < 40; ++i)
    table.push_back(binding_for(kRecordFields[i], 10 + static_cast<std::uint32_t>(i)));
  agent_.set_script(chunked_table(table, 1));
  // Two devices one after the other: the second device's ids do not follow
  // from the first device's.
  for (unsigned d = 0; d < 2; ++d) {
    standin::clear_calls();
    auto device = make_device(kId + d, agent_.address(), app_setting("public", 2000));
    device->do_sample();
    ASSERT_EQ(count_calls(*device, CallKind::SendSP), 1u);
  }
  const std::vector<Request> requests = agent_.requests();
  ASSERT_EQ(requests.size(), 2 * (table.size() + 1));
  std::set<long> ids;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE("request " + std::to_string(i));
    EXPECT_GT(requests[i].request_id, 0);
    ids.insert(requests[i].request_id);
    if (i > 0) {
      const long step = requests[i].request_id - requests[i - 1].request_id;
      EXPECT_NE(step, 1) << "not a sequence";
      EXPECT_NE(step, 0);
    }
  }
  EXPECT_EQ(ids.size(), requests.size());
  // net-snmp's own sequence, which a request would carry otherwise, is not
  // what went on the wire: the next id it gives is not one of them.
  netsnmp_pdu* probe = snmp_pdu_create(SNMP_MSG_GETBULK);
  ASSERT_NE(probe, nullptr);
  const long next = probe->reqid;
  snmp_free_pdu(probe);
  for (long k = 1; k <= static_cast<long>(requests.size()) + 1; ++k)
    EXPECT_EQ(ids.count(next - k), 0u);

  // A resend is the same request: the same id.
  agent_.set_script([](const Request&, int) { return Reply::none(); });
  agent_.clear_requests();
  Json::Value app = app_setting("public", 200);
  app["retries"] = 2;
  auto device = make_device(kId, agent_.address(), app);
  StderrCapture err;
  device->do_sample();
  EXPECT_EQ(err.take(), walk_failed(agent_.address(), STAT_TIMEOUT, -1));
  const std::vector<Request> sent = agent_.requests();
  ASSERT_EQ(sent.size(), 3u);
  for (const Request& r : sent) EXPECT_EQ(r.request_id, sent[0].request_id);
  EXPECT_EQ(ids.count(sent[0].request_id), 0u);
}

TEST_F(OwnAgent, APortThatRefusesStillEndsInTheTimeoutLine) {
  // A connected socket hears the port-unreachable errors an unconnected one
  // never sees; the round still waits out its timeouts and reports them the
  // same way.
  std::uint16_t port = 0;
  {
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port = ntohs(a.sin_port);
    close(s);
  }
  const std::string address = "127.0.0.1:" + std::to_string(port);
  Json::Value app = app_setting("public", 300);
  app["retries"] = 1;
  auto device = make_device(kId, address, app);
  preload(*device, pattern_record(5));
  const std::vector<unsigned char> before = bytes_of(device->data_);
  StderrCapture err;
  const auto start = Clock::now();
  device->do_sample();
  const double took = seconds_since(start);
  EXPECT_EQ(err.take(), walk_failed(address, STAT_TIMEOUT, -1));
  EXPECT_GE(took, 0.55);
  EXPECT_LT(took, 5.0);
  EXPECT_EQ(bytes_of(device->data_), before);
  EXPECT_TRUE(standin::calls(device.get()).empty());
  EXPECT_EQ(StandInHostAccess::comm_status(*device), 0);
  expect_idle(*device);
}

}  // namespace
