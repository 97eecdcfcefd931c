/*
 * Builds net-snmp binding chains for the benchmarks and runs the device's response examination
 * from a fixed starting point. Profile entries and hand-made single bindings both pass through
 * `add` as an SnmprecEntry, so they are encoded alike. The caller owns each returned chain.
 */
#include "response_fixture.h"

#include <cstring>
#include <stdexcept>
#include <string>

#include "oid_map.h"
#include "profile.h"
#include "snmprec.h"

namespace tavrel_bench {
namespace {

// Appends one binding to `list`. The name must fit in kMaxOidLength components, because the copy
// into `buffer` does not check it.
void add(netsnmp_variable_list** list, const tavrel_test::OidComponents& name,
         const tavrel_test::SnmprecEntry& e) {
  oid buffer[kMaxOidLength];
  for (std::size_t i = 0; i < name.size(); ++i) buffer[i] = name[i];
  const unsigned char type = e.asn_type();
  if (e.has_integer) {
    // ASN_INTEGER takes the signed member, other integer types the unsigned one: a counter of
    // 52007 is read from `unsigned_integer`.
    long v = type == ASN_INTEGER
                 ? static_cast<long>(e.integer)
                 : static_cast<long>(static_cast<unsigned long>(e.unsigned_integer));
    if (snmp_varlist_add_variable(list, buffer, name.size(), type, &v, sizeof v) == nullptr) {
      throw std::runtime_error("cannot add " + e.oid_text);
    }
  } else if (snmp_varlist_add_variable(list, buffer, name.size(), type, e.octets.data(),
                                       e.octets.size()) == nullptr) {
    throw std::runtime_error("cannot add " + e.oid_text);
  }
}

tavrel_test::OidComponents rooted(const char* suffix) {
  return tavrel_test::parse_oid(std::string(tavrel_test::kControllerRoot) + "." + suffix);
}

}  // namespace

netsnmp_variable_list* mapped_response_chain() {
  netsnmp_variable_list* list = nullptr;
  std::size_t mapped = 0;
  for (const auto& e : tavrel_test::read_snmprec(tavrel_test::profile_file("controller"))) {
    oid name[kMaxOidLength];
    // Must come before the copy, which would otherwise run past `name`.
    if (e.oid.size() > kMaxOidLength) continue;
    for (std::size_t i = 0; i < e.oid.size(); ++i) name[i] = e.oid[i];
    if (find_oid_row(name, e.oid.size()) == nullptr) continue;
    add(&list, e.oid, e);
    ++mapped;
  }
  if (mapped != record_schema::kFields.size()) {
    // The caller never receives the list when this throws, so it is freed here.
    snmp_free_varbind(list);
    throw std::runtime_error("controller profile holds " + std::to_string(mapped) +
                             " mapped objects, not 99");
  }
  return list;
}

netsnmp_variable_list* integer_binding(const char* suffix, unsigned char type, long value) {
  tavrel_test::SnmprecEntry e;
  e.oid = rooted(suffix);
  e.tag = type;
  e.has_integer = true;
  // Both members are set because `add` chooses between them by type.
  e.integer = value;
  e.unsigned_integer = static_cast<unsigned long>(value);
  netsnmp_variable_list* list = nullptr;
  add(&list, e.oid, e);
  return list;
}

netsnmp_variable_list* octet_binding(const char* suffix, const char* text) {
  tavrel_test::SnmprecEntry e;
  e.oid = rooted(suffix);
  e.tag = ASN_OCTET_STR;
  e.octets = text;
  netsnmp_variable_list* list = nullptr;
  add(&list, e.oid, e);
  return list;
}

bool ExposedDevice::examine_first_response(netsnmp_pdu& response, tavrel_Data_t& working,
                                           bool& decoded_any) {
  // Without this reset, a second pass over the same response would start from where the first one
  // ended, and its names would no longer count as progress. Any step other than Continue gives
  // false.
  std::memcpy(walkOid_, rootOid_, rootOidLen_ * sizeof(oid));
  walkOidLen_ = rootOidLen_;
  return examine_response(response, working, decoded_any) == WalkStep::Continue;
}

}  // namespace tavrel_bench
