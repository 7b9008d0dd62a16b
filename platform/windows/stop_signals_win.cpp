// Stop requests on Windows: a console control handler, which the system
// already calls on a thread of its own; returning FALSE passes the request
// on to the default handling, which ends the process.
#include <windows.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <utility>

#include "velk/platform/stop_signals.h"

namespace velk::platform {
namespace {

std::atomic<bool> g_taken{false};
std::mutex g_lock;
std::function<void()> g_work;
bool g_ran = false;

BOOL WINAPI on_control(DWORD type) {
  if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT || type == CTRL_CLOSE_EVENT) {
    std::lock_guard guard(g_lock);
    if (!g_ran && g_work) {
      g_ran = true;
      g_work();
    }
  }
  return FALSE;
}

}  // namespace

StopSignalGuard::StopSignalGuard(std::function<void()> on_stop) {
  if (g_taken.exchange(true)) return;
  {
    std::lock_guard guard(g_lock);
    g_work = std::move(on_stop);
    g_ran = false;
  }
  ::SetConsoleCtrlHandler(&on_control, TRUE);
  active_ = true;
}

StopSignalGuard::~StopSignalGuard() {
  if (!active_) return;
  ::SetConsoleCtrlHandler(&on_control, FALSE);
  {
    std::lock_guard guard(g_lock);
    g_work = nullptr;
  }
  g_taken = false;
}

}  // namespace velk::platform
