#pragma once
// The running window application as the commands and the start-up threads
// see it: the application handle over the window shell, the shell's own
// plugins ("plugin:<module>|<command>"), and the error dialog.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <velk/platform/window_shell.h>

#include "dispatch/app_handle.h"
#include "lib/shell_files.h"
#include "lib/window_permissions.h"
#include "velk/base/result.h"

namespace velk::app {

inline constexpr std::string_view kStartupContract = "velk-startup-contract-v1";

// The plugins registered with the shell, by module name ("dialog", "opener",
// "fs", "updater", "process").
class ShellPlugins {
 public:
  // Fails when the module is already registered.
  Status add(std::string_view module);
  bool has(std::string_view module) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> modules_;
};

class GuiApp final : public dispatch::AppHandle {
 public:
  GuiApp() = default;

  // Binds the built shell; before that no window exists.
  void attach(std::shared_ptr<platform::WindowShell> shell);
  std::shared_ptr<platform::WindowShell> shell() const;

  std::shared_ptr<dispatch::Window> find_window(std::string_view label) override;
  Status emit(std::string_view event, std::string_view payload_json) override;

  // A failed or impossible query counts as not visible.
  bool is_visible(std::string_view label) const;
  // False when the shell refused the task.
  bool run_on_main(std::function<void()> task);
  // Asks the shell to end its event loop; false when there is no shell.
  bool exit(int code);

  ShellPlugins& plugins() { return plugins_; }
  // The file access of the pages, with the paths picked in this run.
  const std::shared_ptr<ShellFiles>& files() const { return files_; }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<platform::WindowShell> shell_;
  ShellPlugins plugins_;
  std::shared_ptr<ShellFiles> files_ = std::make_shared<ShellFiles>();
};

// Answers one "plugin:" call: the window permissions first (refusal "Command
// <name> not allowed by ACL"), then the registered plugin.
void handle_plugin_call(GuiApp& app, const ShellPermissionTable& permissions, platform::InvokeCall call);

// Hands one page call to the command dispatcher; false (the call untouched)
// when the name is no command.
bool deliver_to_dispatcher(const std::shared_ptr<GuiApp>& app, const ShellPermissionTable& permissions,
                           platform::InvokeCall& call);

// The start-up log's path as display text, or
// "%LOCALAPPDATA%\VELK\logs\startup.log" when it cannot be resolved.
std::string startup_log_path_text();

// The host's message box: standard error and the start-up log.
using MessageBoxHandler = std::function<void(const std::string& title, const std::string& body)>;
// Replaces the message box (tests record it); returns the previous one.
MessageBoxHandler set_message_box(MessageBoxHandler box);

// In a self-test run writes "dialog suppressed title=… body=…" to the
// start-up log instead of showing the box.
void show_error_dialog(const std::string& title, const std::string& body);

}  // namespace velk::app
