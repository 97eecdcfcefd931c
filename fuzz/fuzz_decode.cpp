// Arbitrary bindings into decode_varbind: the record may change only inside
// the field the name selects, and the value is read only within its length.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "oid_map.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t components = data[0] % 24;
  const unsigned char type = data[1];
  const bool nullValue = (data[2] & 0x80) != 0;
  data += 3;
  size -= 3;

  // Names start at the root most of the time, so the map is reached.
  std::vector<oid> name(kRootOid.begin(), kRootOid.end());
  for (std::size_t i = 0; i < components && size > 0; ++i, ++data, --size) {
    name.push_back(*data < 0xF0 ? *data % 90 : 0xFFFFFFF0u + *data);
  }
  if ((components & 1) != 0 && name.size() > 3) name.resize(name.size() - components % 4);

  // The value lives in its own allocation of exactly its length.
  std::uint8_t* value = nullptr;
  if (!nullValue && size > 0) {
    value = static_cast<std::uint8_t*>(std::malloc(size));
    std::memcpy(value, data, size);
  }

  tavrel_Data_t before;
  std::memset(static_cast<void*>(&before), 0xA5, sizeof before);
  tavrel_Data_t record = before;
  const bool stored = decode_varbind(name.data(), name.size(), type, value, size, record);

  const record_schema::Field* row = find_oid_row(name.data(), name.size());
  const auto* a = reinterpret_cast<const unsigned char*>(&before);
  const auto* b = reinterpret_cast<const unsigned char*>(&record);
  std::size_t begin = 0;
  std::size_t end = 0;
  if (row != nullptr) {
    begin = row->offset;
    end = begin + (row->kind == FieldKind::Float ? sizeof(float) : record_schema::kTextWidth);
  }
  for (std::size_t i = 0; i < sizeof record; ++i) {
    if ((i < begin || i >= end) && a[i] != b[i]) std::abort();
  }
  if (!stored && std::memcmp(a, b, sizeof record) != 0) std::abort();
  if (stored && row != nullptr && row->kind == FieldKind::Text && b[end - 1] != 0) std::abort();
  std::free(value);
  return 0;
}
