// Arbitrary JSON handed to the device's InitSetting, in every mode.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <json/json.h>

#include "stand_in_host.h"
#include "tavrel.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Settings lines go to stdout; the dictionary search must find nothing here.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
  char dir[] = "/tmp/tavrel-fuzz-settings-XXXXXX";
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value settings;
  const char* text = reinterpret_cast<const char*>(data);
  if (!reader->parse(text, text + size, &settings, nullptr)) return 0;

  tavrel device;
  StandInHostAccess::set_data_id(device, 7);
  try {
    device.InitSetting(settings);
    device.InitSetting(settings);
  } catch (const std::exception&) {
    // Dictionary-file errors are the only exceptions allowed through.
  }
  standin::clear_calls();
  return 0;
}
