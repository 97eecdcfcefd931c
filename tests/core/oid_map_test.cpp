// decode_varbind against the record's field list: every mapped object fills
// exactly its own field, and names that only resemble a mapped one fill
// nothing. Bindings are built with net-snmp's own variable-list calls, so
// values sit in the binding exactly as the library delivers them.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>

#include "oid_map.h"
#include "record.h"
#include "record_fields.h"

namespace {

using record_fields::Kind;
using Bytes = std::array<unsigned char, sizeof(tavrel_Data_t)>;

const std::vector<oid> kRoot = {1, 3, 6, 1, 4, 1, 2011, 6, 178, 1, 1};

std::vector<oid> under_root(const std::vector<std::uint32_t>& suffix) {
  std::vector<oid> name = kRoot;
  name.insert(name.end(), suffix.begin(), suffix.end());
  return name;
}

std::string dotted(const std::vector<oid>& name) {
  std::string s;
  for (std::size_t i = kRoot.size(); i < name.size(); ++i) {
    s += (s.empty() ? "root." : ".") + std::to_string(name[i]);
  }
  return s.empty() ? "root" : s;
}

// One binding as net-snmp holds it; released with the library's own call.
class Binding {
 public:
  Binding(const std::vector<oid>& name, u_char type, const void* value, std::size_t length) {
    var_ = snmp_varlist_add_variable(&list_, name.data(), name.size(), type, value, length);
  }
  static Binding integer(const std::vector<oid>& name, long v) {
    return Binding(name, ASN_INTEGER, &v, sizeof v);
  }
  static Binding text(const std::vector<oid>& name, const std::string& s) {
    return Binding(name, ASN_OCTET_STR, s.data(), s.size());
  }
  Binding(Binding&& other) noexcept : list_(other.list_), var_(other.var_) {
    other.list_ = nullptr;
    other.var_ = nullptr;
  }
  Binding(const Binding&) = delete;
  ~Binding() {
    if (list_ != nullptr) snmp_free_varbind(list_);
  }
  const netsnmp_variable_list& var() const { return *var_; }

 private:
  netsnmp_variable_list* list_ = nullptr;
  netsnmp_variable_list* var_ = nullptr;
};

// A record whose every byte differs from its neighbours, so that any write
// outside the intended field shows.
tavrel_Data_t background() {
  tavrel_Data_t r;
  auto* p = reinterpret_cast<unsigned char*>(&r);
  for (std::size_t i = 0; i < sizeof r; ++i) p[i] = static_cast<unsigned char>(i * 37 + 11);
  return r;
}

Bytes bytes_of(const tavrel_Data_t& r) {
  Bytes b;
  std::memcpy(b.data(), &r, b.size());
  return b;
}

// The bytes a field should hold after a write.
std::vector<unsigned char> float_bytes(float f) {
  std::vector<unsigned char> b(4);
  std::memcpy(b.data(), &f, 4);
  return b;
}
std::vector<unsigned char> text_bytes(const std::string& s) {
  std::vector<unsigned char> b(48, 0);
  std::memcpy(b.data(), s.data(), std::min<std::size_t>(s.size(), 47));
  return b;
}

// before and after differ exactly in [offset, offset + want.size()), which
// holds want. Reports the first stray byte.
void expect_only_field_changed(const Bytes& before, const Bytes& after, std::size_t offset,
                               const std::vector<unsigned char>& want) {
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (i >= offset && i < offset + want.size()) {
      ASSERT_EQ(after[i], want[i - offset]) << "field byte " << i - offset << " (record byte " << i
                                            << ")";
    } else {
      ASSERT_EQ(after[i], before[i]) << "record byte " << i << " outside the field changed";
    }
  }
}

TEST(DecodeVarbind, EveryMappedObjectFillsExactlyItsField) {
  const auto fields = record_fields::value_fields();
  ASSERT_EQ(fields.size(), 99u);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto& f = fields[i];
    SCOPED_TRACE(f.name);
    const auto name = under_root(f.suffix);
    const Bytes before = bytes_of(background());

    // INTEGER: a float field takes it, a text field ignores it.
    {
      tavrel_Data_t r = background();
      const long v = 1000 + static_cast<long>(i);
      const bool stored = decode_varbind(Binding::integer(name, v).var(), r);
      if (f.kind == Kind::Float) {
        EXPECT_TRUE(stored);
        expect_only_field_changed(before, bytes_of(r), f.offset, float_bytes(1000.0f + i));
      } else {
        EXPECT_FALSE(stored);
        EXPECT_EQ(bytes_of(r), before);
      }
    }
    // OCTET STRING: a number for a float field, text for a text field.
    {
      tavrel_Data_t r = background();
      const std::string s = std::to_string(i) + ".5";
      EXPECT_TRUE(decode_varbind(Binding::text(name, s).var(), r));
      expect_only_field_changed(before, bytes_of(r), f.offset,
                                f.kind == Kind::Float ? float_bytes(i + 0.5f) : text_bytes(s));
    }
    // One component more still names this object (matching is by prefix).
    {
      tavrel_Data_t r = background();
      auto longer = name;
      longer.push_back(9);
      const std::string s = "77";
      EXPECT_TRUE(decode_varbind(Binding::text(longer, s).var(), r));
      expect_only_field_changed(before, bytes_of(r), f.offset,
                                f.kind == Kind::Float ? float_bytes(77.0f) : text_bytes(s));
    }
    // The name without its last component, or with that component moved
    // on by one, names nothing.
    auto shorter = name;
    shorter.pop_back();
    auto next = name;
    ++next.back();
    for (const auto& miss : {shorter, next}) {
      SCOPED_TRACE(dotted(miss));
      tavrel_Data_t r = background();
      EXPECT_FALSE(decode_varbind(Binding::integer(miss, 5).var(), r));
      EXPECT_FALSE(decode_varbind(Binding::text(miss, "5").var(), r));
      EXPECT_EQ(bytes_of(r), before);
    }
  }
}

TEST(DecodeVarbind, NamesNearTheMappedOnes) {
  struct Case {
    const char* name;
    std::vector<std::uint32_t> suffix;
    long value;
    bool stored;
    std::size_t offset;  // of the float field that takes the value
  };
  const Case cases[] = {
      {"first float object", {7, 1, 3, 1, 1, 0}, 230, true, 4},
      {"object 3 is not mapped", {7, 1, 3, 1, 3, 0}, 230, false, 0},
      {"table row 1", {1, 4, 1, 1, 3, 1}, 12, true, 304},
      {"table row 2", {1, 4, 1, 1, 3, 2}, 12, false, 0},
      {"table row 10", {1, 4, 1, 1, 3, 10}, 12, false, 0},
      {"row 2 of table 1.3.1", {1, 3, 1, 3, 2}, 12, false, 0},
      {"row index 1.5 lands in row 1", {1, 4, 1, 1, 3, 1, 5}, 13, true, 304},
      {"scalar with one component more", {1, 1, 8, 0, 9}, 14, true, 280},
      {"scalar with two components more", {1, 1, 8, 0, 9, 9}, 15, true, 280},
      {"two components after the root", {11, 1}, 16, false, 0},
      {"three components after the root", {11, 1, 0}, 16, true, 272},
      {"missing trailing zero", {7, 1, 3, 1, 1}, 17, false, 0},
      {"one component after the root", {7}, 17, false, 0},
      {"the root itself", {}, 17, false, 0},
      {"unmapped branch", {2, 1, 1, 0}, 17, false, 0},
      {"large component", {7, 1, 3, 1, 4294967295u, 0}, 17, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tavrel_Data_t r = background();
    const Bytes before = bytes_of(r);
    EXPECT_EQ(decode_varbind(Binding::integer(under_root(c.suffix), c.value).var(), r), c.stored);
    if (c.stored) {
      expect_only_field_changed(before, bytes_of(r), c.offset,
                                float_bytes(static_cast<float>(c.value)));
    } else {
      EXPECT_EQ(bytes_of(r), before);
    }
  }
}

TEST(DecodeVarbind, AnUnmappedNameIgnoresEveryType) {
  const auto name = under_root({7, 1, 3, 1, 3, 0});
  const float real = 1.0f;
  const long counter = 1;
  tavrel_Data_t r = background();
  const Bytes before = bytes_of(r);
  EXPECT_FALSE(decode_varbind(Binding::integer(name, 1).var(), r));
  EXPECT_FALSE(decode_varbind(Binding::text(name, "1").var(), r));
  EXPECT_FALSE(decode_varbind(Binding(name, ASN_COUNTER, &counter, sizeof counter).var(), r));
  EXPECT_FALSE(decode_varbind(name.data(), name.size(), 0x48, &real, sizeof real, r));
  EXPECT_EQ(bytes_of(r), before);
}

TEST(DecodeVarbind, ValuesOfEachKindReachTheirFields) {
  // Counter32 at its maximum, as net-snmp stores an unsigned value in a long.
  {
    tavrel_Data_t r = background();
    const Bytes before = bytes_of(r);
    const unsigned long max = 4294967295ul;
    const auto name = under_root({11, 2, 0});
    Binding b(name, ASN_COUNTER, &max, sizeof max);
    ASSERT_EQ(b.var().val_len, sizeof(long));
    EXPECT_TRUE(decode_varbind(b.var(), r));
    expect_only_field_changed(before, bytes_of(r), 276, float_bytes(4294967296.0f));
  }
  // A float-typed value at a float object.
  {
    tavrel_Data_t r = background();
    const Bytes before = bytes_of(r);
    const float real = -7.25f;
    const auto name = under_root({1, 1, 88, 0});
    EXPECT_TRUE(decode_varbind(name.data(), name.size(), 0x48, &real, sizeof real, r));
    expect_only_field_changed(before, bytes_of(r), 332, float_bytes(-7.25f));
  }
  // A number in text at the last float object of branch 7.1.3.2.
  {
    tavrel_Data_t r = background();
    const Bytes before = bytes_of(r);
    EXPECT_TRUE(decode_varbind(Binding::text(under_root({7, 1, 3, 2, 80, 0}), "12.5").var(), r));
    expect_only_field_changed(before, bytes_of(r), 268, float_bytes(12.5f));
  }
  // Text longer than the field at root.1.1.1.0.
  {
    tavrel_Data_t r = background();
    const Bytes before = bytes_of(r);
    const std::string longText(70, 'L');
    EXPECT_TRUE(decode_varbind(Binding::text(under_root({1, 1, 1, 0}), longText).var(), r));
    expect_only_field_changed(before, bytes_of(r), 624, text_bytes(longText));
    EXPECT_EQ(r.oid_1_1_1_0[46], 'L');
    EXPECT_EQ(r.oid_1_1_1_0[47], '\0');
  }
  // A value the conversion refuses leaves the mapped field alone.
  {
    tavrel_Data_t r = background();
    const Bytes before = bytes_of(r);
    EXPECT_FALSE(decode_varbind(Binding::integer(under_root({1, 1, 1, 0}), 3).var(), r));
    EXPECT_FALSE(decode_varbind(Binding::text(under_root({1, 1, 9, 0}), "3 A").var(), r));
    const unsigned char ip[4] = {127, 0, 0, 1};
    EXPECT_FALSE(
        decode_varbind(Binding(under_root({1, 1, 9, 0}), ASN_IPADDRESS, ip, 4).var(), r));
    EXPECT_EQ(bytes_of(r), before);
  }
}

TEST(DecodeVarbind, TheLastOfSeveralRowOneBindingsWins) {
  tavrel_Data_t r = background();
  EXPECT_TRUE(decode_varbind(Binding::integer(under_root({1, 4, 2, 1, 4, 1}), 5).var(), r));
  EXPECT_TRUE(decode_varbind(Binding::integer(under_root({1, 4, 2, 1, 4, 1, 3}), 6).var(), r));
  EXPECT_EQ(r.oid_1_4_2_1_4_1, 6.0f);
}

TEST(DecodeVarbind, NameAtTheLongestLengthStillMatchesByPrefix) {
  std::vector<oid> name = under_root({1, 1, 9, 0});
  name.resize(128, 4);
  tavrel_Data_t r = background();
  const Bytes before = bytes_of(r);
  EXPECT_TRUE(decode_varbind(Binding::integer(name, 21).var(), r));
  expect_only_field_changed(before, bytes_of(r), 284, float_bytes(21.0f));
}

}  // namespace
