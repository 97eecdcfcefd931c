// The OID map: which controller object fills which field of the record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include "record.h"
#include "record_schema.h"

// The subtree root in net-snmp's component type; the OID map itself is the
// schema's field table, record_schema::kFields (one row per value field, in
// record order; the record type is checked against it in record.h).
inline constexpr std::array<oid, record_schema::kRootLength> kRootOid = [] {
  std::array<oid, record_schema::kRootLength> root{};
  for (std::size_t i = 0; i < record_schema::kRootLength; ++i) root[i] = record_schema::kRoot[i];
  return root;
}();

using FieldKind = record_schema::FieldKind;

static_assert(record_schema::kFields.size() == 99, "the controller has 99 known objects");

// Fills the field that the binding's name selects, when the map knows it and
// the conversion accepts the value. name holds nameLength components, the
// first 11 of which are the root. Returns true when a value was stored.
[[nodiscard]] bool decode_varbind(const oid* name, std::size_t nameLength, unsigned char type,
                                  const void* value, std::size_t valueLength,
                                  tavrel_Data_t& record);
[[nodiscard]] bool decode_varbind(const netsnmp_variable_list& var, tavrel_Data_t& record);

// The map row whose suffix the name carries (name starts at the root), or null.
const record_schema::Field* find_oid_row(const oid* name, std::size_t nameLength);
