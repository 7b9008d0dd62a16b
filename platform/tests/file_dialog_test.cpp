// The file chooser portal over a private session bus.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "bus_service.h"
#include "private_bus.h"
#include "velk/platform/file_dialog.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::platform {
namespace {

using velk::testing::ScopedEnv;
using velk::testing::TempDir;

// A stand-in portal: owns the portal's name, records each request and
// answers on the request object with the scripted response and uri.
class TestPortal {
 public:
  // What one call asked for, copied out of the message so that it outlives it.
  struct Seen {
    std::string method, title, current_name;
    bool directory = false;
    // Each offered type as "name:pattern,pattern"; the current one alone.
    std::vector<std::string> filters;
    std::string current_filter;
  };
  // Both values are read without a lock while a call is answered, so a test sets them before it
  // calls choose() and not during the call.
  guint32 response = 0;
  std::string uri;

  // The XML declares two methods with the same shape: two strings and a dictionary of options go
  // in, and an object path comes out. The callback uses the lock and the list, which is why the
  // service is built after them.
  explicit TestPortal(const std::string& address)
      : service_(address, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
                 "<node><interface name='org.freedesktop.portal.FileChooser'>"
                 "<method name='OpenFile'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
                 "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
                 "<method name='SaveFile'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
                 "<arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
                 "</interface></node>",
                 [this](GDBusConnection* bus, const gchar* sender, const gchar* method, GVariant* params,
                        GDBusMethodInvocation* invocation) { on_call(bus, sender, method, params, invocation); }) {}
  bool owned() const { return service_.owned(); }
  // The list is copied under the lock, since the service's thread may add to it.
  std::vector<Seen> seen() {
    std::lock_guard g(mu_);
    return seen_;
  }

 private:
  // Turns one filter into text: the name "PDF" with the pattern (0, "*.pdf") becomes "PDF:*.pdf".
  // Kind 0 is a file name pattern; another kind gets "mime=" before it, so that a wrong kind shows
  // in the comparison.
  static std::string filter_text(GVariant* filter) {
    const gchar* name = nullptr;
    GVariant* patterns = nullptr;
    // "&s" borrows the string from the filter, while "@" hands over a reference to the array that
    // has to be released below.
    g_variant_get(filter, "(&s@a(us))", &name, &patterns);
    std::string text = std::string(name) + ":";
    for (gsize i = 0; i < g_variant_n_children(patterns); ++i) {
      guint32 kind = 0;
      const gchar* pattern = nullptr;
      g_variant_get_child(patterns, i, "(u&s)", &kind, &pattern);
      text += (i > 0 ? "," : "") + std::string(kind == 0 ? "" : "mime=") + pattern;
    }
    g_variant_unref(patterns);
    return text;
  }

  // Plays the portal's whole part in one go: it reads the options, notes the request, returns the
  // request's path and at once sends the Response signal on that path. No window is shown, so the
  // scripted answer arrives straight away.
  void on_call(GDBusConnection* bus, const gchar* sender, const gchar* method, GVariant* params,
               GDBusMethodInvocation* invocation) {
    const gchar *parent = nullptr, *title = nullptr;
    GVariant* options = nullptr;
    g_variant_get(params, "(&s&s@a{sv})", &parent, &title, &options);
    Seen seen{.method = method, .title = title, .current_name = "", .directory = false};
    // Used when the caller sends no handle_token. Otherwise the pointer leads into the options,
    // which is why these are released at the very end.
    const gchar* token = "t";
    g_variant_lookup(options, "handle_token", "&s", &token);
    const gchar* name = nullptr;
    if (g_variant_lookup(options, "current_name", "&s", &name)) seen.current_name = name;
    gboolean directory = FALSE;
    if (g_variant_lookup(options, "directory", "b", &directory)) seen.directory = directory == TRUE;
    // The lookup gives null when the option is absent or has another type, and the list then stays
    // empty.
    if (GVariant* list = g_variant_lookup_value(options, "filters", G_VARIANT_TYPE("a(sa(us))"))) {
      for (gsize i = 0; i < g_variant_n_children(list); ++i) {
        GVariant* f = g_variant_get_child_value(list, i);
        seen.filters.push_back(filter_text(f));
        g_variant_unref(f);
      }
      g_variant_unref(list);
    }
    if (GVariant* f = g_variant_lookup_value(options, "current_filter", G_VARIANT_TYPE("(sa(us))"))) {
      seen.current_filter = filter_text(f);
      g_variant_unref(f);
    }
    // The sender is a unique bus name such as ":1.42". Without its colon and with the dot replaced
    // it becomes "1_42", and with the token "t" the path ends in "/request/1_42/t". A caller can
    // work out the same path beforehand and listen there before it asks, so it can't miss a quick
    // answer.
    std::string who = sender + 1;
    for (char& c : who)
      if (c == '.') c = '_';
    const std::string path = "/org/freedesktop/portal/desktop/request/" + who + "/" + token;
    {
      // Noted before the reply goes out, so a test whose choose() has returned finds its request
      // in seen().
      std::lock_guard g(mu_);
      seen_.push_back(seen);
    }
    // The reply goes first, so the caller has the request's path before the signal for it arrives.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
    // An empty uri leaves "uris" out of the results, as when nothing was chosen.
    if (!uri.empty()) {
      const gchar* uris[] = {uri.c_str(), nullptr};
      g_variant_builder_add(&results, "{sv}", "uris", g_variant_new_strv(uris, 1));
    }
    // The signal goes to the caller alone. The "a{sv}" part takes the builder's content and ends
    // it, so the builder needs no clearing.
    g_dbus_connection_emit_signal(bus, sender, path.c_str(), "org.freedesktop.portal.Request", "Response",
                                  g_variant_new("(ua{sv})", response, &results), nullptr);
    g_variant_unref(options);
  }

  std::mutex mu_;
  std::vector<Seen> seen_;
  BusService service_;  // last: its thread ends before the rest goes
};

TEST(FileDialogHost, ThePortalChoosesAFolderOrAPlaceToSave) {
  PrivateBus bus;
  if (bus.address.empty()) GTEST_SKIP() << "dbus-daemon is not installed (scripts/setup.sh installs it)";
  // Leads file_dialog() to the private bus, so the test can't open a chooser on the user's
  // desktop. It must be set before the first choose().
  ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address);
  const FileDialogRequest folder{.kind = FileDialogKind::OpenFolder, .title = "Choose folder to scan", .default_name = ""};
  // A bus without a portal: no chooser.
  EXPECT_EQ(file_dialog().choose(folder).outcome, FileDialogOutcome::Unavailable);

  // Declared after the bus, so the portal leaves before the bus is taken down.
  TestPortal portal(bus.address);
  ASSERT_TRUE(portal.owned());
  // The answer is a URI, so the blank comes as %20 and must be turned back into a plain path.
  portal.uri = "file:///home/tech/Client%20Files";
  auto chosen = file_dialog().choose(folder);
  EXPECT_EQ(chosen.outcome, FileDialogOutcome::Chosen);
  EXPECT_EQ(chosen.text, "/home/tech/Client Files");

  portal.uri = "file:///home/tech/back/report.pdf";
  chosen = file_dialog().choose(
      {.kind = FileDialogKind::Save, .title = "Choose where to put this item back", .default_name = "report.pdf"});
  EXPECT_EQ(chosen.outcome, FileDialogOutcome::Chosen);
  EXPECT_EQ(chosen.text, "/home/tech/back/report.pdf");

  const auto seen = portal.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "OpenFile");
  EXPECT_EQ(seen[0].title, "Choose folder to scan");
  // The portal has no method of its own for folders: a folder is an OpenFile request with
  // "directory" set.
  EXPECT_TRUE(seen[0].directory);
  EXPECT_EQ(seen[1].method, "SaveFile");
  EXPECT_EQ(seen[1].current_name, "report.pdf");
  EXPECT_FALSE(seen[1].directory);
}

TEST(FileDialogHost, OneFileToOpenAndTheFileTypesOffered) {
  PrivateBus bus;
  if (bus.address.empty()) GTEST_SKIP() << "dbus-daemon is not installed (scripts/setup.sh installs it)";
  ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address);
  TestPortal portal(bus.address);
  ASSERT_TRUE(portal.owned());
  portal.uri = "file:///home/tech/Downloads/handover.json";
  const std::vector<FileTypeFilter> handover{{.name = "VELK Handover", .extensions = {"json"}},
                                             {.name = "Archives", .extensions = {"zip", "tar.gz"}}};
  auto chosen = file_dialog().choose(
      {.kind = FileDialogKind::OpenFile, .title = "Import", .default_name = "", .filters = handover});
  EXPECT_EQ(chosen.outcome, FileDialogOutcome::Chosen);
  EXPECT_EQ(chosen.text, "/home/tech/Downloads/handover.json");
  portal.uri = "file:///home/tech/Desktop/r.pdf";
  chosen = file_dialog().choose({.kind = FileDialogKind::Save,
                                 .title = "Save report",
                                 .default_name = "r.pdf",
                                 .filters = {{.name = "PDF", .extensions = {"pdf"}}}});
  EXPECT_EQ(chosen.text, "/home/tech/Desktop/r.pdf");
  // A folder pick offers no file types, even when given some.
  portal.uri = "file:///srv";
  // The answer doesn't matter here; the request it leaves behind is checked below.
  file_dialog().choose({.kind = FileDialogKind::OpenFolder, .title = "t", .default_name = "", .filters = handover});

  const auto seen = portal.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "OpenFile");
  EXPECT_FALSE(seen[0].directory);
  // An extension becomes a pattern with "*." before it, and one with a dot inside stays whole:
  // "tar.gz" gives "*.tar.gz".
  EXPECT_EQ(seen[0].filters, (std::vector<std::string>{"VELK Handover:*.json", "Archives:*.zip,*.tar.gz"}));
  // The first type offered is also the one selected at the start.
  EXPECT_EQ(seen[0].current_filter, "VELK Handover:*.json");
  EXPECT_EQ(seen[1].method, "SaveFile");
  EXPECT_EQ(seen[1].current_name, "r.pdf");
  EXPECT_EQ(seen[1].filters, std::vector<std::string>{"PDF:*.pdf"});
  EXPECT_TRUE(seen[2].directory);
  EXPECT_TRUE(seen[2].filters.empty());
}

TEST(FileDialogHost, CancelOtherEndingsAndRemoteUrisAreNoChoice) {
  PrivateBus bus;
  if (bus.address.empty()) GTEST_SKIP() << "dbus-daemon is not installed (scripts/setup.sh installs it)";
  ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address);
  TestPortal portal(bus.address);
  ASSERT_TRUE(portal.owned());
  const FileDialogRequest folder{.kind = FileDialogKind::OpenFolder, .title = "t", .default_name = ""};
  // Response 1 means that the user cancelled, and 2 that the request ended in another way. The
  // caller has to tell them apart: the first is the user's decision, the second means that the
  // chooser didn't work.
  portal.response = 1;
  EXPECT_EQ(file_dialog().choose(folder).outcome, FileDialogOutcome::Cancelled);
  portal.response = 2;
  EXPECT_EQ(file_dialog().choose(folder).outcome, FileDialogOutcome::Unavailable);
  portal.response = 0;
  // The portal reports success, but this address has no path on this machine, so there is nothing
  // to hand back.
  portal.uri = "sftp://server/share";
  EXPECT_EQ(file_dialog().choose(folder).outcome, FileDialogOutcome::Unavailable);
}

TEST(FileDialogHost, NoSessionBusMeansNoChooser) {
  TempDir runtime;
  ScopedEnv env;
  env.unset("DBUS_SESSION_BUS_ADDRESS");
  // Without an address the bus would be looked for in the runtime folder; an empty one makes sure
  // that none is found there.
  env.set("XDG_RUNTIME_DIR", runtime.path().string());
  const FileDialogRequest folder{.kind = FileDialogKind::OpenFolder, .title = "t", .default_name = ""};
  EXPECT_EQ(file_dialog().choose(folder).outcome, FileDialogOutcome::Unavailable);
  // This address asks for a bus to be started on demand, and it must end as no chooser too.
  env.set("DBUS_SESSION_BUS_ADDRESS", "autolaunch:");
  EXPECT_EQ(file_dialog().choose(folder).outcome, FileDialogOutcome::Unavailable);
}

}  // namespace
}  // namespace velk::platform
