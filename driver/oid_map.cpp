#include "oid_map.h"

#include "convert.h"

namespace {

// Suffix order: component-wise, a shorter prefix first.
constexpr bool suffix_less(const record_schema::Field& a, const record_schema::Field& b) {
  for (std::size_t i = 0; i < a.length && i < b.length; ++i) {
    if (a.suffix[i] != b.suffix[i]) return a.suffix[i] < b.suffix[i];
  }
  return a.length < b.length;
}

// Row indices of record_schema::kFields in suffix order, for a binary search per binding.
constexpr std::array<std::uint8_t, record_schema::kFields.size()> sorted_rows() {
  std::array<std::uint8_t, record_schema::kFields.size()> order{};
  for (std::size_t i = 0; i < order.size(); ++i) {
    order[i] = static_cast<std::uint8_t>(i);
    for (std::size_t j = i; j > 0 && suffix_less(record_schema::kFields[order[j]],
                                                 record_schema::kFields[order[j - 1]]);
         --j) {
      const std::uint8_t t = order[j];
      order[j] = order[j - 1];
      order[j - 1] = t;
    }
  }
  return order;
}

constexpr auto kSortedRows = sorted_rows();

constexpr bool no_suffix_is_a_prefix_of_another() {
  for (std::size_t i = 1; i < kSortedRows.size(); ++i) {
    const record_schema::Field& a = record_schema::kFields[kSortedRows[i - 1]];
    const record_schema::Field& b = record_schema::kFields[kSortedRows[i]];
    bool prefix = a.length <= b.length;
    for (std::size_t k = 0; prefix && k < a.length; ++k) prefix = a.suffix[k] == b.suffix[k];
    if (prefix) return false;
  }
  return true;
}
// With no suffix a prefix of another, the only candidate for a name is the
// greatest suffix not above it, and at most one row ever matches.
static_assert(no_suffix_is_a_prefix_of_another(), "OID map suffixes must be prefix-free");

// -1, 0, 1 as row's suffix is below, a prefix of, or above the components s[0..n).
int compare_row(const record_schema::Field& r, const oid* s, std::size_t n) {
  for (std::size_t i = 0; i < r.length; ++i) {
    if (i == n) return 1;
    if (r.suffix[i] != s[i]) return r.suffix[i] < s[i] ? -1 : 1;
  }
  return 0;
}

}  // namespace

const record_schema::Field* find_oid_row(const oid* name, std::size_t nameLength) {
  if (name == nullptr || nameLength <= record_schema::kRootLength) return nullptr;
  const oid* s = name + record_schema::kRootLength;
  const std::size_t n = nameLength - record_schema::kRootLength;
  std::size_t lo = 0;
  std::size_t hi = kSortedRows.size();
  while (lo < hi) {
    const std::size_t mid = (lo + hi) / 2;
    const record_schema::Field& r = record_schema::kFields[kSortedRows[mid]];
    const int c = compare_row(r, s, n);
    if (c == 0) return &r;
    if (c < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return nullptr;
}

bool decode_varbind(const oid* name, std::size_t nameLength, unsigned char type, const void* value,
                    std::size_t valueLength, tavrel_Data_t& record) {
  const record_schema::Field* r = find_oid_row(name, nameLength);
  if (r == nullptr) return false;
  unsigned char* field = reinterpret_cast<unsigned char*>(&record) + r->offset;
  return r->kind == FieldKind::Float ? store_float(type, value, valueLength, field)
                                     : store_text(type, value, valueLength, field);
}

bool decode_varbind(const netsnmp_variable_list& var, tavrel_Data_t& record) {
  return decode_varbind(var.name, var.name_length, var.type, var.val.string, var.val_len, record);
}
