// A small device on the data-device layer for its tests: a packed record,
// scripted current values, access to the layer's state, and a fixture that
// gives every test its own working directory with its own "./ini/" tree.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "stand_in_host.h"
#include "uni_data_device.h"

namespace ddtest {

#pragma pack(push, 1)
struct TestRecord {
  std::uint32_t data_id;
  float a;
  float b;
  char label[8];
  ttime_t update_time;
};
#pragma pack(pop)
static_assert(sizeof(TestRecord) == 27, "packed test record");

// The clock the period rule reads, set by the tests.
inline std::atomic<std::time_t>& test_clock() {
  static std::atomic<std::time_t> now{0};
  return now;
}
inline std::time_t read_test_clock(std::time_t* out) {
  const std::time_t now = test_clock().load();
  if (out != nullptr)
    *out = now;
  return now;
}

class TestDevice : public UniDataDevice<TestRecord, SMDSocketDevice, 0> {
 public:
  using Layer = UniDataDevice<TestRecord, SMDSocketDevice, 0>;

  explicit TestDevice(unsigned int dataId = 4711, const char* type = "tdev") {
    deviceType_ = type;
    StandInHostAccess::set_data_id(*this, dataId);
  }

  int process_data(int, unsigned char*, int) override { return 0; }

  // What GenJsonData puts into jsonData_; unset leaves jsonData_ as it is.
  void script(const Json::Value& values) {
    script_ = values;
    scripted_ = true;
  }
  void GenJsonData() override {
    ++genCalls_;
    if (probeLockInGen_ && !MutexFree())
      ++genUnderLock_;
    if (scripted_)
      jsonData_ = script_;
  }
  // Makes every GenJsonData check that mutex_ is not held at that point.
  void ProbeLockInGenJsonData() { probeLockInGen_ = true; }
  int GenUnderLock() const { return genUnderLock_; }

  // One round as the walk completes it.
  void Round() {
    std::lock_guard<std::mutex> round(roundMutex_);
    RoundDone();
  }

  // True when another thread can take mutex_ right now.
  bool MutexFree() {
    bool taken = false;
    std::thread probe([&] {
      if (mutex_.try_lock()) {
        taken = true;
        mutex_.unlock();
      }
    });
    probe.join();
    return taken;
  }

  void UseClock() { timeSource_ = &read_test_clock; }

  int Mode() const { return b_mode_.load(); }
  TestRecord& Data() { return data_; }
  Json::Value& JsonData() { return jsonData_; }
  std::map<std::string, std::pair<std::string, std::string>>& Ai() { return aiSignalMap_; }
  std::map<std::string, std::string>& Alarms() { return alarmSignalIdMap_; }
  std::map<std::string, std::string>& NmAlarmIds() { return nmAlarmIdMap_; }
  std::map<std::string, std::string>& SignalNames() { return signalNameMap_; }
  SignalThresholdMap& Up() { return upThresholdMap_; }
  SignalThresholdMap& Up2() { return up2ThresholdMap_; }
  SignalThresholdMap& Low() { return lowThresholdMap_; }
  SignalThresholdMap& Low2() { return low2ThresholdMap_; }
  int GenCalls() const { return genCalls_; }

 private:
  Json::Value script_;
  bool scripted_ = false;
  int genCalls_ = 0;
  bool probeLockInGen_ = false;
  int genUnderLock_ = 0;
};

inline Json::Value parse(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  if (!Json::parseFromStream(builder, in, &value, &errors)) {
    ADD_FAILURE() << "bad JSON in test: " << errors << "\n" << text;
  }
  return value;
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    out.push_back(line);
  return out;
}

inline std::vector<standin::HostCall> calls_of(const SMDVDevice& device, standin::CallKind kind) {
  std::vector<standin::HostCall> out;
  for (const standin::HostCall& c : standin::calls(&device)) {
    if (c.kind == kind)
      out.push_back(c);
  }
  return out;
}

inline std::string join(const std::vector<standin::CallKind>& kinds) {
  std::string out;
  for (standin::CallKind k : kinds) {
    if (!out.empty())
      out += ",";
    out += standin::call_kind_name(k);
  }
  return out;
}

// Every test runs in a fresh temporary working directory; the directory
// the process started in is restored afterwards.
class DataDeviceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::clear_calls();
    previous_ = std::filesystem::current_path();
    std::string pattern = (std::filesystem::temp_directory_path() / "datadevice-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(previous_);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    standin::clear_calls();
  }

  // Writes a file below the working directory, creating its folders.
  void Write(const std::string& relative, const std::string& content) {
    const std::filesystem::path path = dir_ / relative;
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << content;
    ASSERT_TRUE(out.good()) << path;
  }

  enum class Thrown { None, BadPath, IniError, Other };
  struct InitOutcome {
    std::vector<std::string> out;  // the lines printed
    Thrown thrown = Thrown::None;
    std::string what;
    int result = -1;
  };

  // InitSetting with its stdout captured and its exception caught.
  InitOutcome Init(TestDevice& device, const Json::Value& setting) {
    InitOutcome r;
    testing::internal::CaptureStdout();
    try {
      r.result = device.InitSetting(setting);
    } catch (const boost::property_tree::ptree_bad_path& e) {
      r.thrown = Thrown::BadPath;
      r.what = e.what();
    } catch (const boost::property_tree::ini_parser_error& e) {
      r.thrown = Thrown::IniError;
      r.what = e.what();
    } catch (const std::exception& e) {
      r.thrown = Thrown::Other;
      r.what = e.what();
    }
    r.out = lines(testing::internal::GetCapturedStdout());
    return r;
  }

  // A round with its stdout captured; exceptions pass through after the
  // capture has ended.
  std::vector<std::string> RoundOut(TestDevice& device) {
    testing::internal::CaptureStdout();
    try {
      device.Round();
    } catch (...) {
      lastRoundOut_ = lines(testing::internal::GetCapturedStdout());
      throw;
    }
    return lines(testing::internal::GetCapturedStdout());
  }

  std::vector<std::string> lastRoundOut_;
  std::filesystem::path previous_;
  std::filesystem::path dir_;
};

}  // namespace ddtest
