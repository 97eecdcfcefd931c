#include "diagnostics.h"

#include <atomic>
#include <cstdarg>

namespace diagnostics {
namespace {

// Read by every round's thread: set once, before the devices run.
std::atomic<std::FILE*>& target() {
  static std::atomic<std::FILE*> to{stderr};
  return to;
}

}  // namespace

std::FILE* stream() { return target().load(std::memory_order_relaxed); }

void set_stream(std::FILE* to) { target().store(to, std::memory_order_relaxed); }

void line(const char* format, ...) {
  std::FILE* to = stream();
  if (to == nullptr) return;
  va_list args;
  va_start(args, format);
  std::vfprintf(to, format, args);
  va_end(args);
}

}  // namespace diagnostics
