// Arbitrary file contents as the device's dictionary file.
#include <unistd.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include <json/json.h>
#include <boost/property_tree/ini_parser.hpp>

#include "stand_in_host.h"
#include "tavrel.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (std::freopen("/dev/null", "w", stdout) == nullptr) return 0;
  char dir[] = "/tmp/tavrel-fuzz-dictionary-XXXXXX";
  if (mkdtemp(dir) == nullptr || chdir(dir) != 0 || mkdir("ini", 0700) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream file("ini/7.ini", std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  tavrel device;
  StandInHostAccess::set_data_id(device, 7);
  try {
    device.InitSetting(Json::Value(Json::objectValue));
  } catch (const boost::property_tree::ptree_error&) {
    // A file with a syntax error or without its sections is refused this way.
  }
  standin::clear_calls();
  return 0;
}
