// Arbitrary bytes as the text of the runner's configuration file, through
// the reader the runner uses. A text is either refused with one line that
// names the file, or gives a configuration that keeps every promise of
// config.h.
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include "config.h"

namespace {

constexpr const char* kPath = "conf/run.json";

void check(const smdhost::Config& c) {
  if (c.path != kPath) std::abort();
  // A relative plug-in path counts from the file's folder.
  if (c.plugin.empty() || (c.plugin[0] != '/' && c.plugin.rfind("conf/", 0) != 0)) std::abort();
  if (!(c.tick_seconds > 0) || c.tick_seconds > 86400) std::abort();
  if (c.ticks && *c.ticks == 0) std::abort();
  if (c.devices.empty() || c.devices.size() > smdhost::kMaxDevices) std::abort();
  std::set<std::uint32_t> ids;
  for (const smdhost::DeviceConfig& d : c.devices) {
    if (!ids.insert(d.data_id).second) std::abort();
    if (d.address.empty() || !d.settings.isObject()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    check(smdhost::parse_config(text, kPath));
  } catch (const smdhost::ConfigError& e) {
    const std::string line = e.what();
    if (line.rfind(std::string(kPath) + ": ", 0) != 0) std::abort();
    if (line.find_first_of("\n\r") != std::string::npos) std::abort();
  }
  return 0;
}
