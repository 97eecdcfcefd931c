// The parts of `smdhost check`, one concern each. Every part renders what
// the plug-in's own readings (settings_table.h, v3_settings.h,
// dictionary_file.h) say of a device's settings: none decides a range, a
// default or a file on its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <json/json.h>

#include "check.h"
#include "config.h"
#include "settings_table.h"

namespace smdhost::check_parts {

// Where one device's findings go, each under the device's label.
class Findings {
 public:
  Findings(const DeviceConfig& device, std::vector<Finding>& out)
      : device_(device), out_(out), label_("device " + std::to_string(device.data_id)) {}

  void warn(const std::string& key, const std::string& text) {
    add(Finding::Severity::Warning, key, text);
  }
  void note(const std::string& key, const std::string& text) {
    add(Finding::Severity::Note, key, text);
  }
  [[nodiscard]] const DeviceConfig& device() const { return device_; }

 private:
  void add(Finding::Severity severity, const std::string& key, const std::string& text) {
    out_.push_back({severity, label_, key, text, device_.data_id});
  }
  const DeviceConfig& device_;
  std::vector<Finding>& out_;
  std::string label_;
};

// Text helpers (check_text.cpp).
[[nodiscard]] std::string quoted(const std::string& text);
// Edit distance between two keys, letters compared without case.
[[nodiscard]] std::size_t distance(std::string_view a, std::string_view b);
// Whether key is near enough to name to be taken for a misspelling of it.
[[nodiscard]] bool near_miss(std::string_view key, std::string_view name);
// "unknown key, the plug-in ignores it", naming the nearest key of the table
// when it is a near miss.
[[nodiscard]] std::string unknown_key_text(const std::string& key,
                                           const settings_table::Setting* table, std::size_t size);
template <std::size_t N>
[[nodiscard]] std::string unknown_key_text(const std::string& key,
                                           const settings_table::Setting (&table)[N]) {
  return unknown_key_text(key, table, N);
}
// Every text of the settings, keys included, that is not UTF-8.
void check_texts(Findings& findings, const std::string& where, const Json::Value& value);
// Top-level keys near a section the plug-in reads.
void check_sections(Findings& findings, const Json::Value& settings);

// How a value of row's kind reads, when that is not plainly a number
// (check_numbers.cpp).
void check_value(Findings& findings, const std::string& key, const settings_table::Setting& row,
                 const Json::Value& value);

// The SNMPv3 keys of an appSetting object (check_v3.cpp).
void check_v3(Findings& findings, const Json::Value& app);
// Puts in place of ${CREDENTIALS_DIRECTORY} in app's passphrase-file paths
// the credential's source, or the environment's folder. False, with a note
// saying why, when one is neither: its file cannot be checked.
[[nodiscard]] bool resolve_credentials(Findings& findings, Json::Value& app,
                                       const CredentialSources& credentials);
// Passphrases written inline in a configuration file that group or others
// may read (mode: the file's permission bits) (check_v3.cpp).
void check_inline_secrets(Findings& findings, const Json::Value& app, const std::string& path,
                          unsigned mode);

// The thresholdSetting of a mode-5 device (check_mode_five.cpp).
void check_mode_five(Findings& findings, bool checkValues);

// The dictionary file of a mode-1 device (check_dictionary.cpp).
void check_mode_one(Findings& findings, bool checkValues);

// The device's address, in the forms the session's transport takes
// (check_address.cpp).
void check_address(Findings& findings);

}  // namespace smdhost::check_parts
