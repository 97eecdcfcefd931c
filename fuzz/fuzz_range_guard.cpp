// Arbitrary bytes into each of the guard's entry points: as a received v2c
// message into retag_out_of_range, as a v3 scoped PDU's plaintext into
// retag_scoped_pdu, and as a whole v3 message into v3_header_readable. Each
// reads and writes only within its data (a copy of exactly its length); a
// message refused is left as it was, and in any other the only change is an
// integer tag byte becoming the retag. net-snmp's own parser then reads what
// the guard let through, the way a session reads it, and on this 64-bit
// target the ways it would read it otherwise than armhf's must not occur:
// a value cut to 32 bits (its "asn" debug output reports each), or a
// sub-identifier of 2^32 or more (which it refuses where armhf wraps it).
#include <dlfcn.h>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "range_guard.h"

namespace {

int g_cuts = 0;
bool g_wide_sub_identifier = false;

int count_cuts(netsnmp_log_handler*, int, const char* text) {
  if (std::strstr(text, "truncating") != nullptr) ++g_cuts;
  return 1;
}

}  // namespace

// The library names the reason it refuses a value here: only x86_64's
// parser refuses a sub-identifier of 2^32 or more, so seeing that reason is
// seeing what armhf would have read wrapped. Passed on to the library's own.
extern "C" void snmp_set_detail(const char* detail) {
  using Setter = void (*)(const char*);
  static const auto library = reinterpret_cast<Setter>(dlsym(RTLD_NEXT, "snmp_set_detail"));
  if (detail != nullptr && std::strcmp(detail, "subidentifier too large") == 0) {
    g_wide_sub_identifier = true;
  }
  if (library != nullptr) library(detail);
}

namespace {

void* g_session = nullptr;

using Bytes = std::vector<unsigned char>;

// What net-snmp's parse did beyond accepting or refusing.
struct Reading {
  bool parsed = false;
  int cuts = 0;
  bool wide_sub_identifier = false;
};

// The whole message parsed with a v2c session, as a round does.
Reading read_message(Bytes message) {
  auto* pdu = static_cast<netsnmp_pdu*>(std::calloc(1, sizeof(netsnmp_pdu)));
  if (pdu == nullptr) std::abort();
  g_cuts = 0;
  g_wide_sub_identifier = false;
  const int rc = snmp_parse(static_cast<session_list*>(g_session), snmp_sess_session(g_session),
                            pdu, message.data(), message.size());
  snmp_free_pdu(pdu);
  snmp_sess_session(g_session)->s_snmp_errno = 0;
  return {rc == 0, g_cuts, g_wide_sub_identifier};
}

// A scoped PDU parsed as a v3 message's plaintext is.
Reading read_scoped_pdu(Bytes scoped) {
  auto* pdu = static_cast<netsnmp_pdu*>(std::calloc(1, sizeof(netsnmp_pdu)));
  if (pdu == nullptr) std::abort();
  pdu->contextEngineID = static_cast<u_char*>(std::calloc(1, SNMP_MAX_ENG_SIZE));
  if (pdu->contextEngineID == nullptr) std::abort();
  pdu->contextEngineIDLen = SNMP_MAX_ENG_SIZE;
  g_cuts = 0;
  g_wide_sub_identifier = false;
  size_t left = scoped.size();
  u_char* at = snmpv3_scopedPDU_parse(pdu, scoped.data(), &left);
  const bool parsed = at != nullptr && snmp_pdu_parse(pdu, at, &left) == 0;
  snmp_free_pdu(pdu);
  return {parsed, g_cuts, g_wide_sub_identifier};
}

// A v3 message's header read with the library's functions in the order,
// and within the bounds, of its message and USM parse (with buffers as
// large as the message, so that only the framing counts). Cuts while
// reading; -1 when the library cannot read it.
int read_v3_header(Bytes message) {
  g_cuts = 0;
  std::vector<u_char> text(message.size() + 1);
  u_char type = 0;
  long number = 0;
  size_t length = message.size();
  u_char* at = asn_parse_sequence(message.data(), &length, &type, 0x30, "message");
  if (at != nullptr) at = asn_parse_int(at, &length, &type, &number, sizeof number);
  size_t global = length;
  u_char* const global_start = at;
  if (at != nullptr) at = asn_parse_sequence(at, &global, &type, 0x30, "global");
  if (at != nullptr) length -= at - global_start;
  for (int i = 0; i < 4 && at != nullptr; ++i) {
    if (i == 2) {
      size_t n = text.size();
      at = asn_parse_string(at, &length, &type, text.data(), &n);
    } else {
      at = asn_parse_int(at, &length, &type, &number, sizeof number);
    }
  }
  if (at == nullptr) return -1;
  size_t wrapper = message.size() - (at - message.data());
  at = asn_parse_sequence(at, &wrapper, &type, 0x04, "wrapper");
  size_t params = wrapper;
  if (at != nullptr) at = asn_parse_sequence(at, &params, &type, 0x30, "params");
  for (int i = 0; i < 6 && at != nullptr; ++i) {
    if (i == 1 || i == 2) {
      at = asn_parse_int(at, &params, &type, &number, sizeof number);
    } else {
      size_t n = text.size();
      at = asn_parse_string(at, &params, &type, text.data(), &n);
    }
  }
  return at == nullptr ? -1 : g_cuts;
}

void set_up() {
  netsnmp_log_handler* handler =
      netsnmp_register_loghandler(NETSNMP_LOGHANDLER_CALLBACK, LOG_DEBUG);
  if (handler == nullptr) std::abort();
  handler->handler = count_cuts;
  snmp_set_do_debugging(1);
  debug_register_tokens("asn");
  netsnmp_session settings;
  snmp_sess_init(&settings);
  settings.version = SNMP_VERSION_2c;
  // Opening only makes a socket; nothing is sent.
  settings.peername = const_cast<char*>("udp:127.0.0.1:9");
  g_session = snmp_sess_open(&settings);
  if (g_session == nullptr) std::abort();
  // A binding of 2^32+5 left unguarded must show as a cut, and a name with
  // a sub-identifier of 2^32 as one, or these checks would pass blind.
  const Bytes cut = {0x30, 0x22, 0x02, 0x01, 0x01, 0x04, 0x03, 'p',  'u',  'b',  0xA2, 0x18,
                     0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x30, 0x0D, 0x30,
                     0x0B, 0x06, 0x02, 0x2B, 0x06, 0x02, 0x05, 0x01, 0x00, 0x00, 0x00, 0x05};
  const Bytes wide = {0x30, 0x21, 0x02, 0x01, 0x01, 0x04, 0x03, 'p',  'u',  'b',  0xA2, 0x17,
                      0x02, 0x01, 0x01, 0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x30, 0x0C, 0x30,
                      0x0A, 0x06, 0x06, 0x2B, 0x90, 0x80, 0x80, 0x80, 0x00, 0x05, 0x00};
  if (sizeof(long) == 8) {
    if (read_message(cut).cuts != 1) std::abort();
    if (!read_message(wide).wide_sub_identifier) std::abort();
    const Bytes scoped_cut = {0x30, 0x1D, 0x04, 0x00, 0x04, 0x00, 0xA2, 0x17, 0x02, 0x01, 0x01,
                              0x02, 0x01, 0x00, 0x02, 0x01, 0x00, 0x30, 0x0C, 0x30, 0x0A, 0x06,
                              0x01, 0x2B, 0x41, 0x05, 0x01, 0x00, 0x00, 0x00, 0x05};
    if (read_scoped_pdu(scoped_cut).cuts != 1) std::abort();
  }
}

// The guard's writes: a refused message unchanged, else only retags of
// integer tags, as many as it reports; a second pass finds nothing left.
void check_writes(const std::uint8_t* data, const unsigned char* guarded, std::size_t size,
                  const range_guard::Verdict& verdict,
                  range_guard::Verdict (*again)(unsigned char*, std::size_t)) {
  if (verdict.refused && verdict.retagged != 0) std::abort();
  std::size_t changed = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (guarded[i] == data[i]) continue;
    const unsigned char was = data[i];
    if ((was != 0x02 && was != 0x41 && was != 0x42 && was != 0x43 && was != 0x47) ||
        guarded[i] != range_guard::kRetag) {
      std::abort();
    }
    ++changed;
  }
  if (changed != verdict.retagged) std::abort();
  if (!verdict.refused) {
    Bytes copy(guarded, guarded + size);
    const range_guard::Verdict second = again(copy.data(), copy.size());
    if (second.refused || second.retagged != 0) std::abort();
  }
}

// Runs `entry` on a copy of exactly `size` bytes, then the library's reader
// on what it let through.
void drive(const std::uint8_t* data, std::size_t size,
           range_guard::Verdict (*entry)(unsigned char*, std::size_t), Reading (*read)(Bytes)) {
  auto* copy = static_cast<unsigned char*>(std::malloc(size == 0 ? 1 : size));
  if (copy == nullptr) return;
  std::memcpy(copy, data, size);
  const range_guard::Verdict verdict = entry(copy, size);
  check_writes(data, copy, size, verdict, entry);
  if (!verdict.refused) {
    const Reading reading = read(Bytes(copy, copy + size));
    if (reading.cuts != 0 || reading.wide_sub_identifier) std::abort();
  }
  std::free(copy);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = (set_up(), true);
  (void)ready;
  drive(data, size, range_guard::retag_out_of_range, read_message);
  drive(data, size, range_guard::retag_scoped_pdu, read_scoped_pdu);
  // The header check only reads: a copy of exactly the size shows a read
  // past the end. What it accepts, the library frames alike and reads uncut.
  auto* copy = static_cast<unsigned char*>(std::malloc(size == 0 ? 1 : size));
  if (copy == nullptr) return 0;
  std::memcpy(copy, data, size);
  if (range_guard::v3_header_readable(copy, size) &&
      read_v3_header(Bytes(copy, copy + size)) != 0) {
    std::abort();
  }
  std::free(copy);
  return 0;
}
