/*
 * Runs a callable on a POSIX thread that reads it from the object itself, so the destructor joins
 * before the callable is destroyed.
 */
#include "sampler_thread.h"

#include <system_error>
#include <utility>

SamplerThread::SamplerThread(std::function<void()> fn, std::size_t stack_bytes)
    : fn_(std::move(fn)) {
  pthread_attr_t attr;
  int error = pthread_attr_init(&attr);
  if (error == 0) {
    error = pthread_attr_setstacksize(&attr, stack_bytes);
    // The new thread may already be running fn before joinable_ is set below.
    if (error == 0) error = pthread_create(&thread_, &attr, &SamplerThread::run, this);
    pthread_attr_destroy(&attr);
  }
  if (error != 0) throw std::system_error(error, std::generic_category(), "pthread_create");
  joinable_ = true;
}

SamplerThread::~SamplerThread() {
  if (joinable_) join();
}

void SamplerThread::join() {
  if (!joinable_) return;
  pthread_join(thread_, nullptr);
  // Joining a pthread twice is undefined; clearing this makes a later join() or the destructor do
  // nothing.
  joinable_ = false;
}

void* SamplerThread::run(void* self) {
  static_cast<SamplerThread*>(self)->fn_();
  return nullptr;
}
