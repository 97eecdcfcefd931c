// Where a round's walk stands in the controller's subtree, and the ordered
// checks of each answer against it. The device holds one; each round starts
// it at the root and moves it with every binding it takes.
#pragma once

#include <cstddef>
#include <cstdint>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include "record.h"
#include "record_schema.h"

constexpr std::size_t kMaxOidLength = 128;

class SubtreeWalk {
 public:
  // What one response tells the walk to do next.
  enum class WalkStep { Continue, End, Abandon };

  SubtreeWalk();

  // Puts the walk at the subtree's root: every round starts there.
  void restart();
  // Adds the binding the next request asks from (the last name reached,
  // with a null value) to `request`; false when the library refuses it.
  [[nodiscard]] bool ask_from_here(netsnmp_pdu& request) const;
  // Examines every binding of a response in order, decoding those inside
  // the subtree into `working` and advancing the position; `decoded_any`
  // is set when a value was stored. currentVar_ follows the binding being
  // examined; it stays at the one that ended the walk.
  WalkStep examine_response(netsnmp_pdu& response, tavrel_Data_t& working, bool& decoded_any);

 protected:
  // The controller's subtree: the record schema's root.
  static_assert(record_schema::kRootLength >= 1 && record_schema::kRootLength <= kMaxOidLength,
                "the walk root is a valid OID");
  oid rootOid_[kMaxOidLength] = {};
  const std::uint32_t rootOidLen_ = record_schema::kRootLength;
  // The name the next request continues from.
  oid walkOid_[kMaxOidLength] = {};
  std::uint32_t walkOidLen_ = 0;
  // The binding examine_response is at; the round clears it when it frees
  // the response.
  netsnmp_variable_list* currentVar_ = nullptr;
};
