// How the device's SNMPv3 settings read: which keys, which names they take,
// what makes a combination unusable, and where a passphrase comes from. The
// plug-in and the runner's settings check both read them through here, so a
// setting the plug-in refuses is the one the check warns about, in the same
// words. Nothing here knows the SNMP library; nothing here ever puts a
// passphrase into a text it returns.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <json/json.h>

#include "json_text.h"
#include "local_file.h"
#include "settings_table.h"

namespace v3_settings {

enum class Level { NoAuthNoPriv, AuthNoPriv, AuthPriv };

struct Name {
  std::string_view name;
  bool weak;  // accepted, but the reading warns: broken or retired by its standard
  std::string_view advice = {};  // weak: what to take instead
};

// In the order of Level.
inline constexpr std::string_view kLevels[] = {"noAuthNoPriv", "authNoPriv", "authPriv"};
inline constexpr Name kAuthProtocols[] = {
    {"SHA", false},     {"SHA-224", false}, {"SHA-256", false},
    {"SHA-384", false}, {"SHA-512", false}, {"MD5", true, "prefer SHA-256 or stronger"}};
inline constexpr Name kPrivProtocols[] = {
    {"AES", false}, {"AES-192", false}, {"AES-256", false}, {"DES", true, "prefer AES"}};

[[nodiscard]] constexpr std::string_view level_name(Level level) {
  return kLevels[static_cast<std::size_t>(level)];
}
static_assert(std::size(kLevels) == static_cast<std::size_t>(Level::AuthPriv) + 1);
inline constexpr std::string_view kDefaultAuth = "SHA-256";
inline constexpr std::string_view kDefaultPriv = "AES";
inline constexpr const Name& kDefaultAuthName = kAuthProtocols[2];
inline constexpr const Name& kDefaultPrivName = kPrivProtocols[0];
static_assert(kDefaultAuthName.name == kDefaultAuth && kDefaultPrivName.name == kDefaultPriv);
// The library derives no key from a shorter passphrase (RFC 3414 asks for 8).
inline constexpr std::size_t kMinPassphrase = 8;
// A passphrase file's first line is read up to this many bytes and refused
// beyond: no passphrase is that long, and the read stays bounded.
inline constexpr std::size_t kMaxPassphraseLine = 1024;
// A USM user name is 1 to 32 octets (SnmpAdminString of the USM MIB).
inline constexpr std::size_t kMaxSecurityName = 32;

// The keys the device reads for SNMPv3, beside the others of appSetting.
inline constexpr std::string_view kSecretKeys[] = {"auth_passphrase", "priv_passphrase"};
inline constexpr std::string_view kFileKeys[] = {"auth_passphrase_file", "priv_passphrase_file"};

// The keys only SNMPv3 reads are the v3Only rows of the settings table. One
// of them beside a version that is neither "2c" nor "3" says v3 was meant:
// such a device is refused rather than sent over v2c, which would put its
// community on the wire in the clear.
constexpr bool keys_listed() {
  const std::size_t version = settings_table::index_of(settings_table::kAppSettings, "version");
  if (version == std::size(settings_table::kAppSettings)) return false;
  if (settings_table::kAppSettings[version].v3Only) return false;
  for (std::string_view k : kSecretKeys) {
    const std::size_t i = settings_table::index_of(settings_table::kAppSettings, k);
    if (i == std::size(settings_table::kAppSettings) || !settings_table::kAppSettings[i].v3Only) {
      return false;
    }
  }
  for (std::string_view k : kFileKeys) {
    const std::size_t i = settings_table::index_of(settings_table::kAppSettings, k);
    if (i == std::size(settings_table::kAppSettings) || !settings_table::kAppSettings[i].v3Only) {
      return false;
    }
  }
  return true;
}
static_assert(keys_listed(), "version is an appSetting row, every passphrase key a v3-only one");

[[nodiscard]] inline bool secret_key(std::string_view key) {
  for (std::string_view k : kSecretKeys) {
    if (k == key) return true;
  }
  return false;
}

// A passphrase that wipes its bytes when it goes.
class Secret {
 public:
  Secret() = default;
  Secret(const Secret& other) : text_(other.text_), file_(other.file_) {}
  Secret& operator=(const Secret& other) {
    if (this != &other) {
      wipe();
      text_ = other.text_;
      file_ = other.file_;
    }
    return *this;
  }
  ~Secret() { wipe(); }

  void set(std::string text, std::string file) {
    wipe();
    text_ = std::move(text);
    file_ = std::move(file);
  }
  [[nodiscard]] bool given() const { return !text_.empty(); }
  [[nodiscard]] const std::string& text() const { return text_; }
  // The file it came from; empty when it was inline.
  [[nodiscard]] const std::string& file() const { return file_; }
  // What a check or a line may say about it.
  [[nodiscard]] std::string shown() const {
    return file_.empty() ? std::string("(set)") : "(from " + file_ + ")";
  }

 private:
  void wipe() {
    volatile char* p = text_.data();
    for (std::size_t i = 0; i < text_.size(); ++i) p[i] = 0;
    text_.clear();
  }
  std::string text_;
  std::string file_;
};

struct Reading {
  bool v3 = false;  // version "3"
  // A version that is neither "2c" nor "3", with no SNMPv3 key beside it: the
  // device samples over v2c, and this is the value to name when saying so.
  std::optional<std::string> unknownVersion;
  std::string securityName;
  std::string contextName;
  Level level = Level::AuthPriv;
  std::string authProtocol{kDefaultAuth};
  std::string privProtocol{kDefaultPriv};
  Secret auth;
  Secret priv;
  // Why the settings cannot be used, one line's text naming the key and
  // never a passphrase; empty when they can.
  std::string error;
  // The appSetting key the error is about (without "appSetting.").
  std::string errorKey;
  // Accepted but worth a word: a weak protocol the level uses.
  struct Warning {
    std::string key;   // without "appSetting."
    std::string text;  // "MD5 is broken: prefer SHA-256 or stronger"
  };
  std::vector<Warning> warnings;
};

namespace detail {

inline bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

template <std::size_t N>
std::string names_of(const Name (&names)[N]) {
  std::string out;
  for (const Name& n : names) out += (out.empty() ? "" : ", ") + std::string(n.name);
  return out;
}

// "KEY PATH" and why it could not be opened or examined.
inline std::string failed(const std::string& named, int error) {
  if (error == ELOOP) return named + " is a link loop";
  return named + ": " + std::strerror(error);
}

// Why a passphrase file of this status is refused; empty when it is not.
inline std::string refusal_of(const std::string& named, const struct stat64& st) {
  if (!S_ISREG(st.st_mode)) return named + " is not a file";
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return named + " can be read by group or others (mode " + mode + "): make it 0600 or 0400";
  }
  return {};
}

// The first line of a passphrase file, or the reason it is refused. The file
// is opened as a dictionary is (local_file.h), so a FIFO in its place is
// refused at once, never waited on.
inline std::string read_file(const std::string& key, const std::string& path, std::string& text) {
  const std::string named = "appSetting." + key + " " + path;
  const local_file::Regular file(path.c_str());
  switch (file.outcome()) {
    case local_file::Outcome::Opened:
      break;
    case local_file::Outcome::NotRegular:
      return named + " is not a file";
    case local_file::Outcome::Unknown:
      return failed(named, file.error());
    case local_file::Outcome::Unopenable: {
      if (file.error() == ELOOP) return failed(named, ELOOP);
      // A file we may not open may still be one of the wrong kind or mode,
      // which is what its owner can mend: looking never blocks.
      struct stat64 st {};
      if (::stat64(path.c_str(), &st) != 0) return failed(named, errno);
      if (std::string why = refusal_of(named, st); !why.empty()) return why;
      return named + " cannot be read";
    }
  }
  if (std::string why = refusal_of(named, file.status()); !why.empty()) return why;

  // At most one byte past the bound (a carriage return) and the new line
  // are wanted: any file of that mode may be named, a log or a sparse file
  // of terabytes among them.
  char buffer[kMaxPassphraseLine + 2];
  std::size_t have = 0;
  bool atEnd = false;
  bool unread = false;
  while (have < sizeof buffer && std::memchr(buffer, '\n', have) == nullptr) {
    const ssize_t got = ::read(file.fd(), buffer + have, sizeof buffer - have);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      unread = true;
      break;
    }
    if (got == 0) {
      atEnd = true;
      break;
    }
    have += static_cast<std::size_t>(got);
  }
  const char* newline = static_cast<const char*>(std::memchr(buffer, '\n', have));
  std::size_t length = newline != nullptr ? static_cast<std::size_t>(newline - buffer) : have;
  const bool ended = newline != nullptr || atEnd;
  if (ended && length > 0 && buffer[length - 1] == '\r') --length;
  if (ended && !unread && length <= kMaxPassphraseLine) {
    text.reserve(kMaxPassphraseLine + 1);  // no copy left behind by a growth
    text.assign(buffer, length);
  }
  // What was read past the line may be a later passphrase.
  volatile char* wipe = buffer;
  for (std::size_t i = 0; i < have; ++i) wipe[i] = 0;
  if (unread) return named + " cannot be read";
  if (!ended || length > kMaxPassphraseLine) {
    return named + " has a first line longer than " + std::to_string(kMaxPassphraseLine) + " bytes";
  }
  return {};
}

// A passphrase from its inline key or its file key; an error text when both
// or a refused file are given, with the key it is about in errorKey.
inline std::string read_secret(const Json::Value& app, const std::string& key, Secret& out,
                               std::string& errorKey) {
  const std::string fileKey = key + "_file";
  const std::optional<std::string> inline_text = json_text::given_text(app, key);
  const std::optional<std::string> file = json_text::given_text(app, fileKey);
  const bool hasInline = inline_text && !inline_text->empty();
  const bool hasFile = file && !file->empty();
  if (hasInline && hasFile) {
    errorKey = key;
    return "appSetting." + key + " and appSetting." + fileKey + " are both given: keep one";
  }
  if (hasInline) {
    out.set(*inline_text, "");
    return {};
  }
  if (hasFile) {
    std::string text;
    std::string error = read_file(fileKey, *file, text);
    Secret holder;
    holder.set(std::move(text), *file);  // wiped when it goes
    if (!error.empty()) {
      errorKey = fileKey;
      return error;
    }
    out = holder;
  }
  return {};
}

}  // namespace detail

// Whether an appSetting object selects SNMPv3: only version "3" does.
[[nodiscard]] inline bool selects_v3(const Json::Value& app) {
  return json_text::given_text(app, "version").value_or(std::string()) == "3";
}

// Reads the SNMPv3 keys of an appSetting object. Only version "3" selects
// SNMPv3. With version absent, null, "" or "2c" the reading says v3 = false
// and holds nothing else of use; with another version it says the same and
// holds the value in unknownVersion, unless an SNMPv3 key is given beside it:
// then it is an error.
[[nodiscard]] inline Reading read(const Json::Value& app) {
  Reading r;
  const std::optional<std::string> version = json_text::given_text(app, "version");
  if (!version || *version == "2c" || version->empty()) return r;
  if (*version != "3") {
    const std::string text = "appSetting.version \"" + *version + "\" is neither \"2c\" nor \"3\"";
    for (const settings_table::Setting& row : settings_table::kAppSettings) {
      if (row.v3Only && !json_text::member(app, row.key).isNull()) {
        r.errorKey = "version";
        r.error = text;
        return r;
      }
    }
    r.unknownVersion = *version;
    return r;
  }
  r.v3 = true;
  const auto text = [&app](std::string_view key) {
    return json_text::given_text(app, key).value_or(std::string());
  };
  r.securityName = text("security_name");
  r.contextName = text("context_name");
  if (r.securityName.empty()) {
    r.errorKey = "security_name";
    r.error = "appSetting.security_name is missing: version 3 needs the user name";
    return r;
  }
  if (r.securityName.size() > kMaxSecurityName) {
    r.errorKey = "security_name";
    r.error = "appSetting.security_name is longer than 32 bytes";
    return r;
  }
  if (const std::string level = text("security_level"); !level.empty()) {
    bool known = false;
    for (std::size_t i = 0; i < std::size(kLevels); ++i) {
      if (detail::same_name(level, kLevels[i])) {
        r.level = static_cast<Level>(i);
        known = true;
      }
    }
    if (!known) {
      r.errorKey = "security_level";
      r.error = "appSetting.security_level \"" + level +
                "\" is none of noAuthNoPriv, authNoPriv, authPriv";
      return r;
    }
  }
  // The protocol's row, or null (with the error set) for a name not listed.
  const auto protocol = [&r, &text](std::string_view key, const auto& names, const Name& fallback,
                                    std::string& out) -> const Name* {
    const std::string given = text(key);
    if (given.empty()) return &fallback;
    for (const Name& n : names) {
      if (!detail::same_name(given, n.name)) continue;
      out = std::string(n.name);
      return &n;
    }
    r.errorKey = std::string(key);
    r.error = "appSetting." + std::string(key) + " \"" + given + "\" is none of " +
              detail::names_of(names);
    return nullptr;
  };
  const Name* const authName =
      protocol("auth_protocol", kAuthProtocols, kDefaultAuthName, r.authProtocol);
  if (authName == nullptr) return r;
  const Name* const privName =
      protocol("priv_protocol", kPrivProtocols, kDefaultPrivName, r.privProtocol);
  if (privName == nullptr) return r;
  if (r.error = detail::read_secret(app, "auth_passphrase", r.auth, r.errorKey); !r.error.empty()) {
    return r;
  }
  if (r.error = detail::read_secret(app, "priv_passphrase", r.priv, r.errorKey); !r.error.empty()) {
    return r;
  }

  const bool auth = r.level != Level::NoAuthNoPriv;
  const bool priv = r.level == Level::AuthPriv;
  // A file given with an empty first line (a passphrase on a later line, say)
  // is named as such, not taken for a key left out.
  if (auth && !r.auth.given() && !r.auth.file().empty()) {
    r.errorKey = "auth_passphrase_file";
    r.error = "appSetting.auth_passphrase_file " + r.auth.file() + " has an empty first line";
    return r;
  }
  if (priv && !r.priv.given() && !r.priv.file().empty()) {
    r.errorKey = "priv_passphrase_file";
    r.error = "appSetting.priv_passphrase_file " + r.priv.file() + " has an empty first line";
    return r;
  }
  // A level that needs a passphrase none of the keys gives is the level's fault.
  if (auth && !r.auth.given()) {
    r.errorKey = "security_level";
    r.error = std::string(level_name(r.level)) +
              " without an authentication passphrase "
              "(appSetting.auth_passphrase or auth_passphrase_file)";
    return r;
  }
  if (priv && !r.priv.given()) {
    r.errorKey = "security_level";
    r.error =
        "authPriv without a privacy passphrase (appSetting.priv_passphrase or "
        "priv_passphrase_file)";
    return r;
  }
  if (auth && r.auth.text().size() < kMinPassphrase) {
    r.errorKey = "auth_passphrase";
    r.error = "appSetting.auth_passphrase " + r.auth.shown() + " is shorter than 8 characters";
    return r;
  }
  if (priv && r.priv.text().size() < kMinPassphrase) {
    r.errorKey = "priv_passphrase";
    r.error = "appSetting.priv_passphrase " + r.priv.shown() + " is shorter than 8 characters";
    return r;
  }
  const auto weak = [&r](std::string_view key, const Name& n) {
    if (n.weak) {
      r.warnings.push_back(
          {std::string(key), std::string(n.name) + " is broken: " + std::string(n.advice)});
    }
  };
  if (auth) weak("auth_protocol", *authName);
  if (priv) weak("priv_protocol", *privName);
  return r;
}

}  // namespace v3_settings
