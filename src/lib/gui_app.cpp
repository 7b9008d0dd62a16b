/*
 * Carries the page's calls to native actions and their answers back. Plugin calls go through
 * handle_plugin_call, which checks the grant and the module before it answers from the
 * configuration, the file commands, a chooser thread or the shell. Calls for the command table go
 * through deliver_to_dispatcher, which makes the same grant check and then converts the call and
 * its reply. GuiApp keeps the window shell behind a mutex, and its operations work on their own
 * copy of the pointer, so they can run before attach. Error dialogs use a replaceable handler with
 * a mutex of its own.
 */
#include "lib/gui_app.h"

#include <cstdio>
#include <thread>
#include <utility>
#include <vector>

#include "lib/app_configuration.h"
#include "lib/composition.h"
#include "lib/embedded_web_assets.h"
#include "lib/selftest_request.h"
#include "shell/startup_log/startup_log.h"
#include "velk/base/json/parse.h"
#include "velk/base/text.h"
#include "velk/platform/file_dialog.h"

namespace velk::app {
namespace {

// Holds a label and a share of the shell rather than a window, so each operation finds its window
// by name when it is called, and the handle keeps the shell alive.
class ShellWindowHandle final : public dispatch::Window {
 public:
  ShellWindowHandle(std::shared_ptr<platform::WindowShell> shell, std::string label)
      : shell_(std::move(shell)), label_(std::move(label)) {}
  std::string label() const override { return label_; }
  Status show() override { return shell_->show(label_); }
  Status unminimize() override { return shell_->unminimize(label_); }
  Status set_focus() override { return shell_->focus(label_); }
  Status close() override { return shell_->close(label_); }

 private:
  std::shared_ptr<platform::WindowShell> shell_;
  std::string label_;
};

void default_message_box(const std::string& title, const std::string& body) {
  std::string text = title + "\n" + body + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  startup_log_write("message box title=" + title + " body=" + body);
}

// A function-local static is built on first use, so the handler can be set or called even while
// other static objects are being initialized. Guards box_slot().
std::mutex& box_mutex() {
  static std::mutex m;
  return m;
}
// Hold box_mutex() while using the returned reference.
MessageBoxHandler& box_slot() {
  static MessageBoxHandler box = default_message_box;
  return box;
}

// "plugin:<module>|<command>" → module, command.
std::pair<std::string_view, std::string_view> split_plugin_name(std::string_view name) {
  // The name must begin with the prefix, since remove_prefix does not check the length. Both
  // results are views into the caller's text: "plugin:fs|write_file" gives "fs" and "write_file",
  // and a name without "|" gives an empty command.
  name.remove_prefix(kShellCommandPrefix.size());
  auto bar = name.find('|');
  if (bar == std::string_view::npos) return {name, {}};
  return {name.substr(0, bar), name.substr(bar + 1)};
}

// A call's JSON body, parsed once; an empty body or null reads as {}.
Result<json::Value> call_arguments(const platform::InvokeCall& call) {
  if (call.args.empty()) return json::Value::object();
  auto value = json::parse(call.args);
  if (!value) return err("invalid arguments for command " + call.command + ": " + value.error());
  if (value->is_null()) return json::Value::object();
  return value;
}

// A missing key and a value that is not a string both give an empty text, so callers cannot tell
// them apart.
std::string text_argument(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find_last(key);
  return v && v->is_string() ? v->as_string() : std::string();
}

// The last component of a path the page offers as the default ("/" and "\\"
// both separate).
std::string default_file_name(std::string_view path) {
  // A path that ends in a separator gives an empty name.
  const auto cut = path.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? path : path.substr(cut + 1));
}

// The chooser's file types from the page's [{name, extensions}]: each
// extension without its leading "*." or ".", made of letters, digits and
// ".-_+" only; a type left without extensions is dropped.
std::vector<platform::FileTypeFilter> file_type_filters(const json::Value* filters) {
  std::vector<platform::FileTypeFilter> out;
  if (filters == nullptr || !filters->is_array()) return out;
  for (const json::Value& f : filters->as_array()) {
    // The first entry that is not an object, or a 17th type, ends the list; an object without
    // usable extensions is only skipped.
    if (out.size() == 16 || !f.is_object()) break;
    platform::FileTypeFilter filter{.name = text_argument(f, "name"), .extensions = {}};
    const json::Value* exts = f.find_last("extensions");
    if (!exts || !exts->is_array()) continue;
    for (const json::Value& e : exts->as_array()) {
      if (!e.is_string() || filter.extensions.size() == 32) continue;
      std::string_view ext = e.as_string();
      // "*.json" and ".json" both become "json", while "*.*" is left as "*" and fails the
      // character check below.
      if (ext.starts_with("*")) ext.remove_prefix(1);
      if (ext.starts_with(".")) ext.remove_prefix(1);
      const bool plain = !ext.empty() && ext.size() <= 32 && ext.find_first_not_of(
          "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-_+") == std::string_view::npos;
      if (plain) filter.extensions.emplace_back(ext);
    }
    if (filter.extensions.empty()) continue;
    // An unusable name does not cost the page its filter; the type keeps its extensions under a
    // neutral label.
    if (filter.name.empty() || filter.name.size() > 200 || !is_valid_utf8(filter.name)) filter.name = "Files";
    out.push_back(std::move(filter));
  }
  return out;
}

// "plugin:dialog|open" (one folder with `directory`, else one file) and
// "plugin:dialog|save", with optional file types `filters`; the arguments
// may sit in `options`. The desktop's chooser runs on a thread of its own,
// since the user may take their time. The page gets the path, null when
// cancelled, or a refusal beginning "Unavailable: " when there is no chooser
// (it then asks for the path itself). A chosen file is readable and writable
// by the file commands for the rest of the run.
void run_file_dialog(bool save, const json::Value& call_args, std::shared_ptr<ShellFiles> files,
                     platform::InvokeReply reply) {
  const json::Value* nested = call_args.find_last("options");
  const json::Value& args = nested && nested->is_object() ? *nested : call_args;
  const json::Value* directory = args.find_last("directory");
  // Saving ignores "directory", and anything but a true boolean means a file.
  const bool folder = !save && directory && directory->is_bool() && directory->as_bool();
  platform::FileDialogRequest request{
      .kind = save ? platform::FileDialogKind::Save
                   : (folder ? platform::FileDialogKind::OpenFolder : platform::FileDialogKind::OpenFile),
      .title = text_argument(args, "title"),
      .default_name = save ? default_file_name(text_argument(args, "defaultPath")) : "",
      .filters = folder ? std::vector<platform::FileTypeFilter>{} : file_type_filters(args.find_last("filters"))};
  // The thread outlives this call, so it owns the request, the file access and the reply; args and
  // call_args must not be used inside it.
  std::thread([request = std::move(request), files = std::move(files), reply = std::move(reply)] {
    const platform::FileDialogAnswer answer = platform::file_dialog().choose(request);
    switch (answer.outcome) {
      case platform::FileDialogOutcome::Chosen:
        // Recorded before the reply, because the page may use the path as soon as it has it. A
        // chosen folder is not recorded and so grants no access by itself.
        if (request.kind != platform::FileDialogKind::OpenFolder) files->remember_picked(answer.text);
        return reply.resolve(answer.text);
      case platform::FileDialogOutcome::Cancelled:
        return reply.resolve(nullptr);
      case platform::FileDialogOutcome::Unavailable:
        return reply.reject("Unavailable: no file chooser on this desktop (" + answer.text + ")");
    }
  }).detach();
}

// "plugin:fs|write_text_file" {path, contents}, "plugin:fs|write_file"
// (the bytes as the raw body, {path} in its arguments) and
// "plugin:fs|read_text_file" {path}, within the grant's scope.
void run_fs_command(const ShellFiles& files, const GrantScope* scope, std::string_view command,
                    const platform::InvokeCall& call, const json::Value& args) {
  const std::string name = call.command;
  const json::Value* path_value = args.find_last("path");
  // A grant without a scope is refused here as well, which is what makes the *scope below valid.
  if (scope == nullptr || !path_value || !path_value->is_string())
    return call.reply.reject(name + " needs the file's full path as \"path\"");
  const std::string& path = path_value->as_string();
  const ShellFolders folders = current_shell_folders();
  if (command == "write_text_file") {
    const json::Value* contents = args.find_last("contents");
    if (!contents || !contents->is_string()) return call.reply.reject(name + " needs the text to write as \"contents\"");
    if (auto st = files.write(*scope, path, contents->as_string(), folders); !st) return call.reply.reject(st.error());
    return call.reply.resolve(nullptr);
  }
  if (command == "write_file") {
    // The content is taken from the raw bytes, so a call with a JSON body has nothing to write.
    if (!call.raw) return call.reply.reject(name + " takes the file's bytes as the request body");
    if (auto st = files.write(*scope, path, call.bytes, folders); !st) return call.reply.reject(st.error());
    return call.reply.resolve(nullptr);
  }
  if (command == "read_text_file") {
    auto text = files.read_text(*scope, path, folders);
    if (!text) return call.reply.reject(text.error());
    return call.reply.resolve(*text);
  }
  // A command matching none of the names above ends here, so it still gets an answer.
  call.reply.reject("Unavailable: " + name + " is not available on this machine");
}

// These modules count as present without being added to ShellPlugins. That only passes the
// presence check: a command of theirs that handle_plugin_call does not know is still answered as
// unavailable.
bool is_core_module(std::string_view module) {
  for (std::string_view m : {"app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"})
    if (module == m) return true;
  return false;
}

}  // namespace

Status ShellPlugins::add(std::string_view module) {
  std::lock_guard lock(mu_);
  // emplace leaves an existing entry alone, so a second registration changes nothing and is
  // reported.
  if (!modules_.emplace(module).second) return err("plugin " + std::string(module) + " is already registered");
  return {};
}

bool ShellPlugins::has(std::string_view module) const {
  std::lock_guard lock(mu_);
  return modules_.find(module) != modules_.end();
}

void GuiApp::attach(std::shared_ptr<platform::WindowShell> shell) {
  std::lock_guard lock(mu_);
  shell_ = std::move(shell);
}

// Returns a copy taken under the lock. The caller's share keeps the shell alive if attach replaces
// it meanwhile, and mu_ is free again before any shell method runs.
std::shared_ptr<platform::WindowShell> GuiApp::shell() const {
  std::lock_guard lock(mu_);
  return shell_;
}

std::shared_ptr<dispatch::Window> GuiApp::find_window(std::string_view label) {
  auto s = shell();
  // Existence is checked only at this moment; the window may be gone when the handle is used.
  if (!s || !s->window_exists(label)) return nullptr;
  return std::make_shared<ShellWindowHandle>(std::move(s), std::string(label));
}

Status GuiApp::emit(std::string_view event, std::string_view payload_json) {
  auto s = shell();
  // Without a shell there is no page to hear the event, so it is dropped and counts as success;
  // its payload is not checked then.
  if (!s) return {};
  // The text is passed on as it stands, so malformed JSON has to be stopped here.
  if (!json::parse(payload_json)) return err("event payload is not JSON");
  s->emit_all(event, payload_json);
  return {};
}

bool GuiApp::is_visible(std::string_view label) const {
  auto s = shell();
  if (!s) return false;
  // When the shell gives no answer for the label, the window counts as not visible.
  return s->is_visible(label).value_or(false);
}

bool GuiApp::run_on_main(std::function<void()> task) {
  auto s = shell();
  // False when there is no shell; the task is then dropped, not kept for later.
  return s && s->run_on_main(std::move(task));
}

bool GuiApp::exit(int code) {
  auto s = shell();
  if (!s) return false;
  s->exit(code);
  return true;
}

void handle_plugin_call(GuiApp& app, const ShellPermissionTable& permissions, platform::InvokeCall call) {
  const std::string& name = call.command;
  // The grant is checked before the module, so a page without permission gets the permission error
  // whether or not the plugin exists.
  auto auth = permissions.authorize(name, CommandCaller{call.window, call.window, true});
  if (!auth) {
    call.reply.reject(auth.error());
    return;
  }
  // Both are views into call.command, so call must stay in place while they are used.
  auto [module, command] = split_plugin_name(name);
  if (!is_core_module(module) && !app.plugins().has(module)) {
    call.reply.reject(dispatch::command_not_found_text(name));
    return;
  }
  // A raw call's arguments come beside its bytes (the shell's header).
  auto parsed = call_arguments(call);
  if (!parsed) return call.reply.reject(parsed.error());
  const json::Value args = std::move(*parsed);
  const AppConfiguration& config = app_configuration();
  if (module == "app" && command == "version") return call.reply.resolve(std::string(config.version));
  if (module == "app" && command == "name") return call.reply.resolve(std::string(config.product_name));
  if (module == "app" && command == "identifier") return call.reply.resolve(std::string(config.identifier));
  if (module == "process" && command == "exit") {
    int code = 0;
    // Read as the page's own JSON reader would: the last of repeated keys counts.
    const json::Value* v = args.find_last("code");
    // A missing or non-integer code leaves 0. The value is narrowed to int: 4294967297 ends as 1
    // where int has 32 bits.
    if (v && v->is_int()) code = static_cast<int>(v->as_int());
    if (v && v->is_uint()) code = static_cast<int>(v->as_uint());
    app.exit(code);
    return call.reply.resolve(nullptr);
  }
  if (module == "dialog" && (command == "open" || command == "save")) {
    // The reply moves on to the chooser's thread, so this function returns before the page has its
    // answer.
    return run_file_dialog(command == "save", args, app.files(), std::move(call.reply));
  }
  if (module == "fs") return run_fs_command(*app.files(), auth->scope, command, call, args);
  if (module == "path" && command == "resolve_directory") {
    auto folder = shell_base_directory(text_argument(args, "directory"), current_shell_folders());
    if (!folder) return call.reply.reject(folder.error());
    return call.reply.resolve(*folder);
  }
  // Only a URL outside the scope is answered in this branch; one inside it goes on to the
  // rejection below.
  if (module == "opener" && command == "open_url" && auth->scope) {
    std::string url;
    if (const json::Value* v = args.find_last("url"); v && v->is_string()) url = v->as_string();
    if (auto st = check_url_scope(*auth->scope, url); !st) return call.reply.reject(st.error());
  }
  // Last stop for a granted command of a present module that no branch above has answered.
  call.reply.reject("Unavailable: " + name + " is not available on this machine");
}

// Returns true once the call is answered or handed over, including refusals for a missing grant or
// bad arguments. False means that the name is unknown and the caller still has to answer.
bool deliver_to_dispatcher(const std::shared_ptr<GuiApp>& app, const ShellPermissionTable& permissions,
                           platform::InvokeCall& call) {
  auto auth = permissions.authorize(call.command, CommandCaller{call.window, call.window, true});
  if (!auth) {
    call.reply.reject(auth.error());
    return true;
  }
  dispatch::Call c;
  c.name = call.command;
  c.window = call.window;
  c.app = app;
  if (call.raw) {
    // Raw bytes are passed on unparsed; call.args is not read on this path.
    c.body = dispatch::Bytes(call.bytes.begin(), call.bytes.end());
  } else {
    auto value = call_arguments(call);
    if (!value) {
      call.reply.reject(value.error());
      return true;
    }
    c.body = std::move(*value);
  }
  // Copied, not moved: when the name turns out to be unknown, the caller still needs call.reply to
  // reject it.
  platform::InvokeReply reply = call.reply;
  // The dispatcher's answer is JSON text from the writer: it reaches the page
  // as it stands.
  c.reply = dispatch::Reply([reply](dispatch::Answer a) {
    if (a.resolved()) reply.resolve_json(std::move(a.json));
    else reply.reject_json(std::move(a.json));
  });
  return dispatch_command(std::move(c));
}

std::string startup_log_path_text() {
  auto path = startup_log_path();
  // Shown when no path can be determined; the variable is left unexpanded in the text.
  if (!path) return "%LOCALAPPDATA%\\VELK\\logs\\startup.log";
  // Meant for display: bytes that are not UTF-8 are replaced, so the result may not open the file.
  return utf8_lossy(path->string());
}

// Returns the previous handler so that the caller can put it back. An empty handler turns the
// dialogs off.
MessageBoxHandler set_message_box(MessageBoxHandler box) {
  std::lock_guard lock(box_mutex());
  return std::exchange(box_slot(), std::move(box));
}

void show_error_dialog(const std::string& title, const std::string& body) {
  // In a self-test run the log line takes the place of the dialog, so no handler can hold up the
  // run waiting for a user.
  if (selftest_request() != nullptr) {
    startup_log_write("dialog suppressed title=" + title + " body=" + body);
    return;
  }
  MessageBoxHandler box;
  {
    // The handler is copied under the lock and called outside it. A handler that calls
    // set_message_box, or that raises another error dialog, would otherwise block on the mutex its
    // own thread holds.
    std::lock_guard lock(box_mutex());
    box = box_slot();
  }
  if (box) box(title, body);
}

}  // namespace velk::app
