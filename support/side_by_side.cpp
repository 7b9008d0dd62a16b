/*
 * Workers, the calling thread among them, claim indexes from one shared counter until it passes
 * the count or a failure raises the stop flag, and the first exception is rethrown after all
 * helpers are joined.
 */
#include "side_by_side.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace velk {

void run_side_by_side(std::size_t count, std::size_t threads, const std::function<void(std::size_t)>& work) {
  std::atomic<std::size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex failure_mu;
  std::exception_ptr failure;
  auto drain = [&] {
    for (;;) {
      if (stop.load(std::memory_order_acquire)) return;
      const std::size_t i = next.fetch_add(1, std::memory_order_acq_rel);
      if (i >= count) return;
      try {
        work(i);
      } catch (...) {
        std::lock_guard g(failure_mu);
        if (!failure) failure = std::current_exception();
        stop.store(true, std::memory_order_release);
      }
    }
  };
  std::vector<std::thread> helpers;
  // The caller takes one worker's place: count 3 with threads 8 starts min(3, 8) - 1 = 2 helpers.
  // With count 0 nothing is subtracted, or the unsigned value would wrap.
  const std::size_t extra = std::min(count, std::max<std::size_t>(threads, 1)) - (count > 0 ? 1 : 0);
  helpers.reserve(extra);
  for (std::size_t t = 0; t < extra; ++t) {
    try {
      helpers.emplace_back(drain);
    } catch (const std::system_error&) {
      break;  // the calling thread and the helpers already running do the rest
    }
  }
  drain();
  // The helpers use this frame's locals by reference, so they must end before it does.
  for (std::thread& h : helpers) h.join();
  if (failure) std::rethrow_exception(failure);
}

}  // namespace velk
