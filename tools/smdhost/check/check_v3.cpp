// How the check renders the plug-in's SNMPv3 reading: passphrase files
// included, a passphrase shown only as "(set)" or "(from FILE)".
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "check_parts.h"
#include "json_text.h"
#include "utf8.h"
#include "v3_settings.h"

namespace smdhost::check_parts {

// Turns the SNMPv3 part of a device's appSetting into findings, from three sides. check_v3 reports
// what v3_settings::read makes of the settings, resolve_credentials replaces credential references
// in the same JSON with file paths, and check_inline_secrets looks for passphrases written into a
// configuration that group or others can read. resolve_credentials edits app in place, so it has
// to run before check_v3 for the reading to see the replaced paths.
void check_v3(Findings& findings, const Json::Value& app) {
  static const std::string kApp = "appSetting.";
  const v3_settings::Reading r = v3_settings::read(app);
  if (!r.error.empty()) {
    // A refused reading ends here: the summary below would describe settings that do not take
    // effect.
    findings.warn(kApp + r.errorKey,
                  "SNMPv3 settings refused: " + r.error + "; the plug-in runs no rounds");
    return;
  }
  if (!r.v3) {
    if (r.unknownVersion) {
      findings.warn(kApp + "version",
                    quoted(valid_utf8(*r.unknownVersion)) +
                        " is neither \"2c\" nor \"3\": the plug-in samples over SNMPv2c");
    }
    for (const std::string& name : app.getMemberNames()) {
      // A key set to null counts as not given and draws no warning.
      if (app[name].isNull()) continue;
      const settings_table::Setting* row = settings_table::find(settings_table::kAppSettings, name);
      if (row != nullptr && row->v3Only) {
        findings.warn(kApp + name, "is for version 3 only: with version 2c the plug-in ignores it");
      }
    }
    return;
  }
  for (const v3_settings::Reading::Warning& w : r.warnings) findings.warn(kApp + w.key, w.text);
  const std::string level(v3_settings::level_name(r.level));
  std::string text = "SNMPv3 as user " + quoted(valid_utf8(r.securityName)) + ", " + level;
  // The text grows with the level: NoAuthNoPriv names neither protocol, AuthPriv names both.
  // shown() stands in for the passphrase, which keeps the secret out of the finding.
  if (r.level != v3_settings::Level::NoAuthNoPriv) {
    text += ", " + r.authProtocol + " with passphrase " + r.auth.shown();
  }
  if (r.level == v3_settings::Level::AuthPriv) {
    text += ", " + r.privProtocol + " with passphrase " + r.priv.shown();
  }
  if (!r.contextName.empty()) text += ", context " + quoted(valid_utf8(r.contextName));
  findings.note(kApp + "version", text);
  // A passphrase the level does not use is read for nothing.
  const bool auth = r.level != v3_settings::Level::NoAuthNoPriv;
  const bool priv = r.level == v3_settings::Level::AuthPriv;
  if (!auth && r.auth.given()) {
    findings.warn(kApp + "auth_passphrase", level + " does not use it");
  }
  if (!priv && r.priv.given()) {
    findings.warn(kApp + "priv_passphrase", level + " does not use it");
  }
}

// Looks for a credential's file first among the sources the caller gave, then under
// CREDENTIALS_DIRECTORY. Returns false when at least one reference found neither and stays in app
// as written.
bool resolve_credentials(Findings& findings, Json::Value& app,
                         const CredentialSources& credentials) {
  static const std::string kApp = "appSetting.";
  const std::string variable = kCredentialsVariable;
  bool resolved = true;
  for (const std::string_view key : v3_settings::kFileKeys) {
    const std::string name(key);
    // asString throws on an object or array, so values that are not strings are passed over.
    if (!app.isMember(name) || !app[name].isString()) continue;
    const std::string value = app[name].asString();
    const std::optional<std::string> credential = credential_named(value);
    if (!credential) continue;
    const std::string* source = nullptr;
    for (const auto& [given, file] : credentials) {
      // There is no break, so of two sources with the same name the last one counts.
      if (given == *credential) source = &file;
    }
    if (source != nullptr) {
      app[name] = *source;
      findings.note(kApp + name, "the service's credential " + quoted(valid_utf8(*credential)) +
                                     ", checked as its source " + valid_utf8(*source));
      continue;
    }
    const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
    if (dir != nullptr && *dir != '\0') {
      // The text after the variable is appended unchanged: with the directory /run/creds, a
      // remainder of /201.auth gives /run/creds/201.auth.
      app[name] = dir + value.substr(variable.size());
      continue;
    }
    findings.note(kApp + name, "cannot check " + valid_utf8(value) + ": " + variable +
                                   " is set only for the service; give --credential " +
                                   valid_utf8(*credential) +
                                   "=FILE as its LoadCredential= names the file");
    // The loop goes on, so that further unresolved keys get their notes in the same pass.
    resolved = false;
  }
  return resolved;
}

void check_inline_secrets(Findings& findings, const Json::Value& app, const std::string& path,
                          unsigned mode) {
  // Mode 0640 leaves 0040 here and goes on; 0600 leaves 0 and ends the check.
  if ((mode & (S_IRGRP | S_IROTH)) == 0) return;
  char octal[8];
  // The mask drops the file type bits, so 0100640 prints as 0640; four digits and the terminator
  // fit the buffer.
  std::snprintf(octal, sizeof octal, "%04o", mode & 07777u);
  // kSecretKeys and kFileKeys are paired by index, so both must keep the same order, or the advice
  // names the wrong file key.
  for (std::size_t i = 0; i < std::size(v3_settings::kSecretKeys); ++i) {
    const std::string key(v3_settings::kSecretKeys[i]);
    const std::optional<std::string> text = json_text::given_text(app, key);
    if (!text || text->empty()) continue;
    findings.warn("appSetting." + key,
                  "written inline in " + path + ", which group or others can read (mode " + octal +
                      "): move it to appSetting." + std::string(v3_settings::kFileKeys[i]) +
                      " (a file at 0600) or make the configuration 0600");
  }
}

}  // namespace smdhost::check_parts
