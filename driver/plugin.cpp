// The plug-in's exported entry points.
#include <memory>
#include <vector>

#include "tavrel.h"

// The host looks the entry point up by its C name, yet it returns a C++
// vector: that is the host's interface, not an oversight.
#if defined(__clang__)
#pragma clang diagnostic ignored "-Wreturn-type-c-linkage"
#endif

#define TAVREL_EXPORT __attribute__((visibility("default")))

namespace {

class tavrelProvider : public SMDSocketDeviceProvider {
 public:
  SMDSocketDevice* create() const override { return new tavrel(); }
};

}  // namespace

extern "C" {

// Names the layout of the records this plug-in hands to the host, so that a
// host can tell which kept records it may hand back.
TAVREL_EXPORT extern const char tavrel_snmp_layout_marker[30];
const char tavrel_snmp_layout_marker[30] = "SNMP_CACHE_LAYOUT:tavrel:1111";

TAVREL_EXPORT std::vector<std::shared_ptr<Provider>> get_providers() {
  return {std::make_shared<tavrelProvider>()};
}

}  // extern "C"

static_assert(sizeof(tavrel_snmp_layout_marker) == 30, "29 characters and the NUL");
