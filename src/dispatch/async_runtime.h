// The worker pool on which asynchronous commands run as tasks. Work that
// blocks goes to the runtime's blocking pool instead (dispatch/runtime.h), so
// that it never starves the task workers.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

namespace velk {
class BlockingPool;
}  // namespace velk

namespace velk::dispatch {

// How the task workers share out: `workers` of them serve the queue; a task
// that runs past `stall_after` no longer counts as serving, and a worker is
// started in its place (at most `max_workers` in all), so that tasks that
// hang never starve the rest. A task given a deadline that it passes is
// given up: its overdue action runs (it answers the caller), and the worker
// is no longer waited for when the runtime ends.
struct RuntimeLimits {
  std::chrono::milliseconds stall_after{2000};
  std::size_t max_workers = 512;
};

class AsyncRuntime {
 public:
  explicit AsyncRuntime(std::size_t workers = default_workers(), std::size_t max_blocking = 512,
                        RuntimeLimits limits = {});
  ~AsyncRuntime();  // finishes running tasks (not those given up), then joins
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;

  static std::size_t default_workers();

  // Starts `task` on a worker; nothing waits for it. `task` may be move-only.
  // A task must not throw; one that does is stopped at the exception and the
  // worker carries on.
  template <class F>
  void spawn(F&& task) {
    post(std::make_unique<Job<std::decay_t<F>>>(std::forward<F>(task)), std::nullopt, nullptr);
  }

  // The same, with a deadline counted from the task's start: a task still
  // running then is given up and `overdue` runs once, on another thread.
  template <class F>
  void spawn(F&& task, std::chrono::milliseconds deadline, std::function<void()> overdue) {
    post(std::make_unique<Job<std::decay_t<F>>>(std::forward<F>(task)), deadline, std::move(overdue));
  }

  BlockingPool& blocking() { return *blocking_; }

  // The runtime whose worker is running the calling thread, else nullptr.
  static AsyncRuntime* current();

  // What the workers are doing now (for tests and status).
  struct Census {
    std::size_t threads = 0;   // every worker thread, the stalled and given-up ones included
    std::size_t stalled = 0;   // running a task past stall_after
    std::size_t given_up = 0;  // running a task past its deadline
  };
  Census census() const;

  struct TaskBase {
    virtual ~TaskBase() = default;
    virtual void run() = 0;
  };
  struct Pool;

 private:
  struct Scope {
    explicit Scope(AsyncRuntime* rt);
    ~Scope();
    AsyncRuntime* previous;
  };
  template <class F>
  struct Job final : TaskBase {
    explicit Job(F f) : fn(std::move(f)) {}
    void run() override { fn(); }
    F fn;
  };
  void post(std::unique_ptr<TaskBase> task, std::optional<std::chrono::milliseconds> deadline,
            std::function<void()> overdue);

  std::unique_ptr<BlockingPool> blocking_;  // declared first: destroyed after the workers
  std::shared_ptr<Pool> pool_;
};

// The process-wide runtime, started on first use.
AsyncRuntime& async_runtime();

}  // namespace velk::dispatch
