// Forged answers under authPriv. v2c matches an answer to its request by
// the request id alone, which anyone who sees the request can copy; under
// v3 the same id (the message id, which equals it) is in the clear too, yet
// an answer the agent's keys did not make is refused. The forger here
// watches loopback with a raw socket and answers every authPriv request
// from the agent's exact address and port before the agent does: once in
// plaintext with a value of its own, once under the request's flags with a
// digest it cannot compute. A second forger sends unauthenticated reports
// with the request's message id instead, which the USM would take as the
// agent's verdict on the request. Needs root for the raw sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/filter.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ber_writer.h"
#include "profile.h"
#include "snmpd.h"
#include "snmpsim.h"
#include "walk_support.h"

namespace {

using namespace walk_test;
using Bytes = std::vector<unsigned char>;
namespace ber = tavrel_test::ber;

constexpr const char* kAuthPass = "forged-Auth-Secret";
constexpr const char* kPrivPass = "forged-Priv-Secret";
constexpr const char* kForged = "FORGED-by-the-test";
// The first field of the record.
constexpr const char* kForgedOid = "1.3.6.1.4.1.2011.6.178.1.1.1.1.1.0";

// One BER element: its tag and content.
struct Tlv {
  int tag = 0;
  std::string content;
};

// Reads the element at `pos` and moves past it.
std::optional<Tlv> read_tlv(const std::string& b, std::size_t& pos) {
  auto at = [&b](std::size_t i) { return static_cast<unsigned char>(b[i]); };
  if (pos + 2 > b.size()) return std::nullopt;
  Tlv t;
  t.tag = at(pos++);
  std::size_t len = at(pos++);
  if (len & 0x80) {
    const std::size_t n = len & 0x7F;
    if (n == 0 || n > 4 || pos + n > b.size()) return std::nullopt;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | at(pos++);
  }
  if (pos + len > b.size()) return std::nullopt;
  t.content = b.substr(pos, len);
  pos += len;
  return t;
}

long to_long(const std::string& c) {
  long v = (!c.empty() && (c[0] & 0x80)) ? -1 : 0;
  for (const char x : c) v = (v << 8) | static_cast<unsigned char>(x);
  return v;
}

// What the forger sees of an SNMPv3 request.
struct Request {
  long msgId = 0;
  int flags = 0;
  std::string engineId, boots, time, user, authParams, privParams;
  std::string msgData;  // the whole encrypted element
};

std::optional<Request> parse_v3(const std::string& msg) {
  std::size_t pos = 0;
  auto whole = read_tlv(msg, pos);
  if (!whole || whole->tag != 0x30) return std::nullopt;
  const std::string& m = whole->content;
  pos = 0;
  auto version = read_tlv(m, pos);
  auto header = read_tlv(m, pos);
  auto sec = read_tlv(m, pos);
  const std::size_t dataAt = pos;
  auto data = read_tlv(m, pos);
  if (!version || to_long(version->content) != 3 || !header || !sec || !data) return std::nullopt;
  Request r;
  r.msgData = m.substr(dataAt, pos - dataAt);
  std::size_t h = 0;
  auto id = read_tlv(header->content, h);
  auto max = read_tlv(header->content, h);
  auto flags = read_tlv(header->content, h);
  if (!id || !max || !flags || flags->content.size() != 1) return std::nullopt;
  r.msgId = to_long(id->content);
  r.flags = static_cast<unsigned char>(flags->content[0]);
  std::size_t s = 0;
  auto usm = read_tlv(sec->content, s);
  if (!usm) return std::nullopt;
  s = 0;
  std::string* fields[] = {&r.engineId, &r.boots, &r.time, &r.user, &r.authParams, &r.privParams};
  for (std::string* f : fields) {
    auto t = read_tlv(usm->content, s);
    if (!t) return std::nullopt;
    *f = t->content;
  }
  return r;
}

std::string message(long msgId, int flags, const Request& r, const std::string& authParams,
                    const std::string& privParams, const std::string& msgData) {
  const std::string usm =
      ber::tlv(0x30, ber::octets(r.engineId) + ber::tlv(0x02, r.boots) + ber::tlv(0x02, r.time) +
                         ber::octets(r.user) + ber::octets(authParams) + ber::octets(privParams));
  const std::string header =
      ber::tlv(0x30, ber::integer(msgId) + ber::integer(65507) +
                         ber::octets(std::string(1, static_cast<char>(flags))) + ber::integer(3));
  return ber::tlv(0x30, ber::integer(3) + header + ber::octets(usm) + msgData);
}

// The two forgeries for one request.
std::vector<std::string> forgeries(const Request& r) {
  const std::string binding = ber::binding(ber::arcs_of(kForgedOid), ber::octets(kForged));
  const std::string pdu = ber::tlv(
      0xA2, ber::integer(r.msgId) + ber::integer(0) + ber::integer(0) + ber::tlv(0x30, binding));
  const std::string scoped =
      ber::tlv(0x30, ber::octets(r.engineId) + ber::octets("controller") + pdu);
  return {
      message(r.msgId, 0x00, r, {}, {}, scoped),
      message(r.msgId, 0x03, r, std::string(r.authParams.size(), '\0'), r.privParams, r.msgData)};
}

// The USM's reports (RFC 3414), each as an agent would send it: at
// noAuthNoPriv, naming the engine and the user of the request.
struct ReportKind {
  const char* reason;  // as the plug-in names it
  const char* oid;
};
constexpr ReportKind kReports[] = {
    {"unknown user", "1.3.6.1.6.3.15.1.1.3.0"},
    {"wrong digest", "1.3.6.1.6.3.15.1.1.5.0"},
    {"decryption error", "1.3.6.1.6.3.15.1.1.6.0"},
    {"not in time window", "1.3.6.1.6.3.15.1.1.2.0"},
    {"unknown engine id", "1.3.6.1.6.3.15.1.1.4.0"},
};

std::string report(const Request& r, const ReportKind& kind) {
  const std::string binding = ber::binding(ber::arcs_of(kind.oid), ber::raw(0x41, {0x01}));
  const std::string pdu = ber::tlv(
      0xA8, ber::integer(r.msgId) + ber::integer(0) + ber::integer(0) + ber::tlv(0x30, binding));
  const std::string scoped = ber::tlv(0x30, ber::octets(r.engineId) + ber::octets("") + pdu);
  return message(r.msgId, 0x00, r, {}, {}, scoped);
}

// Every report of kReports for an authPriv request once its clock is set
// (the request carries the agent's time): the forger wants an established
// round to end.
std::vector<std::string> forged_reports(const Request& r) {
  if (to_long(r.time) == 0 && to_long(r.boots) == 0) return {};
  std::vector<std::string> out;
  for (const ReportKind& kind : kReports) out.push_back(report(r, kind));
  return out;
}

// Watches UDP to the agent's port on loopback and answers each authPriv
// request with what `forge` makes of it, as if from the agent.
class Forger {
 public:
  using Forge = std::function<std::vector<std::string>(const Request&)>;
  explicit Forger(std::uint16_t agentPort, Forge forge = forgeries)
      : port_(agentPort), forge_(std::move(forge)) {
    listen_ = socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
    send_ = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);  // the header is ours
    if (listen_ < 0 || send_ < 0) return;
    timeval tv{0, 50000};
    setsockopt(listen_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // A raw socket gets a copy of every UDP datagram on the machine: the
    // kernel keeps only those to the agent's port, so that a busy loopback
    // (other tests' agents) cannot fill its buffer and drop the requests.
    sock_filter code[] = {
        BPF_STMT(BPF_LDX | BPF_B | BPF_MSH, 0),  // x = IP header length
        BPF_STMT(BPF_LD | BPF_H | BPF_IND, 2),   // the UDP destination port
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, port_, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, 0xFFFFFFFFu),
        BPF_STMT(BPF_RET | BPF_K, 0),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    setsockopt(listen_, SOL_SOCKET, SO_ATTACH_FILTER, &program, sizeof program);
    const int buffer = 4 << 20;
    setsockopt(listen_, SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer);
    thread_ = std::thread([this] { run(); });
  }
  ~Forger() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_ >= 0) close(listen_);
    if (send_ >= 0) close(send_);
  }
  [[nodiscard]] bool ready() const { return thread_.joinable(); }
  [[nodiscard]] int forged() const { return forged_.load(); }

 private:
  void run() {
    Bytes buf(65536);
    while (!stop_) {
      const ssize_t n = recv(listen_, buf.data(), buf.size(), 0);
      if (n < static_cast<ssize_t>(sizeof(iphdr) + sizeof(udphdr))) continue;
      iphdr ip;
      std::memcpy(&ip, buf.data(), sizeof ip);
      const std::size_t ihl = ip.ihl * 4u;
      udphdr udp;
      std::memcpy(&udp, buf.data() + ihl, sizeof udp);
      if (ip.saddr != htonl(INADDR_LOOPBACK) || ntohs(udp.dest) != port_) continue;
      const std::string payload(reinterpret_cast<const char*>(buf.data()) + ihl + sizeof udp,
                                reinterpret_cast<const char*>(buf.data()) + n);
      const auto request = parse_v3(payload);
      if (!request || (request->flags & 0x03) != 0x03) continue;
      const std::vector<std::string> answers = forge_(*request);
      if (answers.empty()) continue;
      for (const std::string& answer : answers) send_as_agent(ntohs(udp.source), answer);
      ++forged_;
    }
  }
  void send_as_agent(std::uint16_t clientPort, const std::string& payload) {
    Bytes packet(sizeof(iphdr) + sizeof(udphdr) + payload.size());
    iphdr ip{};
    ip.version = 4;
    ip.ihl = 5;
    ip.ttl = 64;
    ip.protocol = IPPROTO_UDP;
    ip.saddr = htonl(INADDR_LOOPBACK);
    ip.daddr = htonl(INADDR_LOOPBACK);
    ip.tot_len = htons(static_cast<std::uint16_t>(packet.size()));  // the kernel checks and sums it
    udphdr udp{};
    udp.source = htons(port_);
    udp.dest = htons(clientPort);
    udp.len = htons(static_cast<std::uint16_t>(sizeof udp + payload.size()));
    udp.check = 0;  // none, which IPv4 allows
    std::memcpy(packet.data(), &ip, sizeof ip);
    std::memcpy(packet.data() + sizeof ip, &udp, sizeof udp);
    std::memcpy(packet.data() + sizeof ip + sizeof udp, payload.data(), payload.size());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)sendto(send_, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to),
                 sizeof to);
  }

  std::uint16_t port_;
  Forge forge_;
  int listen_ = -1;
  int send_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> forged_{0};
  std::thread thread_;
};

bool holds(const Bytes& record, const std::string& text) {
  return std::search(record.begin(), record.end(), text.begin(), text.end()) != record.end();
}

TEST(V3Forged, AnswersWithTheRightIdFromTheAgentsAddressAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "raw sockets need root";
  constexpr unsigned kId = 0x5EC0DE06u;
  tavrel_test::SnmpSim::Options o;
  o.data_dir = tavrel_test::profile_dir();
  o.probe_community = "controller";
  o.extra_args = {"--v3-user=forged", std::string("--v3-auth-key=") + kAuthPass,
                  "--v3-auth-proto=SHA256", std::string("--v3-priv-key=") + kPrivPass,
                  "--v3-priv-proto=AES"};
  tavrel_test::SnmpSim sim(o);
  standin::clear_calls();
  Bytes expected;
  {
    auto v2c = make_device(kId, sim.address(), app_setting("controller"));
    v2c->do_sample();
    const auto sent = published(*v2c);
    ASSERT_EQ(sent.size(), 1u);
    expected.assign(sent[0].begin(), sent[0].begin() + 1104);
  }
  ASSERT_FALSE(holds(expected, kForged));

  Forger forger(sim.port());
  if (!forger.ready()) GTEST_SKIP() << "no raw socket: " << std::strerror(errno);
  Json::Value app(Json::objectValue);
  app["version"] = "3";
  app["security_name"] = "forged";
  app["security_level"] = "authPriv";
  app["context_name"] = "controller";
  app["auth_protocol"] = "SHA-256";
  app["auth_passphrase"] = kAuthPass;
  app["priv_protocol"] = "AES";
  app["priv_passphrase"] = kPrivPass;
  app["timeout_ms"] = 3000;
  auto device = make_device(kId, sim.address(), app);
  StderrCapture err;
  int committed = 0;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    standin::clear_calls();
    device->do_sample();
    for (const Bytes& record : published(*device)) {
      ++committed;
      EXPECT_FALSE(holds(record, kForged)) << "a forged value was stored";
      EXPECT_EQ(Bytes(record.begin(), record.begin() + 1104), expected);
    }
  }
  const std::string lines = err.take();
  EXPECT_GT(forger.forged(), 0) << "the forger answered no request";
  EXPECT_EQ(lines.find(kAuthPass), std::string::npos) << lines;
  EXPECT_EQ(lines.find(kPrivPass), std::string::npos) << lines;
  std::cout << "forged answers to " << forger.forged() << " requests; " << committed
            << " of 3 rounds committed" << (lines.empty() ? "" : "; lines:\n" + lines) << '\n';
}

// snmpd with the authPriv user the tests below sample as.
tavrel_test::Snmpd::Options forged_user_on_snmpd() {
  return {tavrel_test::profile_file("controller"),
          {std::string("createUser forged SHA-256 ") + kAuthPass + " AES " + kPrivPass,
           "rouser forged priv"}};
}

// That user's device settings, with one wait per request and no resend.
Json::Value forged_user_settings(int timeoutMs) {
  Json::Value app(Json::objectValue);
  app["version"] = "3";
  app["security_name"] = "forged";
  app["security_level"] = "authPriv";
  app["auth_protocol"] = "SHA-256";
  app["auth_passphrase"] = kAuthPass;
  app["priv_protocol"] = "AES";
  app["priv_passphrase"] = kPrivPass;
  app["timeout_ms"] = timeoutMs;
  app["retries"] = 0;
  return app;
}

// Forged reports during established authPriv rounds against snmpd: each
// round waits for the agent's genuine answer and commits. Once the agent is
// gone, the round ends with the timeout's line and says that a report was
// ignored.
TEST(V3Forged, UnauthenticatedReportsDoNotEndAnEstablishedRound) {
  if (geteuid() != 0) GTEST_SKIP() << "raw sockets need root";
  constexpr unsigned kId = 0x5EC0DE07u;
  tavrel_test::Snmpd agent(forged_user_on_snmpd());
  const std::string address = agent.address();
  const auto port = static_cast<std::uint16_t>(std::stoi(address.substr(address.rfind(':') + 1)));
  const Json::Value app = forged_user_settings(3000);
  auto device = make_device(kId, address, app);

  Forger forger(port, forged_reports);
  if (!forger.ready()) GTEST_SKIP() << "no raw socket: " << std::strerror(errno);
  Bytes first;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    standin::clear_calls();
    StderrCapture err;
    device->do_sample();
    const std::string lines = err.take();
    const auto sent = published(*device);
    ASSERT_EQ(sent.size(), 1u) << lines;
    EXPECT_EQ(lines, "");
    if (round == 0) first = Bytes(sent[0].begin(), sent[0].begin() + 1104);
    EXPECT_EQ(Bytes(sent[0].begin(), sent[0].begin() + 1104), first);
  }
  EXPECT_GE(forger.forged(), 3) << "the forger answered too few requests";

  agent.stop();
  standin::clear_calls();
  StderrCapture err;
  device->do_sample();
  const std::string lines = err.take();
  EXPECT_TRUE(published(*device).empty());
  // Which of the forged reports was the last to arrive before the timeout
  // depends on the machine's pace.
  bool named = false;
  for (const ReportKind& kind : kReports) {
    named = named || lines == "tavrel: SNMP walk failed for " + address +
                                  " (status=2, errstat=-1)\n" +
                                  "tavrel: SNMPv3 report ignored for " + address + " (" +
                                  kind.reason + ")\n";
  }
  EXPECT_TRUE(named) << lines;
}

// A UDP relay on 127.0.0.1 in front of the agent that flips one byte near
// the end of every authPriv answer (only the answers to the walk are: the
// reports come in the clear), so that its digest no longer matches.
class Tamperer {
 public:
  explicit Tamperer(std::uint16_t agentPort) : agentPort_(agentPort) {
    front_ = socket(AF_INET, SOCK_DGRAM, 0);
    back_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof any;
    if (front_ < 0 || back_ < 0 ||
        bind(front_, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0 ||
        getsockname(front_, reinterpret_cast<sockaddr*>(&any), &length) != 0) {
      return;
    }
    port_ = ntohs(any.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~Tamperer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (front_ >= 0) close(front_);
    if (back_ >= 0) close(back_);
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] int tampered() const { return tampered_.load(); }

 private:
  void run() {
    sockaddr_in agent{};
    agent.sin_family = AF_INET;
    agent.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    agent.sin_port = htons(agentPort_);
    sockaddr_in client{};
    Bytes buf(65536);
    while (!stop_) {
      pollfd fds[2] = {{front_, POLLIN, 0}, {back_, POLLIN, 0}};
      if (poll(fds, 2, 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        socklen_t length = sizeof client;
        const ssize_t n = recvfrom(front_, buf.data(), buf.size(), 0,
                                   reinterpret_cast<sockaddr*>(&client), &length);
        if (n > 0) {
          (void)sendto(back_, buf.data(), static_cast<std::size_t>(n), 0,
                       reinterpret_cast<sockaddr*>(&agent), sizeof agent);
        }
      }
      if (fds[1].revents & POLLIN) {
        const ssize_t n = recv(back_, buf.data(), buf.size(), 0);
        if (n <= 0) continue;
        std::string answer(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(n));
        const auto parsed = parse_v3(answer);
        if (parsed && (parsed->flags & 0x03) == 0x03) {
          answer[answer.size() - 2] ^= 0x01;
          ++tampered_;
        }
        (void)sendto(front_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&client),
                     sizeof client);
      }
    }
  }

  std::uint16_t agentPort_;
  std::uint16_t port_ = 0;
  int front_ = -1;
  int back_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> tampered_{0};
  std::thread thread_;
};

// Answers changed on the way, under authPriv against snmpd: the library
// refuses each for its digest, so the round waits out its timeout and then
// says the answer failed authentication, not that the agent was silent.
TEST(V3Forged, ATamperedAnswerEndsTheRoundAsAWrongDigest) {
  tavrel_test::Snmpd agent(forged_user_on_snmpd());
  const std::string upstream = agent.address();
  Tamperer relay(static_cast<std::uint16_t>(std::stoi(upstream.substr(upstream.rfind(':') + 1))));
  ASSERT_NE(relay.port(), 0) << std::strerror(errno);
  const std::string address = "127.0.0.1:" + std::to_string(relay.port());
  const Json::Value app = forged_user_settings(500);
  auto device = make_device(0x5EC0DE08u, address, app);
  standin::clear_calls();
  StderrCapture err;
  device->do_sample();
  const std::string lines = err.take();
  EXPECT_TRUE(published(*device).empty());
  EXPECT_GT(relay.tampered(), 0);
  EXPECT_NE(lines.find("tavrel: SNMPv3 failed for " + address + " (wrong digest)\n"),
            std::string::npos)
      << lines;
  EXPECT_EQ(lines.find("tavrel: SNMP walk failed"), std::string::npos) << lines;
}

}  // namespace
