// A controller response as net-snmp delivers it, for the decoder benchmarks:
// one variable-binding chain holding the 99 mapped objects of the committed
// controller profile, in the profile's (ascending) order.
#pragma once

#include <cstddef>

#include "tavrel.h"

namespace tavrel_bench {

// Builds the chain with net-snmp's own snmp_varlist_add_variable: integers
// in a C long, octets copied. Throws std::runtime_error when the profile
// does not hold exactly 99 mapped objects. Free with snmp_free_varbind.
[[nodiscard]] netsnmp_variable_list* mapped_response_chain();

// One binding named root.<suffix>, integer or octet valued.
[[nodiscard]] netsnmp_variable_list* integer_binding(const char* suffix, unsigned char type,
                                                     long value);
[[nodiscard]] netsnmp_variable_list* octet_binding(const char* suffix, const char* text);

// The device with its per-response examination opened up: the walk checks
// (name length, type, progress, subtree) and the decode of every binding.
class ExposedDevice : public tavrel {
 public:
  // Examines one response as a round's first response does: the walk
  // position is reset to the root first. Returns true when the response
  // asked for another exchange (no binding ended or abandoned the walk).
  bool examine_first_response(netsnmp_pdu& response, tavrel_Data_t& working, bool& decoded_any);
};

}  // namespace tavrel_bench
