// Text helpers of the check, and the checks of texts themselves: keys near
// a section's name, texts that are not UTF-8.
#include <algorithm>
#include <cctype>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "check_parts.h"
#include "utf8.h"
#include "v3_settings.h"

namespace smdhost::check_parts {

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

std::size_t distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                        std::tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

bool near_miss(std::string_view key, std::string_view name) {
  return distance(key, name) <= std::max<std::size_t>(2, key.size() / 3);
}

std::string unknown_key_text(const std::string& key, const settings_table::Setting* table,
                             std::size_t size) {
  const settings_table::Setting* best = nullptr;
  std::size_t bestDistance = 0;
  for (std::size_t i = 0; i < size; ++i) {
    const std::size_t d = distance(key, table[i].key);
    if (best == nullptr || d < bestDistance) {
      best = &table[i];
      bestDistance = d;
    }
  }
  std::string text = "unknown key, the plug-in ignores it";
  // Only a near miss is worth naming.
  if (best != nullptr && near_miss(key, best->key)) {
    text += "; did you mean " + quoted(std::string(best->key)) + "?";
  }
  return text;
}

namespace {

bool secret_path(const std::string& where) {
  static const std::string kApp = "appSetting.";
  return where.compare(0, kApp.size(), kApp) == 0 &&
         v3_settings::secret_key(std::string_view(where).substr(kApp.size()));
}

}  // namespace

// The plug-in keeps the bytes, but every output of the runner (the table,
// JSON lines, the exporter's labels) shows each bad byte as U+FFFD.
void check_texts(Findings& findings, const std::string& where, const Json::Value& value) {
  const auto key_of = [&](const std::string& part) {
    return where.empty() ? part : where + "." + part;
  };
  if (value.isObject()) {
    for (const std::string& name : value.getMemberNames()) {
      const std::string key = key_of(valid_utf8(name));
      if (valid_utf8(name) != name) {
        findings.warn(key,
                      "the key is not UTF-8: the output shows it as " + quoted(valid_utf8(name)));
      }
      check_texts(findings, key, value[name]);
    }
  } else if (value.isArray()) {
    for (Json::ArrayIndex i = 0; i < value.size(); ++i) {
      check_texts(findings, where + "[" + std::to_string(i) + "]", value[i]);
    }
  } else if (value.isString()) {
    const std::string text = value.asString();
    const std::string clean = valid_utf8(text);
    // A passphrase's bytes are the key: said to be there, never shown.
    if (clean != text && secret_path(where)) {
      findings.warn(where, "is not UTF-8: the plug-in uses its bytes as they are");
    } else if (clean != text) {
      findings.warn(where,
                    "is not UTF-8: the plug-in keeps its bytes, the output (alarms, labels) "
                    "shows it as " +
                        quoted(clean));
    }
  }
}

// A top-level key near one of the sections the plug-in reads is taken for
// a misspelling of it: the plug-in ignores it, and the section's defaults
// apply (appSettings makes a mode-1 device with the built-in community).
// Keys far from both may be the host's own and pass.
void check_sections(Findings& findings, const Json::Value& settings) {
  if (!settings.isObject()) return;
  static constexpr std::string_view kSections[] = {"appSetting", "thresholdSetting"};
  for (const std::string& name : settings.getMemberNames()) {
    if (std::find(std::begin(kSections), std::end(kSections), name) != std::end(kSections)) {
      continue;
    }
    for (std::string_view section : kSections) {
      if (!near_miss(name, section)) continue;
      findings.warn(valid_utf8(name), "unknown section, the plug-in ignores it; did you mean " +
                                          quoted(std::string(section)) + "?");
      break;
    }
  }
}

}  // namespace smdhost::check_parts
