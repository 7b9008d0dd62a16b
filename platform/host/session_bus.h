// The signed-in user's session D-Bus, for the facilities that speak to
// desktop services over it (notifications, the file chooser portal).
//
// The bus is found from DBUS_SESSION_BUS_ADDRESS, else the per-user socket
// $XDG_RUNTIME_DIR/bus; nothing else is tried (no bus is launched, and
// "autolaunch:" addresses are passed over). Connecting is bounded by a short
// time-out, so a bus that does not answer cannot hold the caller up.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace velk::platform::host {

std::optional<std::string> session_bus_address();

// A new private connection to the session bus, or null.
GDBusConnection* connect_session_bus(std::chrono::milliseconds limit);

// Cancels `cancellable` unless disarmed (destroyed) within `limit`.
class Watchdog {
 public:
  Watchdog(GCancellable* c, std::chrono::milliseconds limit)
      : thread_([this, c, limit] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) g_cancellable_cancel(c);
        }) {}
  ~Watchdog() {
    {
      std::lock_guard g(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace velk::platform::host
