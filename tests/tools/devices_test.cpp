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
  int devices = 0;
  // As many destructors as may run at once: min(devices, the bound).
  int together = 0;
  std::atomic<int> destroyed{0};
  std::atomic<int> in_flight{0};
  std::atomic<int> most_in_flight{0};
  // One deadline for all: a serial destruction fails once it passes, and a
  // slow machine (qemu on two busy cores) has long enough to start 256 threads.
  std::chrono::steady_clock::time_point give_up =
      std::chrono::steady_clock::now() + std::chrono::seconds(60);
};

// A device whose destructor waits, as one that waits for its sampler does:
// until as many destructors as may run at once are in flight (or every
// device left is), so overlap is shown by count rather than by time.
class SlowToDestroy : public SMDSocketDevice {
 public:
  explicit SlowToDestroy(Tally& tally) : tally_(tally) {}
  ~SlowToDestroy() override {
    const int now = ++tally_.in_flight;
    int most = tally_.most_in_flight.load();
    while (now > most && !tally_.most_in_flight.compare_exchange_weak(most, now)) {
    }
    while (tally_.in_flight.load() < tally_.together &&
           tally_.destroyed.load() + tally_.in_flight.load() < tally_.devices &&
           std::chrono::steady_clock::now() < tally_.give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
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
    tally.devices = static_cast<int>(c.devices);
    tally.together = static_cast<int>(std::min(c.devices, smdhost::kDestroyers));
    std::vector<std::unique_ptr<smdhost::Device>> devices;
    for (std::size_t i = 0; i < c.devices; ++i) {
      devices.push_back(std::make_unique<smdhost::Device>(
          smdhost::DeviceConfig{}, smdhost::PluginDevice(new SlowToDestroy(tally)), true,
          std::chrono::system_clock::now()));
    }
    smdhost::destroy_devices(devices);

    EXPECT_EQ(tally.destroyed.load(), static_cast<int>(c.devices));
    EXPECT_EQ(tally.in_flight.load(), 0);
    EXPECT_TRUE(std::all_of(devices.begin(), devices.end(),
                            [](const auto& d) { return d->plugin == nullptr; }));
    // Every destructor that may run at once did, and never more.
    EXPECT_EQ(tally.most_in_flight.load(), tally.together)
        << "the destructors' waits did not overlap up to the bound";
  }
}

}  // namespace
