// Arbitrary bytes parsed by net-snmp into a response PDU, then examined by
// the walk's per-response checks exactly as a round would.
#include <cstdint>
#include <cstring>
#include <vector>

#include "quiet.h"
#include "tavrel.h"

namespace {

struct Probe : tavrel {
  WalkStep examine(netsnmp_pdu& pdu) {
    std::memcpy(walkOid_, rootOid_, rootOidLen_ * sizeof(oid));
    walkOidLen_ = rootOidLen_;
    tavrel_Data_t working;
    std::memset(static_cast<void*>(&working), 0, sizeof working);
    bool decoded_any = false;
    return examine_response(pdu, working, decoded_any);
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Probe* probe = new Probe();
  netsnmp_pdu* pdu = snmp_pdu_create(SNMP_MSG_RESPONSE);
  std::vector<u_char> bytes(data, data + size);
  size_t length = bytes.size();
  if (snmp_pdu_parse(pdu, bytes.data(), &length) == 0) probe->examine(*pdu);
  snmp_free_pdu(pdu);
  return 0;
}
