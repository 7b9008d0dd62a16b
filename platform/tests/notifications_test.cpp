// Desktop notifications over a private session bus.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "private_bus.h"
#include "velk/platform/notifications.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;
using velk::testing::ScopedEnv;
using velk::testing::TempDir;

// The notification service: owns the well-known name on the bus and keeps
// what it was sent.
class TestService {
 public:
  struct Notice {
    std::string app, summary, body;
  };
  explicit TestService(const std::string& address) {
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    g_main_context_push_thread_default(context_);
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus_ != nullptr) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
          "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
          "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
          "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
          "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
          "</method></interface></node>",
          nullptr);
      static const GDBusInterfaceVTable vtable{&TestService::on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      g_dbus_node_info_unref(info);
      GVariant* r = g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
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
  ~TestService() {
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
  bool owned() const { return owned_; }
  std::vector<Notice> notices() {
    std::lock_guard g(mu_);
    return notices_;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer self) {
    auto* s = static_cast<TestService*>(self);
    if (std::string(method) != "Notify") return;
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    GVariantIter *actions = nullptr, *hints = nullptr;
    gint32 expiry = 0;
    g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &expiry);
    {
      std::lock_guard g(s->mu_);
      s->notices_.push_back({app, summary, body});
    }
    g_variant_iter_free(actions);
    g_variant_iter_free(hints);
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
  }

  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  bool owned_ = false;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Notice> notices_;
};

TEST(NotificationsHost, TheServiceOnTheSessionBusGetsTheNotice) {
  PrivateBus bus;
  if (bus.address.empty()) GTEST_SKIP() << "dbus-daemon is not installed (scripts/setup.sh installs it)";
  ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address);
  // A bus without the service: nothing shown.
  EXPECT_FALSE(notifications().show("VELK", "before the service"));
  TestService service(bus.address);
  ASSERT_TRUE(service.owned());
  EXPECT_TRUE(notifications().show("VELK", "VELK found harmful software in setup.exe."));
  EXPECT_TRUE(notifications().show("VELK", "second \xE2\x80\x9Cnotice\xE2\x80\x9D"));
  // An autolaunch entry beside the real one is passed over.
  env.set("DBUS_SESSION_BUS_ADDRESS", "autolaunch:;" + bus.address);
  EXPECT_TRUE(notifications().show("VELK", "beside autolaunch"));
  // Found through the per-user runtime folder's socket alone.
  env.unset("DBUS_SESSION_BUS_ADDRESS");
  ScopedEnv runtime("XDG_RUNTIME_DIR", bus.dir.path().string());
  EXPECT_TRUE(notifications().show("VELK", "third"));
  const auto got = service.notices();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].body, "beside autolaunch");
  EXPECT_EQ(got[3].body, "third");
  EXPECT_EQ(got[0].app, "VELK");
  EXPECT_EQ(got[0].summary, "VELK");
  EXPECT_EQ(got[0].body, "VELK found harmful software in setup.exe.");
  EXPECT_EQ(got[1].body, "second \xE2\x80\x9Cnotice\xE2\x80\x9D");
}

TEST(NotificationsHost, NoSessionBusDropsTheNotice) {
  TempDir runtime;
  ScopedEnv env;
  env.unset("DBUS_SESSION_BUS_ADDRESS");
  env.set("XDG_RUNTIME_DIR", runtime.path().string());  // no "bus" socket there
  EXPECT_FALSE(notifications().show("VELK", "nobody listens"));
  env.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (runtime / "nothing").string());
  EXPECT_FALSE(notifications().show("VELK", "nobody listens"));
  env.set("DBUS_SESSION_BUS_ADDRESS", "not an address");
  EXPECT_FALSE(notifications().show("VELK", "nobody listens"));
  // No bus program is started for a notice.
  env.set("DBUS_SESSION_BUS_ADDRESS", "autolaunch:");
  EXPECT_FALSE(notifications().show("VELK", "nobody listens"));
}

}  // namespace
}  // namespace velk::platform
