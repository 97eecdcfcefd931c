// Arbitrary bytes as a received message into retag_out_of_range: it reads
// and writes only within the message (a copy of exactly its length), and
// the only change it makes is an integer tag byte becoming the retag.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "range_guard.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto* message = static_cast<unsigned char*>(std::malloc(size == 0 ? 1 : size));
  if (message == nullptr) return 0;
  std::memcpy(message, data, size);
  const std::size_t retagged = range_guard::retag_out_of_range(message, size);
  std::size_t changed = 0;
  for (std::size_t i = 0; i < size; ++i) {
    if (message[i] == data[i]) continue;
    const unsigned char was = data[i];
    if ((was != 0x02 && was != 0x41 && was != 0x42 && was != 0x43) ||
        message[i] != range_guard::kRetag) {
      std::abort();
    }
    ++changed;
  }
  if (changed != retagged) std::abort();
  // A second pass finds nothing left to retag.
  if (range_guard::retag_out_of_range(message, size) != 0) std::abort();
  std::free(message);
  return 0;
}
