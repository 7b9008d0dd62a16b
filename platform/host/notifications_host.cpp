// Notifications on this machine: the desktop notification service
// (org.freedesktop.Notifications) over the session D-Bus, through GIO.
//
// The bus is found from DBUS_SESSION_BUS_ADDRESS, else the per-user socket
// $XDG_RUNTIME_DIR/bus; nothing else is tried (no bus is launched for the
// notice, and "autolaunch:" addresses are passed over). Connecting and the call itself are bounded by a short time-out,
// so a bus that does not answer cannot hold the caller up.
#include <mutex>
#include <string>

#include "session_bus.h"
#include "velk/platform/notifications.h"

namespace velk::platform {
namespace {

constexpr int kCallTimeoutMs = 2000;
constexpr auto kConnectTimeout = std::chrono::milliseconds(2000);

class HostNotifications final : public Notifications {
 public:
  bool show(std::string_view title, std::string_view message) override {
    std::lock_guard g(mu_);
    GDBusConnection* bus = host::connect_session_bus(kConnectTimeout);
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
