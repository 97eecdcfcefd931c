// The OID map: which controller object fills which field of the record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include "record.h"
#include "record_schema.h"

// The walk's and the decoder's view of the record schema: the root in
// net-snmp's component type, and the schema's field table as the OID map.
inline constexpr std::size_t kRootOidLength = record_schema::kRootLength;
inline constexpr std::array<oid, kRootOidLength> kRootOid = [] {
  std::array<oid, kRootOidLength> root{};
  for (std::size_t i = 0; i < kRootOidLength; ++i) root[i] = record_schema::kRoot[i];
  return root;
}();

using FieldKind = record_schema::FieldKind;
using OidMapRow = record_schema::Field;

// One row per value field, in record order; the record type is checked
// against the same table (record.h).
inline constexpr const std::array<OidMapRow, record_schema::kFieldCount>& kOidMap =
    record_schema::kFields;

static_assert(kOidMap.size() == 99, "the controller has 99 known objects");

// Fills the field that the binding's name selects, when the map knows it and
// the conversion accepts the value. name holds nameLength components, the
// first 11 of which are the root. Returns true when a value was stored.
[[nodiscard]] bool decode_varbind(const oid* name, std::size_t nameLength, unsigned char type,
                                  const void* value, std::size_t valueLength,
                                  tavrel_Data_t& record);
[[nodiscard]] bool decode_varbind(const netsnmp_variable_list& var, tavrel_Data_t& record);

// The map row whose suffix the name carries (name starts at the root), or null.
const OidMapRow* find_oid_row(const oid* name, std::size_t nameLength);
