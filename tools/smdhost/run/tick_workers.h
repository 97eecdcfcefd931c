// Tick-mode rounds on a pool of worker threads. The loop hands a tick's
// devices over in configuration order and waits for them; a device is
// handed over once per tick, so its own rounds stay one at a time and in
// tick order, while rounds of different devices overlap.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace smdhost {

// The workers the runner uses by default: one per processor it may run on.
[[nodiscard]] std::size_t default_tick_workers();

class TickWorkers {
 public:
  using Clock = std::chrono::steady_clock;
  // A round of the device at index, run on a worker.
  using Round = std::function<void(std::size_t index)>;
  // How long a round of the device at index may take at most, and how long
  // one request of it waits for an answer: what a stop is told.
  using Bounds = std::function<std::pair<Clock::duration, std::chrono::milliseconds>(std::size_t)>;

  // Up to `workers` threads (at least one), started as rounds need them.
  TickWorkers(std::size_t workers, Round round, Bounds bounds);
  ~TickWorkers();  // ends the threads once their rounds returned
  TickWorkers(const TickWorkers&) = delete;
  TickWorkers& operator=(const TickWorkers&) = delete;

  // Hands these devices' rounds over, in order, after those handed over
  // before. After a stop was asked for, rounds not yet begun are dropped.
  void start(const std::vector<std::size_t>& indexes);
  // Waits until every round handed over has returned (true) or deadline.
  [[nodiscard]] bool wait_until(Clock::time_point deadline);
  [[nodiscard]] std::size_t workers() const { return most_; }

 private:
  void work();
  // Under mutex_: marks the round a stop waits longest for, or none.
  void mark_rounds();

  const std::size_t most_;
  const Round round_;
  const Bounds bounds_;
  std::mutex mutex_;
  std::condition_variable wake_;    // a round handed over, or the end
  std::condition_variable done_;    // a round returned
  std::vector<std::size_t> queue_;  // under mutex_, from next_
  std::size_t next_ = 0;
  std::size_t running_ = 0;
  // Under mutex_: the latest end and the silent wait of each running round.
  std::multimap<Clock::time_point, std::chrono::milliseconds> ends_;
  bool ending_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace smdhost
