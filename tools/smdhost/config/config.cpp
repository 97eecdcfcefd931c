#include "config.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string_view>

#include <json/reader.h>
#include <json/value.h>

#include "json_text.h"
#include "v3_settings.h"

namespace smdhost {
namespace {

[[noreturn]] void fail(const std::string& path, const std::string& problem) {
  throw ConfigError(path + ": " + problem);
}

// Line and column (from 1) of a byte offset, for JSON syntax errors: lines
// end at '\n' only.
std::string position(const std::string& text, std::size_t offset) {
  int line = 1;
  int column = 1;
  for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 1;
    } else {
      ++column;
    }
  }
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

std::string one_line(std::string text) {
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// The first error of jsoncpp's report ("* Line L, Column C\n  MESSAGE\n..."):
// the byte offset it points at and its message.
struct JsonError {
  std::size_t offset = 0;
  std::string message;
};

// The offset of jsoncpp's line and column in text. jsoncpp ends a line at
// "\r\n", '\r' or '\n' and counts columns in bytes.
std::size_t offset_of(const std::string& text, long line, long column) {
  std::size_t i = 0;
  for (long at = 1; at < line && i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    if (text[i] == '\r' || text[i] == '\n') ++at;
  }
  return i + static_cast<std::size_t>(column - 1);
}

// The number at report[at] followed by after, or 0; at moves past both.
long number_then(const std::string& report, std::size_t& at, const char* after) {
  const char* start = report.c_str() + at;
  char* end = nullptr;
  const long n = std::strtol(start, &end, 10);
  const std::size_t length = std::strlen(after);
  if (end == start || report.compare(at + (end - start), length, after) != 0) return 0;
  at += static_cast<std::size_t>(end - start) + length;
  return n;
}

std::optional<JsonError> first_error(const std::string& text, const std::string& report) {
  const std::string head = "* Line ";
  if (report.rfind(head, 0) != 0) return std::nullopt;
  std::size_t at = head.size();
  const long line = number_then(report, at, ", Column ");
  const long column = line < 1 ? 0 : number_then(report, at, "\n  ");
  if (column < 1) return std::nullopt;
  const std::size_t end = report.find('\n', at);
  return JsonError{offset_of(text, line, column),
                   report.substr(at, end == std::string::npos ? std::string::npos : end - at)};
}

// Why jsoncpp refused text, as one line: "invalid JSON at line L, column C:
// MESSAGE" for a syntax error; jsoncpp's own report, places included, for a
// duplicate key or text after the value.
std::string json_problem(const std::string& text, const Json::Value& partial,
                         const std::string& report) {
  const std::string syntax = "Syntax error: value, object or array expected.";
  // A byte order mark is skipped only in a file that reads; in one that
  // does not, it is reported as the first byte that is no JSON.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) {
    return "invalid JSON at " + position(text, 0) + ": " + syntax;
  }
  const std::optional<JsonError> error = first_error(text, report);
  if (!error) return "invalid JSON: " + one_line(report);
  const std::string& message = error->message;
  if (message.rfind("Duplicate key: ", 0) == 0) return "invalid JSON: " + one_line(report);
  if (message == "Extra non-whitespace after JSON value.") {
    // The value before it was read whole; only one that is no object or
    // array is wrong in itself, and that is the first thing to fix.
    if (partial.isObject() || partial.isArray()) return "invalid JSON: " + one_line(report);
    return "invalid JSON at " + position(text, 0) +
           ": A valid JSON document must be either an array or an object value.";
  }
  // JSON has no '+' before a number: where jsoncpp could not read one as a
  // number, the value itself is what is wrong.
  const std::string not_a_number = "' is not a number.";
  const bool plus_number =
      message.rfind("'+", 0) == 0 && message.size() > not_a_number.size() &&
      message.compare(message.size() - not_a_number.size(), not_a_number.size(), not_a_number) == 0;
  return "invalid JSON at " + position(text, error->offset) + ": " +
         (plus_number ? syntax : one_line(message));
}

// A key as JSON writes it, so that any key reads back from the one-line
// message: quotes, backslashes and control characters escaped.
std::string quoted_key(const std::string& key) {
  std::string out = "\"";
  for (const char c : key) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (u < 0x20 || u == 0x7F) {
      char escape[8];
      std::snprintf(escape, sizeof(escape), "\\u%04x", u);
      out += escape;
    } else {
      out += c;
    }
  }
  return out + '"';
}

void only_keys(const std::string& path, const Json::Value& object, const std::string& where,
               std::initializer_list<const char*> known) {
  for (const std::string& name : object.getMemberNames()) {
    bool found = false;
    for (const char* k : known) found = found || name == k;
    if (!found) {
      std::string list;
      for (const char* k : known) list += std::string(list.empty() ? "" : ", ") + k;
      fail(path, "unknown key " + quoted_key(name) + (where.empty() ? "" : " in " + where) +
                     " (known: " + list + ")");
    }
  }
}

const char* type_name(const Json::Value& v) {
  switch (v.type()) {
    case Json::nullValue:
      return "null";
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:
      return "a number";
    case Json::stringValue:
      return "a string";
    case Json::booleanValue:
      return "a boolean";
    case Json::arrayValue:
      return "an array";
    case Json::objectValue:
      return "an object";
  }
  return "?";
}

[[noreturn]] void wrong_type(const std::string& path, const std::string& key, const char* wanted,
                             const Json::Value& got) {
  fail(path, key + ": expected " + wanted + ", got " + type_name(got));
}

std::string folder_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Identity, mode, owner, size and times of each passphrase file named (never
// its contents): any write, rename over it or chmod changes the change time.
std::string passphrase_files_stamp(const Json::Value& settings) {
  const Json::Value& app = json_text::member(settings, "appSetting");
  std::string stamp;
  if (!v3_settings::selects_v3(app)) return stamp;  // files unread
  for (const std::string_view key : v3_settings::kFileKeys) {
    const std::optional<std::string> file = json_text::given_text(app, key);
    if (!file || file->empty()) continue;
    struct stat st {};
    if (stat(file->c_str(), &st) != 0) {
      stamp += std::string(key) + " errno " + std::to_string(errno) + ";";
      continue;
    }
    for (const long long v :
         {static_cast<long long>(st.st_dev), static_cast<long long>(st.st_ino),
          static_cast<long long>(st.st_mode), static_cast<long long>(st.st_uid),
          static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
          static_cast<long long>(st.st_mtim.tv_nsec), static_cast<long long>(st.st_ctim.tv_sec),
          static_cast<long long>(st.st_ctim.tv_nsec)}) {
      stamp += std::to_string(v) + " ";
    }
    stamp += ";";
  }
  return stamp;
}

// Puts dir in place of kCredentialsVariable at the start of each device's
// passphrase-file paths; without dir, the first such value is refused.
void expand_credentials(const std::string& path, std::vector<DeviceConfig>& devices,
                        const char* dir) {
  const std::string variable = kCredentialsVariable;
  for (std::size_t i = 0; i < devices.size(); ++i) {
    Json::Value& settings = devices[i].settings;
    if (!settings.isMember("appSetting") || !settings["appSetting"].isObject()) continue;
    Json::Value& app = settings["appSetting"];
    for (const std::string_view key : v3_settings::kFileKeys) {
      const std::string name(key);
      if (!app.isMember(name) || !app[name].isString()) continue;
      const std::string value = app[name].asString();
      if (value.compare(0, variable.size(), variable) != 0) continue;
      if (dir == nullptr || *dir == '\0') {
        fail(path, "devices[" + std::to_string(i) + "].settings.appSetting." + name + ": " +
                       variable + " is not set (systemd sets it for LoadCredential=)");
      }
      app[name] = dir + value.substr(variable.size());
    }
  }
}

}  // namespace

std::optional<std::string> credential_named(const std::string& value) {
  const std::string variable = kCredentialsVariable;
  if (value.compare(0, variable.size(), variable) != 0) return std::nullopt;
  std::string rest = value.substr(variable.size());
  while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
  return rest;
}

Config parse_config(const std::string& text, const std::string& path) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  builder.settings_["stackLimit"] = kMaxConfigDepth;
  if (text.size() > kMaxConfigBytes) {
    fail(path, "larger than " + std::to_string(kMaxConfigBytes) + " bytes");
  }
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  bool parsed = false;
  try {
    parsed = reader->parse(text.data(), text.data() + text.size(), &root, &errors);
  } catch (const Json::Exception&) {
    // The reader's only throw: the nesting limit.
    fail(path, "nested deeper than " + std::to_string(kMaxConfigDepth) + " levels");
  }
  if (!parsed) fail(path, json_problem(text, root, errors));
  if (!root.isObject()) wrong_type(path, "the top level", "an object", root);
  only_keys(path, root, "", {"plugin", "tick_seconds", "ticks", "devices"});

  Config config;
  config.path = path;

  const Json::Value& plugin = root["plugin"];
  if (plugin.isNull()) fail(path, "missing key \"plugin\"");
  if (!plugin.isString()) wrong_type(path, "plugin", "a string", plugin);
  config.plugin = plugin.asString();
  if (config.plugin.empty()) fail(path, "plugin: empty path");
  if (config.plugin.front() != '/') config.plugin = folder_of(path) + "/" + config.plugin;

  const Json::Value& tick = root["tick_seconds"];
  if (tick.isNull()) fail(path, "missing key \"tick_seconds\"");
  if (!tick.isNumeric() || tick.isBool()) wrong_type(path, "tick_seconds", "a number", tick);
  config.tick_seconds = tick.asDouble();
  if (!(config.tick_seconds > 0) || config.tick_seconds > kMaxTickSeconds) {
    fail(path, "tick_seconds: must be above 0 and at most " + std::to_string(kMaxTickSeconds) +
                   ", got " + tick.asString());
  }

  if (root.isMember("ticks")) {
    const Json::Value& ticks = root["ticks"];
    if (!ticks.isUInt64() || ticks.isBool()) {
      wrong_type(path, "ticks", "a whole number of at least 1", ticks);
    }
    if (ticks.asUInt64() == 0) fail(path, "ticks: must be at least 1");
    config.ticks = ticks.asUInt64();
  }

  const Json::Value& devices = root["devices"];
  if (devices.isNull()) fail(path, "missing key \"devices\"");
  if (!devices.isArray()) wrong_type(path, "devices", "an array", devices);
  if (devices.empty()) fail(path, "devices: no device configured");
  if (devices.size() > kMaxDevices) {
    fail(path, "devices: " + std::to_string(devices.size()) + " devices, more than the " +
                   std::to_string(kMaxDevices) + " one runner takes");
  }

  std::set<std::uint32_t> ids;
  for (Json::ArrayIndex i = 0; i < devices.size(); ++i) {
    const std::string where = "devices[" + std::to_string(i) + "]";
    const Json::Value& d = devices[i];
    if (!d.isObject()) wrong_type(path, where, "an object", d);
    only_keys(path, d, where, {"data_id", "address", "settings"});

    DeviceConfig device;
    const Json::Value& id = d["data_id"];
    if (id.isNull()) fail(path, where + ": missing key \"data_id\"");
    if (!id.isUInt() || id.isBool()) {
      wrong_type(path, where + ".data_id", "an unsigned 32-bit integer", id);
    }
    device.data_id = id.asUInt();
    if (!ids.insert(device.data_id).second) {
      fail(path,
           where + ".data_id: " + std::to_string(device.data_id) + " is used by an earlier device");
    }

    const Json::Value& address = d["address"];
    if (address.isNull()) fail(path, where + ": missing key \"address\"");
    if (!address.isString()) wrong_type(path, where + ".address", "a string", address);
    device.address = address.asString();
    if (device.address.empty()) fail(path, where + ".address: empty");

    if (d.isMember("settings")) {
      const Json::Value& settings = d["settings"];
      if (!settings.isObject()) wrong_type(path, where + ".settings", "an object", settings);
      device.settings = settings;
    } else {
      device.settings = Json::Value(Json::objectValue);
    }
    config.devices.push_back(std::move(device));
  }
  return config;
}

Config load_config(const std::string& path, Credentials credentials) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail(path, std::string("cannot read: ") + std::strerror(errno));
  // Read at most one byte past the limit, so a huge file is refused early.
  std::string text;
  char chunk[65536];
  while (in && text.size() <= kMaxConfigBytes) {
    in.read(chunk, sizeof(chunk));
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
  }
  if (in.bad()) fail(path, std::string("cannot read: ") + std::strerror(errno));
  Config config = parse_config(text, path);
  if (credentials == Credentials::FromEnvironment) {
    expand_credentials(path, config.devices, std::getenv("CREDENTIALS_DIRECTORY"));
  }
  for (DeviceConfig& d : config.devices) d.passphrase_files = passphrase_files_stamp(d.settings);
  return config;
}

}  // namespace smdhost
