// A sampler's thread, with a stack of the size it is given. std::thread
// takes the process's default, 8 MiB on Linux: hundreds of samplers would
// then fill the address space of a 32-bit box, where a round needs far less.
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>

class SamplerThread {
 public:
  // Runs fn on a new thread with a stack of stack_bytes. Throws
  // std::system_error (EAGAIN, ...) when the thread cannot be made.
  SamplerThread(std::function<void()> fn, std::size_t stack_bytes);
  // Joins the thread when it was not joined.
  ~SamplerThread();
  SamplerThread(const SamplerThread&) = delete;
  SamplerThread& operator=(const SamplerThread&) = delete;

  [[nodiscard]] bool joinable() const { return joinable_; }
  void join();
  [[nodiscard]] pthread_t get_id() const { return thread_; }

 private:
  static void* run(void* self);

  std::function<void()> fn_;
  pthread_t thread_{};
  bool joinable_ = false;
};
