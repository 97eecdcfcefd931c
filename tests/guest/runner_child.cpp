/*
 * Prepares and reads back one run of the runner as a child process. The caller turns its devices
 * into configuration JSON, builds a command line around the runner's own arguments, starts the
 * process itself, and hands the captured output back here to be decoded. The functions share no
 * state.
 */
#include "runner_child.h"

#include <memory>
#include <stdexcept>

#include "process.h"
#include "runner_output.h"

namespace tavrel_test {

std::vector<std::string> runner_command(const std::vector<std::string>& args,
                                        const Environment& env,
                                        const std::vector<std::string>& prefix) {
  std::vector<std::string> command = prefix;
  // env(1) takes the leading NAME=value words as assignments and the first other word as the
  // program, so the variables have to stand between env and the emulator or runner.
  command.emplace_back("/usr/bin/env");
  for (const auto& [name, value] : env) command.push_back(name + "=" + value);
  const std::vector<std::string> runner =
      emulated_command(TAVREL_RUNNER_EMULATOR, TAVREL_RUNNER_PATH, args);
  command.insert(command.end(), runner.begin(), runner.end());
  return command;
}

std::string runner_config(const std::vector<DeviceConfig>& devices, int ticks,
                          double tick_seconds) {
  Json::Value config(Json::objectValue);
  config["plugin"] = TAVREL_PLUGIN_PATH;
  config["tick_seconds"] = tick_seconds;
  config["ticks"] = ticks;
  Json::Value list(Json::arrayValue);
  for (const DeviceConfig& d : devices) {
    Json::Value device(Json::objectValue);
    device["data_id"] = d.data_id;
    device["address"] = d.address;
    device["settings"] = d.settings;
    list.append(device);
  }
  config["devices"] = list;
  return Json::writeString(Json::StreamWriterBuilder(), config);
}

std::vector<std::pair<unsigned, std::vector<unsigned char>>> json_records(const std::string& out) {
  std::vector<std::pair<unsigned, std::vector<unsigned char>>> records;
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  for (const std::string& line : split_lines(out)) {
    Json::Value value;
    std::string errors;
    // One unparsable line throws and the records gathered so far are lost, so stray text on the
    // output fails the caller.
    if (!reader->parse(line.data(), line.data() + line.size(), &value, &errors)) {
      throw std::runtime_error("not a JSON line: " + line);
    }
    // An object without an event reads as an empty string here and is skipped.
    if (value["event"].asString() != "record") continue;
    records.emplace_back(value["device"].asUInt(), from_hex(value["record_hex"].asString()));
  }
  return records;
}

}  // namespace tavrel_test
