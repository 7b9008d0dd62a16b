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
#include <vector>

#include "bus_service.h"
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
  // The node describes Notify with the argument types that on_call unpacks, and the two must
  // change together. The lambda may use this because the mutex and the list are declared before
  // the service and so exist when its thread starts.
  explicit TestService(const std::string& address)
      : service_(address, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                 "<node><interface name='org.freedesktop.Notifications'><method name='Notify'>"
                 "<arg type='s' direction='in'/><arg type='u' direction='in'/><arg type='s' direction='in'/>"
                 "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='as' direction='in'/>"
                 "<arg type='a{sv}' direction='in'/><arg type='i' direction='in'/><arg type='u' direction='out'/>"
                 "</method></interface></node>",
                 [this](GDBusConnection*, const gchar*, const gchar* method, GVariant* params,
                        GDBusMethodInvocation* invocation) { on_call(method, params, invocation); }) {}
  bool owned() const { return service_.owned(); }
  // Returns a copy made under the lock, as calls arrive on the service's thread while the test
  // reads.
  std::vector<Notice> notices() {
    std::lock_guard g(mu_);
    return notices_;
  }

 private:
  void on_call(const gchar* method, GVariant* params, GDBusMethodInvocation* invocation) {
    if (std::string(method) != "Notify") return;
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    GVariantIter *actions = nullptr, *hints = nullptr;
    gint32 expiry = 0;
    // With &s the pointers lead into params and must not be freed; the strings are copied into a
    // Notice while params is alive. The two arrays come back as newly allocated iterators, which
    // are freed below.
    g_variant_get(params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints, &expiry);
    {
      // The notice is stored before the reply goes out, so a sender that has its answer can rely
      // on finding it in notices().
      std::lock_guard g(mu_);
      notices_.push_back({app, summary, body});
    }
    g_variant_iter_free(actions);
    g_variant_iter_free(hints);
    // The interface promises one unsigned number back, and without a reply the sender would be
    // left waiting. The value itself is not checked.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
  }

  std::mutex mu_;
  std::vector<Notice> notices_;
  BusService service_;  // last: its thread ends before the rest goes
};

TEST(NotificationsHost, TheServiceOnTheSessionBusGetsTheNotice) {
  PrivateBus bus;
  // An empty address means that no private bus was started; the test is then skipped, not failed.
  if (bus.address.empty()) GTEST_SKIP() << "dbus-daemon is not installed (scripts/setup.sh installs it)";
  ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address);
  // A bus without the service: nothing shown.
  EXPECT_FALSE(notifications().show("VELK", "before the service"));
  TestService service(bus.address);
  // The service must own its name before the next notice is sent, or that notice would fail like
  // the one before.
  ASSERT_TRUE(service.owned());
  EXPECT_TRUE(notifications().show("VELK", "VELK found harmful software in setup.exe."));
  EXPECT_TRUE(notifications().show("VELK", "second \xE2\x80\x9Cnotice\xE2\x80\x9D"));
  // An autolaunch entry beside the real one is passed over.
  env.set("DBUS_SESSION_BUS_ADDRESS", "autolaunch:;" + bus.address);
  EXPECT_TRUE(notifications().show("VELK", "beside autolaunch"));
  // Found through the per-user runtime folder's socket alone.
  env.unset("DBUS_SESSION_BUS_ADDRESS");
  // With the address variable gone, the socket in this folder is the one remaining way to the bus.
  ScopedEnv runtime("XDG_RUNTIME_DIR", bus.dir.path().string());
  EXPECT_TRUE(notifications().show("VELK", "third"));
  const auto got = service.notices();
  // Five notices were sent and four arrived; the one sent before the service existed is not
  // delivered later.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[2].body, "beside autolaunch");
  EXPECT_EQ(got[3].body, "third");
  EXPECT_EQ(got[0].app, "VELK");
  EXPECT_EQ(got[0].summary, "VELK");
  EXPECT_EQ(got[0].body, "VELK found harmful software in setup.exe.");
  // The quotation marks are three-byte UTF-8 characters and must arrive byte for byte.
  EXPECT_EQ(got[1].body, "second \xE2\x80\x9Cnotice\xE2\x80\x9D");
}

TEST(NotificationsHost, NoSessionBusDropsTheNotice) {
  TempDir runtime;
  ScopedEnv env;
  // Cleared first, so that a desktop session of whoever runs the test does not receive the notice.
  env.unset("DBUS_SESSION_BUS_ADDRESS");
  env.set("XDG_RUNTIME_DIR", runtime.path().string());  // no "bus" socket there
  EXPECT_FALSE(notifications().show("VELK", "nobody listens"));
  // An explicit address that leads to no socket, then one that cannot be parsed: both make show()
  // return false.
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
