#include "dispatch/runtime.h"

#include <algorithm>
#include <system_error>

namespace velk::dispatch {

namespace {
thread_local AsyncRuntime* t_current = nullptr;
}  // namespace

BlockingPool::BlockingPool(std::size_t max_threads) : max_threads_(std::max<std::size_t>(1, max_threads)) {}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

void BlockingPool::submit(std::function<void()> work) {
  std::unique_lock lock(mu_);
  if (stopping_) {
    // The process is shutting down: do the work here rather than lose it.
    lock.unlock();
    work();
    return;
  }
  queue_.push_back(std::move(work));
  if (idle_ >= queue_.size() || threads_.size() >= max_threads_) {
    lock.unlock();
    cv_.notify_one();
    return;
  }
  try {
    threads_.emplace_back([this] { worker_loop(); });
  } catch (const std::system_error&) {
    if (!threads_.empty()) return;  // a running thread will get to it
    auto only = std::move(queue_.back());
    queue_.pop_back();
    lock.unlock();
    only();
  }
}

void BlockingPool::worker_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // stopping, and nothing left to do
    auto work = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    try {
      work();
    } catch (...) {
    }
    lock.lock();
  }
}

std::size_t AsyncRuntime::default_workers() {
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

AsyncRuntime::AsyncRuntime(std::size_t workers, std::size_t max_blocking)
    : blocking_(max_blocking), workers_(std::max<std::size_t>(1, workers)) {}

AsyncRuntime::~AsyncRuntime() { workers_.join(); }

AsyncRuntime::Scope::Scope(AsyncRuntime* rt) : previous(t_current) { t_current = rt; }
AsyncRuntime::Scope::~Scope() { t_current = previous; }

AsyncRuntime* AsyncRuntime::current() { return t_current; }

AsyncRuntime& async_runtime() {
  static AsyncRuntime runtime;
  return runtime;
}

}  // namespace velk::dispatch
