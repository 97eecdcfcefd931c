// The exporter's small rules on their functions: how a label value is
// written, which Accept-Encoding headers get gzip, which listen addresses
// the option takes.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "exposition.h"
#include "metrics.h"

namespace {

using smdhost::metrics::accepts_gzip;
using smdhost::metrics::label_value;
using smdhost::metrics::parse_listen_address;

// Invalid bytes are replaced one by one and the result is escaped, so a quote right after a cut
// sequence stays a character of its own and gets its backslash.
TEST(LabelValue, CleansUtf8ThenEscapes) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  // One U+FFFD stands for each invalid byte, not for the broken sequence as a whole: the two bytes
  // left of a three-byte character become two of them.
  const Case cases[] = {
      {"plain", "7001", "7001"},
      {"escapes", "a\\b\"c\nd", "a\\\\b\\\"c\\nd"},
      {"tab and carriage return pass", "a\tb\rc", "a\tb\rc"},
      {"lone invalid byte",
       "70\xff"
       "1",
       "70\xEF\xBF\xBD"
       "1"},
      {"invalid byte before a quote", "\xC3\"", "\xEF\xBF\xBD\\\""},
      {"cut sequence at the end", "x\xE6\xB8", "x\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong slash stays two bytes", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"valid UTF-8", "\xE6\xB8\xA9", "\xE6\xB8\xA9"},
      {"empty", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(label_value(c.in), c.out);
  }
}

// Coding names and the q parameter are matched without regard to case, and "x-gzip" counts as
// gzip. When gzip is not named, "*" decides; when it is, its own q value does, whichever of the
// two comes first. A malformed q value refuses gzip instead of counting as 1.
TEST(AcceptEncoding, GzipOnlyWhenItsQValueIsAboveZero) {
  struct Case {
    const char* header;  // nullptr: no header
    bool gzip;
  };
  const Case cases[] = {
      {nullptr, false},
      {"", false},
      {"gzip", true},
      {"GZIP", true},
      {"x-gzip", true},
      {"gzip, deflate", true},
      {"deflate, gzip;q=1.0, *;q=0.5", true},
      {"identity", false},
      {"deflate", false},
      {"gzip;q=0", false},
      {"gzip; q=0", false},
      {"gzip;Q=0", false},
      {"gzip;q=0.0", false},
      {"gzip;q=0.000", false},
      {"gzip;q=0.001", true},
      {"gzip;q=0.5", true},
      {"gzip;q=1", true},
      {"gzip ; q=0 , identity", false},
      {"identity;q=0, gzip;q=0", false},
      {"gzip;q=2", false},       // malformed: refused
      {"gzip;q=0.0001", false},  // malformed: more than three decimals
      {"gzip;q=abc", false},
      {"*", true},
      {"*;q=0", false},
      {"gzip;q=0, *", false},  // the named coding wins over the wildcard
      {"*, gzip;q=0", false},
      {"*;q=0, gzip", true},
      {"gzipped", false},
      {"deflate;q=0.5, br", false},
  };
  for (const Case& c : cases) {
    // A null pointer cannot be shown as text, so the case without a header gets a name.
    SCOPED_TRACE(c.header ? c.header : "(no header)");
    EXPECT_EQ(accepts_gzip(c.header), c.gzip);
  }
}

// A bare ":port" listens on 0.0.0.0. An IPv6 address has to stand in brackets, which the parsed
// host no longer has. Host names are refused, and port 0 is accepted.
TEST(ListenAddress, TakesLiteralsAndColonPortForEveryIpv4Address) {
  struct Case {
    const char* text;
    std::optional<std::string> host;  // nullopt: refused
    // For refused texts port and ipv6 are fillers that are not compared.
    std::uint16_t port;
    bool ipv6;
  };
  const Case cases[] = {
      {"127.0.0.1:9464", "127.0.0.1", 9464, false},
      {":9464", "0.0.0.0", 9464, false},
      {":0", "0.0.0.0", 0, false},
      {"0.0.0.0:65535", "0.0.0.0", 65535, false},
      {"[::1]:9464", "::1", 9464, true},
      {":", std::nullopt, 0, false},
      {":65536", std::nullopt, 0, false},
      {":-1", std::nullopt, 0, false},
      {"::9464", std::nullopt, 0, false},
      {":9464:", std::nullopt, 0, false},
      {"localhost:9464", std::nullopt, 0, false},
      {"127.0.0.1", std::nullopt, 0, false},
      {"9464", std::nullopt, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto parsed = parse_listen_address(c.text);
    // Has to hold before the fields are read. After it, a missing result means that a refusal was
    // expected, so the loop can go on to the next case.
    ASSERT_EQ(parsed.has_value(), c.host.has_value());
    if (!parsed) continue;
    EXPECT_EQ(parsed->host, *c.host);
    EXPECT_EQ(parsed->port, c.port);
    EXPECT_EQ(parsed->ipv6, c.ipv6);
  }
}

}  // namespace
