// The runner's one UTF-8 cleaner: valid sequences pass whole, and every byte
// that is not part of one becomes one U+FFFD.
#include <string>

#include <gtest/gtest.h>

#include "utf8.h"

namespace {

// It takes three bytes, so expected strings grow by two bytes for each bad input byte.
const std::string kBad = "\xEF\xBF\xBD";  // U+FFFD

TEST(RunnerUtf8, EveryByteOutsideAValidSequenceBecomesOneReplacement) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"ASCII, NUL and controls", std::string("a\0\t\x7F", 4), std::string("a\0\t\x7F", 4)},
      {"two, three and four bytes", "\xC3\xA9\xE6\xB8\xA9\xF0\x9F\x98\x80",
       "\xC3\xA9\xE6\xB8\xA9\xF0\x9F\x98\x80"},
      {"the highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"lone continuation byte", "a\x80z", "a" + kBad + "z"},
      {"overlong two bytes", "\xC0\xAF", kBad + kBad},
      {"overlong three bytes", "\xE0\x80\xAF", kBad + kBad + kBad},
      {"surrogate", "\xED\xA0\x80", kBad + kBad + kBad},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kBad + kBad + kBad + kBad},
      {"lead byte that starts nothing", "\xF8\x41", kBad + "A"},
      {"sequence cut by the end", "ab\xE6\xB8", "ab" + kBad + kBad},
      {"sequence cut by ASCII", "\xE6\x41\xB8", kBad + "A" + kBad},
      // A lead byte where a continuation byte belongs ends the sequence
      // before it, and starts one of its own.
      {"lead byte after a lead byte", "\xC3\xC3", kBad + kBad},
      {"lead byte that then starts a valid sequence", "\xC3\xC3\xA9", kBad + "\xC3\xA9"},
      {"lead byte inside three bytes", "\xE6\xB8\xC3\xA9", kBad + kBad + "\xC3\xA9"},
      {"lead byte inside four bytes", "\xF0\x9F\xF0\x9F\x98\x80", kBad + kBad + "\xF0\x9F\x98\x80"},
      {"byte 0xFF as a continuation", "\xC3\xFF", kBad + kBad},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(smdhost::valid_utf8(c.in), c.out);
    std::string appended = "kept:";
    smdhost::append_valid_utf8(appended, c.in);
    EXPECT_EQ(appended, "kept:" + c.out);
  }
}

}  // namespace
