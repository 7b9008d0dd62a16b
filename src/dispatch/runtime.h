// The async runtime of the commands (dispatch/async_runtime.h) and the work
// that blocks: run on the runtime's blocking pool (support/blocking_pool.h)
// and awaited, with how a task that gave no result failed.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "dispatch/async_runtime.h"
#include "support/blocking_pool.h"
#include "velk/base/result.h"

namespace velk::dispatch {

using velk::BlockingPool;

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
