// The device data record: one fixed 1111-byte image of what the controller
// delivers. It leaves the plug-in as raw bytes (publication, history, cache
// restore), so its layout is a byte format: packed, native byte order, each
// member where the record schema puts the field of its name (checked below).
#pragma once

#include <cstddef>
#include <cstdint>

#include "record_schema.h"
#include "tavrel_host.h"

#pragma pack(push, 1)
struct tavrel_Data_t {
  std::uint32_t data_id;
  float oid_7_1_3_1_1_0;
  float oid_7_1_3_1_2_0;
  float oid_7_1_3_1_4_0;
  float oid_7_1_3_1_6_0;
  float oid_7_1_3_1_7_0;
  float oid_7_1_3_1_9_0;
  float oid_7_1_3_1_11_0;
  float oid_7_1_3_1_12_0;
  float oid_7_1_3_1_14_0;
  float oid_7_1_3_1_16_0;
  float oid_7_1_3_1_17_0;
  float oid_7_1_3_1_19_0;
  float oid_7_1_3_1_21_0;
  float oid_7_1_3_1_22_0;
  float oid_7_1_3_1_24_0;
  float oid_7_1_3_1_26_0;
  float oid_7_1_3_1_27_0;
  float oid_7_1_3_1_29_0;
  float oid_7_1_3_2_1_0;
  float oid_7_1_3_2_3_0;
  float oid_7_1_3_2_4_0;
  float oid_7_1_3_2_5_0;
  float oid_7_1_3_2_6_0;
  float oid_7_1_3_2_7_0;
  float oid_7_1_3_2_8_0;
  float oid_7_1_3_2_9_0;
  float oid_7_1_3_2_10_0;
  float oid_7_1_3_2_12_0;
  float oid_7_1_3_2_13_0;
  float oid_7_1_3_2_14_0;
  float oid_7_1_3_2_15_0;
  float oid_7_1_3_2_16_0;
  float oid_7_1_3_2_17_0;
  float oid_7_1_3_2_18_0;
  float oid_7_1_3_2_19_0;
  float oid_7_1_3_2_21_0;
  float oid_7_1_3_2_22_0;
  float oid_7_1_3_2_23_0;
  float oid_7_1_3_2_24_0;
  float oid_7_1_3_2_25_0;
  float oid_7_1_3_2_26_0;
  float oid_7_1_3_2_27_0;
  float oid_7_1_3_2_28_0;
  float oid_7_1_3_2_30_0;
  float oid_7_1_3_2_31_0;
  float oid_7_1_3_2_32_0;
  float oid_7_1_3_2_33_0;
  float oid_7_1_3_2_34_0;
  float oid_7_1_3_2_35_0;
  float oid_7_1_3_2_36_0;
  float oid_7_1_3_2_37_0;
  float oid_7_1_3_2_39_0;
  float oid_7_1_3_2_40_0;
  float oid_7_1_3_2_41_0;
  float oid_7_1_3_2_42_0;
  float oid_7_1_3_2_43_0;
  float oid_7_1_3_2_44_0;
  float oid_7_1_3_2_45_0;
  float oid_7_1_3_2_46_0;
  float oid_7_1_3_2_48_0;
  float oid_7_1_3_2_49_0;
  float oid_7_1_3_2_50_0;
  float oid_7_1_3_2_51_0;
  float oid_7_1_3_2_52_0;
  float oid_7_1_3_2_53_0;
  float oid_7_1_3_2_54_0;
  float oid_7_1_3_2_80_0;
  float oid_11_1_0;
  float oid_11_2_0;
  float oid_1_1_8_0;
  float oid_1_1_9_0;
  float oid_1_1_11_0;
  float oid_1_1_14_0;
  float oid_1_3_1_3_1;
  float oid_1_3_1_4_1;
  float oid_1_4_1_1_3_1;
  float oid_1_4_1_1_4_1;
  float oid_1_4_2_1_3_1;
  float oid_1_4_2_1_4_1;
  float oid_1_4_3_1_3_1;
  float oid_1_4_3_1_4_1;
  float oid_1_1_87_0;
  float oid_1_1_88_0;
  char oid_7_1_3_2_2_0[48];
  char oid_7_1_3_2_11_0[48];
  char oid_7_1_3_2_20_0[48];
  char oid_7_1_3_2_29_0[48];
  char oid_7_1_3_2_38_0[48];
  char oid_7_1_3_2_47_0[48];
  char oid_1_1_1_0[48];
  char oid_1_1_2_0[48];
  char oid_1_1_6_0[48];
  char oid_1_1_7_0[48];
  char oid_1_1_10_0[48];
  char oid_1_1_13_0[48];
  char oid_1_3_1_2_1[48];
  char oid_1_4_1_1_2_1[48];
  char oid_1_4_2_1_2_1[48];
  char oid_1_4_3_1_2_1[48];
  ttime_t update_time;
};
#pragma pack(pop)

constexpr std::size_t kRecordSize = record_schema::kRecordSize;

static_assert(sizeof(tavrel_Data_t) == kRecordSize, "the record is exactly 1111 bytes");
static_assert(offsetof(tavrel_Data_t, data_id) == record_schema::kDataIdOffset &&
                  sizeof(tavrel_Data_t::data_id) == record_schema::kDataIdWidth,
              "data id opens the record");
static_assert(offsetof(tavrel_Data_t, update_time) == record_schema::kUpdateTimeOffset &&
                  sizeof(tavrel_Data_t::update_time) == record_schema::kUpdateTimeWidth,
              "time stamp closes the record");

// Each value member sits at the schema's offset for its name, with its
// kind's width; with the record's size above, every byte is accounted for.
#define TAVREL_AT_SCHEMA_PLACE(member)                                                           \
  static_assert(offsetof(tavrel_Data_t, member) == record_schema::offset_of(#member) &&          \
                    sizeof(tavrel_Data_t::member) == record_schema::find_name(#member)->width(), \
                #member " is not where the record schema puts it")
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_1_1_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_1_2_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_1_4_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_1_6_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_1_7_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_1_9_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_1_11_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_1_12_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_1_14_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_1_16_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_1_17_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_1_19_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_1_21_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_1_22_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_1_24_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_1_26_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_1_27_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_1_29_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_1_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_3_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_4_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_5_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_6_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_7_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_8_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_9_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_10_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_12_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_13_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_14_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_15_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_16_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_17_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_18_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_19_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_21_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_22_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_23_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_24_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_25_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_26_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_27_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_28_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_30_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_31_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_32_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_33_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_34_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_35_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_36_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_37_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_39_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_40_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_41_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_42_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_43_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_44_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_45_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_46_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_48_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_49_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_50_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_51_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_52_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_53_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_54_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_80_0);
TAVREL_AT_SCHEMA_PLACE(oid_11_1_0);
TAVREL_AT_SCHEMA_PLACE(oid_11_2_0);
TAVREL_AT_SCHEMA_PLACE(oid_1_1_8_0);
TAVREL_AT_SCHEMA_PLACE(oid_1_1_9_0);
TAVREL_AT_SCHEMA_PLACE(oid_1_1_11_0);
TAVREL_AT_SCHEMA_PLACE(oid_1_1_14_0);
TAVREL_AT_SCHEMA_PLACE(oid_1_3_1_3_1);
TAVREL_AT_SCHEMA_PLACE(oid_1_3_1_4_1);
TAVREL_AT_SCHEMA_PLACE(oid_1_4_1_1_3_1);
TAVREL_AT_SCHEMA_PLACE(oid_1_4_1_1_4_1);
TAVREL_AT_SCHEMA_PLACE(oid_1_4_2_1_3_1);
TAVREL_AT_SCHEMA_PLACE(oid_1_4_2_1_4_1);
TAVREL_AT_SCHEMA_PLACE(oid_1_4_3_1_3_1);
TAVREL_AT_SCHEMA_PLACE(oid_1_4_3_1_4_1);
TAVREL_AT_SCHEMA_PLACE(oid_1_1_87_0);
TAVREL_AT_SCHEMA_PLACE(oid_1_1_88_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_2_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_11_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_20_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_29_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_38_0);
TAVREL_AT_SCHEMA_PLACE(oid_7_1_3_2_47_0);
TAVREL_AT_SCHEMA_PLACE(oid_1_1_1_0);
TAVREL_AT_SCHEMA_PLACE(oid_1_1_2_0);
TAVREL_AT_SCHEMA_PLACE(oid_1_1_6_0);
TAVREL_AT_SCHEMA_PLACE(oid_1_1_7_0);
TAVREL_AT_SCHEMA_PLACE(oid_1_1_10_0);
TAVREL_AT_SCHEMA_PLACE(oid_1_1_13_0);
TAVREL_AT_SCHEMA_PLACE(oid_1_3_1_2_1);
TAVREL_AT_SCHEMA_PLACE(oid_1_4_1_1_2_1);
TAVREL_AT_SCHEMA_PLACE(oid_1_4_2_1_2_1);
TAVREL_AT_SCHEMA_PLACE(oid_1_4_3_1_2_1);
#undef TAVREL_AT_SCHEMA_PLACE
