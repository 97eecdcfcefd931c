// The exporter's small rules on their functions: how a label value is
// written, which Accept-Encoding headers get gzip, which listen addresses
// the option takes, and one alarm series per label set.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "exposition.h"
#include "landing_page.h"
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

// Alarm ids or signal names that differ only in bytes that are no UTF-8
// clean to the same labels; the exposition has one series for them (a
// scraper refuses a series twice), active when any of them is.
TEST(AlarmSeries, OneSeriesPerLabelSet) {
  using smdhost::metrics::AlarmState;
  struct Case {
    const char* name;
    std::vector<AlarmState> alarms;
    std::vector<std::string> lines;
  };
  const std::string fffd = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"distinct labels stay apart",
       {{"7001", "a", true}, {"7002", "a", false}},
       {"tavrel_alarm_active{data_id=\"7\",alarm_id=\"7001\",signal=\"a\",level=\"0\"} 1",
        "tavrel_alarm_active{data_id=\"7\",alarm_id=\"7002\",signal=\"a\",level=\"0\"} 0"}},
      {"ids that clean alike, the later active",
       {{"\xff", "a", false}, {"\xfe", "a", true}},
       {"tavrel_alarm_active{data_id=\"7\",alarm_id=\"" + fffd + "\",signal=\"a\",level=\"0\"} 1"}},
      {"signals that clean alike, neither active",
       {{"7001", "s\x80", false}, {"7001", "s\xC0", false}},
       {"tavrel_alarm_active{data_id=\"7\",alarm_id=\"7001\",signal=\"s" + fffd +
        "\",level=\"0\"} 0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    smdhost::metrics::Snapshot snapshot;
    smdhost::metrics::DeviceSnapshot device;
    device.data_id = 7;
    device.alarms = std::make_shared<const std::vector<AlarmState>>(c.alarms);
    snapshot.devices.push_back(std::make_shared<const smdhost::metrics::DeviceSnapshot>(device));
    const std::string text = smdhost::metrics::exposition(snapshot);
    std::vector<std::string> lines;
    for (std::size_t at = 0; (at = text.find("\ntavrel_alarm_active{", at)) != std::string::npos;) {
      ++at;
      lines.push_back(text.substr(at, text.find('\n', at) - at));
    }
    EXPECT_EQ(lines, c.lines);
  }
}

// A writer kept from call to call compresses each exposition to the bytes
// that a writer set up for the call gives: nothing of one call's text or
// state reaches the next, whatever their sizes and order.
TEST(GzipExposition, AKeptWriterGivesTheBytesOfAFreshOne) {
  using smdhost::metrics::exposition;
  const auto snapshot = [](int devices, unsigned char fill) {
    smdhost::metrics::Snapshot s;
    s.start_time = 1700000000.5;
    for (int d = 0; d < devices; ++d) {
      smdhost::metrics::DeviceSnapshot device;
      device.data_id = 7 + d;
      device.up = true;
      auto record = std::make_shared<smdhost::metrics::PublishedRecord>();
      record->bytes.fill(fill);
      smdhost::metrics::record_series(device.data_id, record->bytes.data(), record->value_series,
                                      record->text_series);
      device.record = std::move(record);
      s.devices.push_back(
          std::make_shared<const smdhost::metrics::DeviceSnapshot>(std::move(device)));
    }
    return s;
  };
  struct Case {
    const char* name;
    smdhost::metrics::Snapshot s;
  };
  // 'A' fills the float fields with a finite value, so both kinds of series are there.
  const Case cases[] = {{"three devices", snapshot(3, 'A')},
                        {"no device after three", snapshot(0, 0)},
                        {"one device", snapshot(1, 'B')},
                        {"three again", snapshot(3, 'A')}};
  smdhost::metrics::GzipWriter kept;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string fresh = exposition(c.s, true);
    ASSERT_GT(fresh.size(), 20u);
    EXPECT_EQ(exposition(c.s, kept), fresh);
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

// The landing page reloads itself every tick within 5 to 60 s, shows a
// record's age as of the page's time and a down device's reason; an up
// device shows none, whatever reason it had.
TEST(LandingPage, RefreshAgeAndDownReason) {
  using smdhost::metrics::DeviceSnapshot;
  struct Case {
    const char* name;
    std::optional<double> tick;
    bool up;
    std::string reason;
    std::optional<double> published_at;
    std::vector<std::string> shown;
  };
  const double now = 1800000000.0;
  const Case cases[] = {
      {"no tick, down with a reason",
       std::nullopt,
       false,
       "no answer",
       std::nullopt,
       {"content=\"5\"", "<td class=\"down\">down</td><td>no answer</td><td>-</td><td>-</td>"}},
      {"a short tick, up",
       2.0,
       true,
       "no answer",
       now - 12.34,
       {"content=\"5\"", "<td class=\"up\">up</td><td>-</td>", "<td>12.3 s</td>"}},
      {"a tick between",
       30.0,
       false,
       "",
       now - 0.04,
       {"content=\"30\"", "<td class=\"down\">down</td><td>-</td>", "<td>0.0 s</td>"}},
      {"a long tick, a reason that is markup",
       600.0,
       false,
       "<b>",
       now + 5,
       {"content=\"60\"", "<td>&lt;b&gt;</td>", "<td>0.0 s</td>"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    smdhost::metrics::Snapshot s;
    s.tick_seconds = c.tick;
    DeviceSnapshot d;
    d.data_id = 7;
    d.up = c.up;
    d.down_reason = c.reason;
    if (c.published_at) {
      auto record = std::make_shared<smdhost::metrics::PublishedRecord>();
      record->published_at = c.published_at;
      d.record = std::move(record);
    }
    s.devices.push_back(std::make_shared<const smdhost::metrics::DeviceSnapshot>(d));
    const std::string page = smdhost::metrics::landing_page(s, now);
    for (const std::string& text : c.shown)
      EXPECT_NE(page.find(text), std::string::npos) << text << "\n" << page;
  }
}

}  // namespace
