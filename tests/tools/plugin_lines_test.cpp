// The plug-in's line table against the runner's reader of it: a line made
// from each row's format reads as that row says, and the stream writer puts
// the texts the plug-in wrote before its formats moved to the table.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "plugin_lines.h"
#include "plugin_output.h"
#include "stream_line.h"

namespace {

using plugin_lines::Reads;

// format with each conversion replaced by the next of values, without the
// line end: the line as the runner reads it.
std::string filled(std::string_view format, const std::vector<std::string>& values) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      if (format[i] != '\n') out += format[i];
      continue;
    }
    out += values.at(next++);
    i = plugin_lines::conversion_end(format, i) - 1;
  }
  EXPECT_EQ(next, values.size()) << format;
  return out;
}

struct Expected {
  std::string line;
  std::string reason;
  std::string address;
};

// Lines of the row's shape with what they should read as: the address in
// the first conversion when the row has one, numbers and texts elsewhere.
std::vector<Expected> lines_of(const plugin_lines::Line& row) {
  const std::string address = "[::1]:1161 (lab)";
  const std::string reason(row.reason);
  const plugin_lines::Conversions conversions = plugin_lines::conversions(row.format);
  const std::size_t count = conversions.count;
  std::vector<std::string> values(count, "7");
  for (std::size_t i = 0; i < count; ++i) {
    if (conversions.letters[i] == 's') values[i] = "some text";
  }
  if (row.addressed && count > 0) values[0] = address;
  switch (row.reads) {
    case Reads::status: {
      std::vector<std::string> timeout = values;
      timeout[1] = std::to_string(plugin_lines::kTimeoutStatus);
      values[1] = "1";
      // The address ends at its first " (": the walk's addresses hold none.
      return {
          {filled(row.format, timeout), std::string(plugin_lines::kTimeoutReason), "[::1]:1161"},
          {filled(row.format, values), reason, "[::1]:1161"}};
    }
    case Reads::prefix:
      return {{filled(row.format, values), reason, row.addressed ? "[::1]:1161" : ""}};
    case Reads::named: {
      std::vector<Expected> out;
      if (count == 1) return {{filled(row.format, values), reason, address}};
      for (std::string_view why : plugin_lines::kUsmReasons) {
        values[1] = std::string(why);
        out.push_back({filled(row.format, values), std::string(why), address});
      }
      values[1] = "some text";
      out.push_back({filled(row.format, values), "", ""});
      return out;
    }
    case Reads::bracketed:
      return {{filled(row.format, values), reason, address}};
    case Reads::unknown_host:
      return {{filled(row.format, {plugin_lines::kSessionLabel,
                                   std::string(plugin_lines::kUnknownHostText) + "nosuch:161)"}),
               reason, "nosuch:161"}};
    case Reads::mentions:
      return {{filled(row.format, {std::string("socket: ") + plugin_lines::kTooManyOpenFiles}),
               reason, ""}};
    case Reads::exact:
    case Reads::enclosed:
    case Reads::none:
      return {{filled(row.format, values), reason, ""}};
  }
  return {};
}

TEST(PluginLines, ALineOfEachRowReadsAsTheRowSays) {
  for (const plugin_lines::Line& row : plugin_lines::kLines) {
    SCOPED_TRACE(std::string(row.format));
    for (const Expected& e : lines_of(row)) {
      SCOPED_TRACE(e.line);
      const smdhost::ErrorLine heard = smdhost::error_line(e.line);
      EXPECT_EQ(heard.reason, e.reason);
      EXPECT_EQ(heard.address, e.address);
    }
  }
}

// A quiet runner drops the lines of the informational rows and no other;
// under --log-format json a line that tells a reason is an error, an
// informational one info, any other a warning (an ignored report too).
TEST(PluginLines, EachRowsLinesAreDroppedAndLevelledAsTheTableSays) {
  for (const plugin_lines::Line& row : plugin_lines::kLines) {
    SCOPED_TRACE(std::string(row.format));
    bool informational = false;
    for (std::string_view format : plugin_lines::kInformational) {
      informational = informational || format == row.format;
    }
    for (const Expected& e : lines_of(row)) {
      SCOPED_TRACE(e.line);
      EXPECT_EQ(smdhost::informational_line(e.line), informational);
      const smdhost::LogLevel level =
          informational ? smdhost::LogLevel::Info
          : e.reason.empty() || e.reason == plugin_lines::reason::kReportIgnored
              ? smdhost::LogLevel::Warning
              : smdhost::LogLevel::Error;
      EXPECT_EQ(smdhost::plugin_line_level(e.line), level);
    }
  }
  // The kept ones, by name: what a quiet run must still show.
  for (const char* kept : {"data_id:7 model:tavrel b ini not found", "7 UpValue is missing",
                           "tavrel: SNMP walk failed for 127.0.0.1:161 (status=2, errstat=-1)"}) {
    SCOPED_TRACE(kept);
    EXPECT_FALSE(smdhost::informational_line(kept));
  }
}

TEST(PluginLines, TheStreamWriterPutsTheTextsOfTheFormats) {
  struct Case {
    const char* name;
    std::string written;
    const char* text;
  };
  const auto put = [](auto write) {
    std::ostringstream out;
    write(out);
    return out.str();
  };
  const std::string_view key = "timeout_ms";
  const Case cases[] = {
      {"no conversion",
       put([](std::ostream& o) { plugin_lines::put<plugin_lines::kModeThree>(o); }), "here 1\n"},
      {"numbers of each width and a text view", put([&](std::ostream& o) {
         plugin_lines::put<plugin_lines::kOutOfRange>(o, key, -5LL, 1LL, 60000LL, 1000LL);
       }),
       "tavrel: appSetting.timeout_ms -5 is out of range 1..60000, using 1000\n"},
      {"a conversion first, one last", put([](std::ostream& o) {
         plugin_lines::put<plugin_lines::kThresholdMissing>(o, 7u, "NMAlarmID");
       }),
       "7 NMAlarmID is missing\n"},
      {"a float as the stream writes it", put([](std::ostream& o) {
         plugin_lines::put<plugin_lines::kThreshold>(o, std::string("k1"), std::string("a;b;c;"), 2,
                                                     12.25f);
       }),
       "mobile:k1:a;b;c; level:2 value:12.25\n"},
      {"an empty text",
       put([](std::ostream& o) { plugin_lines::put<plugin_lines::kDictionaryFile>(o, ""); }),
       "parse ini/yaml filename:\n"},
      {"a size",
       put([](std::ostream& o) { plugin_lines::put<plugin_lines::kRvSize>(o, std::size_t{3}); }),
       "rvSize is 3\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.written, c.text);
  }
}

}  // namespace
