// How the check reads a device's address: the forms net-snmp's UDP
// transport takes.
#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <string_view>

#include "check_parts.h"

namespace smdhost::check_parts {
namespace {

// Letters, digits and '-' in dot-separated labels of 1 to 63 characters,
// not all digits (that would be a broken IPv4 address).
bool host_name(const std::string& host) {
  if (host.size() > 253) return false;
  bool letter = false;
  std::size_t label = 0;
  for (char c : host) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!std::isalnum(u) && c != '-') return false;
    if (std::isalpha(u) || c == '-') letter = true;
    if (++label > 63) return false;
  }
  return label > 0 && letter;
}

}  // namespace

// The forms the session's UDP transport takes: an optional domain
// ("udp:", "udp6:", "udpv6:", "udpipv6:"), then HOST, HOST:PORT, [IPV6]
// or [IPV6]:PORT, HOST being an IPv4 address or a host name.
void check_address(Findings& findings) {
  const std::string& address = findings.device().address;
  std::string_view rest = address;
  for (const std::string_view domain : {"udp:", "udp6:", "udpv6:", "udpipv6:"}) {
    if (rest.substr(0, domain.size()) == domain) {
      rest.remove_prefix(domain.size());
      break;
    }
  }
  std::string host;
  std::optional<std::string> port;
  bool ipv6 = false;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos || (close + 1 < rest.size() && rest[close + 1] != ':')) {
      findings.warn("address", quoted(address) + ": an IPv6 address goes in brackets, [IPV6]:PORT");
      return;
    }
    host = std::string(rest.substr(1, close - 1));
    ipv6 = true;
    if (close + 1 < rest.size()) port = std::string(rest.substr(close + 2));
  } else {
    const std::size_t colon = rest.rfind(':');
    host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = std::string(rest.substr(colon + 1));
  }
  if (!port) {
    findings.note("address", quoted(address) + " has no port: the session uses 161");
  } else {
    const bool digits =
        !port->empty() && port->size() <= 5 && std::all_of(port->begin(), port->end(), [](char c) {
          return std::isdigit(static_cast<unsigned char>(c)) != 0;
        });
    if (!digits || std::stol(*port) < 1 || std::stol(*port) > 65535) {
      findings.warn("address", quoted(address) + ": port " + quoted(*port) + " is not 1..65535");
    }
  }
  in_addr ip{};
  in6_addr ip6{};
  if (host.empty()) {
    findings.warn("address", quoted(address) + " has no host");
  } else if (ipv6 && inet_pton(AF_INET6, host.c_str(), &ip6) != 1) {
    findings.warn("address", quoted(address) + ": " + quoted(host) + " is not an IPv6 address");
  } else if (!ipv6 && inet_pton(AF_INET, host.c_str(), &ip) != 1 && !host_name(host)) {
    findings.warn("address", quoted(address) + ": " + quoted(host) +
                                 " is neither an IPv4 address nor a host name" +
                                 (host.find(':') != std::string::npos
                                      ? " (an IPv6 address goes in brackets, [IPV6]:PORT)"
                                      : ""));
  }
}

}  // namespace smdhost::check_parts
