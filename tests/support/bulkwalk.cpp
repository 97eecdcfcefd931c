/*
 * Gets an agent's data through an external tool: bulkwalk builds a shell command, run_command
 * captures its output, and parse_walk, given such text, yields one WalkLine per record. Parsing
 * takes two passes, the first joining wrapped lines, the second using the type label after " = "
 * to pick the tag and the field to fill.
 */
#include "bulkwalk.h"

#include <cstdio>
#include <cstring>
#include <sstream>

namespace tavrel_test {

std::vector<WalkLine> parse_walk(const std::string& text) {
  std::vector<std::string> records;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // A wrapped hex line passes neither test, so it is joined to the record before it.
    if (line.rfind(".1.", 0) == 0 && line.find(" = ") != std::string::npos) {
      records.push_back(line);
    } else if (!records.empty()) {
      records.back() += " " + line;
    }
  }
  std::vector<WalkLine> out;
  for (const std::string& rec : records) {
    WalkLine w;
    w.raw = rec;
    const std::size_t eq = rec.find(" = ");
    w.oid = parse_oid(rec.substr(0, eq));
    std::string value = rec.substr(eq + 3);
    auto after = [&value](const char* label) -> std::string {
      const std::size_t n = std::strlen(label);
      return value.compare(0, n, label) == 0 ? value.substr(n) : std::string();
    };
    if (value.rfind("Hex-STRING: ", 0) == 0) {
      w.tag = 4;
      std::istringstream hex(after("Hex-STRING: "));
      for (std::string byte; hex >> byte;) w.octets.push_back(static_cast<char>(std::stoul(byte, nullptr, 16)));
    } else if (value.rfind("\"\"", 0) == 0) {
      // An empty string is printed without a label; octets stays empty.
      w.tag = 4;
    } else if (value.rfind("INTEGER: ", 0) == 0) {
      w.tag = 2;
      // -1 is kept as 18446744073709551615, the same form as SnmprecEntry::unsigned_integer for
      // tag 2.
      w.number = static_cast<std::uint64_t>(std::stoll(after("INTEGER: ")));
    } else if (value.rfind("Counter32: ", 0) == 0) {
      w.tag = 65;
      w.number = std::stoull(after("Counter32: "));
    } else if (value.rfind("Gauge32: ", 0) == 0) {
      w.tag = 66;
      w.number = std::stoull(after("Gauge32: "));
    } else if (value.rfind("Timeticks: (", 0) == 0) {
      w.tag = 67;
      // For "(12345) 0:02:03.45" stoull stops at the closing bracket and yields 12345.
      w.number = std::stoull(after("Timeticks: ("));
    } else if (value.rfind("Counter64: ", 0) == 0) {
      w.tag = 70;
      w.number = std::stoull(after("Counter64: "));
    } else if (value.rfind("OID: ", 0) == 0) {
      w.tag = 6;
      w.object = parse_oid(after("OID: "));
    } else if (value.rfind("IpAddress: ", 0) == 0) {
      w.tag = 64;
      for (auto part : parse_oid(after("IpAddress: "))) w.octets.push_back(static_cast<char>(part));
    }
    out.push_back(std::move(w));
  }
  return out;
}

std::string run_command(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  // A failed start gives the same empty string as a silent command.
  if (!p) return out;
  char buf[4096];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string bulkwalk(std::uint16_t port, const std::string& community, const std::string& root) {
  return run_command("env -u LD_LIBRARY_PATH -u LD_PRELOAD snmpbulkwalk -v2c -c " + community +
                     " -On -Ox -Cn1 -Cr100 127.0.0.1:" + std::to_string(port) + " " + root +
                     " 2>&1");
}

}  // namespace tavrel_test
