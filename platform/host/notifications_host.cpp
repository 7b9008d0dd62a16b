// Notifications on this machine: the desktop notification service
// (org.freedesktop.Notifications) over the session D-Bus, through GIO.
//
// The bus is found from DBUS_SESSION_BUS_ADDRESS, else the per-user socket
// $XDG_RUNTIME_DIR/bus; nothing else is tried (no bus is launched for the
// notice, and "autolaunch:" addresses are passed over). Connecting and the call itself are bounded by a short time-out,
// so a bus that does not answer cannot hold the caller up.
#include <gio/gio.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "velk/platform/environment.h"
#include "velk/platform/notifications.h"

namespace velk::platform {
namespace {

constexpr int kCallTimeoutMs = 2000;
constexpr auto kConnectTimeout = std::chrono::milliseconds(2000);

// The address's entries without "autolaunch:" ones: connecting to those
// starts a bus program, which a notice must never do.
std::optional<std::string> without_autolaunch(const std::string& address) {
  std::string out;
  std::size_t start = 0;
  while (start <= address.size()) {
    std::size_t end = address.find(';', start);
    if (end == std::string::npos) end = address.size();
    const std::string entry = address.substr(start, end - start);
    if (!entry.empty() && entry.rfind("autolaunch:", 0) != 0) out += (out.empty() ? "" : ";") + entry;
    start = end + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> session_bus_address() {
  if (auto a = environment().get("DBUS_SESSION_BUS_ADDRESS"); a && !a->empty()) return without_autolaunch(*a);
  const auto runtime = environment().get("XDG_RUNTIME_DIR");
  if (!runtime || runtime->empty()) return std::nullopt;
  const std::string socket = *runtime + "/bus";
  struct stat st {};
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  // The address syntax escapes everything but a few plain characters.
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

// Cancels `cancellable` unless disarmed within `limit`.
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

class HostNotifications final : public Notifications {
 public:
  bool show(std::string_view title, std::string_view message) override {
    const auto address = session_bus_address();
    if (!address) return false;
    std::lock_guard g(mu_);
    GCancellable* cancel = g_cancellable_new();
    GDBusConnection* bus = nullptr;
    {
      Watchdog dog(cancel, kConnectTimeout);
      bus = g_dbus_connection_new_for_address_sync(
          address->c_str(),
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, cancel, nullptr);
    }
    g_object_unref(cancel);
    if (bus == nullptr) return false;
    const std::string t(title), m(message);
    GVariantBuilder actions, hints;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // app name, replaces id, icon, summary, body, actions, hints, expiry
    GVariant* args = g_variant_new("(susssasa{sv}i)", "VELK", 0u, "", t.c_str(), m.c_str(), &actions, &hints, -1);
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                                  "org.freedesktop.Notifications", "Notify", args,
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
                                                  nullptr, nullptr);
    const bool shown = reply != nullptr;
    if (reply != nullptr) g_variant_unref(reply);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return shown;
  }

 private:
  std::mutex mu_;
};

}  // namespace

template <>
Notifications& host_instance<Notifications>() {
  static HostNotifications instance;
  return instance;
}

}  // namespace velk::platform
