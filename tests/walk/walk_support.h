// Shared pieces of the walk tests: a device with its round state opened,
// device set-up against an agent, record bytes, and the expected content of
// a record field computed from what an agent serves.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "record_layout.h"
#include "scripted_agent.h"
#include "stand_in_host.h"
#include "tavrel.h"

namespace walk_test {

using tavrel_test::Binding;
using tavrel_test::Oid;

// Opens the round state of the device to the tests.
struct WalkProbe : tavrel {
  ~WalkProbe() override { stop_sampler(); }

  using tavrel::data_;
  using tavrel::examine_response;
  using tavrel::requestPdu_;
  using tavrel::responsePdu_;
  using tavrel::rootOid_;
  using tavrel::rootOidLen_;
  using tavrel::samplerThread_;
  using tavrel::snmpHandle_;
  using tavrel::snmpSession_;
  using tavrel::stop_sampler;
  using tavrel::use_thread_;
  using tavrel::walkOid_;
  using tavrel::walkOidLen_;
  using tavrel::WalkStep;
};

inline constexpr const char* kRoot = "1.3.6.1.4.1.2011.6.178.1.1";

// The controller root followed by a dotted suffix ("" for the root itself).
[[nodiscard]] Oid under_root(const std::string& suffix);

// A device as the host sets it up: data id and address in the host base,
// then InitSetting with {"appSetting": appSetting}.
[[nodiscard]] std::unique_ptr<WalkProbe> make_device(unsigned id, const std::string& address,
                                                     const Json::Value& appSetting);
// appSetting with community "public" and, when not 0, a short timeout.
[[nodiscard]] Json::Value app_setting(const std::string& community = "public",
                                      long timeout_ms = 0);

[[nodiscard]] std::vector<unsigned char> bytes_of(const tavrel_Data_t& record);
// A record image with every byte set from a seed: a "previous" record that
// no agent value reproduces by chance.
[[nodiscard]] std::vector<unsigned char> pattern_record(unsigned seed);
// Replaces the device's record the way a host does (LoadFromCache) and
// forgets the host calls that made.
void preload(WalkProbe& device, const std::vector<unsigned char>& record);

[[nodiscard]] std::size_t count_calls(const SMDVDevice& device, standin::CallKind kind);
// Payloads of the device's SendSP calls, in order.
[[nodiscard]] std::vector<std::vector<unsigned char>> published(const SMDVDevice& device);

// The round leaves no session, request or response behind.
void expect_idle(WalkProbe& device);

// A value as an agent delivers it: BER tag, integer (signed for INTEGER,
// the unsigned value otherwise) or octets.
struct AgentValue {
  int tag = 0;
  std::int64_t integer = 0;
  std::string octets;
};

// The bytes a field of `kind` holds after the conversions accept `value`,
// or nothing when they refuse it (the field keeps what it had). Written from
// the conversion rules, independently of the driver's converters.
[[nodiscard]] std::optional<std::vector<unsigned char>> expected_field(
    tavrel_test::FieldKind kind, const AgentValue& value);

// A binding that fills the field `row` with a value the conversions accept:
// a Gauge32 `number` for float fields, the text of `number` for text fields.
[[nodiscard]] Binding binding_for(const tavrel_test::FieldRow& row, std::uint32_t number);
// What that binding stores, as field bytes.
[[nodiscard]] std::vector<unsigned char> field_for(const tavrel_test::FieldRow& row,
                                                   std::uint32_t number);

// Serves a sorted table, answering each request with up to `per_response`
// successors of the requested name and endOfMibView past the end.
[[nodiscard]] tavrel_test::Script chunked_table(std::vector<Binding> table,
                                                std::size_t per_response);

// Captures standard error for the lifetime of the object.
class StderrCapture {
 public:
  StderrCapture() { testing::internal::CaptureStderr(); }
  ~StderrCapture() {
    if (!taken_) (void)testing::internal::GetCapturedStderr();
  }
  [[nodiscard]] std::string take() {
    taken_ = true;
    return testing::internal::GetCapturedStderr();
  }

 private:
  bool taken_ = false;
};

[[nodiscard]] std::string walk_failed(const std::string& peer, int status, long errstat);
inline constexpr const char* kDidNotAdvance = "tavrel: SNMP OID did not advance\n";
// The line of a round that hit one of its bounds ("max_exchanges" or
// "round_timeout_ms", with the setting's value).
[[nodiscard]] std::string walk_bound(const std::string& peer, const std::string& bound, long value);

using Clock = std::chrono::steady_clock;
[[nodiscard]] inline double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Polls until pred() holds or `timeout` passes; returns pred().
template <typename Pred>
bool wait_until(Pred pred, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (!pred()) {
    if (Clock::now() > end) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace walk_test
