// The stand-in host runner as a child process with an environment of the
// test's choosing: net-snmp reads its environment when the plug-in first
// uses it, so each environment needs a process of its own.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <json/json.h>

namespace tavrel_test {

using Environment = std::vector<std::pair<std::string, std::string>>;

// The runner's command line: the armhf emulator (if any), then the runner
// with `args`. Variables in `env` are set for it through env(1); with
// `prefix` the whole command is handed to that program first (e.g. a shell
// that sets up a mount namespace and execs the rest).
std::vector<std::string> runner_command(const std::vector<std::string>& args,
                                        const Environment& env = {},
                                        const std::vector<std::string>& prefix = {});

// A runner configuration for `devices`: each an address and settings JSON.
struct DeviceConfig {
  unsigned data_id;
  std::string address;
  Json::Value settings;
};
std::string runner_config(const std::vector<DeviceConfig>& devices, int ticks, double tick_seconds);

// The records of a --json run, in order: (data id, record bytes).
std::vector<std::pair<unsigned, std::vector<unsigned char>>> json_records(const std::string& out);

}  // namespace tavrel_test
