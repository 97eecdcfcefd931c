// The OID map: which controller object fills which field of the record.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include "record.h"

// The controller's private subtree; every mapped object lies below it.
inline constexpr oid kRootOid[] = {1, 3, 6, 1, 4, 1, 2011, 6, 178, 1, 1};
inline constexpr std::size_t kRootOidLength = sizeof(kRootOid) / sizeof(kRootOid[0]);

enum class FieldKind : std::uint8_t { Float, Text };

struct OidMapRow {
  std::uint32_t suffix[6];  // components after the root
  std::uint8_t length;      // used components of suffix
  std::uint16_t offset;     // of the field in tavrel_Data_t
  FieldKind kind;
  const char* name;  // the field's name, for people and tests
};

constexpr OidMapRow row(std::initializer_list<std::uint32_t> suffix, std::size_t offset,
                        FieldKind kind, const char* name) {
  OidMapRow r{{0, 0, 0, 0, 0, 0},
              static_cast<std::uint8_t>(suffix.size()),
              static_cast<std::uint16_t>(offset),
              kind,
              name};
  std::size_t i = 0;
  for (std::uint32_t c : suffix) r.suffix[i++] = c;
  return r;
}

// One row per value field, in record order. The offsets come from the record
// itself, so the table cannot drift from the layout; the suffixes are the
// controller's MIB objects (scalars end in .0, table rows in .1).
// clang-format off
inline constexpr std::array<OidMapRow, 99> kOidMap{{
    row({7, 1, 3, 1, 1, 0}, offsetof(tavrel_Data_t, oid_7_1_3_1_1_0), FieldKind::Float, "oid_7_1_3_1_1_0"),
    row({7, 1, 3, 1, 2, 0}, offsetof(tavrel_Data_t, oid_7_1_3_1_2_0), FieldKind::Float, "oid_7_1_3_1_2_0"),
    row({7, 1, 3, 1, 4, 0}, offsetof(tavrel_Data_t, oid_7_1_3_1_4_0), FieldKind::Float, "oid_7_1_3_1_4_0"),
    row({7, 1, 3, 1, 6, 0}, offsetof(tavrel_Data_t, oid_7_1_3_1_6_0), FieldKind::Float, "oid_7_1_3_1_6_0"),
    row({7, 1, 3, 1, 7, 0}, offsetof(tavrel_Data_t, oid_7_1_3_1_7_0), FieldKind::Float, "oid_7_1_3_1_7_0"),
    row({7, 1, 3, 1, 9, 0}, offsetof(tavrel_Data_t, oid_7_1_3_1_9_0), FieldKind::Float, "oid_7_1_3_1_9_0"),
    row({7, 1, 3, 1, 11, 0}, offsetof(tavrel_Data_t, oid_7_1_3_1_11_0), FieldKind::Float, "oid_7_1_3_1_11_0"),
    row({7, 1, 3, 1, 12, 0}, offsetof(tavrel_Data_t, oid_7_1_3_1_12_0), FieldKind::Float, "oid_7_1_3_1_12_0"),
    row({7, 1, 3, 1, 14, 0}, offsetof(tavrel_Data_t, oid_7_1_3_1_14_0), FieldKind::Float, "oid_7_1_3_1_14_0"),
    row({7, 1, 3, 1, 16, 0}, offsetof(tavrel_Data_t, oid_7_1_3_1_16_0), FieldKind::Float, "oid_7_1_3_1_16_0"),
    row({7, 1, 3, 1, 17, 0}, offsetof(tavrel_Data_t, oid_7_1_3_1_17_0), FieldKind::Float, "oid_7_1_3_1_17_0"),
    row({7, 1, 3, 1, 19, 0}, offsetof(tavrel_Data_t, oid_7_1_3_1_19_0), FieldKind::Float, "oid_7_1_3_1_19_0"),
    row({7, 1, 3, 1, 21, 0}, offsetof(tavrel_Data_t, oid_7_1_3_1_21_0), FieldKind::Float, "oid_7_1_3_1_21_0"),
    row({7, 1, 3, 1, 22, 0}, offsetof(tavrel_Data_t, oid_7_1_3_1_22_0), FieldKind::Float, "oid_7_1_3_1_22_0"),
    row({7, 1, 3, 1, 24, 0}, offsetof(tavrel_Data_t, oid_7_1_3_1_24_0), FieldKind::Float, "oid_7_1_3_1_24_0"),
    row({7, 1, 3, 1, 26, 0}, offsetof(tavrel_Data_t, oid_7_1_3_1_26_0), FieldKind::Float, "oid_7_1_3_1_26_0"),
    row({7, 1, 3, 1, 27, 0}, offsetof(tavrel_Data_t, oid_7_1_3_1_27_0), FieldKind::Float, "oid_7_1_3_1_27_0"),
    row({7, 1, 3, 1, 29, 0}, offsetof(tavrel_Data_t, oid_7_1_3_1_29_0), FieldKind::Float, "oid_7_1_3_1_29_0"),
    row({7, 1, 3, 2, 1, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_1_0), FieldKind::Float, "oid_7_1_3_2_1_0"),
    row({7, 1, 3, 2, 3, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_3_0), FieldKind::Float, "oid_7_1_3_2_3_0"),
    row({7, 1, 3, 2, 4, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_4_0), FieldKind::Float, "oid_7_1_3_2_4_0"),
    row({7, 1, 3, 2, 5, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_5_0), FieldKind::Float, "oid_7_1_3_2_5_0"),
    row({7, 1, 3, 2, 6, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_6_0), FieldKind::Float, "oid_7_1_3_2_6_0"),
    row({7, 1, 3, 2, 7, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_7_0), FieldKind::Float, "oid_7_1_3_2_7_0"),
    row({7, 1, 3, 2, 8, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_8_0), FieldKind::Float, "oid_7_1_3_2_8_0"),
    row({7, 1, 3, 2, 9, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_9_0), FieldKind::Float, "oid_7_1_3_2_9_0"),
    row({7, 1, 3, 2, 10, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_10_0), FieldKind::Float, "oid_7_1_3_2_10_0"),
    row({7, 1, 3, 2, 12, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_12_0), FieldKind::Float, "oid_7_1_3_2_12_0"),
    row({7, 1, 3, 2, 13, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_13_0), FieldKind::Float, "oid_7_1_3_2_13_0"),
    row({7, 1, 3, 2, 14, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_14_0), FieldKind::Float, "oid_7_1_3_2_14_0"),
    row({7, 1, 3, 2, 15, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_15_0), FieldKind::Float, "oid_7_1_3_2_15_0"),
    row({7, 1, 3, 2, 16, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_16_0), FieldKind::Float, "oid_7_1_3_2_16_0"),
    row({7, 1, 3, 2, 17, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_17_0), FieldKind::Float, "oid_7_1_3_2_17_0"),
    row({7, 1, 3, 2, 18, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_18_0), FieldKind::Float, "oid_7_1_3_2_18_0"),
    row({7, 1, 3, 2, 19, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_19_0), FieldKind::Float, "oid_7_1_3_2_19_0"),
    row({7, 1, 3, 2, 21, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_21_0), FieldKind::Float, "oid_7_1_3_2_21_0"),
    row({7, 1, 3, 2, 22, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_22_0), FieldKind::Float, "oid_7_1_3_2_22_0"),
    row({7, 1, 3, 2, 23, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_23_0), FieldKind::Float, "oid_7_1_3_2_23_0"),
    row({7, 1, 3, 2, 24, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_24_0), FieldKind::Float, "oid_7_1_3_2_24_0"),
    row({7, 1, 3, 2, 25, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_25_0), FieldKind::Float, "oid_7_1_3_2_25_0"),
    row({7, 1, 3, 2, 26, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_26_0), FieldKind::Float, "oid_7_1_3_2_26_0"),
    row({7, 1, 3, 2, 27, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_27_0), FieldKind::Float, "oid_7_1_3_2_27_0"),
    row({7, 1, 3, 2, 28, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_28_0), FieldKind::Float, "oid_7_1_3_2_28_0"),
    row({7, 1, 3, 2, 30, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_30_0), FieldKind::Float, "oid_7_1_3_2_30_0"),
    row({7, 1, 3, 2, 31, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_31_0), FieldKind::Float, "oid_7_1_3_2_31_0"),
    row({7, 1, 3, 2, 32, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_32_0), FieldKind::Float, "oid_7_1_3_2_32_0"),
    row({7, 1, 3, 2, 33, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_33_0), FieldKind::Float, "oid_7_1_3_2_33_0"),
    row({7, 1, 3, 2, 34, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_34_0), FieldKind::Float, "oid_7_1_3_2_34_0"),
    row({7, 1, 3, 2, 35, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_35_0), FieldKind::Float, "oid_7_1_3_2_35_0"),
    row({7, 1, 3, 2, 36, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_36_0), FieldKind::Float, "oid_7_1_3_2_36_0"),
    row({7, 1, 3, 2, 37, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_37_0), FieldKind::Float, "oid_7_1_3_2_37_0"),
    row({7, 1, 3, 2, 39, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_39_0), FieldKind::Float, "oid_7_1_3_2_39_0"),
    row({7, 1, 3, 2, 40, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_40_0), FieldKind::Float, "oid_7_1_3_2_40_0"),
    row({7, 1, 3, 2, 41, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_41_0), FieldKind::Float, "oid_7_1_3_2_41_0"),
    row({7, 1, 3, 2, 42, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_42_0), FieldKind::Float, "oid_7_1_3_2_42_0"),
    row({7, 1, 3, 2, 43, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_43_0), FieldKind::Float, "oid_7_1_3_2_43_0"),
    row({7, 1, 3, 2, 44, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_44_0), FieldKind::Float, "oid_7_1_3_2_44_0"),
    row({7, 1, 3, 2, 45, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_45_0), FieldKind::Float, "oid_7_1_3_2_45_0"),
    row({7, 1, 3, 2, 46, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_46_0), FieldKind::Float, "oid_7_1_3_2_46_0"),
    row({7, 1, 3, 2, 48, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_48_0), FieldKind::Float, "oid_7_1_3_2_48_0"),
    row({7, 1, 3, 2, 49, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_49_0), FieldKind::Float, "oid_7_1_3_2_49_0"),
    row({7, 1, 3, 2, 50, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_50_0), FieldKind::Float, "oid_7_1_3_2_50_0"),
    row({7, 1, 3, 2, 51, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_51_0), FieldKind::Float, "oid_7_1_3_2_51_0"),
    row({7, 1, 3, 2, 52, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_52_0), FieldKind::Float, "oid_7_1_3_2_52_0"),
    row({7, 1, 3, 2, 53, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_53_0), FieldKind::Float, "oid_7_1_3_2_53_0"),
    row({7, 1, 3, 2, 54, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_54_0), FieldKind::Float, "oid_7_1_3_2_54_0"),
    row({7, 1, 3, 2, 80, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_80_0), FieldKind::Float, "oid_7_1_3_2_80_0"),
    row({11, 1, 0}, offsetof(tavrel_Data_t, oid_11_1_0), FieldKind::Float, "oid_11_1_0"),
    row({11, 2, 0}, offsetof(tavrel_Data_t, oid_11_2_0), FieldKind::Float, "oid_11_2_0"),
    row({1, 1, 8, 0}, offsetof(tavrel_Data_t, oid_1_1_8_0), FieldKind::Float, "oid_1_1_8_0"),
    row({1, 1, 9, 0}, offsetof(tavrel_Data_t, oid_1_1_9_0), FieldKind::Float, "oid_1_1_9_0"),
    row({1, 1, 11, 0}, offsetof(tavrel_Data_t, oid_1_1_11_0), FieldKind::Float, "oid_1_1_11_0"),
    row({1, 1, 14, 0}, offsetof(tavrel_Data_t, oid_1_1_14_0), FieldKind::Float, "oid_1_1_14_0"),
    row({1, 3, 1, 3, 1}, offsetof(tavrel_Data_t, oid_1_3_1_3_1), FieldKind::Float, "oid_1_3_1_3_1"),
    row({1, 3, 1, 4, 1}, offsetof(tavrel_Data_t, oid_1_3_1_4_1), FieldKind::Float, "oid_1_3_1_4_1"),
    row({1, 4, 1, 1, 3, 1}, offsetof(tavrel_Data_t, oid_1_4_1_1_3_1), FieldKind::Float, "oid_1_4_1_1_3_1"),
    row({1, 4, 1, 1, 4, 1}, offsetof(tavrel_Data_t, oid_1_4_1_1_4_1), FieldKind::Float, "oid_1_4_1_1_4_1"),
    row({1, 4, 2, 1, 3, 1}, offsetof(tavrel_Data_t, oid_1_4_2_1_3_1), FieldKind::Float, "oid_1_4_2_1_3_1"),
    row({1, 4, 2, 1, 4, 1}, offsetof(tavrel_Data_t, oid_1_4_2_1_4_1), FieldKind::Float, "oid_1_4_2_1_4_1"),
    row({1, 4, 3, 1, 3, 1}, offsetof(tavrel_Data_t, oid_1_4_3_1_3_1), FieldKind::Float, "oid_1_4_3_1_3_1"),
    row({1, 4, 3, 1, 4, 1}, offsetof(tavrel_Data_t, oid_1_4_3_1_4_1), FieldKind::Float, "oid_1_4_3_1_4_1"),
    row({1, 1, 87, 0}, offsetof(tavrel_Data_t, oid_1_1_87_0), FieldKind::Float, "oid_1_1_87_0"),
    row({1, 1, 88, 0}, offsetof(tavrel_Data_t, oid_1_1_88_0), FieldKind::Float, "oid_1_1_88_0"),
    row({7, 1, 3, 2, 2, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_2_0), FieldKind::Text, "oid_7_1_3_2_2_0"),
    row({7, 1, 3, 2, 11, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_11_0), FieldKind::Text, "oid_7_1_3_2_11_0"),
    row({7, 1, 3, 2, 20, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_20_0), FieldKind::Text, "oid_7_1_3_2_20_0"),
    row({7, 1, 3, 2, 29, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_29_0), FieldKind::Text, "oid_7_1_3_2_29_0"),
    row({7, 1, 3, 2, 38, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_38_0), FieldKind::Text, "oid_7_1_3_2_38_0"),
    row({7, 1, 3, 2, 47, 0}, offsetof(tavrel_Data_t, oid_7_1_3_2_47_0), FieldKind::Text, "oid_7_1_3_2_47_0"),
    row({1, 1, 1, 0}, offsetof(tavrel_Data_t, oid_1_1_1_0), FieldKind::Text, "oid_1_1_1_0"),
    row({1, 1, 2, 0}, offsetof(tavrel_Data_t, oid_1_1_2_0), FieldKind::Text, "oid_1_1_2_0"),
    row({1, 1, 6, 0}, offsetof(tavrel_Data_t, oid_1_1_6_0), FieldKind::Text, "oid_1_1_6_0"),
    row({1, 1, 7, 0}, offsetof(tavrel_Data_t, oid_1_1_7_0), FieldKind::Text, "oid_1_1_7_0"),
    row({1, 1, 10, 0}, offsetof(tavrel_Data_t, oid_1_1_10_0), FieldKind::Text, "oid_1_1_10_0"),
    row({1, 1, 13, 0}, offsetof(tavrel_Data_t, oid_1_1_13_0), FieldKind::Text, "oid_1_1_13_0"),
    row({1, 3, 1, 2, 1}, offsetof(tavrel_Data_t, oid_1_3_1_2_1), FieldKind::Text, "oid_1_3_1_2_1"),
    row({1, 4, 1, 1, 2, 1}, offsetof(tavrel_Data_t, oid_1_4_1_1_2_1), FieldKind::Text, "oid_1_4_1_1_2_1"),
    row({1, 4, 2, 1, 2, 1}, offsetof(tavrel_Data_t, oid_1_4_2_1_2_1), FieldKind::Text, "oid_1_4_2_1_2_1"),
    row({1, 4, 3, 1, 2, 1}, offsetof(tavrel_Data_t, oid_1_4_3_1_2_1), FieldKind::Text, "oid_1_4_3_1_2_1"),}};
// clang-format on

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
