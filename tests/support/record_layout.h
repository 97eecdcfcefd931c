// The device record's value fields as the controller's objects fill them:
// suffix below the controller root, byte offset in the 1111-byte record and
// kind. Written out independently of the driver's own map, so tests can
// cross-check that map and compute expected records from a profile.
#pragma once

#include <array>
#include <cstddef>

namespace tavrel_test {

// Decides the width of a field: kFloat rows take kFloatWidth bytes, kText rows kTextWidth. kFloat
// is the zero value, so a value-initialised FieldRow reads as a float at offset 0, inside the four
// bytes that no row covers.
enum class FieldKind { kFloat, kText };

// Ties one object to its place in the record. The rows of kRecordFields run by offset, not by OID:
// 7.1.3.2.2.0 sits at 336, after all floats, although it sorts between 7.1.3.2.1.0 at 76 and
// 7.1.3.2.3.0 at 80. A walk therefore has to be matched to rows by suffix, not by position. The
// array's length is fixed at 99, so a removed row still compiles and leaves a last entry with a
// null suffix.
struct FieldRow {
  // Has no leading dot, so joining it to the root needs one: 11.1.0 becomes
  // 1.3.6.1.4.1.2011.6.178.1.1.11.1.0. The last component is the instance, 0 for a scalar and 1 in
  // table rows such as 1.3.1.3.1.
  const char* suffix;  // dotted, below 1.3.6.1.4.1.2011.6.178.1.1
  std::size_t offset;  // byte offset in the record
  FieldKind kind;      // 4-byte float or 48-byte text
};

// Larger than the table's reach: the last text starts at 1056 and ends at 1104, which leaves 7
// bytes after it, and 4 bytes precede the first float. A comparison made only through the rows
// does not see these 11 bytes.
inline constexpr std::size_t kRecordSize = 1111;
// 83 floats of this width fill 4 to 336, where the first text begins.
inline constexpr std::size_t kFloatWidth = 4;
// 16 texts of this width fill 336 to 1104; another width would move each later text.
inline constexpr std::size_t kTextWidth = 48;

// Record order: 83 floats from offset 4, then 16 texts up to offset 1104.
inline constexpr std::array<FieldRow, 99> kRecordFields = {{
    {"7.1.3.1.1.0", 4, FieldKind::kFloat},
    {"7.1.3.1.2.0", 8, FieldKind::kFloat},
    {"7.1.3.1.4.0", 12, FieldKind::kFloat},
    {"7.1.3.1.6.0", 16, FieldKind::kFloat},
    {"7.1.3.1.7.0", 20, FieldKind::kFloat},
    {"7.1.3.1.9.0", 24, FieldKind::kFloat},
    {"7.1.3.1.11.0", 28, FieldKind::kFloat},
    {"7.1.3.1.12.0", 32, FieldKind::kFloat},
    {"7.1.3.1.14.0", 36, FieldKind::kFloat},
    {"7.1.3.1.16.0", 40, FieldKind::kFloat},
    {"7.1.3.1.17.0", 44, FieldKind::kFloat},
    {"7.1.3.1.19.0", 48, FieldKind::kFloat},
    {"7.1.3.1.21.0", 52, FieldKind::kFloat},
    {"7.1.3.1.22.0", 56, FieldKind::kFloat},
    {"7.1.3.1.24.0", 60, FieldKind::kFloat},
    {"7.1.3.1.26.0", 64, FieldKind::kFloat},
    {"7.1.3.1.27.0", 68, FieldKind::kFloat},
    {"7.1.3.1.29.0", 72, FieldKind::kFloat},
    {"7.1.3.2.1.0", 76, FieldKind::kFloat},
    {"7.1.3.2.3.0", 80, FieldKind::kFloat},
    {"7.1.3.2.4.0", 84, FieldKind::kFloat},
    {"7.1.3.2.5.0", 88, FieldKind::kFloat},
    {"7.1.3.2.6.0", 92, FieldKind::kFloat},
    {"7.1.3.2.7.0", 96, FieldKind::kFloat},
    {"7.1.3.2.8.0", 100, FieldKind::kFloat},
    {"7.1.3.2.9.0", 104, FieldKind::kFloat},
    {"7.1.3.2.10.0", 108, FieldKind::kFloat},
    {"7.1.3.2.12.0", 112, FieldKind::kFloat},
    {"7.1.3.2.13.0", 116, FieldKind::kFloat},
    {"7.1.3.2.14.0", 120, FieldKind::kFloat},
    {"7.1.3.2.15.0", 124, FieldKind::kFloat},
    {"7.1.3.2.16.0", 128, FieldKind::kFloat},
    {"7.1.3.2.17.0", 132, FieldKind::kFloat},
    {"7.1.3.2.18.0", 136, FieldKind::kFloat},
    {"7.1.3.2.19.0", 140, FieldKind::kFloat},
    {"7.1.3.2.21.0", 144, FieldKind::kFloat},
    {"7.1.3.2.22.0", 148, FieldKind::kFloat},
    {"7.1.3.2.23.0", 152, FieldKind::kFloat},
    {"7.1.3.2.24.0", 156, FieldKind::kFloat},
    {"7.1.3.2.25.0", 160, FieldKind::kFloat},
    {"7.1.3.2.26.0", 164, FieldKind::kFloat},
    {"7.1.3.2.27.0", 168, FieldKind::kFloat},
    {"7.1.3.2.28.0", 172, FieldKind::kFloat},
    {"7.1.3.2.30.0", 176, FieldKind::kFloat},
    {"7.1.3.2.31.0", 180, FieldKind::kFloat},
    {"7.1.3.2.32.0", 184, FieldKind::kFloat},
    {"7.1.3.2.33.0", 188, FieldKind::kFloat},
    {"7.1.3.2.34.0", 192, FieldKind::kFloat},
    {"7.1.3.2.35.0", 196, FieldKind::kFloat},
    {"7.1.3.2.36.0", 200, FieldKind::kFloat},
    {"7.1.3.2.37.0", 204, FieldKind::kFloat},
    {"7.1.3.2.39.0", 208, FieldKind::kFloat},
    {"7.1.3.2.40.0", 212, FieldKind::kFloat},
    {"7.1.3.2.41.0", 216, FieldKind::kFloat},
    {"7.1.3.2.42.0", 220, FieldKind::kFloat},
    {"7.1.3.2.43.0", 224, FieldKind::kFloat},
    {"7.1.3.2.44.0", 228, FieldKind::kFloat},
    {"7.1.3.2.45.0", 232, FieldKind::kFloat},
    {"7.1.3.2.46.0", 236, FieldKind::kFloat},
    {"7.1.3.2.48.0", 240, FieldKind::kFloat},
    {"7.1.3.2.49.0", 244, FieldKind::kFloat},
    {"7.1.3.2.50.0", 248, FieldKind::kFloat},
    {"7.1.3.2.51.0", 252, FieldKind::kFloat},
    {"7.1.3.2.52.0", 256, FieldKind::kFloat},
    {"7.1.3.2.53.0", 260, FieldKind::kFloat},
    {"7.1.3.2.54.0", 264, FieldKind::kFloat},
    {"7.1.3.2.80.0", 268, FieldKind::kFloat},
    {"11.1.0", 272, FieldKind::kFloat},
    {"11.2.0", 276, FieldKind::kFloat},
    {"1.1.8.0", 280, FieldKind::kFloat},
    {"1.1.9.0", 284, FieldKind::kFloat},
    {"1.1.11.0", 288, FieldKind::kFloat},
    {"1.1.14.0", 292, FieldKind::kFloat},
    {"1.3.1.3.1", 296, FieldKind::kFloat},
    {"1.3.1.4.1", 300, FieldKind::kFloat},
    {"1.4.1.1.3.1", 304, FieldKind::kFloat},
    {"1.4.1.1.4.1", 308, FieldKind::kFloat},
    {"1.4.2.1.3.1", 312, FieldKind::kFloat},
    {"1.4.2.1.4.1", 316, FieldKind::kFloat},
    {"1.4.3.1.3.1", 320, FieldKind::kFloat},
    {"1.4.3.1.4.1", 324, FieldKind::kFloat},
    {"1.1.87.0", 328, FieldKind::kFloat},
    {"1.1.88.0", 332, FieldKind::kFloat},
    {"7.1.3.2.2.0", 336, FieldKind::kText},
    {"7.1.3.2.11.0", 384, FieldKind::kText},
    {"7.1.3.2.20.0", 432, FieldKind::kText},
    {"7.1.3.2.29.0", 480, FieldKind::kText},
    {"7.1.3.2.38.0", 528, FieldKind::kText},
    {"7.1.3.2.47.0", 576, FieldKind::kText},
    {"1.1.1.0", 624, FieldKind::kText},
    {"1.1.2.0", 672, FieldKind::kText},
    {"1.1.6.0", 720, FieldKind::kText},
    {"1.1.7.0", 768, FieldKind::kText},
    {"1.1.10.0", 816, FieldKind::kText},
    {"1.1.13.0", 864, FieldKind::kText},
    {"1.3.1.2.1", 912, FieldKind::kText},
    {"1.4.1.1.2.1", 960, FieldKind::kText},
    {"1.4.2.1.2.1", 1008, FieldKind::kText},
    {"1.4.3.1.2.1", 1056, FieldKind::kText},
}};

}  // namespace tavrel_test
