#include "support/blocking_pool.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace velk {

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

}  // namespace velk
