// The async runtime of the commands: a worker pool on which asynchronous
// commands run as tasks, and a separate, growing pool for work that blocks
// (PowerShell scripts, system tools, walks of file trees, network probes), so
// that blocking work never starves the task workers.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "velk/base/result.h"

namespace velk::dispatch {

// Threads are started on demand, up to a cap, and kept until the pool ends.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t max_threads);
  ~BlockingPool();  // waits for the work already handed in
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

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

  BlockingPool& blocking() { return blocking_; }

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

  BlockingPool blocking_;  // declared first: destroyed after the workers
  std::shared_ptr<Pool> pool_;
};

// The process-wide runtime, started on first use.
AsyncRuntime& async_runtime();

// Why a blocking task gave no result, as the runtime describes it to the
// body that awaited it.
struct TaskFailure {
  std::uint64_t id = 0;  // the task's id, unique in this process
  bool cancelled = false;
  std::optional<std::string> message;  // what the failed work said, when it said anything
  bool operator==(const TaskFailure&) const = default;

  // "task 7 was cancelled", "task 7 panicked", or
  // "task 7 panicked with message \"boom\"" (the message quoted and escaped).
  std::string describe() const;
};

// Thrown by blocking work that stops before it has a result: its task ends
// as cancelled rather than failed.
struct TaskCancelled {};

// The id of the next blocking task (from 1).
std::uint64_t next_task_id();
// How the task `id` ended, from what its work threw (or a broken promise).
TaskFailure task_failure(std::uint64_t id, std::exception_ptr thrown);

// Runs `work` as one task on the blocking pool (of the runtime running the
// caller, else the process-wide one) and waits for it: its result, or how the
// task failed.
template <class F>
auto join_blocking(F&& work) -> Result<std::invoke_result_t<std::decay_t<F>&>, TaskFailure> {
  using T = std::invoke_result_t<std::decay_t<F>&>;
  const std::uint64_t id = next_task_id();
  AsyncRuntime* rt = AsyncRuntime::current();
  BlockingPool& pool = rt ? rt->blocking() : async_runtime().blocking();
  auto promise = std::make_shared<std::promise<T>>();
  std::future<T> done = promise->get_future();
  pool.submit([promise, w = std::forward<F>(work)]() mutable {
    try {
      if constexpr (std::is_void_v<T>) {
        w();
        promise->set_value();
      } else {
        promise->set_value(w());
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  try {
    if constexpr (std::is_void_v<T>) {
      done.get();
      return {};
    } else {
      return done.get();
    }
  } catch (...) {
    return Err<TaskFailure>{task_failure(id, std::current_exception())};
  }
}

// join_blocking for bodies that answer a failed task with a text of their
// own: "blocking task failed: " + what the work said, or "blocking task
// failed". The command body then decides what the page gets: its record with
// an "Unavailable: " text, or a rejection (return velk::err(...)).
template <class F>
auto run_blocking(F&& work) -> Result<std::invoke_result_t<std::decay_t<F>&>> {
  auto done = join_blocking(std::forward<F>(work));
  if (done) {
    if constexpr (std::is_void_v<std::invoke_result_t<std::decay_t<F>&>>) {
      return {};
    } else {
      return std::move(*done);
    }
  }
  const std::optional<std::string>& said = done.error().message;
  return err(said ? "blocking task failed: " + *said : std::string("blocking task failed"));
}

// Prefix of the texts that say a blocking worker gave no result.
inline constexpr std::string_view kUnavailablePrefix = "Unavailable: ";

}  // namespace velk::dispatch
