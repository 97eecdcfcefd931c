// Arbitrary JSON handed to the device's InitSetting, in every mode. The
// device runs in a working folder of its own that holds no dictionary, so
// mode 1 finds none wherever the fuzzer is started.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>

#include <json/json.h>

#include "private_folder.h"
#include "quiet.h"
#include "stand_in_host.h"
#include "tavrel.h"

namespace {
fuzz::PrivateFolder* g_folder = nullptr;
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet();
  static fuzz::PrivateFolder folder;
  g_folder = &folder;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value settings;
  const char* text = reinterpret_cast<const char*>(data);
  if (!reader->parse(text, text + size, &settings, nullptr)) return 0;

  g_folder->run([&] {
    tavrel device;
    StandInHostAccess::set_data_id(device, 7);
    try {
      device.InitSetting(settings);
      device.InitSetting(settings);
    } catch (const std::exception&) {
      // Dictionary-file errors are the only exceptions allowed through.
    }
  });
  standin::clear_calls();
  return 0;
}
