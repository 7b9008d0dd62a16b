// A stand-in service on a test's private session bus: it owns a well-known
// name, serves one interface at one object path on a main loop of its own
// thread and hands every call to the test's handler.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <string>
#include <thread>

namespace velk::platform {

class BusService {
 public:
  // The call's sender and method, its parameters and the invocation to
  // answer; `bus` is the service's own connection (for signals).
  using Handler = std::function<void(GDBusConnection* bus, const gchar* sender, const gchar* method, GVariant* params,
                                     GDBusMethodInvocation* invocation)>;

  // `xml` describes one interface as introspection data ("<node><interface
  // …>…</interface></node>").
  BusService(const std::string& address, const char* name, const char* object_path, const char* xml, Handler handler)
      : handler_(std::move(handler)) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    g_main_context_push_thread_default(context_);
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus_ != nullptr) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
      static const GDBusInterfaceVTable vtable{&BusService::on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(bus_, object_path, info->interfaces[0], &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(info);
      GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName", g_variant_new("(su)", name, 4u),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (r != nullptr) {
        guint32 code = 0;
        g_variant_get(r, "(u)", &code);
        owned_ = code == 1;
        g_variant_unref(r);
      }
    }
    g_main_context_pop_thread_default(context_);
    thread_ = std::thread([this] {
      g_main_context_push_thread_default(context_);
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
  }
  ~BusService() {
    g_main_loop_quit(loop_);
    g_main_context_wakeup(context_);
    thread_.join();
    if (bus_ != nullptr) {
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  // Whether the service got its name (the facility under test finds it).
  bool owned() const { return owned_; }

 private:
  static void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    static_cast<BusService*>(self)->handler_(bus, sender, method, params, invocation);
  }

  Handler handler_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  bool owned_ = false;
  std::thread thread_;
};

}  // namespace velk::platform
