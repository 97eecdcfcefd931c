// Locating and reading the signal dictionary files of mode 1.
#pragma once

#include <fstream>
#include <locale>
#include <string>
#include <vector>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace dictionary_file {

// The dictionary files a device looks for, in order; the first that exists
// is used. Relative to the process's working folder.
inline std::vector<std::string> candidates(unsigned int dataId, const std::string& type) {
  // to_string, not a stream: no digit grouping from the host's locale.
  const std::string id = std::to_string(dataId);
  return {
      "./ini/" + id + ".yaml",          "./ini/" + id + ".ini",
      "./ini/" + type + ".yaml",        "./ini/" + type + ".ini",
      "./ini/altnet/" + id + ".yaml",   "./ini/altnet/" + id + ".ini",
      "./ini/altnet/" + type + ".yaml", "./ini/altnet/" + type + ".ini",
  };
}

// Whether Boost's INI reader opens `section` from this line: the line,
// trimmed, starts with '[' and the text up to its first ']', trimmed, is the
// name; whatever follows that ']' is ignored. A comment line (';' or '#'
// first) and a '[' without ']' open nothing. Trimmed with the reader's own
// helper and locale, so the two cannot disagree.
inline bool opens_section(const std::string& line, const std::string& section,
                          const std::locale& loc = std::locale()) {
  const std::string t = boost::property_tree::detail::trim(line, loc);
  if (t.empty() || t[0] != '[') return false;
  const std::size_t end = t.find(']');
  if (end == std::string::npos) return false;
  return boost::property_tree::detail::trim(t.substr(1, end - 1), loc) == section;
}

// Boost's INI reader drops a section that holds no key, yet a dictionary
// may have an empty "AI" or "ALARM" section. A header line for the section
// in the file, as the reader reads it, tells the two apart.
inline bool has_section_header(const std::string& fileName, const std::string& section) {
  std::ifstream in(fileName, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (opens_section(line, section)) return true;
  }
  return false;
}

// The named top-level section; an empty one when only its header is in the
// file. A section that is not there at all raises ptree_bad_path.
inline const boost::property_tree::ptree& section(const boost::property_tree::ptree& tree,
                                                  const std::string& name,
                                                  const std::string& fileName) {
  static const boost::property_tree::ptree empty;
  if (const auto child = tree.get_child_optional(name)) return *child;
  if (has_section_header(fileName, name)) return empty;
  return tree.get_child(name);
}

}  // namespace dictionary_file
