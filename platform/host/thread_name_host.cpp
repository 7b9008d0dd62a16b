/*
 * Names the calling thread, and runs a function to its end on a new thread with a chosen stack
 * size.
 */
#include "velk/platform/thread_name.h"

#include <pthread.h>

#include <string>

namespace velk::platform {

void name_this_thread(std::string_view name) {
  // Linux allows 15 characters plus the terminator and refuses longer names outright, so
  // "render-worker-pool" becomes "render-worker-p".
  const std::string cut(name.substr(0, 15));
  (void)::pthread_setname_np(::pthread_self(), cut.c_str());
}

std::error_code run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  ::pthread_attr_init(&attr);
  int rc = ::pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread{};
  if (rc == 0) {
    // The thread gets the address of body, not a copy; the join below keeps it valid.
    rc = ::pthread_create(
        &thread, &attr,
        [](void* p) -> void* {
          (*static_cast<const std::function<void()>*>(p))();
          return nullptr;
        },
        const_cast<std::function<void()>*>(&body));
  }
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return {rc, std::generic_category()};
  ::pthread_join(thread, nullptr);
  return {};
}

}  // namespace velk::platform
