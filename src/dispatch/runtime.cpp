#include "dispatch/runtime.h"

#include <algorithm>
#include <atomic>
#include <future>
#include <system_error>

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
