// A growing pool of threads for work that blocks (PowerShell scripts, system
// tools, walks of file trees, network probes): threads are started on
// demand, up to a cap, and kept until the pool ends, so that blocking work
// runs side by side rather than queued behind one another.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace velk {

class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads);
  ~BlockingPool();  // waits for the work already handed in
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `work` on a pool thread (what it throws there is dropped); once the
  // pool is ending, on the calling thread.
  void submit(std::function<void()> work);

 private:
  void worker_loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  std::size_t max_threads_;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace velk
