// The record's byte format: every field's place and width, as the field
// list gives them, on whichever target the test is built for.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "oid_map.h"
#include "record.h"
#include "record_fields.h"

namespace {

using record_fields::Kind;

// What the compiler reports for one record member. It mirrors record_fields::Placed without the
// OID suffix, so the two can be compared entry by entry.
struct Actual {
  std::string name;
  std::size_t offset;
  std::size_t width;
  Kind kind;
};

// Turns a member's declared type into the field list's kind at compile time. Array length is part
// of the type, so a text member of 32 chars would not match char[48] and would stop the build
// instead of passing as Text.
template <typename T>
constexpr Kind kind_of() {
  if constexpr (std::is_same_v<T, float>) {
    return Kind::Float;
  } else if constexpr (std::is_same_v<T, char[48]>) {
    return Kind::Text;
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return Kind::DataId;
  } else {
    // The condition depends on T, so it is checked only for a type that reached this branch. A
    // member of an unlisted type is therefore a compile error, not a silent Time.
    static_assert(std::is_same_v<T, ttime_t>, "unexpected field type");
    return Kind::Time;
  }
}

// Takes name, offset, width and kind from the one member token, so they cannot come from different
// members. sizeof and decltype do not evaluate the member, so no record object is needed.
#define FIELD(name)                                                        \
  Actual {                                                                 \
    #name, offsetof(tavrel_Data_t, name), sizeof(tavrel_Data_t::name),     \
        kind_of<decltype(tavrel_Data_t::name)>()                           \
  }

// What the compiler made of the record, member by member in declaration order.
std::vector<Actual> actual_fields() {
  // The order matters: the entries are compared by index with record_fields::placed(). A new
  // record member needs a line here at its place in the record.
  return {
      FIELD(data_id),
      FIELD(oid_7_1_3_1_1_0), FIELD(oid_7_1_3_1_2_0), FIELD(oid_7_1_3_1_4_0),
      FIELD(oid_7_1_3_1_6_0), FIELD(oid_7_1_3_1_7_0), FIELD(oid_7_1_3_1_9_0),
      FIELD(oid_7_1_3_1_11_0), FIELD(oid_7_1_3_1_12_0), FIELD(oid_7_1_3_1_14_0),
      FIELD(oid_7_1_3_1_16_0), FIELD(oid_7_1_3_1_17_0), FIELD(oid_7_1_3_1_19_0),
      FIELD(oid_7_1_3_1_21_0), FIELD(oid_7_1_3_1_22_0), FIELD(oid_7_1_3_1_24_0),
      FIELD(oid_7_1_3_1_26_0), FIELD(oid_7_1_3_1_27_0), FIELD(oid_7_1_3_1_29_0),
      FIELD(oid_7_1_3_2_1_0), FIELD(oid_7_1_3_2_3_0), FIELD(oid_7_1_3_2_4_0),
      FIELD(oid_7_1_3_2_5_0), FIELD(oid_7_1_3_2_6_0), FIELD(oid_7_1_3_2_7_0),
      FIELD(oid_7_1_3_2_8_0), FIELD(oid_7_1_3_2_9_0), FIELD(oid_7_1_3_2_10_0),
      FIELD(oid_7_1_3_2_12_0), FIELD(oid_7_1_3_2_13_0), FIELD(oid_7_1_3_2_14_0),
      FIELD(oid_7_1_3_2_15_0), FIELD(oid_7_1_3_2_16_0), FIELD(oid_7_1_3_2_17_0),
      FIELD(oid_7_1_3_2_18_0), FIELD(oid_7_1_3_2_19_0), FIELD(oid_7_1_3_2_21_0),
      FIELD(oid_7_1_3_2_22_0), FIELD(oid_7_1_3_2_23_0), FIELD(oid_7_1_3_2_24_0),
      FIELD(oid_7_1_3_2_25_0), FIELD(oid_7_1_3_2_26_0), FIELD(oid_7_1_3_2_27_0),
      FIELD(oid_7_1_3_2_28_0), FIELD(oid_7_1_3_2_30_0), FIELD(oid_7_1_3_2_31_0),
      FIELD(oid_7_1_3_2_32_0), FIELD(oid_7_1_3_2_33_0), FIELD(oid_7_1_3_2_34_0),
      FIELD(oid_7_1_3_2_35_0), FIELD(oid_7_1_3_2_36_0), FIELD(oid_7_1_3_2_37_0),
      FIELD(oid_7_1_3_2_39_0), FIELD(oid_7_1_3_2_40_0), FIELD(oid_7_1_3_2_41_0),
      FIELD(oid_7_1_3_2_42_0), FIELD(oid_7_1_3_2_43_0), FIELD(oid_7_1_3_2_44_0),
      FIELD(oid_7_1_3_2_45_0), FIELD(oid_7_1_3_2_46_0), FIELD(oid_7_1_3_2_48_0),
      FIELD(oid_7_1_3_2_49_0), FIELD(oid_7_1_3_2_50_0), FIELD(oid_7_1_3_2_51_0),
      FIELD(oid_7_1_3_2_52_0), FIELD(oid_7_1_3_2_53_0), FIELD(oid_7_1_3_2_54_0),
      FIELD(oid_7_1_3_2_80_0),
      FIELD(oid_11_1_0), FIELD(oid_11_2_0),
      FIELD(oid_1_1_8_0), FIELD(oid_1_1_9_0), FIELD(oid_1_1_11_0), FIELD(oid_1_1_14_0),
      FIELD(oid_1_3_1_3_1), FIELD(oid_1_3_1_4_1),
      FIELD(oid_1_4_1_1_3_1), FIELD(oid_1_4_1_1_4_1), FIELD(oid_1_4_2_1_3_1),
      FIELD(oid_1_4_2_1_4_1), FIELD(oid_1_4_3_1_3_1), FIELD(oid_1_4_3_1_4_1),
      FIELD(oid_1_1_87_0), FIELD(oid_1_1_88_0),
      FIELD(oid_7_1_3_2_2_0), FIELD(oid_7_1_3_2_11_0), FIELD(oid_7_1_3_2_20_0),
      FIELD(oid_7_1_3_2_29_0), FIELD(oid_7_1_3_2_38_0), FIELD(oid_7_1_3_2_47_0),
      FIELD(oid_1_1_1_0), FIELD(oid_1_1_2_0), FIELD(oid_1_1_6_0), FIELD(oid_1_1_7_0),
      FIELD(oid_1_1_10_0), FIELD(oid_1_1_13_0), FIELD(oid_1_3_1_2_1),
      FIELD(oid_1_4_1_1_2_1), FIELD(oid_1_4_2_1_2_1), FIELD(oid_1_4_3_1_2_1),
      FIELD(update_time),
  };
}

#undef FIELD

TEST(RecordLayout, TheFieldTablesOffsetsFollowFromTheWidths) {
  // The shared test table states offsets; walking the widths must give them.
  const auto values = record_fields::value_fields();
  // This has to stop the test, since the loop uses the same index for both lists.
  ASSERT_EQ(values.size(), tavrel_test::kRecordFields.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(values[i].name);
    // The data id is filtered out only after the walk, so the first value field has offset 4, not
    // 0.
    EXPECT_EQ(values[i].offset, tavrel_test::kRecordFields[i].offset);
  }
}

TEST(RecordLayout, FieldListAgreesWithTheDocumentedLandmarks) {
  // The field list itself must reproduce the byte ranges of the record's
  // overview (groups of floats and texts), so a slip in it shows up here.
  const auto placed = record_fields::placed();
  // The data id, 99 value fields and the time stamp.
  ASSERT_EQ(placed.size(), 101u);
  std::size_t floats = 0;
  std::size_t texts = 0;
  for (const auto& p : placed) {
    // Each comparison adds 0 or 1.
    floats += p.kind == Kind::Float;
    texts += p.kind == Kind::Text;
  }
  EXPECT_EQ(floats, 83u);
  EXPECT_EQ(texts, 16u);
  // The end of the last field is the record size: 4 + 83 * 4 + 16 * 48 + 7 = 1111.
  EXPECT_EQ(placed.back().offset + placed.back().width, 1111u);

  struct Landmark {
    const char* name;
    std::size_t offset;
  };
  // Mostly the edges of the groups. The floats start at 4, so the 18th, oid_7_1_3_1_29_0, is at 4
  // + 17 * 4 = 72. The texts start after 83 floats at 4 + 332 = 336, and the seventh, oid_1_1_1_0,
  // is at 336 + 6 * 48 = 624.
  const Landmark landmarks[] = {
      {"oid_7_1_3_1_1_0", 4},   {"oid_7_1_3_1_29_0", 72},  {"oid_7_1_3_2_1_0", 76},
      {"oid_7_1_3_2_80_0", 268}, {"oid_11_1_0", 272},       {"oid_11_2_0", 276},
      {"oid_1_1_8_0", 280},     {"oid_1_1_14_0", 292},     {"oid_1_3_1_3_1", 296},
      {"oid_1_4_1_1_3_1", 304}, {"oid_1_4_3_1_4_1", 324},  {"oid_1_1_87_0", 328},
      {"oid_1_1_88_0", 332},    {"oid_7_1_3_2_2_0", 336},  {"oid_7_1_3_2_47_0", 576},
      {"oid_1_1_1_0", 624},     {"oid_1_1_13_0", 864},     {"oid_1_3_1_2_1", 912},
      {"oid_1_4_1_1_2_1", 960}, {"oid_1_4_2_1_2_1", 1008}, {"oid_1_4_3_1_2_1", 1056},
      {"update_time", 1104},
  };
  for (const Landmark& l : landmarks) {
    SCOPED_TRACE(l.name);
    // Without this flag, a landmark whose name is not in the list would pass without any offset
    // being compared.
    bool found = false;
    for (const auto& p : placed) {
      if (p.name == l.name) {
        found = true;
        EXPECT_EQ(p.offset, l.offset);
      }
    }
    EXPECT_TRUE(found);
  }
}

TEST(RecordLayout, EveryFieldSitsWhereTheFieldListPutsIt) {
  // A wrong size or alignment stops the build before any test runs.
  static_assert(sizeof(tavrel_Data_t) == 1111);
  static_assert(alignof(tavrel_Data_t) == 1, "packed: no padding anywhere");
  // Copying a record as raw bytes, as the next test does, is defined only for a trivially copyable
  // type.
  EXPECT_TRUE(std::is_trivially_copyable_v<tavrel_Data_t>);

  const auto expected = record_fields::placed();
  const auto actual = actual_fields();
  ASSERT_EQ(actual.size(), expected.size());
  std::size_t covered = 0;
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(actual[i].name, expected[i].name);
    EXPECT_EQ(actual[i].offset, expected[i].offset);
    EXPECT_EQ(actual[i].width, expected[i].width);
    EXPECT_EQ(static_cast<int>(actual[i].kind), static_cast<int>(expected[i].kind));
    // The offsets alone do not show what follows the last field; the sum of the widths, compared
    // with the whole size, does.
    covered += actual[i].width;
  }
  // No gaps and nothing after the last field.
  EXPECT_EQ(covered, sizeof(tavrel_Data_t));
}

TEST(RecordLayout, FieldsReadTheBytesAtTheirOffsets) {
  // A native-order image written byte-wise must read back through the
  // members (the host hands records back as bytes).
  unsigned char bytes[sizeof(tavrel_Data_t)] = {};
  // Four different bytes, so the byte order shows: a little-endian target stores 0x44 first.
  const std::uint32_t id = 0x11223344u;
  std::memcpy(bytes, &id, 4);
  const float f = 12.5f;
  // Offset 268 is oid_7_1_3_2_80_0, 332 is the last float and 1056 the last text.
  std::memcpy(bytes + 268, &f, 4);
  const float g = -3.0f;
  std::memcpy(bytes + 332, &g, 4);
  // Nine characters and the terminating zero.
  std::memcpy(bytes + 1056, "last text", 10);
  const unsigned char stamp[7] = {0xE8, 0x07, 2, 29, 23, 59, 58};
  std::memcpy(bytes + 1104, stamp, 7);

  tavrel_Data_t record;
  // Overwrites the whole record, so it needs no initial value.
  std::memcpy(static_cast<void*>(&record), bytes, sizeof bytes);
  EXPECT_EQ(record.data_id, id);
  EXPECT_EQ(bytes[0], 0x44) << "the record is little-endian on every target we build";
  // The float's bits are copied unchanged, so exact equality is right here.
  EXPECT_EQ(record.oid_7_1_3_2_80_0, 12.5f);
  EXPECT_EQ(record.oid_1_1_88_0, -3.0f);
  EXPECT_STREQ(record.oid_1_4_3_1_2_1, "last text");
  EXPECT_EQ(0, std::memcmp(record.update_time.bytes, stamp, 7));
}

TEST(RecordLayout, OidMapRowsMatchTheFieldList) {
  // The map may be kept in any order; each field's suffix must appear in
  // exactly one row, pointing at that field with the field's kind.
  const auto expected = record_fields::value_fields();
  // Equal counts, together with one hit per field below, leave no room for a row that belongs to
  // no field.
  ASSERT_EQ(record_schema::kFields.size(), expected.size());
  for (const auto& e : expected) {
    SCOPED_TRACE(e.name);
    int hits = 0;
    for (const record_schema::Field& r : record_schema::kFields) {
      if (r.length != e.suffix.size()) continue;
      bool same = true;
      for (std::size_t k = 0; k < e.suffix.size(); ++k) same = same && r.suffix[k] == e.suffix[k];
      if (!same) continue;
      // The search goes on after a match, so a second row for the same suffix is counted too.
      ++hits;
      EXPECT_EQ(r.offset, e.offset);
      // The map has its own kind type, so the two are compared through the question "is it a
      // float?". Value fields are only Float or Text, so a no on the list's side means Text.
      EXPECT_EQ(r.kind == FieldKind::Float, e.kind == Kind::Float);
    }
    // Zero means the field has no row, two or more that its suffix is repeated.
    EXPECT_EQ(hits, 1);
  }
}

}  // namespace
