// The out-of-range retagging on byte strings: which values it marks, that
// it writes only their tag bytes, and that it leaves any message it cannot
// follow exactly as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "range_guard.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes tlv(unsigned char tag, const Bytes& content) {
  Bytes out{tag};
  if (content.size() < 0x80) {
    out.push_back(static_cast<unsigned char>(content.size()));
  } else {
    out.push_back(0x82);
    out.push_back(static_cast<unsigned char>(content.size() >> 8));
    out.push_back(static_cast<unsigned char>(content.size() & 0xFF));
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes kName = tlv(0x06, {0x2B, 0x06, 0x01, 0x04, 0x01, 0x07});

// A GetResponse whose bindings carry the given encoded values.
Bytes message(const std::vector<Bytes>& values, unsigned char pdu_tag = 0xA2) {
  Bytes list;
  for (const Bytes& v : values) {
    const Bytes b = tlv(0x30, cat({kName, v}));
    list.insert(list.end(), b.begin(), b.end());
  }
  const Bytes pdu =
      tlv(pdu_tag, cat({tlv(0x02, {0x12, 0x34}), tlv(0x02, {0}), tlv(0x02, {0}), tlv(0x30, list)}));
  return tlv(0x30, cat({tlv(0x02, {1}), tlv(0x04, {'p', 'u', 'b'}), pdu}));
}

struct ValueCase {
  const char* name;
  Bytes value;
  bool retagged;
};

TEST(RangeGuard, EachIntegerTagAtEachLengthAroundTheLimits) {
  const ValueCase cases[] = {
      {"INTEGER 4 bytes 2^31-1", tlv(0x02, {0x7F, 0xFF, 0xFF, 0xFF}), false},
      {"INTEGER 4 bytes -2^31", tlv(0x02, {0x80, 0, 0, 0}), false},
      {"INTEGER 5 bytes 2^31", tlv(0x02, {0x00, 0x80, 0, 0, 0}), true},
      {"INTEGER 5 bytes 2^31-1, over-long", tlv(0x02, {0x00, 0x7F, 0xFF, 0xFF, 0xFF}), false},
      {"INTEGER 5 bytes -2^31, over-long", tlv(0x02, {0xFF, 0x80, 0, 0, 0}), false},
      {"INTEGER 5 bytes -2^31-1", tlv(0x02, {0xFF, 0x7F, 0xFF, 0xFF, 0xFF}), true},
      {"INTEGER 5 bytes 2^32+5", tlv(0x02, {0x01, 0, 0, 0, 0x05}), true},
      {"INTEGER 8 bytes -1, over-long", tlv(0x02, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       false},
      {"INTEGER 8 bytes 2^63-1", tlv(0x02, {0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), true},
      {"INTEGER 9 bytes 2^64+5", tlv(0x02, {0x01, 0, 0, 0, 0, 0, 0, 0, 0x05}), true},
      {"INTEGER 9 bytes 5, over-long", tlv(0x02, {0, 0, 0, 0, 0, 0, 0, 0, 0x05}), false},
      {"INTEGER 9 bytes -2^63", tlv(0x02, {0xFF, 0x80, 0, 0, 0, 0, 0, 0, 0}), true},
      {"INTEGER 10 bytes, left to the parser", tlv(0x02, {0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0}), false},
      {"Counter32 4 bytes 2^32-1", tlv(0x41, {0xFF, 0xFF, 0xFF, 0xFF}), false},
      {"Counter32 1 byte 0xFF", tlv(0x41, {0xFF}), false},
      {"Counter32 5 bytes 2^32-1", tlv(0x41, {0x00, 0xFF, 0xFF, 0xFF, 0xFF}), false},
      {"Counter32 5 bytes 2^32", tlv(0x41, {0x01, 0, 0, 0, 0}), true},
      {"Counter32 5 bytes negative", tlv(0x41, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), true},
      {"Gauge32 5 bytes 2^32+2^31+5", tlv(0x42, {0x01, 0x80, 0, 0, 0x05}), true},
      {"Gauge32 9 bytes 7, over-long", tlv(0x42, {0, 0, 0, 0, 0, 0, 0, 0, 7}), false},
      {"Gauge32 9 bytes 2^32", tlv(0x42, {0, 0, 0, 0, 1, 0, 0, 0, 0}), true},
      {"TimeTicks 5 bytes 2^32+5", tlv(0x43, {0x01, 0, 0, 0, 0x05}), true},
      {"TimeTicks 6 bytes 2^32-1, over-long", tlv(0x43, {0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), false},
      {"Counter64 5 bytes, not ours to judge", tlv(0x46, {0x01, 0, 0, 0, 0x05}), false},
      {"OCTET STRING 5 bytes", tlv(0x04, {0x01, 0, 0, 0, 0x05}), false},
      {"Opaque 5 bytes", tlv(0x44, {0x01, 0, 0, 0, 0x05}), false},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The value between two sound ones, so only its tag may move.
    const Bytes before = message({tlv(0x02, {7}), c.value, tlv(0x41, {9})});
    Bytes after = before;
    EXPECT_EQ(range_guard::retag_out_of_range(after.data(), after.size()), c.retagged ? 1u : 0u);
    ASSERT_EQ(after.size(), before.size());
    Bytes expected = before;
    if (c.retagged) {
      const Bytes tail = cat({c.value, tlv(0x30, cat({kName, tlv(0x41, {9})}))});
      expected[before.size() - tail.size()] = range_guard::kRetag;
    }
    EXPECT_EQ(after, expected);
  }
}

TEST(RangeGuard, EveryOutOfRangeValueOfAMessageAndNothingElse) {
  const Bytes big = tlv(0x02, {0x01, 0, 0, 0, 0x05});
  const Bytes before = message({big, tlv(0x04, {'x'}), tlv(0x43, {0x01, 0, 0, 0, 0}), big});
  Bytes after = before;
  EXPECT_EQ(range_guard::retag_out_of_range(after.data(), after.size()), 3u);
  std::size_t changed = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (after[i] == before[i]) continue;
    ++changed;
    EXPECT_TRUE(before[i] == 0x02 || before[i] == 0x43) << i;
    EXPECT_EQ(after[i], range_guard::kRetag) << i;
  }
  EXPECT_EQ(changed, 3u);
}

TEST(RangeGuard, ALongFormLengthIsFollowed) {
  // Enough bindings that every container needs a two-byte length.
  std::vector<Bytes> values(40, tlv(0x02, {7}));
  values.push_back(tlv(0x42, {0x01, 0, 0, 0, 0}));
  Bytes data = message(values);
  ASSERT_EQ(data[1], 0x82);
  EXPECT_EQ(range_guard::retag_out_of_range(data.data(), data.size()), 1u);
  EXPECT_EQ(data[data.size() - 7], range_guard::kRetag);

  // The outer length in the one-byte long form, a value's in the four-byte one.
  const Bytes value = {0x02, 0x84, 0, 0, 0, 5, 0x01, 0, 0, 0, 0x05};
  const Bytes pdu = tlv(0xA2, cat({tlv(0x02, {1}), tlv(0x02, {0}), tlv(0x02, {0}),
                                   tlv(0x30, tlv(0x30, cat({kName, value})))}));
  const Bytes body = cat({tlv(0x02, {1}), tlv(0x04, {'p'}), pdu});
  Bytes longform = cat({Bytes{0x30, 0x81, static_cast<unsigned char>(body.size())}, body});
  EXPECT_EQ(range_guard::retag_out_of_range(longform.data(), longform.size()), 1u);
  EXPECT_EQ(longform[longform.size() - value.size()], range_guard::kRetag);
}

TEST(RangeGuard, AMessageItCannotFollowIsLeftAsItWas) {
  const Bytes sound = message({tlv(0x02, {7}), tlv(0x02, {0x01, 0, 0, 0, 0x05})});
  std::vector<std::pair<const char*, Bytes>> cases;
  // Every truncation of a message that would otherwise be retagged.
  for (std::size_t n = 0; n < sound.size(); ++n) {
    cases.emplace_back("truncated", Bytes(sound.begin(), sound.begin() + n));
  }
  auto with = [&](std::size_t at, unsigned char byte) {
    Bytes b = sound;
    b[at] = byte;
    return b;
  };
  cases.emplace_back("outer length past the end", with(1, sound[1] + 1));
  cases.emplace_back(
      "outer length long form past the end",
      cat({Bytes{0x30, 0x84, 0xFF, 0xFF, 0xFF, 0xFF}, Bytes(sound.begin() + 2, sound.end())}));
  cases.emplace_back("indefinite length",
                     cat({Bytes{0x30, 0x80}, Bytes(sound.begin() + 2, sound.end())}));
  cases.emplace_back(
      "five length bytes",
      cat({Bytes{0x30, 0x85, 0, 0, 0, 0, static_cast<unsigned char>(sound.size() - 2)},
           Bytes(sound.begin() + 2, sound.end())}));
  cases.emplace_back("not a SEQUENCE", with(0, 0x31));
  cases.emplace_back("version not an INTEGER", with(2, 0x04));
  cases.emplace_back("v1 trap PDU", message({tlv(0x02, {0x01, 0, 0, 0, 0x05})}, 0xA4));
  cases.emplace_back("high tag number PDU", message({tlv(0x02, {0x01, 0, 0, 0, 0x05})}, 0xBF));
  cases.emplace_back("last value's length past its binding", with(sound.size() - 6, 6));
  cases.emplace_back("binding name not an OID", with(sound.size() - 15, 0x04));
  // A binding list with a stray byte after its last binding.
  {
    Bytes list = cat({tlv(0x30, cat({kName, tlv(0x02, {0x01, 0, 0, 0, 0x05})})), Bytes{0x00}});
    const Bytes pdu =
        tlv(0xA2, cat({tlv(0x02, {1}), tlv(0x02, {0}), tlv(0x02, {0}), tlv(0x30, list)}));
    cases.emplace_back("stray byte in the list",
                       tlv(0x30, cat({tlv(0x02, {1}), tlv(0x04, {'p'}), pdu})));
  }
  for (const auto& [name, before] : cases) {
    SCOPED_TRACE(std::string(name) + " at " + std::to_string(before.size()) + " bytes");
    // Read through a copy of exactly `size` bytes, so that a read past the
    // end shows under the sanitizers.
    Bytes after = before;
    EXPECT_EQ(range_guard::retag_out_of_range(after.data(), after.size()), 0u);
    EXPECT_EQ(after, before);
  }
  EXPECT_EQ(range_guard::retag_out_of_range(nullptr, 0), 0u);
}

}  // namespace
