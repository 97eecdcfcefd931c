// The runner's configuration file: which plug-in to load, how often to
// tick and which devices to create with which settings.
//
//   {"plugin": "build/native/tavrel.so", "tick_seconds": 1, "ticks": 10,
//    "devices": [{"data_id": 7, "address": "127.0.0.1:16100",
//                 "settings": {"appSetting": {"b_mode": "5"}}}]}
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <json/value.h>

namespace smdhost {

struct DeviceConfig {
  std::uint32_t data_id = 0;
  std::string address;   // "host:port" as the device's address text
  Json::Value settings;  // handed to InitSetting unchanged (an object)
  // What stat() said of each passphrase file the settings name, when the file
  // was loaded: the plug-in reads those files at set-up only, so a reload
  // that finds one changed (new contents, a chmod) sets the device up anew.
  std::string passphrase_files;
};

struct Config {
  std::string path;                    // the file it was read from
  std::string plugin;                  // resolved: relative paths count from the file's folder
  double tick_seconds = 0;             // > 0
  std::optional<std::uint64_t> ticks;  // absent: run until stopped
  std::vector<DeviceConfig> devices;   // at least one, data ids distinct
};

// A configuration the runner refuses. what() is one line naming the file
// and the problem, ready to print.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// jsoncpp reads recursively, so nesting is bounded well inside any stack;
// real configurations nest about six levels. The size bound keeps a
// mistaken file (a log, a disk image) from being read whole.
inline constexpr int kMaxConfigDepth = 64;
inline constexpr std::size_t kMaxConfigBytes = 16u << 20;
// A device costs about 7 KiB without its sampler thread; more devices than
// this in one runner would exhaust memory before they ran.
inline constexpr std::size_t kMaxDevices = 10000;
// A tick at least once a day; a longer one is a mistaken unit.
inline constexpr int kMaxTickSeconds = 86400;

// A passphrase-file path (appSetting.auth_passphrase_file,
// priv_passphrase_file) may start with this variable, which systemd sets for
// a service given LoadCredential=: the runner, as host, puts its value in
// place before the plug-in sees the settings. Nowhere else is it read.
inline constexpr const char* kCredentialsVariable = "${CREDENTIALS_DIRECTORY}";

// What load_config does with kCredentialsVariable: puts the environment's
// CREDENTIALS_DIRECTORY in its place (refusing the file when it is unset),
// or leaves the values as written (the check, which resolves them itself).
enum class Credentials { FromEnvironment, AsWritten };

// Reads and checks a configuration file: JSON without comments or
// duplicate keys, only the known keys, each of its type. Throws
// ConfigError; touches no file but the one it reads (and the passphrase
// files' metadata).
[[nodiscard]] Config load_config(const std::string& path,
                                 Credentials credentials = Credentials::FromEnvironment);

// The part of a passphrase-file value after kCredentialsVariable and its
// slash ("201.auth" of "${CREDENTIALS_DIRECTORY}/201.auth"): the credential's
// name. None when the value does not start with the variable.
[[nodiscard]] std::optional<std::string> credential_named(const std::string& value);

// Parses configuration text as if read from path (for messages and for
// resolving a relative plug-in path).
[[nodiscard]] Config parse_config(const std::string& text, const std::string& path);

}  // namespace smdhost
