/*
 * Walks one OID subtree through repeated requests: restart() sets the position, ask_from_here()
 * puts it into a request, and examine_response() moves it along the answer. The position is empty
 * until restart() runs, so that comes first. Each accepted name must be greater than the last, so
 * an agent repeating itself cannot loop the walk.
 */
#include "subtree_walk.h"

#include <algorithm>
#include <cstring>
#include <iterator>

#include "diagnostics.h"
#include "oid_map.h"

namespace {

bool ends_walk(unsigned char type) {
  return type == SNMP_NOSUCHOBJECT || type == SNMP_NOSUCHINSTANCE || type == SNMP_ENDOFMIBVIEW;
}

// Component-wise order; over equal components the longer name is larger.
bool oid_greater(const oid* a, std::size_t aLength, const oid* b, std::size_t bLength) {
  const std::size_t n = aLength < bLength ? aLength : bLength;
  for (std::size_t i = 0; i < n; ++i) {
    // The first difference decides, whatever the lengths: 1.3.7 is greater than 1.3.6.1.
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return aLength > bLength;
}

}  // namespace

SubtreeWalk::SubtreeWalk() {
  std::copy(std::begin(record_schema::kRoot), std::end(record_schema::kRoot), rootOid_);
}

void SubtreeWalk::restart() {
  std::memcpy(walkOid_, rootOid_, rootOidLen_ * sizeof(oid));
  walkOidLen_ = rootOidLen_;
}

bool SubtreeWalk::ask_from_here(netsnmp_pdu& request) const {
  return snmp_add_null_var(&request, walkOid_, walkOidLen_) != nullptr;
}

SubtreeWalk::WalkStep SubtreeWalk::examine_response(netsnmp_pdu& response, tavrel_Data_t& working,
                                                    bool& decoded_any) {
  for (currentVar_ = response.variables; currentVar_ != nullptr;
       currentVar_ = currentVar_->next_variable) {
    const netsnmp_variable_list& var = *currentVar_;
    // The upper bound keeps the copy into walkOid_ below within its array.
    if (var.name == nullptr || var.name_length == 0 || var.name_length > kMaxOidLength) {
      return WalkStep::Abandon;
    }
    // The type comes before progress: an endOfMibView that repeats the
    // requested name is a clean end, not a stalled walk.
    if (ends_walk(var.type)) return WalkStep::End;
    if (!oid_greater(var.name, var.name_length, walkOid_, walkOidLen_)) {
      diagnostics::line("tavrel: SNMP OID did not advance\n");
      return WalkStep::Abandon;
    }
    // The length test comes first so that memcmp never reads past a name shorter than the root.
    if (var.name_length < rootOidLen_ ||
        std::memcmp(var.name, rootOid_, rootOidLen_ * sizeof(oid)) != 0) {
      return WalkStep::End;
    }
    // The position moves even when decode_varbind stores nothing, so an undecoded value does not
    // hold up the walk.
    std::memcpy(walkOid_, var.name, var.name_length * sizeof(oid));
    walkOidLen_ = static_cast<std::uint32_t>(var.name_length);
    if (decode_varbind(var, working)) decoded_any = true;
  }
  // A response without bindings also gets here, with the position unchanged.
  return WalkStep::Continue;
}
