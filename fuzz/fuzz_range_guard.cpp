// Arbitrary bytes as a received message into retag_out_of_range: it reads
// and writes only within the message (a copy of exactly its length); a
// message it refuses is left as it was, and in any other the only change is
// an integer tag byte becoming the retag. net-snmp's own parser then reads
// what the guard let through: on this 64-bit target it would cut a value
// too wide for 32 bits, which its "asn" debug output reports, so a binding
// value cut there is one the guard did not see.
#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "range_guard.h"

namespace {

int g_cuts = 0;

int count_cuts(netsnmp_log_handler*, int, const char* text) {
  if (std::strstr(text, "truncating") != nullptr) ++g_cuts;
  return 1;
}

void* g_session = nullptr;

// Cuts while net-snmp parses the whole message with a v2c session, as a
// round does; -1 when it refuses the message.
int cuts_in_message(std::vector<unsigned char> message) {
  auto* pdu = static_cast<netsnmp_pdu*>(std::calloc(1, sizeof(netsnmp_pdu)));
  if (pdu == nullptr) std::abort();
  g_cuts = 0;
  const int rc = snmp_parse(static_cast<session_list*>(g_session), snmp_sess_session(g_session),
                            pdu, message.data(), message.size());
  snmp_free_pdu(pdu);
  snmp_sess_session(g_session)->s_snmp_errno = 0;
  return rc == 0 ? g_cuts : -1;
}

// Cuts in the parts before the binding list (version, request-id, error
// status and index), read with the library's functions in its order.
int cuts_in_header(std::vector<unsigned char> message) {
  g_cuts = 0;
  size_t left = message.size();
  u_char type = 0;
  long number = 0;
  std::vector<u_char> community(message.size() + 1);
  size_t community_length = community.size();
  u_char* at = asn_parse_sequence(message.data(), &left, &type, 0x30, "message");
  if (at != nullptr) at = asn_parse_int(at, &left, &type, &number, sizeof number);
  if (at != nullptr) at = asn_parse_string(at, &left, &type, community.data(), &community_length);
  if (at != nullptr) at = asn_parse_header(at, &left, &type);
  for (int i = 0; i < 3 && at != nullptr; ++i) {
    at = asn_parse_int(at, &left, &type, &number, sizeof number);
  }
  return g_cuts;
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
  // A binding of 2^32+5 left unguarded must show as a cut, or this check
  // would pass blind.
  const std::vector<unsigned char> cut = {0x30, 0x22, 0x02, 0x01, 0x01, 0x04, 0x03, 'p',  'u',
                                          'b',  0xA2, 0x18, 0x02, 0x01, 0x01, 0x02, 0x01, 0x00,
                                          0x02, 0x01, 0x00, 0x30, 0x0D, 0x30, 0x0B, 0x06, 0x02,
                                          0x2B, 0x06, 0x02, 0x05, 0x01, 0x00, 0x00, 0x00, 0x05};
  if (sizeof(long) == 8 && cuts_in_message(cut) != 1) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool ready = (set_up(), true);
  (void)ready;
  auto* message = static_cast<unsigned char*>(std::malloc(size == 0 ? 1 : size));
  if (message == nullptr) return 0;
  std::memcpy(message, data, size);
  const range_guard::Verdict verdict = range_guard::retag_out_of_range(message, size);
  if (verdict.refused && verdict.retagged != 0) std::abort();
  std::size_t changed = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (message[i] == data[i]) continue;
    const unsigned char was = data[i];
    if ((was != 0x02 && was != 0x41 && was != 0x42 && was != 0x43 && was != 0x47) ||
        message[i] != range_guard::kRetag) {
      std::abort();
    }
    ++changed;
  }
  if (changed != verdict.retagged) std::abort();
  if (!verdict.refused) {
    // A second pass finds nothing left to retag.
    const range_guard::Verdict again = range_guard::retag_out_of_range(message, size);
    if (again.refused || again.retagged != 0) std::abort();
    const std::vector<unsigned char> guarded(message, message + size);
    const int cuts = cuts_in_message(guarded);
    if (cuts > 0 && cuts != cuts_in_header(guarded)) std::abort();
  }
  std::free(message);
  return 0;
}
