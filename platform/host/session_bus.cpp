/*
 * Turns the environment into a D-Bus address and opens a connection to it under a time limit. A
 * variable that is set decides alone: if filtering leaves none of its entries, the answer is empty
 * and the socket in the runtime folder is not looked at. A Watchdog thread shares a cancellable
 * with the blocking GLib call, which gives up with null once the limit passes.
 */
#include "session_bus.h"

#include <sys/stat.h>

#include "velk/platform/environment.h"

namespace velk::platform::host {
namespace {

// The address's entries without "autolaunch:" ones: connecting to those
// starts a bus program, which these facilities must never do.
std::optional<std::string> without_autolaunch(const std::string& address) {
  std::string out;
  std::size_t start = 0;
  while (start <= address.size()) {
    std::size_t end = address.find(';', start);
    if (end == std::string::npos) end = address.size();
    const std::string entry = address.substr(start, end - start);
    if (!entry.empty() && entry.rfind("autolaunch:", 0) != 0) out += (out.empty() ? "" : ";") + entry;
    // For the last entry end is size(), so start becomes size() + 1 and the loop stops.
    // "autolaunch:;unix:path=/a" leaves "unix:path=/a".
    start = end + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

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

GDBusConnection* connect_session_bus(std::chrono::milliseconds limit) {
  const auto address = session_bus_address();
  if (!address) return nullptr;
  GCancellable* cancel = g_cancellable_new();
  GDBusConnection* bus = nullptr;
  {
    // The inner scope joins the watchdog's thread before the cancellable is released below.
    Watchdog dog(cancel, limit);
    bus = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, cancel, nullptr);
  }
  g_object_unref(cancel);
  return bus;
}

}  // namespace velk::platform::host
