/*
 * Answers SNMPv3 requests over UDP as a test script tells it to, doing the BER, digests and
 * encryption itself. One thread runs the poll loop and takes each datagram through parsing, the
 * security checks, the script, an optional delay and the sending, so a delayed answer holds up the
 * next request. A failed check leads to a REPORT instead of a call to the script. Both kinds of
 * answer are gathered in an Outgoing and turned into bytes by build_message. Other threads share
 * the script and the report list with that thread under a mutex, and the destructor stops it
 * through a flag and a pipe.
 */
#include "usm_agent.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace tavrel_test {

namespace {

constexpr std::size_t kDigestSize = 24;  // HMAC-SHA-256 truncated (RFC 7860)
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kPrivKeySize = 16;  // AES-128
// Advertised as msgMaxSize in what the agent sends, unless a script replaces that field.
constexpr long kMaxSize = 65507;
constexpr long kTimeWindow = 150;  // seconds either side (RFC 3414 2.2.3)
constexpr unsigned char kFlagAuth = 0x01;
constexpr unsigned char kFlagPriv = 0x02;
constexpr unsigned char kFlagReportable = 0x04;
constexpr unsigned char kReportPdu = 0xA8;
constexpr unsigned char kResponsePdu = 0xA2;

// One element read from a buffer: its tag and where its content lies.
struct Element {
  unsigned char tag = 0;
  std::size_t start = 0;    // offset of the tag
  std::size_t content = 0;  // offset of the content in the buffer
  std::size_t length = 0;
  [[nodiscard]] std::size_t end() const { return content + length; }
};

// Reads the element at `pos` (before `limit`) and moves past it.
bool read(const std::string& b, std::size_t& pos, std::size_t limit, Element& e) {
  // A tag and a first length byte are the least an element can have. On failure `pos` may already
  // have moved, so callers give up instead of trying again from it.
  if (pos + 2 > limit) return false;
  e.start = pos;
  e.tag = static_cast<unsigned char>(b[pos++]);
  std::size_t len = static_cast<unsigned char>(b[pos++]);
  // Long form: the low seven bits count the length bytes that follow. 82 01 00 gives n = 2 and a
  // length of 256. A count of 0, the indefinite form, is refused, as are more than four bytes.
  if (len & 0x80) {
    const std::size_t n = len & 0x7F;
    if (n == 0 || n > 4 || pos + n > limit) return false;
    len = 0;
    for (std::size_t i = 0; i < n; ++i) len = (len << 8) | static_cast<unsigned char>(b[pos++]);
  }
  // Compared with what is left, not as pos + len > limit, so the sum cannot wrap. The checks above
  // keep `pos` at or below `limit`, so the subtraction cannot wrap either.
  if (len > limit - pos) return false;
  e.content = pos;
  e.length = len;
  pos += len;
  return true;
}

// Moves `pos` past the element even when its tag is a different one, so an optional element cannot
// be probed for with this.
bool read_tag(const std::string& b, std::size_t& pos, std::size_t limit, unsigned char tag,
              Element& e) {
  return read(b, pos, limit, e) && e.tag == tag;
}

bool read_integer(const std::string& b, std::size_t& pos, std::size_t limit, long* out) {
  Element e;
  if (!read_tag(b, pos, limit, 0x02, e) || e.length == 0 || e.length > 8) return false;
  // The first byte is taken as signed, which extends the sign over the whole value: FF 7F starts
  // at -1 and becomes -256 + 127 = -129.
  std::int64_t v = static_cast<signed char>(b[e.content]);
  for (std::size_t i = 1; i < e.length; ++i)
    v = (v << 8) | static_cast<unsigned char>(b[e.content + i]);
  *out = static_cast<long>(v);
  return true;
}

bool read_octets(const std::string& b, std::size_t& pos, std::size_t limit, std::string* out) {
  Element e;
  if (!read_tag(b, pos, limit, 0x04, e)) return false;
  out->assign(b, e.content, e.length);
  return true;
}

// Collects seven bits a byte until one without the top bit ends the number: 81 00 gives 1 * 128 +
// 0 = 128. Content that is empty or stops in the middle of a number is refused.
bool decode_oid(const std::string& b, const Element& e, Oid* out) {
  out->clear();
  if (e.length == 0) return false;
  std::uint64_t v = 0;
  bool first = true;
  for (std::size_t i = e.content; i < e.end(); ++i) {
    const auto c = static_cast<unsigned char>(b[i]);
    v = (v << 7) | (c & 0x7F);
    // Keeps each number within 32 bits, and so also keeps the shift above from losing bits in the
    // 64-bit accumulator.
    if (v > 0xFFFFFFFFULL) return false;
    if (c & 0x80) continue;
    if (first) {
      // The first number packs two arcs as 40 * top + second. 43 gives 1 and 3; the cap at 2 lets
      // the second arc pass 39 under 2, so 120 gives 2 and 40.
      const std::uint64_t top = std::min<std::uint64_t>(v / 40, 2);
      out->push_back(static_cast<oid>(top));
      out->push_back(static_cast<oid>(v - top * 40));
      first = false;
    } else {
      out->push_back(static_cast<oid>(v));
    }
    v = 0;
  }
  return !first && !(static_cast<unsigned char>(b[e.end() - 1]) & 0x80);
}

// The parts of a request that the agent and its scripts use. `names` and `types` run in parallel,
// one entry for each VarBind; a value's content is not kept, only its tag.
struct ScopedPdu {
  std::string context_engine_id;
  std::string context_name;
  unsigned char pdu_tag = 0;
  long request_id = 0;
  long field2 = 0;  // error-status or non-repeaters
  long field3 = 0;  // error-index or max-repetitions
  std::vector<Oid> names;
  std::vector<u_char> types;
};

// Walks down the nested elements, bounding each read by the end of the element around it, so that
// a wrong inner length cannot reach into a neighbour. When it returns false, `out` may be partly
// filled and must be discarded.
bool parse_scoped_pdu(const std::string& b, std::size_t pos, std::size_t limit, ScopedPdu* out) {
  Element seq;
  if (!read_tag(b, pos, limit, 0x30, seq)) return false;
  std::size_t p = seq.content;
  const std::size_t end = seq.end();
  Element pdu;
  if (!read_octets(b, p, end, &out->context_engine_id) ||
      !read_octets(b, p, end, &out->context_name) || !read(b, p, end, pdu) ||
      (pdu.tag & 0xF0) != 0xA0) {
    return false;
  }
  out->pdu_tag = pdu.tag;
  std::size_t q = pdu.content;
  Element list;
  if (!read_integer(b, q, pdu.end(), &out->request_id) ||
      !read_integer(b, q, pdu.end(), &out->field2) ||
      !read_integer(b, q, pdu.end(), &out->field3) || !read_tag(b, q, pdu.end(), 0x30, list)) {
    return false;
  }
  // An empty list is valid and leaves both vectors empty. `r` moves on by whole VarBinds, and one
  // that is malformed fails the whole PDU.
  for (std::size_t r = list.content; r < list.end();) {
    Element vb, name, value;
    if (!read_tag(b, r, list.end(), 0x30, vb)) return false;
    std::size_t s = vb.content;
    if (!read_tag(b, s, vb.end(), 0x06, name) || !read(b, s, vb.end(), value)) return false;
    Oid o;
    if (!decode_oid(b, name, &o)) return false;
    out->names.push_back(std::move(o));
    out->types.push_back(value.tag);
  }
  return true;
}

std::string sha256(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("EVP_Digest failed");
  }
  return std::string(reinterpret_cast<char*>(md), n);
}

// RFC 3414 A.2 with SHA-256 (RFC 7860): a megabyte of the repeated
// passphrase hashed, then localised to the engine: H(Ku || engine || Ku).
std::string localized_key(const std::string& passphrase, const std::string& engine_id) {
  // The loop below takes an index modulo the passphrase's size, which must not be zero.
  if (passphrase.empty()) throw std::runtime_error("empty passphrase");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("EVP_DigestInit_ex failed");
  }
  unsigned char block[64];
  std::size_t index = 0;
  // 1048576 bytes make 16384 blocks of 64. `index` runs on across the blocks: with a passphrase of
  // 25 characters the second block starts at 64 % 25 = 14, not at the first character again.
  for (std::size_t count = 0; count < 1048576; count += sizeof block) {
    for (unsigned char& c : block)
      c = static_cast<unsigned char>(passphrase[index++ % passphrase.size()]);
    EVP_DigestUpdate(ctx.get(), block, sizeof block);
  }
  unsigned char ku[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(ctx.get(), ku, &n) != 1 || n != kKeySize) {
    throw std::runtime_error("EVP_DigestFinal_ex failed");
  }
  const std::string k(reinterpret_cast<char*>(ku), n);
  return sha256(k + engine_id + k);
}

// SHA-256 yields 32 bytes, of which the first 24 go into the message. Used both to sign what is
// sent and to check what arrives.
std::string hmac_digest(const std::string& key, const std::string& message) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()), message.size(), md, &n)) {
    throw std::runtime_error("HMAC failed");
  }
  return std::string(reinterpret_cast<char*>(md), kDigestSize);
}

// Most significant byte first, as the IV needs it: 258 becomes 00 00 01 02.
std::string be32(std::uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
  return out;
}

// AES-128 in CFB128 mode, IV = boots || time || salt (RFC 3826 3.1.2.1).
std::string aes_cfb(const std::string& key, long boots, long time, const std::string& salt,
                    const std::string& in, bool encrypt) {
  // 4 + 4 + 8 bytes fill the 16-byte IV, so the salt must be exactly eight bytes long and the key
  // 16. OpenSSL reads both through bare pointers and cannot check their sizes.
  const std::string iv =
      be32(static_cast<std::uint32_t>(boots)) + be32(static_cast<std::uint32_t>(time)) + salt;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      EVP_CIPHER_CTX_free);
  // CFB works as a stream cipher and adds no padding, so the result is as long as the input. The
  // 16 spare bytes are cut off again at the end.
  std::string out(in.size() + 16, '\0');
  int n = 0;
  int tail = 0;
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cfb128(), nullptr,
                        reinterpret_cast<const unsigned char*>(key.data()),
                        reinterpret_cast<const unsigned char*>(iv.data()), encrypt ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                       reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &tail) != 1) {
    throw std::runtime_error("AES-CFB failed");
  }
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

// Everything a message carries around its scoped PDU, as sent.
struct Outgoing {
  std::string version = ber::integer(3);
  std::string msg_id;
  std::string max_size = ber::integer(kMaxSize);
  unsigned char flags = 0;
  std::string engine_id;
  std::string boots;
  std::string time;
  // Kept apart from the encoded fields: a script that replaces `boots` or `time` changes what the
  // message says, not the IV it is encrypted with.
  long boots_value = 0;  // what the IV is made of
  long time_value = 0;
  std::string user;
  std::string scoped_pdu;  // plaintext
  std::string salt;        // under privacy
  bool tamper = false;
};

// Builds the message; under authentication the digest is computed last,
// over the bytes that go out.
std::string build_message(const Outgoing& o, const std::string& auth_key,
                          const std::string& priv_key) {
  const bool auth = (o.flags & kFlagAuth) != 0;
  const bool priv = (o.flags & kFlagPriv) != 0;
  // Encryption comes first, because the digest has to cover the ciphertext. The whole scoped PDU,
  // its own tag and length included, is what gets encrypted.
  const std::string data =
      priv ? ber::octets(aes_cfb(priv_key, o.boots_value, o.time_value, o.salt, o.scoped_pdu, true))
           : o.scoped_pdu;
  const std::string before_digest =
      ber::octets(o.engine_id) + o.boots + o.time + ber::octets(o.user);
  // The digest field starts as 24 zero bytes, the state in which the HMAC is defined over the
  // message. Without authentication or privacy the respective field is empty but still present.
  const std::string usm_content = before_digest +
                                  ber::octets(std::string(auth ? kDigestSize : 0, '\0')) +
                                  ber::octets(priv ? o.salt : std::string());
  const std::string usm = ber::tlv(0x30, usm_content);
  const std::string header =
      ber::tlv(0x30, o.msg_id + o.max_size +
                         ber::octets(std::string(1, static_cast<char>(o.flags))) + ber::integer(3));
  const std::string usm_octets = ber::octets(usm);
  const std::string body = o.version + header + usm_octets + data;
  std::string message = ber::tlv(0x30, body);
  // Each difference of sizes below is the number of tag and length bytes put before a content, so
  // the sum holds for short and long length forms alike.
  if (auth) {
    // The digest's place: past the tags and lengths of the message, of the
    // security parameters' OCTET STRING and SEQUENCE, the fields before it
    // and its own tag and length (04 18).
    const std::size_t at = (message.size() - body.size()) + o.version.size() + header.size() +
                           (usm_octets.size() - usm.size()) + (usm.size() - usm_content.size()) +
                           before_digest.size() + 2;
    // The argument is evaluated before replace() writes, so the HMAC sees the zeros. The digest is
    // as long as its place, so no enclosing length changes.
    message.replace(at, kDigestSize, hmac_digest(auth_key, message));
  }
  // msgData comes last in the message, so this byte belongs to the scoped PDU or its ciphertext.
  // Done before the digest, the change would be covered by it and go unnoticed.
  if (o.tamper) message.back() = static_cast<char>(message.back() ^ 0x01);
  return message;
}

}  // namespace

// The enumerator's value is the counter's arc, and the 0 is the instance: kNotInTimeWindows (2)
// gives 1.3.6.1.6.3.15.1.1.2.0. Renumbering the enum would change the OIDs on the wire.
Oid report_oid(UsmReport kind) {
  Oid o = make_oid("1.3.6.1.6.3.15.1.1");
  o.push_back(static_cast<oid>(kind));
  o.push_back(0);
  return o;
}

const char* report_name(UsmReport kind) {
  switch (kind) {
    case UsmReport::kUnsupportedSecLevels:
      return "unsupportedSecLevels";
    case UsmReport::kNotInTimeWindows:
      return "notInTimeWindows";
    case UsmReport::kUnknownUserNames:
      return "unknownUserNames";
    case UsmReport::kUnknownEngineIDs:
      return "unknownEngineIDs";
    case UsmReport::kWrongDigests:
      return "wrongDigests";
    case UsmReport::kDecryptionErrors:
      return "decryptionErrors";
  }
  return "?";
}

UsmReply UsmReply::from(const Reply& reply) {
  UsmReply r;
  r.drop = reply.drop;
  r.error_status = reply.error_status;
  r.error_index = reply.error_index;
  r.bindings = reply.bindings;
  r.delay = reply.delay;
  // Carried over as a raw field, since a UsmReply has no request id of its own. When it is unset,
  // handle() echoes the id of the request.
  if (reply.request_id) r.raw.request_id = ber::integer(*reply.request_id);
  return r;
}

// Has encode_message build a complete v2c response around the bindings, then steps through it to
// the VarBindList. The version and community serve only to make that message and are dropped with
// it.
std::string encode_bindings(const std::vector<Binding>& bindings) {
  Request request;
  request.version = SNMP_VERSION_2c;
  request.community = "usm";
  Reply reply;
  reply.bindings = bindings;
  const std::string m = encode_message(request, reply);
  std::size_t pos = 0;
  Element msg, version, community, pdu, list;
  if (!read_tag(m, pos, m.size(), 0x30, msg)) throw std::runtime_error("bad v2c message");
  std::size_t p = msg.content;
  long skip = 0;
  if (!read_tag(m, p, msg.end(), 0x02, version) || !read_tag(m, p, msg.end(), 0x04, community) ||
      !read_tag(m, p, msg.end(), kResponsePdu, pdu)) {
    throw std::runtime_error("bad v2c message");
  }
  std::size_t q = pdu.content;
  // Request id, error status and error index are read only to move `q` past them to the list.
  if (!read_integer(m, q, pdu.end(), &skip) || !read_integer(m, q, pdu.end(), &skip) ||
      !read_integer(m, q, pdu.end(), &skip) || !read_tag(m, q, pdu.end(), 0x30, list)) {
    throw std::runtime_error("bad v2c PDU");
  }
  // The content without the list's own tag and length, because handle() adds those itself, also
  // around a script's raw_bindings.
  return m.substr(list.content, list.length);
}

// A datagram as far as the agent read it.
struct UsmAgent::Incoming {
  std::string message;
  long msg_id = 0;
  long max_size = 0;
  unsigned char flags = 0;
  std::string engine_id;
  long boots = 0;
  long time = 0;
  std::string user;
  std::string auth_params;
  std::size_t auth_at = 0;  // offset of the digest's bytes in `message`
  std::string priv_params;
  Element data;  // msgData: a plaintext SEQUENCE or encrypted OCTET STRING
  std::optional<ScopedPdu> pdu;
};

UsmAgent::UsmAgent(UsmScript script, UsmOptions options, std::uint16_t port)
    : options_(std::move(options)), script_(std::move(script)) {
  // The length is given because the literal contains a zero byte, at which a string built from the
  // pointer alone would end.
  engine_id_ = options_.engine_id.empty() ? std::string("\x80\x00\x1F\x88\x04tavrel-usm", 15)
                                          : options_.engine_id;
  // The keys depend on engine_id_, so it has to be settled first. Localising yields 32 bytes;
  // AES-128 takes the first 16 of them.
  auth_key_ = localized_key(options_.auth_passphrase, engine_id_);
  priv_key_ = localized_key(options_.priv_passphrase, engine_id_).substr(0, kPrivKeySize);
  started_ = std::chrono::steady_clock::now();
  // Only a starting point: each encrypted answer adds one before use, so consecutive answers go
  // out under different IVs even within the same second.
  salt_ = static_cast<std::uint64_t>(started_.time_since_epoch().count()) * 2654435761u;

  sock_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock_ < 0) throw std::system_error(errno, std::generic_category(), "socket");
  sockaddr_storage a{};
  socklen_t len = socket_address("127.0.0.1", port, a);
  if (::bind(sock_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
      ::getsockname(sock_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // close() may overwrite errno, so it is saved first. The socket is closed by hand here because
    // the destructor does not run when a constructor throws.
    const int e = errno;
    ::close(sock_);
    throw std::system_error(e, std::generic_category(), "bind 127.0.0.1:" + std::to_string(port));
  }
  // With port 0 the system picks one, and getsockname has put the real number into `a`.
  port_ = ntohs(reinterpret_cast<sockaddr_in&>(a).sin_port);
  if (::pipe2(wake_, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(sock_);
    throw std::system_error(e, std::generic_category(), "pipe");
  }
  // Started last, since run() uses the socket, the pipe, the keys and the script at once.
  thread_ = std::thread(&UsmAgent::run, this);
}

UsmAgent::~UsmAgent() {
  // The flag is set before the byte is written, so a delay woken by the pipe finds it set. Nothing
  // reads the byte, so the pipe stays readable and also ends the poll in run(). The descriptors
  // are closed only after the join, while nobody uses them any more.
  stopping_ = true;
  const char c = 'x';
  while (::write(wake_[1], &c, 1) < 0 && errno == EINTR) {
  }
  if (thread_.joinable()) thread_.join();
  ::close(sock_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string UsmAgent::address() const { return "127.0.0.1:" + std::to_string(port_); }

// Whole seconds, rounded down, on a clock that does not jump when the system time is set: 7.9 s
// after the start with an offset of 100 gives 107.
long UsmAgent::engine_time() const {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::steady_clock::now() - started_)
                               .count()) +
         options_.time_offset;
}

// An exchange already under way may finish with the old script, because handle() works on its own
// copy.
void UsmAgent::set_script(UsmScript script) {
  std::lock_guard<std::mutex> lock(mutex_);
  script_ = std::move(script);
}

std::vector<UsmReport> UsmAgent::reports() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return reports_;
}

// The counters are left alone, so the values in later REPORTs go on rising from where they were.
void UsmAgent::clear_requests() {
  RequestLog::clear_requests();
  std::lock_guard<std::mutex> lock(mutex_);
  reports_.clear();
}

// Indexed by the enumerators 1 to 6, so slot 0 stays unused. Takes no lock: only report() calls
// it, on the agent's thread.
std::uint32_t UsmAgent::count(UsmReport kind) { return ++counters_[static_cast<int>(kind)]; }

// True when the delay has passed, false when the agent is shutting down and nothing more should be
// sent. The deadline is fixed once, so a poll that returns early does not lengthen the wait.
bool UsmAgent::sleep_unless_stopped(std::chrono::milliseconds d) {
  if (d.count() <= 0) return !stopping_;
  pollfd p{wake_[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + d;
  while (!stopping_) {
    // Rounded up: a remainder of 0.4 ms rounded down would be 0 and end the wait too soon.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    ::poll(&p, 1, static_cast<int>(left.count()));
  }
  return false;
}

void UsmAgent::run() {
  // Larger than any UDP payload, so recvfrom cannot cut a datagram short.
  std::vector<unsigned char> buf(65536);
  while (!stopping_) {
    pollfd fds[2] = {{sock_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    const int r = ::poll(fds, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      add_error(std::string("poll: ") + std::strerror(errno));
      return;
    }
    // Shutdown goes first: a datagram that is waiting at the same moment is left unanswered.
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    sockaddr_storage peer{};
    socklen_t peer_len = sizeof peer;
    const ssize_t n =
        ::recvfrom(sock_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &peer_len);
    if (n < 0) continue;  // e.g. an ICMP error for an earlier answer
    // An exception leaving the thread's function would terminate the whole test process. Here it
    // costs one answer and is logged, and the loop goes on.
    try {
      handle(buf.data(), static_cast<std::size_t>(n), &peer, peer_len);
    } catch (const std::exception& ex) {
      add_error(std::string("cannot answer: ") + ex.what());
    }
  }
}

void UsmAgent::send(const std::string& message, const void* peer, unsigned peer_len) {
  if (::sendto(sock_, message.data(), message.size(), 0, static_cast<const sockaddr*>(peer),
               static_cast<socklen_t>(peer_len)) < 0) {
    add_error(std::string("sendto: ") + std::strerror(errno));
  }
}

// Fills `in` field by field and returns false at the first one that does not fit, leaving the
// later ones at their defaults. True means the envelope could be read; nothing has been
// authenticated yet.
bool UsmAgent::parse_header(Incoming& in) {
  const std::string& b = in.message;
  std::size_t pos = 0;
  Element msg, header, flags, usm_octets, usm;
  long version = 0;
  long model = 0;
  if (!read_tag(b, pos, b.size(), 0x30, msg)) return false;
  std::size_t p = msg.content;
  const std::size_t end = msg.end();
  if (!read_integer(b, p, end, &version) || version != 3 || !read_tag(b, p, end, 0x30, header)) {
    return false;
  }
  std::size_t h = header.content;
  if (!read_integer(b, h, header.end(), &in.msg_id) ||
      !read_integer(b, h, header.end(), &in.max_size) ||
      !read_tag(b, h, header.end(), 0x04, flags) || flags.length != 1 ||
      !read_integer(b, h, header.end(), &model) || model != 3) {
    return false;
  }
  in.flags = static_cast<unsigned char>(b[flags.content]);
  if (!read_tag(b, p, end, 0x04, usm_octets)) return false;
  std::size_t u = usm_octets.content;
  if (!read_tag(b, u, usm_octets.end(), 0x30, usm)) return false;
  std::size_t s = usm.content;
  // Read as an element and not with read_octets, because handle() needs the offset of the digest
  // to blank it out.
  Element auth;
  if (!read_octets(b, s, usm.end(), &in.engine_id) || !read_integer(b, s, usm.end(), &in.boots) ||
      !read_integer(b, s, usm.end(), &in.time) || !read_octets(b, s, usm.end(), &in.user) ||
      !read_tag(b, s, usm.end(), 0x04, auth) || !read_octets(b, s, usm.end(), &in.priv_params)) {
    return false;
  }
  in.auth_params.assign(b, auth.content, auth.length);
  in.auth_at = auth.content;
  if (!read(b, p, end, in.data) || (in.data.tag != 0x30 && in.data.tag != 0x04)) return false;
  // Plaintext is parsed before any check so that report() can echo its request id and context. A
  // failure here is not final: `pdu` stays empty, and handle() counts the message as malformed
  // once the checks are passed.
  if (in.data.tag == 0x30) {
    ScopedPdu pdu;
    if (parse_scoped_pdu(b, in.data.start, end, &pdu)) in.pdu = std::move(pdu);
  }
  return true;
}

void UsmAgent::handle(const unsigned char* data, std::size_t size, const void* peer,
                      unsigned peer_len) {
  Incoming in;
  in.message.assign(reinterpret_cast<const char*>(data), size);
  const bool parsed = parse_header(in);
  const bool auth = (in.flags & kFlagAuth) != 0;
  const bool priv = (in.flags & kFlagPriv) != 0;
  // Privacy without authentication is not a valid SNMPv3 level, so such a message counts as
  // malformed and gets no REPORT.
  if (!parsed || (priv && !auth)) {
    count_malformed();
    return;
  }
  // RFC 3414 3.2, in its order: the engine, the user, the digest, the time
  // window, then the decryption.
  if (in.engine_id != engine_id_) return report(in, UsmReport::kUnknownEngineIDs, peer, peer_len);
  if (in.user != options_.user) return report(in, UsmReport::kUnknownUserNames, peer, peer_len);
  if (auth) {
    // The sender computed its HMAC with zeros in the digest's place, so the same bytes are
    // restored in a copy. The size is checked before that, as the replacement assumes 24 bytes.
    std::string zeroed = in.message;
    if (in.auth_params.size() != kDigestSize) {
      return report(in, UsmReport::kWrongDigests, peer, peer_len);
    }
    zeroed.replace(in.auth_at, kDigestSize, std::string(kDigestSize, '\0'));
    if (hmac_digest(auth_key_, zeroed) != in.auth_params) {
      return report(in, UsmReport::kWrongDigests, peer, peer_len);
    }
    // Checked only now that the digest has shown the boots and time to be the sender's. At an
    // engine time of 1000, 850 to 1150 is accepted and 1151 is not. With options_.boots at
    // 2147483647 every authenticated request falls outside the window.
    const long now = engine_time();
    if (options_.boots >= 2147483647 || in.boots != options_.boots ||
        std::labs(in.time - now) > kTimeWindow) {
      return report(in, UsmReport::kNotInTimeWindows, peer, peer_len);
    }
  }
  if (priv) {
    ScopedPdu pdu;
    bool ok = in.data.tag == 0x04 && in.priv_params.size() == 8;
    if (ok) {
      // The IV is made of the boots and time in the request, which the sender used, not of the
      // agent's current clock.
      const std::string plain = aes_cfb(priv_key_, in.boots, in.time, in.priv_params,
                                        in.message.substr(in.data.content, in.data.length), false);
      // CFB decrypts with a wrong key without an error and yields garbage, so a scoped PDU that
      // parses is the only sign of success.
      ok = parse_scoped_pdu(plain, 0, plain.size(), &pdu);
    }
    if (!ok) return report(in, UsmReport::kDecryptionErrors, peer, peer_len);
    in.pdu = std::move(pdu);
  }
  // Reached by unencrypted requests alone: msgData was an OCTET STRING without the privacy flag,
  // or a SEQUENCE that did not parse.
  if (!in.pdu) {
    count_malformed();
    return;
  }

  UsmRequest request;
  request.version = SNMP_VERSION_3;
  request.pdu_type = in.pdu->pdu_tag;
  request.request_id = in.pdu->request_id;
  request.non_repeaters = in.pdu->field2;
  request.max_repetitions = in.pdu->field3;
  request.names = in.pdu->names;
  request.types = in.pdu->types;
  // The socket is AF_INET, so the peer's address is a sockaddr_in.
  const auto* from = static_cast<const sockaddr_in*>(peer);
  request.peer_port = ntohs(from->sin_port);
  request.received = std::chrono::steady_clock::now();
  request.msg_id = in.msg_id;
  request.msg_max_size = in.max_size;
  request.level = priv   ? SecurityLevel::kAuthPriv
                  : auth ? SecurityLevel::kAuthNoPriv
                         : SecurityLevel::kNoAuthNoPriv;
  request.user = in.user;
  request.context_engine_id = in.pdu->context_engine_id;
  request.context_name = in.pdu->context_name;
  request.boots = in.boots;
  request.time = in.time;

  const int index = record(request);
  // Copied under the lock but called without it, so a script may call set_script() or reports() on
  // this agent without a deadlock.
  UsmScript script;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    script = script_;
  }

  UsmReply reply;
  try {
    if (script) {
      reply = script(request, index);
    } else {
      reply.drop = true;
    }
  } catch (const std::exception& ex) {
    add_error("script threw at exchange " + std::to_string(index) + ": " + ex.what());
    // A script that throws sends nothing, so the client sees a timeout and the cause is in the
    // error log.
    return;
  }
  if (reply.drop) return;
  if (!sleep_unless_stopped(reply.delay)) return;

  if (reply.forged_report) {
    // Anyone who saw the request: its msgID, no keys, no digest.
    Outgoing f;
    // `flags` stays 0, so build_message neither signs nor encrypts and leaves the keys it is given
    // unused.
    f.msg_id = ber::integer(in.msg_id);
    f.engine_id = engine_id_;
    f.boots = ber::integer(options_.boots);
    f.time = ber::integer(engine_time());
    f.user = in.user;
    // The counter's value is a fixed 1: a forged REPORT touches neither counters_ nor reports_.
    const std::string list =
        ber::binding(report_oid(*reply.forged_report), ber::unsigned_integer(0x41, 1));
    f.scoped_pdu =
        ber::tlv(0x30, ber::octets(engine_id_) + ber::octets(request.context_name) +
                           ber::tlv(kReportPdu, ber::integer(request.request_id) + ber::integer(0) +
                                                    ber::integer(0) + ber::tlv(0x30, list)));
    send(build_message(f, auth_key_, priv_key_), peer, peer_len);
    if (reply.forged_only) return;
  }

  std::string list;
  if (reply.raw_bindings) {
    list = *reply.raw_bindings;
  } else {
    // If encoding fails the real answer is not sent, though a forged REPORT may already have gone
    // out.
    try {
      list = encode_bindings(reply.bindings);
    } catch (const std::exception& ex) {
      add_error("cannot encode the answer to request " + std::to_string(request.request_id) + ": " +
                ex.what());
      return;
    }
  }
  const UsmRawFields& raw = reply.raw;
  // Each raw field stands in for a whole encoded element. The lengths around it and the digest are
  // computed afterwards, so they fit the replaced bytes.
  const std::string pdu = raw.request_id.value_or(ber::integer(request.request_id)) +
                          raw.error_status.value_or(ber::integer(reply.error_status)) +
                          raw.error_index.value_or(ber::integer(reply.error_index)) +
                          ber::tlv(0x30, list);
  Outgoing o;
  o.version = raw.msg_version.value_or(ber::integer(3));
  o.msg_id = raw.msg_id.value_or(ber::integer(in.msg_id));
  o.max_size = raw.msg_max_size.value_or(ber::integer(kMaxSize));
  // Answers at the request's own security level. The reportable flag is left out, as a response
  // must not call for a REPORT in turn.
  o.flags = static_cast<unsigned char>(in.flags & (kFlagAuth | kFlagPriv));
  o.engine_id = engine_id_;
  o.boots_value = options_.boots;
  // The clock is read once, so that the IV and the encoded time agree even if a second passes in
  // between.
  o.time_value = engine_time();
  o.boots = raw.boots.value_or(ber::integer(o.boots_value));
  o.time = raw.time.value_or(ber::integer(o.time_value));
  o.user = in.user;
  o.scoped_pdu =
      ber::tlv(0x30, ber::octets(request.context_engine_id) + ber::octets(request.context_name) +
                         ber::tlv(kResponsePdu, pdu));
  if (priv) {
    o.salt.assign(8, '\0');
    // Written with the most significant byte first; what matters is that the same eight bytes go
    // into the IV and into the message.
    const std::uint64_t s = ++salt_;
    for (int i = 0; i < 8; ++i) o.salt[i] = static_cast<char>((s >> (56 - 8 * i)) & 0xFF);
  }
  o.tamper = reply.tamper_after_digest;
  send(build_message(o, auth_key_, priv_key_), peer, peer_len);
}

void UsmAgent::report(const Incoming& in, UsmReport kind, const void* peer, unsigned peer_len) {
  // Without the reportable flag the request is dropped silently: nothing is recorded and the
  // counter does not rise.
  if (!(in.flags & kFlagReportable)) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back(kind);
  }
  Outgoing o;
  o.msg_id = ber::integer(in.msg_id);
  o.engine_id = engine_id_;
  o.boots_value = options_.boots;
  o.time_value = engine_time();
  o.boots = ber::integer(o.boots_value);
  o.time = ber::integer(o.time_value);
  o.user = in.user;
  // A request out of the time window had the right digest: the report is
  // authenticated, so that the client may take the clock from it (RFC 3414
  // 3.2 7b). The others are unauthenticated.
  if (kind == UsmReport::kNotInTimeWindows) o.flags = kFlagAuth;
  // Only plaintext can give these. For an encrypted request, or one whose PDU did not parse, the
  // REPORT carries request id 0 and an empty context, and the client has to match it by msgID.
  const long request_id = in.pdu ? in.pdu->request_id : 0;
  const std::string context = in.pdu ? in.pdu->context_name : std::string();
  const std::string list = ber::binding(report_oid(kind), ber::unsigned_integer(0x41, count(kind)));
  o.scoped_pdu =
      ber::tlv(0x30, ber::octets(engine_id_) + ber::octets(context) +
                         ber::tlv(kReportPdu, ber::integer(request_id) + ber::integer(0) +
                                                  ber::integer(0) + ber::tlv(0x30, list)));
  send(build_message(o, auth_key_, priv_key_), peer, peer_len);
}

UsmScript serve_table_v3(std::vector<Binding> table, TableOptions options) {
  // Sorted once and held through a shared pointer: handle() copies the script for each request,
  // and the copies then share one constant table instead of duplicating it.
  auto sorted = std::make_shared<const std::vector<Binding>>(sort_table(std::move(table)));
  return [sorted, options](const UsmRequest& request, int) {
    return UsmReply::from(answer_from_table(*sorted, request, options));
  };
}

}  // namespace tavrel_test
