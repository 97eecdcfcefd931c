// What one of our scripted agents saw, as its thread writes it and a test
// reads it: the requests that reached the script, the datagrams it could
// not parse, and the agent's own problems. Both agents derive from it, so a
// test asks either one the same questions.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tavrel_test {

template <class Recorded>
class RequestLog {
 public:
  [[nodiscard]] std::vector<Recorded> requests() const {  // every recorded request so far
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }
  [[nodiscard]] std::size_t request_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
  }
  // Datagrams that did not parse as the agent's kind of message.
  [[nodiscard]] std::size_t malformed_count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return malformed_;
  }
  // Problems on the agent side: a script that threw, a reply that could
  // not be encoded. A test should expect this to be empty.
  [[nodiscard]] std::vector<std::string> errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }
  // Waits until at least `n` requests were recorded; false on timeout.
  [[nodiscard]] bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
  }
  void clear_requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
  }

 protected:
  RequestLog() = default;
  ~RequestLog() = default;

  // Records `request` and returns its 0-based position among all requests
  // recorded, cleared ones included: the script's exchange index.
  int record(const Recorded& request) {
    int index = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
      index = exchanges_++;
    }
    changed_.notify_all();
    return index;
  }
  void count_malformed() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++malformed_;
  }
  void add_error(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.push_back(std::move(text));
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Recorded> requests_;
  std::vector<std::string> errors_;
  std::size_t malformed_ = 0;
  int exchanges_ = 0;
};

}  // namespace tavrel_test
