/*
 * Turns a configuration file into a list of findings, then into text lines, an exit status or log
 * lines. check_config loads the file: a ConfigError gives a single Unusable finding, otherwise
 * check_device goes through the devices in file order and appends to one shared vector through a
 * Findings object that adds the device's label. The check_parts functions do the judging, and they
 * can only warn or note, so Unusable always means a failed load. log_start_check runs the same
 * check without credential sources and sends the result to the log.
 */
#include "check.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>

#include <json/json.h>

#include "check_parts.h"
#include "config.h"
#include "json_text.h"
#include "runner_log.h"
#include "settings_table.h"

namespace smdhost {
namespace {

using check_parts::Findings;

// The members of appSetting: unknown keys, and how each known one reads.
void check_app_setting(Findings& findings, const Json::Value& app) {
  for (const std::string& name : app.getMemberNames()) {
    const std::string key = "appSetting." + name;
    const settings_table::Setting* row = settings_table::find(settings_table::kAppSettings, name);
    if (row == nullptr) {
      findings.warn(key, check_parts::unknown_key_text(name, settings_table::kAppSettings));
      continue;
    }
    const Json::Value& value = app[name];
    // The table lookup comes first, so an unknown key is reported even when its value is null; a
    // known key set to null gives no finding.
    if (value.isNull()) continue;
    check_parts::check_value(findings, key, *row, value);
  }
}

// One device's findings, in the order they are listed.
void check_device(const DeviceConfig& device, const Config& config, unsigned file_mode,
                  const CredentialSources& credentials,
                  std::vector<Finding>& out) {
  Findings findings(device, out);
  check_parts::check_address(findings);
  check_parts::check_texts(findings, "", device.settings);
  check_parts::check_sections(findings, device.settings);
  const Json::Value& app = json_text::member(device.settings, "appSetting");
  if (!app.isNull() && !app.isObject()) {
    findings.warn("appSetting", "is not an object: the plug-in reads none of it");
  }
  if (app.isObject()) {
    check_app_setting(findings, app);
    // The files as the service will see them: the credentials' sources.
    Json::Value served = app;
    // served is a copy because this call rewrites its passphrase-file paths. On false the reason
    // is already noted and check_v3 is skipped, as it would have no file to look at.
    if (check_parts::resolve_credentials(findings, served, credentials)) {
      check_parts::check_v3(findings, served);
    }
    check_parts::check_inline_secrets(findings, app, config.path, file_mode);
  }
  // The values a device holds after its first reading of these settings.
  const long long mode = settings_table::read_integer(app, settings_table::app_row::b_mode).value;
  const bool checkValues =
      settings_table::read_integer(app, settings_table::app_row::check_values).value != 0;
  // At most one of these runs; in any other mode neither thresholds, dictionary nor checkValues
  // leads to a finding here.
  if (mode == 5) check_parts::check_mode_five(findings, checkValues);
  if (mode == 1) check_parts::check_mode_one(findings, checkValues);
}

}  // namespace

std::vector<Finding> check_config(const std::string& path, const CredentialSources& credentials) {
  std::vector<Finding> findings;
  Config config;
  try {
    config = load_config(path, Credentials::AsWritten);
  } catch (const ConfigError& e) {
    // With device, key and data id left empty, format_finding prints just the prefix and the error
    // text.
    findings.push_back({Finding::Severity::Unusable, "", "", e.what(), std::nullopt});
    return findings;
  }
  // Who may read the file, for the passphrases written in it.
  struct stat st {};
  // When stat fails the mode is 0, which has no group or other bits set.
  const unsigned mode = stat(path.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode) : 0u;
  for (const DeviceConfig& device : config.devices) check_device(device, config, mode, credentials, findings);
  return findings;
}

std::string format_finding(const Finding& finding) {
  std::string line = "smdhost: check: ";
  if (!finding.device.empty()) line += finding.device + ": ";
  if (!finding.key.empty()) line += finding.key + ": ";
  return line + finding.text;
}

int check_exit_status(const std::vector<Finding>& findings) {
  int status = 0;
  for (const Finding& f : findings) {
    if (f.severity == Finding::Severity::Note) continue;
    // The worst finding decides, whatever the order: Warning, Unusable, Warning gives 1, 2, 2.
    status = std::max(status, f.severity == Finding::Severity::Unusable ? 2 : 1);
  }
  return status;
}

bool log_start_check(const std::string& path, bool notes) {
  const std::vector<Finding> findings = check_config(path);
  const bool unusable = check_exit_status(findings) == 2;
  if (unusable && !notes) return false;
  for (const Finding& f : findings) {
    if (f.severity == Finding::Severity::Note && !notes) continue;
    const LogLevel level = f.severity == Finding::Severity::Note      ? LogLevel::Info
                           : f.severity == Finding::Severity::Warning ? LogLevel::Warning
                                                                      : LogLevel::Error;
    // One text for both outputs: the line after the runner's own prefix.
    static const std::string kPrefix = "smdhost: ";
    const std::string line = format_finding(f);
    // Cuts the leading "smdhost: ", so "smdhost: check: device 7: ..." is logged as "check: device
    // 7: ...".
    log_line(level, f.data_id,
             line.compare(0, kPrefix.size(), kPrefix) == 0 ? line.substr(kPrefix.size()) : line);
  }
  return unusable;
}

}  // namespace smdhost
