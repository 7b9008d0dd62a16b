#include "dispatch/runtime.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace velk::dispatch {

namespace {
thread_local AsyncRuntime* t_current = nullptr;
std::atomic<std::uint64_t> g_next_task_id{1};

// The message between double quotes, with quotes, backslashes and control
// characters escaped, so that it reads as one line.
std::string quoted_message(std::string_view message) {
  std::string out = "\"";
  for (const char c : message) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          const auto byte = static_cast<unsigned char>(c);
          out += "\\u{";
          if (byte >= 0x10) out += "0123456789abcdef"[byte >> 4];
          out += "0123456789abcdef"[byte & 0xF];
          out += '}';
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}
}  // namespace

std::string TaskFailure::describe() const {
  std::string text = "task " + std::to_string(id);
  if (cancelled) return text + " was cancelled";
  text += " panicked";
  if (message) text += " with message " + quoted_message(*message);
  return text;
}

std::uint64_t next_task_id() { return g_next_task_id.fetch_add(1, std::memory_order_relaxed); }

TaskFailure task_failure(std::uint64_t id, std::exception_ptr thrown) {
  TaskFailure failure{id, false, std::nullopt};
  try {
    std::rethrow_exception(std::move(thrown));
  } catch (const TaskCancelled&) {
    failure.cancelled = true;
  } catch (const std::future_error& e) {
    // The work was dropped without running.
    if (e.code() == std::future_errc::broken_promise) {
      failure.cancelled = true;
    } else {
      failure.message = e.what();
    }
  } catch (const std::exception& e) {
    failure.message = e.what();
  } catch (const std::string& said) {
    failure.message = said;
  } catch (const char* said) {
    if (said) failure.message = said;
  } catch (...) {
  }
  return failure;
}

std::size_t AsyncRuntime::default_workers() {
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

// The task workers and their watchdog. Shared with every worker thread, so
// that a worker given up and left running when the runtime ends still has
// the state it touches once its task returns.
struct AsyncRuntime::Pool {
  using Clock = std::chrono::steady_clock;
  struct Queued {
    std::unique_ptr<TaskBase> task;
    std::optional<std::chrono::milliseconds> deadline;
    std::function<void()> overdue;
  };
  struct Worker {
    std::thread thread;
    bool busy = false;
    bool stalled = false;
    bool given_up = false;
    bool finished = false;  // its loop has returned: ready to be joined
    Clock::time_point started;
    std::optional<Clock::time_point> due;
    std::function<void()> overdue;
  };

  AsyncRuntime* owner = nullptr;
  std::size_t target = 1;
  RuntimeLimits limits;
  mutable std::mutex mu;
  std::condition_variable work_cv;   // workers wait here for tasks
  std::condition_variable watch_cv;  // the watchdog waits here
  std::deque<Queued> queue;
  std::list<Worker> workers;
  std::size_t idle = 0;
  bool stopping = false;
  std::thread watchdog;

  // Workers that serve the queue: idle, or busy with a task not yet stalled.
  std::size_t serving() const {
    std::size_t n = 0;
    for (const Worker& w : workers)
      if (!w.finished && !w.stalled) ++n;
    return n;
  }
  std::size_t live() const {
    std::size_t n = 0;
    for (const Worker& w : workers)
      if (!w.finished) ++n;
    return n;
  }

  // Starts workers until `target` serve or the cap is reached (mu held).
  void top_up(const std::shared_ptr<Pool>& self) {
    while (!stopping && serving() < target && live() < limits.max_workers) {
      Worker& w = workers.emplace_back();
      try {
        w.thread = std::thread([self, &w] { self->work(w); });
      } catch (const std::system_error&) {
        workers.pop_back();
        return;
      }
    }
  }

  void work(Worker& me) {
    AsyncRuntime::Scope scope(owner);
    std::unique_lock lock(mu);
    for (;;) {
      ++idle;
      work_cv.wait(lock, [&] { return stopping || !queue.empty(); });
      --idle;
      if (queue.empty()) break;  // stopping, and nothing left to do
      Queued job = std::move(queue.front());
      queue.pop_front();
      me.busy = true;
      me.started = Clock::now();
      me.due = job.deadline ? std::optional(me.started + *job.deadline) : std::nullopt;
      me.overdue = std::move(job.overdue);
      lock.unlock();
      watch_cv.notify_one();
      try {
        job.task->run();
      } catch (...) {
      }
      job.task.reset();
      lock.lock();
      me.busy = false;
      me.due.reset();
      me.overdue = nullptr;
      const bool was_stalled = std::exchange(me.stalled, false);
      me.given_up = false;
      // A worker back from a stalled task steps down when others took its place.
      if (was_stalled && serving() > target) break;
    }
    me.finished = true;
    watch_cv.notify_one();
  }

  void watch(const std::shared_ptr<Pool>& self) {
    std::unique_lock lock(mu);
    while (!stopping) {
      const Clock::time_point now = Clock::now();
      Clock::time_point next = now + limits.stall_after;
      std::vector<std::function<void()>> overdue;
      for (auto it = workers.begin(); it != workers.end();) {
        if (it->finished) {
          if (it->thread.joinable()) it->thread.join();
          it = workers.erase(it);
          continue;
        }
        Worker& w = *it++;
        if (!w.busy) continue;
        const Clock::time_point stall_at = w.started + limits.stall_after;
        if (!w.stalled && now >= stall_at) w.stalled = true;
        if (!w.stalled) next = std::min(next, stall_at);
        if (w.due && !w.given_up) {
          if (now >= *w.due) {
            w.given_up = true;
            if (w.overdue) overdue.push_back(std::exchange(w.overdue, nullptr));
          } else {
            next = std::min(next, *w.due);
          }
        }
      }
      top_up(self);
      if (!overdue.empty()) {
        lock.unlock();
        for (auto& f : overdue) {
          try {
            f();
          } catch (...) {
          }
        }
        lock.lock();
        continue;
      }
      watch_cv.wait_until(lock, next);
    }
  }
};

AsyncRuntime::AsyncRuntime(std::size_t workers, std::size_t max_blocking, RuntimeLimits limits)
    : blocking_(std::make_unique<BlockingPool>(max_blocking)), pool_(std::make_shared<Pool>()) {
  pool_->owner = this;
  pool_->target = std::max<std::size_t>(1, workers);
  pool_->limits = limits;
  pool_->limits.max_workers = std::max(pool_->limits.max_workers, pool_->target);
  std::lock_guard lock(pool_->mu);
  pool_->top_up(pool_);
  pool_->watchdog = std::thread([self = pool_] { self->watch(self); });
}

AsyncRuntime::~AsyncRuntime() {
  {
    // The workers still work off the queue before they end, as the tasks
    // handed in expect.
    std::lock_guard lock(pool_->mu);
    pool_->stopping = true;
  }
  pool_->work_cv.notify_all();
  pool_->watch_cv.notify_all();
  if (pool_->watchdog.joinable()) pool_->watchdog.join();
  std::unique_lock lock(pool_->mu);
  for (Pool::Worker& w : pool_->workers) {
    if (!w.thread.joinable()) continue;
    if (w.given_up && !w.finished) {
      w.thread.detach();  // it holds the pool alive until its task returns
      continue;
    }
    std::thread t = std::move(w.thread);
    lock.unlock();
    t.join();
    lock.lock();
  }
}

void AsyncRuntime::post(std::unique_ptr<TaskBase> task, std::optional<std::chrono::milliseconds> deadline,
                        std::function<void()> overdue) {
  {
    std::lock_guard lock(pool_->mu);
    if (!pool_->stopping) {
      pool_->queue.push_back({std::move(task), deadline, std::move(overdue)});
      // Every serving worker busy: the watchdog's next look may add one.
      if (pool_->idle == 0) pool_->top_up(pool_);
    }
  }
  if (task) {
    // The runtime is ending: do the work here rather than lose it.
    Scope scope(this);
    try {
      task->run();
    } catch (...) {
    }
    return;
  }
  pool_->work_cv.notify_one();
}

AsyncRuntime::Census AsyncRuntime::census() const {
  std::lock_guard lock(pool_->mu);
  Census c;
  for (const Pool::Worker& w : pool_->workers) {
    if (w.finished) continue;
    ++c.threads;
    if (w.stalled) ++c.stalled;
    if (w.given_up) ++c.given_up;
  }
  return c;
}

AsyncRuntime::Scope::Scope(AsyncRuntime* rt) : previous(t_current) { t_current = rt; }
AsyncRuntime::Scope::~Scope() { t_current = previous; }

AsyncRuntime* AsyncRuntime::current() { return t_current; }

AsyncRuntime& async_runtime() {
  static AsyncRuntime runtime;
  return runtime;
}

}  // namespace velk::dispatch
