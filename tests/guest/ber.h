// Datagrams net-snmp's encoder will not make, for the guest tests.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "ber_writer.h"
#include "scripted_agent.h"

namespace tavrel_test {

// Builds SNMP messages as raw bytes in strings, from the inside out. Each body is finished before
// tlv() puts its tag and length in front, so the enclosing lengths come out right without
// patching.
inline Oid with_suffix(Oid name, std::vector<oid> suffix) {
  name.insert(name.end(), suffix.begin(), suffix.end());
  return name;
}

// A v2c response whose `count` bindings all carry type 0x48, which
// net-snmp's parser reports once per binding.
inline std::string bad_type_flood(long request_id, const std::string& community, std::size_t count,
                                  const Oid& root) {
  std::string bindings;
  for (std::size_t i = 0; i < count; ++i) {
    bindings += ber::binding(with_suffix(root, {7, 1, 3, 1, static_cast<oid>(i % 90 + 1), 0}),
                             std::string("\x48\x00", 2));
  }
  const std::string pdu = ber::tlv(0xA2, ber::integer(request_id) + ber::integer(0) +
                                             ber::integer(0) + ber::tlv(0x30, bindings));
  return ber::tlv(0x30, ber::integer(1) + ber::octets(community) + pdu);
}

}  // namespace tavrel_test
