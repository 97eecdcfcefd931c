/*
 * Runs device rounds on threads that share one queue under one mutex. start() appends indexes and
 * wakes workers; work() takes the next index, enters the round's bounds in ends_, runs it unlocked
 * and signals done_, on which wait_until() sleeps.
 */
#include "tick_workers.h"

#include <sched.h>

#include <algorithm>
#include <utility>

#include "stop_signals.h"

namespace smdhost {

std::size_t default_tick_workers() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 0) {
    return static_cast<std::size_t>(CPU_COUNT(&cpus));
  }
  // hardware_concurrency() may return 0 when the count is unknown.
  return std::max(1u, std::thread::hardware_concurrency());
}

TickWorkers::TickWorkers(std::size_t workers, Round round, Bounds bounds)
    : most_(std::max<std::size_t>(workers, 1)),
      round_(std::move(round)),
      bounds_(std::move(bounds)) {}

TickWorkers::~TickWorkers() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void TickWorkers::start(const std::vector<std::size_t>& indexes) {
  if (indexes.empty()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(next_));
    next_ = 0;
    // The queue now holds waiting rounds only: with most_ 4, one round running and two queued,
    // three threads are wanted.
    queue_.insert(queue_.end(), indexes.begin(), indexes.end());
    // Threads for the rounds that may run at once; idle ones wait.
    const std::size_t wanted = std::min(most_, running_ + queue_.size());
    while (threads_.size() < wanted) threads_.emplace_back([this] { work(); });
  }
  wake_.notify_all();
}

bool TickWorkers::wait_until(Clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A round that was taken has left the queue but still counts in running_, so both conditions are
  // needed.
  return done_.wait_until(lock, deadline,
                          [this] { return running_ == 0 && next_ == queue_.size(); });
}

void TickWorkers::mark_rounds() {
  if (ends_.empty()) {
    round_ended();
    return;
  }
  std::chrono::milliseconds silent{0};
  // The two maxima may come from different rounds: (10 s, 2 s) and (30 s, 1 s) mark 30 s and 2 s.
  for (const auto& entry : ends_) silent = std::max(silent, entry.second);
  round_started(ends_.rbegin()->first, silent);
}

void TickWorkers::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return ending_ || next_ < queue_.size(); });
    // The end wins over queued rounds: those running return, the rest are not begun.
    if (ending_) return;
    const std::size_t index = queue_[next_++];
    // Called with mutex_ held, so bounds_ must not call back into this object.
    const auto [longest, silent] = bounds_(index);
    // Marked before the stop is looked at: a stop is either seen before
    // the round or told of it.
    const auto mark = ends_.emplace(Clock::now() + longest, silent);
    mark_rounds();
    ++running_;
    if (!stop_requested()) {
      lock.unlock();
      round_(index);
      lock.lock();
    } else {
      // Stopping: what was not begun is not begun.
      next_ = queue_.size();
    }
    --running_;
    ends_.erase(mark);
    mark_rounds();
    done_.notify_all();
  }
}

}  // namespace smdhost
