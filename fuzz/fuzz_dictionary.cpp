// Arbitrary file contents as the device's dictionary file (mode 1). The
// file is a memory file; the device's working folder (its own, see
// private_folder.h) holds ini/7.ini as a link to it, so nothing is written
// to disk per input.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include <json/json.h>
#include <boost/property_tree/ini_parser.hpp>

#include "private_folder.h"
#include "quiet.h"
#include "stand_in_host.h"
#include "tavrel.h"

namespace {
fuzz::PrivateFolder* g_folder = nullptr;
int g_file = -1;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet();
  static fuzz::PrivateFolder folder;
  g_folder = &folder;
  g_file = memfd_create("tavrel-dictionary", MFD_CLOEXEC);
  const std::string ini = folder.path() + "/ini";
  const std::string target = "/proc/self/fd/" + std::to_string(g_file);
  if (g_file < 0 || mkdir(ini.c_str(), 0700) != 0 ||
      symlink(target.c_str(), (ini + "/7.ini").c_str()) != 0) {
    std::abort();
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (ftruncate(g_file, 0) != 0 || pwrite(g_file, data, size, 0) != static_cast<ssize_t>(size)) {
    std::abort();
  }
  g_folder->run([] {
    tavrel device;
    StandInHostAccess::set_data_id(device, 7);
    Json::Value settings(Json::objectValue);
    settings["appSetting"]["b_mode"] = "1";
    try {
      device.InitSetting(settings);
    } catch (const boost::property_tree::ptree_error&) {
      // A file with a syntax error or without its sections is refused this way.
    }
  });
  standin::clear_calls();
  return 0;
}
