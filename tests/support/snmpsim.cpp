/*
 * Runs snmpsimd as a child process over a private copy of the profiles, and holds the port picker
 * and the SNMP probe. Construction prepares the folders, then spawns and waits for an answer, on a
 * new port for each attempt. A later start() goes through the same spawn and wait but keeps the
 * port. pid_ ties these together: above zero counts as running, and reap() sets it back to -1.
 */
#include "snmpsim.h"

#include "agent_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "agent_process.h"
#include "ber_writer.h"
#include "snmprec.h"

extern char** environ;

namespace fs = std::filesystem;

namespace tavrel_test {
namespace {

constexpr const char* kProbeOid = "1.3.6.1.2.1.1.1.0";

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

// Builds the message from the inside out, because each BER element is prefixed with the length of
// its finished content. The 1 in front of the community is the version number of SNMPv2c, 0xA0
// marks a GetRequest, the two zeros are error status and error index, and the variable carries
// NULL (0x05) as its value.
std::string get_request(const std::string& community, const OidComponents& oid, std::uint32_t reqid) {
  // The request id in all four of its bytes (a padded INTEGER, which agents
  // accept), as this probe has always sent it.
  std::string id;
  // Highest byte first: 0x01020304 becomes 01 02 03 04, and 5 becomes 00 00 00 05.
  for (int shift = 24; shift >= 0; shift -= 8) id.push_back(static_cast<char>((reqid >> shift) & 0xFF));
  const std::string zero = ber::integer(0);
  const std::string varbind = ber::binding(oid, ber::tlv(0x05, ""));
  const std::string pdu =
      ber::tlv(0xA0, ber::tlv(0x02, id) + zero + zero + ber::tlv(0x30, varbind));
  return ber::tlv(0x30, ber::integer(1) + ber::octets(community) + pdu);
}

// Directory iteration has no fixed order, so the names are sorted to get the same choice on each
// run: b.snmprec and a.snmprec give "a". Only files directly in dir count, not those in
// subfolders.
std::string first_profile_name(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().extension() == ".snmprec") names.push_back(e.path().stem());
  }
  if (names.empty()) throw std::runtime_error("no .snmprec file in " + dir);
  std::sort(names.begin(), names.end());
  return names.front();
}

// mkdtemp creates its folder with mode 0700, which another user could not enter, and copied files
// can bring restrictive modes along. Folders get 0755 and files 0644.
void make_readable(const fs::path& root) {
  fs::permissions(root, fs::perms(0755));
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    fs::permissions(e.path(), e.is_directory() ? fs::perms(0755) : fs::perms(0644));
  }
}

bool dropped_variable(const char* entry) {
  // The child is always a native system program: the emulator's library
  // path, preloads and a foreign Python's settings must not reach it.
  static const char* const kDrop[] = {"LD_LIBRARY_PATH=", "LD_PRELOAD=", "PYTHONHOME=", "PYTHONPATH="};
  // Each entry ends in '=', so the prefix match covers the whole variable name: LD_PRELOAD=x is
  // dropped, LD_PRELOAD_X=x is kept.
  for (const char* d : kDrop) {
    if (std::strncmp(entry, d, std::strlen(d)) == 0) return true;
  }
  return false;
}

}  // namespace

std::uint16_t free_udp_port() {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
  // Port 0 lets the kernel choose a free port, which getsockname then reads back. The socket
  // closes on return, so the port is not held for the caller.
  sockaddr_in a = loopback(0);
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    throw std::system_error(errno, std::generic_category(), "bind 127.0.0.1:0");
  socklen_t len = sizeof a;
  if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::system_error(errno, std::generic_category(), "getsockname");
  return ntohs(a.sin_port);
}

bool snmp_probe(std::uint16_t port, const std::string& community, const std::string& oid_text,
                std::chrono::milliseconds timeout) {
  Fd s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return false;
  sockaddr_in a = loopback(port);
  // Connecting a UDP socket limits it to datagrams from this peer and lets a port unreachable
  // message surface as an error from recv.
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
  static std::mt19937 rng{std::random_device{}()};
  // The mask clears the top bit, so the four-byte INTEGER in the request is never negative.
  const std::uint32_t reqid = rng() & 0x7FFFFFFF;
  const std::string msg = get_request(community, parse_oid(oid_text), reqid);
  if (::send(s.fd, msg.data(), msg.size(), 0) != static_cast<ssize_t>(msg.size())) return false;
  pollfd p{s.fd, POLLIN, 0};
  // Fixed once before the loop, so that interrupted polls and datagrams that do not count cannot
  // extend the total wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    unsigned char buf[2048];
    const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n < 0) return false;  // e.g. port unreachable: nobody listens yet
    // 0x30 is the SEQUENCE that opens an SNMP message. Nothing further is decoded, so an answer
    // carrying an SNMP error also shows that the agent is alive.
    if (n > 0 && buf[0] == 0x30) return true;
  }
}

SnmpSim::SnmpSim(const std::string& data_dir) : SnmpSim(Options{data_dir, "", std::chrono::milliseconds(20000), {}, "snmpsimd"}) {}

SnmpSim::SnmpSim(Options options) : options_(std::move(options)) {
  if (const char* p = std::getenv("TAVREL_SNMPSIMD"); p && *p) options_.program = p;
  if (options_.probe_community.empty()) options_.probe_community = first_profile_name(options_.data_dir);
  prepare_folders();
  // The port was free when probed but may be taken before snmpsimd binds
  // it: then the child exits at once and another port is tried.
  std::string last_log;
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_udp_port();
    spawn();
    if (wait_ready()) return;
    // Must be read before reap(), which sets pid_ to -1 in either case. A child that is still
    // alive but silent ends the loop, since only an exit points to a taken port.
    const bool exited = pid_ < 0;
    reap(true);
    if (!exited) break;
  }
  // The log lies inside the work folder, so it is read before the folder goes. The removal is done
  // here because the destructor does not run when this constructor throws.
  const std::string text = log();
  fs::remove_all(work_dir_);
  throw std::runtime_error("snmpsimd did not answer on 127.0.0.1:" + std::to_string(port_) +
                           "; its log:\n" + text);
}

SnmpSim::~SnmpSim() {
  reap(true);
  std::error_code ec;
  fs::remove_all(work_dir_, ec);
}

std::string SnmpSim::address() const { return "127.0.0.1:" + std::to_string(port_); }

std::string SnmpSim::log() const {
  std::ifstream in(log_path_, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void SnmpSim::prepare_folders() {
  std::string tmpl = (fs::temp_directory_path() / "tavrel-snmpsim-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
  work_dir_ = tmpl;
  data_copy_ = work_dir_ + "/data";
  cache_dir_ = work_dir_ + "/cache";
  log_path_ = work_dir_ + "/snmpsimd.log";
  fs::create_directory(data_copy_);
  for (const auto& e : fs::directory_iterator(options_.data_dir)) {
    // Subfolders are copied whole, whatever they contain; of the files at the top level only the
    // .snmprec ones are taken.
    if (e.is_directory() || e.path().extension() == ".snmprec") {
      fs::copy(e.path(), fs::path(data_copy_) / e.path().filename(), fs::copy_options::recursive);
    }
  }
  // Runs after the copy, to cover all of it, and before the cache folder exists, whose owner is
  // set separately below.
  make_readable(work_dir_);
  fs::create_directory(cache_dir_);
  if (::geteuid() == 0) {
    // Run as root snmpsimd drops to nobody:nogroup, which must own its cache.
    const passwd* pw = ::getpwnam("nobody");
    const group* gr = ::getgrnam("nogroup");
    if (!pw || !gr || ::chown(cache_dir_.c_str(), pw->pw_uid, gr->gr_gid) != 0)
      throw std::runtime_error("cannot hand " + cache_dir_ + " to nobody:nogroup");
  }
}

void SnmpSim::spawn() {
  std::vector<std::string> args = {
      options_.program,
      "--data-dir=" + data_copy_,
      "--cache-dir=" + cache_dir_,
      "--agent-udpv4-endpoint=127.0.0.1:" + std::to_string(port_),
      "--logging-method=stderr",
  };
  if (::geteuid() == 0) {
    args.emplace_back("--process-user=nobody");
    args.emplace_back("--process-group=nogroup");
  }
  args.insert(args.end(), options_.extra_args.begin(), options_.extra_args.end());

  std::vector<std::string> env_store;
  bool have_home = false;
  // Copies the environment without the dropped variables and notes whether HOME is among the rest,
  // so that the work folder stands in only when it is missing.
  for (char** e = environ; e && *e; ++e) {
    if (dropped_variable(*e)) continue;
    if (std::strncmp(*e, "HOME=", 5) == 0) have_home = true;
    env_store.emplace_back(*e);
  }
  if (!have_home) env_store.push_back("HOME=" + work_dir_);  // snmpsim reads it at start
  pid_ = spawn_agent(std::move(args), std::move(env_store), log_path_);
}

bool SnmpSim::wait_ready() {
  return wait_until_answering(pid_, port_, options_.probe_community, kProbeOid,
                              options_.ready_timeout);
}

void SnmpSim::reap(bool kill_first) {
  // This guard matters for kill as well as for waitpid: kill with -1 would signal every process
  // the caller is permitted to signal, and with 0 its own process group. It also makes repeated
  // calls harmless, as when the destructor follows stop().
  if (pid_ <= 0) return;
  if (kill_first) {
    ::kill(pid_, SIGKILL);
  }
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void SnmpSim::stop() { reap(true); }

void SnmpSim::start() {
  // Unlike the constructor, this makes a single attempt and picks no new port, so an address()
  // handed out earlier stays valid. On failure the child is reaped, which leaves running() false.
  if (running()) return;
  spawn();
  if (!wait_ready()) {
    reap(true);
    throw std::runtime_error("snmpsimd did not come back on 127.0.0.1:" + std::to_string(port_) +
                             "; its log:\n" + log());
  }
}

}  // namespace tavrel_test
