/*
 * Reads the web configuration, a small subset of YAML with two levels: top-level sections and,
 * indented below them, their entries. read_web_config loads the file and parse_web_config goes
 * through it line by line, using Reader to strip comments, unquote texts and report errors with
 * path and line. What falls outside the subset, such as lists, tabs or unknown and repeated keys,
 * is refused by a MetricsError instead of being skipped. Certificate and key are checked as a pair
 * only after the last line, since they may come in either order.
 */
#include "web_config.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

#include "metrics.h"

namespace smdhost::metrics {
namespace {

// Keys of the form that this runner does not take: named, so that a file
// written for another exporter is refused with the reason.
const std::set<std::string> kUnsupportedTls = {
    "client_auth_type", "client_ca_file", "client_allowed_sans", "min_version",
    "max_version",      "cipher_suites",  "curve_preferences",   "prefer_server_cipher_suites"};

// Holds the path only to name it in errors; line numbers come from the caller and count from 1.
class Reader {
 public:
  Reader(std::string path) : path_(std::move(path)) {}

  [[noreturn]] void fail(std::size_t line, const std::string& problem) const {
    throw MetricsError(path_ + ": line " + std::to_string(line) + ": " + problem);
  }

  // The text of a scalar: quotes taken off, or a plain one trimmed.
  std::string scalar(std::string text, std::size_t line) const {
    if (text.empty()) return text;
    if (text[0] == '\'' || text[0] == '"') {
      const char quote = text[0];
      std::string out;
      std::size_t i = 1;
      for (; i < text.size(); ++i) {
        const char c = text[i];
        // Within single quotes a doubled quote stands for one, so 'it''s' gives it's, and a
        // backslash is an ordinary character.
        if (quote == '\'' && c == '\'') {
          if (i + 1 < text.size() && text[i + 1] == '\'') {
            out += '\'';
            ++i;
            continue;
          }
          break;
        }
        if (quote == '"' && c == '\\' && i + 1 < text.size()) {
          const char e = text[++i];
          if (e != '"' && e != '\\' && e != '/') fail(line, "an escape this file does not take");
          out += e;
          continue;
        }
        if (quote == '"' && c == '"') break;
        out += c;
      }
      // The loop leaves i on the closing quote, so reaching the end of the text means there was
      // none.
      if (i >= text.size()) fail(line, "a quoted text without its closing quote");
      if (i + 1 != text.size()) fail(line, "text after the closing quote");
      return out;
    }
    // These characters begin YAML maps, lists, anchors, aliases, tags and block texts. Taken as
    // plain text they would silently become a wrong value.
    if (text[0] == '{' || text[0] == '[' || text[0] == '&' || text[0] == '*' || text[0] == '!' ||
        text[0] == '|' || text[0] == '>' || text[0] == '-') {
      fail(line, "only plain or quoted texts are taken here, not \"" + text + "\"");
    }
    return text;
  }

  // A line without its comment and trailing blanks (a # outside quotes at
  // the start or after a blank starts a comment).
  static std::string uncommented(const std::string& raw) {
    char quote = 0;
    for (std::size_t i = 0; i < raw.size(); ++i) {
      const char c = raw[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '\'' || c == '"') {
        // A quote opens only at the start or after a blank or colon; the apostrophe in a plain
        // it's would otherwise hide a comment after it.
        if (i == 0 || raw[i - 1] == ' ' || raw[i - 1] == ':') quote = c;
      } else if (c == '#' && (i == 0 || raw[i - 1] == ' ')) {
        return trimmed_end(raw.substr(0, i));
      }
    }
    return trimmed_end(raw);
  }

  // Removing \r as well lets files with CRLF line ends parse, as getline strips only the \n.
  static std::string trimmed_end(std::string s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.pop_back();
    return s;
  }

 private:
  std::string path_;
};

// Keeps the slash so that a name can be appended directly: "/etc/smd/web.yml" gives "/etc/smd/",
// and a bare "web.yml" gives "", which leaves names relative to the working directory.
std::string folder_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

}  // namespace

WebConfig parse_web_config(const std::string& text, const std::string& path) {
  const Reader reader(path);
  WebConfig out;
  std::istringstream lines(text);
  std::string raw;
  std::size_t number = 0;
  std::string section;           // the top-level key the entries belong to
  std::size_t entry_indent = 0;  // the indentation of its entries
  std::set<std::string> sections;
  std::set<std::string> keys;  // of the current section
  std::optional<std::string> cert;
  std::optional<std::string> key;
  std::size_t tls_line = 0;
  while (std::getline(lines, raw)) {
    ++number;
    // Checked on the raw line, so a tab is refused even inside a comment.
    if (raw.find('\t') != std::string::npos) {
      reader.fail(number, "a tab (YAML indents with spaces)");
    }
    const std::string line = Reader::uncommented(raw);
    const std::size_t indent = line.find_first_not_of(' ');
    if (indent == std::string::npos) continue;
    if (line.compare(indent, 3, "---") == 0 && indent == 0 && line.size() == 3) continue;
    if (line[indent] == '-') reader.fail(number, "a list, which this file has no place for");
    // The first colon followed by a blank splits the line, so a plain value may hold further
    // colons. In "  cert_file: a.pem" indent is 2 and colon 11: the name takes 9 characters and
    // the value starts at 13.
    const std::size_t colon = line.find(": ", indent);
    const bool bare = line.back() == ':' && (colon == std::string::npos || colon + 2 > line.size());
    if (colon == std::string::npos && !bare) reader.fail(number, "not a \"key: value\" line");
    // Without a value the key ends before the final colon: "tls_server_config:" has 18 characters,
    // so key_end is 17.
    const std::size_t key_end = colon == std::string::npos ? line.size() - 1 : colon;
    const std::string name = reader.scalar(line.substr(indent, key_end - indent), number);
    const std::string value =
        colon == std::string::npos ? std::string() : reader.scalar(line.substr(colon + 2), number);
    if (indent == 0) {
      if (!sections.insert(name).second) reader.fail(number, "\"" + name + "\" given twice");
      if (name != "tls_server_config" && name != "basic_auth_users") {
        reader.fail(number, "unknown key \"" + name +
                                "\" (this runner takes tls_server_config and basic_auth_users)");
      }
      // Nothing, null and ~ all count as a section without an inline value.
      if (!value.empty() && value != "null" && value != "~") {
        reader.fail(number, "\"" + name + "\" needs its entries on the lines below it");
      }
      section = name;
      // 0 means not yet known: the first entry below sets the indentation, which is at least 1
      // there, and the section's other entries must match it. Each section may choose its own.
      entry_indent = 0;
      keys.clear();
      // Also marks the section as present, so one without entries still fails the pair check after
      // the loop.
      if (name == "tls_server_config") tls_line = number;
      continue;
    }
    if (section.empty()) reader.fail(number, "an indented line outside any key");
    if (entry_indent == 0) entry_indent = indent;
    if (indent != entry_indent) reader.fail(number, "indented unlike the lines before it");
    if (!keys.insert(name).second) reader.fail(number, "\"" + name + "\" given twice");
    // Refuses a quoted empty text too; the path resolution at the end relies on this when it looks
    // at a first character.
    if (value.empty()) reader.fail(number, "\"" + name + "\" has no value");
    if (section == "tls_server_config") {
      if (name == "cert_file") {
        cert = value;
      } else if (name == "key_file") {
        key = value;
      } else if (kUnsupportedTls.count(name) != 0) {
        reader.fail(number, "tls_server_config: " + name + " is not supported by this runner");
      } else {
        reader.fail(number, "tls_server_config: unknown key \"" + name + "\"");
      }
    } else {
      // Only the prefix is checked here, not the length or the rest of the hash.
      if (value.rfind("$2y$", 0) != 0 && value.rfind("$2b$", 0) != 0 &&
          value.rfind("$2a$", 0) != 0) {
        reader.fail(number, "basic_auth_users: " + name + ": not a bcrypt hash ($2y$...)");
      }
      out.users.emplace_back(name, value);
    }
  }
  if (tls_line != 0) {
    if (!cert || !key) {
      reader.fail(tls_line, "tls_server_config needs both cert_file and key_file");
    }
    const std::string folder = folder_of(path);
    // Relative names are taken from the configuration file's folder, not the working directory:
    // host.crt in /etc/smd/web.yml becomes /etc/smd/host.crt.
    const auto resolved = [&](const std::string& p) { return p[0] == '/' ? p : folder + p; };
    out.tls = TlsFiles{resolved(*cert), resolved(*key), path};
  }
  return out;
}

// An empty file is accepted and gives a configuration with neither TLS nor users; one that cannot
// be opened throws with the system's reason.
WebConfig read_web_config(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw MetricsError(path + ": cannot read: " + std::strerror(errno));
  std::ostringstream text;
  text << in.rdbuf();
  return parse_web_config(text.str(), path);
}

}  // namespace smdhost::metrics
