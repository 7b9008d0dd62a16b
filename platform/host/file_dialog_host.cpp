// The file chooser on this machine: the desktop portal's
// org.freedesktop.portal.FileChooser over the session D-Bus, through GIO.
//
// The request's answer arrives as the Response signal of a request object
// whose path is known before the call (the caller's unique name and a
// handle token), so the signal is subscribed first and cannot be missed.
// Connecting and the call are bounded; the user's choice is not. When the
// portal leaves the bus while the chooser is open, the wait ends.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "session_bus.h"
#include "velk/platform/file_dialog.h"

namespace velk::platform {
namespace {

// Bounds only the method call that opens the chooser; the wait for the user's answer in run has no
// limit.
constexpr int kCallTimeoutMs = 5000;
constexpr auto kConnectTimeout = std::chrono::milliseconds(2000);
constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";

FileDialogAnswer unavailable(std::string why) {
  return FileDialogAnswer{.outcome = FileDialogOutcome::Unavailable, .text = std::move(why)};
}

// Shared by run, which keeps it on its stack, and the two signal callbacks, which get its address.
// The starting response of 2 counts as "ended without a choice" in outcome until an answer
// overwrites it.
struct Wait {
  GMainLoop* loop = nullptr;
  bool done = false;
  bool portal_gone = false;
  guint32 response = 2;
  std::string uri;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                 gpointer data) {
  auto* w = static_cast<Wait*>(data);
  // A signal of another shape is ignored, because g_variant_get needs a value that matches its
  // format string.
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
  GVariant* results = nullptr;
  // The "@" hands over a reference to the dictionary, which is released at the end of this
  // callback.
  g_variant_get(params, "(u@a{sv})", &w->response, &results);
  // Null when the key is missing or has another type; the uri then stays empty and outcome finds
  // no local file.
  GVariant* uris = g_variant_lookup_value(results, "uris", G_VARIANT_TYPE("as"));
  if (uris != nullptr) {
    if (g_variant_n_children(uris) > 0) {
      const gchar* first = nullptr;
      // "&s" only points into the array, so the text is copied into the Wait before the array is
      // released.
      g_variant_get_child(uris, 0, "&s", &first);
      if (first != nullptr) w->uri = first;
    }
    g_variant_unref(uris);
  }
  g_variant_unref(results);
  // A quit before the loop runs has no lasting effect, so run looks at this flag before it starts
  // the loop.
  w->done = true;
  g_main_loop_quit(w->loop);
}

void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                      gpointer data) {
  auto* w = static_cast<Wait*>(data);
  const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
  // An empty new owner means the name has left the bus. A portal that starts, or passes its name
  // to a new owner, does not end the wait.
  if (std::string(name) != kPortal || (new_owner != nullptr && *new_owner != '\0')) return;
  w->portal_gone = true;
  w->done = true;
  g_main_loop_quit(w->loop);
}

// The request path the portal will use: the unique name without ":" and
// with "." as "_", then the token.
std::string request_path(GDBusConnection* bus, const std::string& token) {
  // With the unique name ":1.42" and the token "velk900_1" the path ends in
  // "/request/1_42/velk900_1".
  std::string sender = g_dbus_connection_get_unique_name(bus);
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender)
    if (c == '.') c = '_';
  return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

// The process id and a counter keep tokens apart within and across processes on this machine: the
// first one in process 900 is "velk900_1". Letters, digits and "_" are also all that a D-Bus path
// element allows.
std::string next_token() {
  static std::atomic<unsigned> counter{0};
  return "velk" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
}

// One file type as the portal takes it: (name, [(0, "*.ext"), ...]).
GVariant* portal_filter(const FileTypeFilter& filter) {
  // The 0 marks a glob pattern, so the extension "png" becomes (0, "*.png"); extensions are given
  // without the dot.
  GVariantBuilder patterns;
  g_variant_builder_init(&patterns, G_VARIANT_TYPE("a(us)"));
  for (const std::string& ext : filter.extensions)
    g_variant_builder_add(&patterns, "(us)", 0u, ("*." + ext).c_str());
  return g_variant_new("(s@a(us))", filter.name.c_str(), g_variant_builder_end(&patterns));
}

void add_filters(GVariantBuilder& options, const std::vector<FileTypeFilter>& filters) {
  if (filters.empty()) return;
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa(us))"));
  for (const FileTypeFilter& f : filters) g_variant_builder_add_value(&list, portal_filter(f));
  g_variant_builder_add(&options, "{sv}", "filters", g_variant_builder_end(&list));
  // The first filter is the one preselected. It is built a second time, since the portal expects
  // the current filter to match an entry of the list.
  g_variant_builder_add(&options, "{sv}", "current_filter", portal_filter(filters.front()));
}

class HostFileDialog final : public FileDialog {
 public:
  FileDialogAnswer choose(const FileDialogRequest& request) override {
    // GIO delivers signals to the context that is the thread's default at the time of subscribing.
    // A context of its own, pushed before run subscribes, brings the callbacks to this thread
    // while run's loop turns, whatever other main loops the process has.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    FileDialogAnswer answer = run(request, context);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return answer;
  }

 private:
  static FileDialogAnswer run(const FileDialogRequest& request, GMainContext* context) {
    GDBusConnection* bus = host::connect_session_bus(kConnectTimeout);
    if (bus == nullptr) return unavailable("no session bus");
    Wait wait;
    wait.loop = g_main_loop_new(context, FALSE);
    const std::string token = next_token();
    std::string path = request_path(bus, token);
    guint response_sub = g_dbus_connection_signal_subscribe(bus, kPortal, "org.freedesktop.portal.Request", "Response",
                                                            path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                            on_response, &wait, nullptr);
    // The last match argument limits the signal to changes of the portal's own name.
    const guint owner_sub = g_dbus_connection_signal_subscribe(
        bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", kPortal,
        G_DBUS_SIGNAL_FLAGS_NONE, on_owner_changed, &wait, nullptr);

    const bool save = request.kind == FileDialogKind::Save;
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    // The same token went into the path subscribed above, so the portal's request object appears
    // where the subscription listens.
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    g_variant_builder_add(&options, "{sv}", "modal", g_variant_new_boolean(TRUE));
    if (save) {
      if (!request.default_name.empty())
        g_variant_builder_add(&options, "{sv}", "current_name", g_variant_new_string(request.default_name.c_str()));
    } else {
      const bool folder = request.kind == FileDialogKind::OpenFolder;
      g_variant_builder_add(&options, "{sv}", "directory", g_variant_new_boolean(folder ? TRUE : FALSE));
      g_variant_builder_add(&options, "{sv}", "multiple", g_variant_new_boolean(FALSE));
    }
    // Filters apply to files only, so a folder chooser gets none.
    if (request.kind != FileDialogKind::OpenFolder) add_filters(options, request.filters);
    GError* error = nullptr;
    // The reply only names the request object; the user's choice comes later through on_response.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kPortal, kPortalPath, "org.freedesktop.portal.FileChooser", save ? "SaveFile" : "OpenFile",
        g_variant_new("(ssa{sv})", "", request.title.c_str(), &options), G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    FileDialogAnswer answer;
    if (reply == nullptr) {
      answer = unavailable(error != nullptr ? error->message : "the file chooser portal did not answer");
      if (error != nullptr) g_error_free(error);
    } else {
      const gchar* handle = nullptr;
      g_variant_get(reply, "(&o)", &handle);
      // Portals older than the handle token choose their own path.
      if (handle != nullptr && path != handle && !wait.done) {
        // The old subscription is dropped before its id is overwritten, so that just the current
        // one is left to remove at the end.
        g_dbus_connection_signal_unsubscribe(bus, response_sub);
        path = handle;
        response_sub = g_dbus_connection_signal_subscribe(bus, kPortal, "org.freedesktop.portal.Request", "Response",
                                                          path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                          on_response, &wait, nullptr);
      }
      // The handle points into the reply, so the reply may go only after the path has been copied.
      g_variant_unref(reply);
      if (!wait.done) g_main_loop_run(wait.loop);
      answer = outcome(wait);
    }
    // Both subscriptions hold the address of the local wait, so they end before this function
    // returns.
    g_dbus_connection_signal_unsubscribe(bus, response_sub);
    g_dbus_connection_signal_unsubscribe(bus, owner_sub);
    // Let pending callbacks of the subscriptions run out before `wait` goes.
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_loop_unref(wait.loop);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return answer;
  }

  // Turns what the callbacks left in the Wait into an answer. Response 0 is a choice, 1 a cancel
  // by the user, and other values mean that the dialog ended some other way.
  static FileDialogAnswer outcome(const Wait& wait) {
    if (wait.portal_gone) return unavailable("the file chooser portal left the session");
    if (wait.response == 1) return FileDialogAnswer{.outcome = FileDialogOutcome::Cancelled, .text = ""};
    if (wait.response != 0) return unavailable("the file chooser ended without a choice");
    gchar* file = wait.uri.empty() ? nullptr : g_filename_from_uri(wait.uri.c_str(), nullptr, nullptr);
    if (file == nullptr) return unavailable("the file chooser chose no local file");
    FileDialogAnswer chosen{.outcome = FileDialogOutcome::Chosen, .text = file};
    g_free(file);
    return chosen;
  }
};

}  // namespace

template <>
FileDialog& host_instance<FileDialog>() {
  static HostFileDialog instance;
  return instance;
}

}  // namespace velk::platform
