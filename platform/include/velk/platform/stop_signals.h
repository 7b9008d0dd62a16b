// A request to stop the whole process (SIGINT, SIGTERM or SIGHUP here; Ctrl+C,
// Ctrl+Break or the console closing on Windows) that runs a last piece of
// work before the request takes its usual course.
#pragma once

#include <functional>

namespace velk::platform {

// While the guard lives, the first stop request runs `on_stop` once (on a
// thread of its own, never inside a signal handler) and then lets the
// request end the process as it would have without the guard. The guard
// ending puts the previous handling back. One guard at a time per process;
// a second one made while the first lives does nothing.
class StopSignalGuard {
 public:
  explicit StopSignalGuard(std::function<void()> on_stop);
  ~StopSignalGuard();
  StopSignalGuard(const StopSignalGuard&) = delete;
  StopSignalGuard& operator=(const StopSignalGuard&) = delete;

 private:
  bool active_ = false;
};

}  // namespace velk::platform
