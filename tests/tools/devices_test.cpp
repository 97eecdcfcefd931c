// The runner's shut-down destruction of its devices: every device is gone
// when it returns, and destructors that wait (as a plug-in's does for its
// sampler's last round) overlap, never more of them at once than the bound.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devices.h"

namespace {

struct Tally {
  std::atomic<int> destroyed{0};
  std::atomic<int> in_flight{0};
  std::atomic<int> most_in_flight{0};
};

// A device whose destructor takes a while, as one that waits for its
// sampler does.
class SlowToDestroy : public SMDSocketDevice {
 public:
  explicit SlowToDestroy(Tally& tally) : tally_(tally) {}
  ~SlowToDestroy() override {
    const int now = ++tally_.in_flight;
    int most = tally_.most_in_flight.load();
    while (now > most && !tally_.most_in_flight.compare_exchange_weak(most, now)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    --tally_.in_flight;
    ++tally_.destroyed;
  }
  int process_data(int, unsigned char*, int) override { return 0; }

 private:
  Tally& tally_;
};

TEST(DestroyDevices, EveryDeviceIsGoneOnReturnWithTheirWaitsOverlappingWithinTheBound) {
  struct Case {
    const char* name;
    std::size_t devices;
  };
  const Case cases[] = {
      {"none", 0},
      {"one", 1},
      {"a few", 5},
      {"more than the bound", smdhost::kDestroyers + 44},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tally tally;
    std::vector<std::unique_ptr<smdhost::Device>> devices;
    for (std::size_t i = 0; i < c.devices; ++i) {
      devices.push_back(std::make_unique<smdhost::Device>(
          smdhost::DeviceConfig{}, smdhost::PluginDevice(new SlowToDestroy(tally)), true,
          std::chrono::system_clock::now()));
    }
    const auto start = std::chrono::steady_clock::now();
    smdhost::destroy_devices(devices);
    const auto took = std::chrono::steady_clock::now() - start;

    EXPECT_EQ(tally.destroyed.load(), static_cast<int>(c.devices));
    EXPECT_EQ(tally.in_flight.load(), 0);
    EXPECT_TRUE(std::all_of(devices.begin(), devices.end(),
                            [](const auto& d) { return d->plugin == nullptr; }));
    EXPECT_LE(tally.most_in_flight.load(), static_cast<int>(smdhost::kDestroyers));
    if (c.devices >= 5) {
      EXPECT_GT(tally.most_in_flight.load(), 1) << "the destructors' waits did not overlap";
      // One after another they would take devices x 20 ms.
      EXPECT_LT(took, std::chrono::milliseconds(20) * c.devices / 2);
    }
  }
}

}  // namespace
