// Locating and reading the signal dictionary files of mode 1.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <istream>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "local_file.h"

namespace dictionary_file {

// The largest dictionary file read, in bytes. A dictionary names at most the
// 99 objects of the record, once under "AI" and once under "ALARM": about 200
// lines, under 200 KiB even at 1 KiB a line (real lines are far shorter).
// Anything larger is not a dictionary, and the INI reader's tree costs a few
// hundred bytes a key, so reading it would only cost the host memory and time.
inline constexpr std::size_t kMaxBytes = std::size_t{256} * 1024;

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

// The whole content of a dictionary file, at most `limit` bytes. Only a
// regular file (a symbolic link is followed) is read: the descriptor is
// opened without blocking and examined itself, so a FIFO, a device, a folder
// or a socket in the file's place is refused at once and never waited on.
// Refusals raise ini_parser_error with the file name and line 0, the way the
// INI reader reports a file it cannot open: "cannot open file", "not a
// regular file", "larger than N bytes" (also when the file grows while it is
// read), "cannot read file".
inline std::string read_file(const std::string& fileName, std::size_t limit = kMaxBytes) {
  using boost::property_tree::ini_parser_error;
  const local_file::Regular file(fileName.c_str());
  switch (file.outcome()) {
    case local_file::Outcome::Opened:
      break;
    case local_file::Outcome::Unopenable:
      throw ini_parser_error("cannot open file", fileName, 0);
    case local_file::Outcome::Unknown:
      throw ini_parser_error("cannot read file", fileName, 0);
    case local_file::Outcome::NotRegular:
      throw ini_parser_error("not a regular file", fileName, 0);
  }
  const struct stat64& st = file.status();
  const std::string tooLarge = "larger than " + std::to_string(limit) + " bytes";
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > limit) {
    throw ini_parser_error(tooLarge, fileName, 0);
  }

  std::string text;
  text.reserve(static_cast<std::size_t>(st.st_size));
  char chunk[16384];
  // One byte past the limit is enough to tell a file that grew too large.
  while (text.size() <= limit) {
    const std::size_t want = std::min(sizeof chunk, limit + 1 - text.size());
    const ssize_t got = ::read(file.fd(), chunk, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw ini_parser_error("cannot read file", fileName, 0);
    }
    if (got == 0) return text;
    text.append(chunk, static_cast<std::size_t>(got));
  }
  throw ini_parser_error(tooLarge, fileName, 0);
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

// Whether a line of the text opens `section`, as the reader reads lines.
inline bool has_section_header(std::istream& in, const std::string& section) {
  std::string line;
  while (std::getline(in, line)) {
    if (opens_section(line, section)) return true;
  }
  return false;
}

// The same for a file, read as a dictionary is (refusals raise as there).
inline bool has_section_header(const std::string& fileName, const std::string& section) {
  std::istringstream in(read_file(fileName));
  return has_section_header(in, section);
}

// A dictionary file as read once: its text and the INI reader's tree of it.
struct Dictionary {
  std::string text;
  boost::property_tree::ptree tree;
};

// Reads and parses a dictionary file, with the global locale, as Boost's
// read_ini(fileName, tree) would, but through read_file. A syntax error
// raises ini_parser_error with the file name and line, as read_ini does.
inline Dictionary load(const std::string& fileName) {
  using boost::property_tree::ini_parser_error;
  Dictionary d;
  d.text = read_file(fileName);
  std::istringstream in(d.text);
  in.imbue(std::locale());
  try {
    boost::property_tree::ini_parser::read_ini(in, d.tree);
  } catch (const ini_parser_error& e) {
    throw ini_parser_error(e.message(), fileName, e.line());
  }
  return d;
}

// The named top-level section; an empty one when only its header is in the
// file. Boost's INI reader drops a section that holds no key, yet a
// dictionary may have an empty "AI" or "ALARM" section; a header line in
// the text tells the two apart. A section that is not there at all raises
// ptree_bad_path.
inline const boost::property_tree::ptree& section(const Dictionary& dictionary,
                                                  const std::string& name) {
  static const boost::property_tree::ptree empty;
  if (const auto child = dictionary.tree.get_child_optional(name)) return *child;
  std::istringstream in(dictionary.text);
  if (has_section_header(in, name)) return empty;
  return dictionary.tree.get_child(name);
}

}  // namespace dictionary_file
