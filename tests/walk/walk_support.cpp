#include "walk_support.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace walk_test {

using tavrel_test::FieldKind;
using tavrel_test::FieldRow;
using tavrel_test::kTextWidth;

Oid under_root(const std::string& suffix) {
  return tavrel_test::make_oid(suffix.empty() ? std::string(kRoot) : std::string(kRoot) + "." + suffix);
}

Json::Value app_setting(const std::string& community, long timeout_ms) {
  Json::Value app(Json::objectValue);
  app["community"] = community;
  if (timeout_ms > 0) app["timeout_ms"] = static_cast<Json::Int64>(timeout_ms);
  return app;
}

std::unique_ptr<WalkProbe> make_device(unsigned id, const std::string& address,
                                       const Json::Value& appSetting) {
  auto device = std::make_unique<WalkProbe>();
  StandInHostAccess::set_data_id(*device, id);
  StandInHostAccess::set_address(*device, address);
  Json::Value setting(Json::objectValue);
  setting["appSetting"] = appSetting;
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns the device; after a failure the caller still gets the device.
  EXPECT_EQ(device->InitSetting(setting), 1);
  return device;
}

std::vector<unsigned char> bytes_of(const tavrel_Data_t& record) {
  const auto* p = reinterpret_cast<const unsigned char*>(&record);
  return {p, p + sizeof record};
}

std::vector<unsigned char> pattern_record(unsigned seed) {
  std::vector<unsigned char> b(sizeof(tavrel_Data_t));
  // The factor 29 is odd, so the pattern repeats only after 256 bytes. Seed 0 starts 1, 30, 59 and
  // seed 1 starts 8, 37, 66; seeds 256 apart give the same record.
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<unsigned char>(i * 29 + seed * 7 + 1);
  return b;
}

void preload(WalkProbe& device, const std::vector<unsigned char>& record) {
  // A failed ASSERT leaves this helper only, not the calling test, and the call log is then not
  // cleared.
  ASSERT_TRUE(device.LoadFromCache(record.data(), static_cast<int>(record.size())));
  standin::clear_calls();
}

std::size_t count_calls(const SMDVDevice& device, standin::CallKind kind) {
  const auto kinds = standin::call_kinds(&device);
  return static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), kind));
}

std::vector<std::vector<unsigned char>> published(const SMDVDevice& device) {
  std::vector<std::vector<unsigned char>> out;
  for (const standin::HostCall& call : standin::calls(&device)) {
    if (call.kind == standin::CallKind::SendSP) out.push_back(call.bytes);
  }
  return out;
}

void expect_idle(WalkProbe& device) {
  EXPECT_EQ(device.snmpHandle_, nullptr);
  EXPECT_EQ(device.requestPdu_, nullptr);
  EXPECT_EQ(device.responsePdu_, nullptr);
}

namespace {

std::vector<unsigned char> float_bytes(float f) {
  std::vector<unsigned char> b(sizeof f);
  std::memcpy(b.data(), &f, sizeof f);
  return b;
}

std::vector<unsigned char> text_bytes(const std::string& octets) {
  // Starts all zero and takes at most kTextWidth - 1 octets, so a longer text is cut and the last
  // byte stays NUL.
  std::vector<unsigned char> b(kTextWidth, 0);
  std::memcpy(b.data(), octets.data(), std::min(octets.size(), kTextWidth - 1));
  return b;
}

bool is_space(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// A number text: strtod over a NUL-terminated copy, only white space after
// the number up to the value's length, finite and inside the float range.
std::optional<float> number_text(const std::string& octets) {
  const std::string copy = octets;  // c_str() ends it with a NUL
  char* end = nullptr;
  // strtod stops at a NUL inside the octets; the loop below then meets that NUL, which is not
  // white space, and refuses the text.
  const double d = std::strtod(copy.c_str(), &end);
  const std::size_t used = static_cast<std::size_t>(end - copy.c_str());
  if (used == 0) return std::nullopt;
  for (std::size_t i = used; i < octets.size(); ++i) {
    if (!is_space(static_cast<unsigned char>(octets[i]))) return std::nullopt;
  }
  // Written negated so that NaN, which fails the comparison, is refused along with infinity.
  if (!(std::fabs(d) <= DBL_MAX)) return std::nullopt;
  // 1e39 is finite as a double but beyond FLT_MAX, and converting it to float would be undefined.
  if (d > static_cast<double>(FLT_MAX) || d < -static_cast<double>(FLT_MAX)) return std::nullopt;
  return static_cast<float>(d);
}

}  // namespace

std::optional<std::vector<unsigned char>> expected_field(FieldKind kind, const AgentValue& v) {
  if (kind == FieldKind::kFloat) {
    switch (v.tag) {
      // The tag decides the sign: the 32 bits of 4294967295 become -1 here, but 4294967296.0 after
      // float rounding under tags 65 to 67.
      case 2: return float_bytes(static_cast<float>(static_cast<std::int32_t>(v.integer)));
      case 65:
      case 66:
      case 67: return float_bytes(static_cast<float>(static_cast<std::uint32_t>(v.integer)));
      case 4:
        if (const auto f = number_text(v.octets)) return float_bytes(*f);
        return std::nullopt;
      default: return std::nullopt;
    }
  }
  switch (v.tag) {
    case 3:
    case 4:
    case 68:
    case 69: return text_bytes(v.octets);
    default: return std::nullopt;
  }
}

Binding binding_for(const FieldRow& row, std::uint32_t number) {
  Oid name = under_root(row.suffix);
  if (row.kind == FieldKind::kFloat) return Binding::unsigned32(std::move(name), ASN_GAUGE, number);
  return Binding::octets(std::move(name), "text " + std::to_string(number));
}

std::vector<unsigned char> field_for(const FieldRow& row, std::uint32_t number) {
  if (row.kind == FieldKind::kFloat) return float_bytes(static_cast<float>(number));
  return text_bytes("text " + std::to_string(number));
}

tavrel_test::Script chunked_table(std::vector<Binding> table, std::size_t per_response) {
  // upper_bound below needs ascending names; the script keeps its own copy of the sorted table.
  table = tavrel_test::sort_table(std::move(table));
  return [table, per_response](const tavrel_test::Request& request, int) {
    tavrel_test::Reply reply;
    if (request.names.empty()) return reply;
    const Oid& from = request.names.front();
    // Finds the first name strictly after the requested one. With names A, B, C and two per
    // response, asking for A yields B and C, and asking for C yields the end marker.
    auto it = std::upper_bound(table.begin(), table.end(), from,
                               [](const Oid& name, const Binding& b) { return name < b.name; });
    for (; it != table.end() && reply.bindings.size() < per_response; ++it) reply.bindings.push_back(*it);
    if (reply.bindings.empty()) reply.bindings.push_back(Binding::exception(from, SNMP_ENDOFMIBVIEW));
    return reply;
  };
}

std::string walk_failed(const std::string& peer, int status, long errstat) {
  char text[256];
  std::snprintf(text, sizeof text, "tavrel: SNMP walk failed for %s (status=%d, errstat=%ld)\n",
                peer.c_str(), status, errstat);
  return text;
}

std::string walk_bound(const std::string& peer, const std::string& bound, long value) {
  return "tavrel: SNMP walk abandoned for " + peer + " (" + bound + "=" + std::to_string(value) +
         " reached)\n";
}

}  // namespace walk_test
