// The window application's start: contract line, single instance, the
// shell's registrations, the application context (built on its own 8 MiB
// thread), the shell and its event loop.
#include "lib/gui_run.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <velk/platform/thread_name.h>
#include <velk/platform/window_shell.h>

#include "dispatch/startup_gate.h"
#include "lib/app_configuration.h"
#include "lib/composition.h"
#include "lib/embedded_web_assets.h"
#include "lib/gui_app.h"
#include "lib/selftest.h"
#include "lib/selftest_request.h"
#include "lib/setup.h"
#include "lib/single_instance.h"
#include "lib/window_permissions.h"
#include "shell/startup_log/panic.h"
#include "shell/startup_log/startup_log.h"
#include "support/env.h"
#include "velk/base/paths.h"

namespace velk {
namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

// What the shell is built from: configuration, windows, policy, permissions
// and the embedded pages.
struct AppContext {
  // Borrowed from app_configuration(), not owned; generate_context sets it before anything reads
  // it.
  const app::AppConfiguration* config = nullptr;
  std::vector<platform::ShellWindow> windows;
  std::string policy;
  app::ShellPermissionTable permissions;
  app::EmbeddedWebAssets assets;
};

std::unique_ptr<AppContext> generate_context() {
  auto ctx = std::make_unique<AppContext>();
  ctx->config = &app::app_configuration();
  // Each text is copied into a string of its own, so a ShellWindow does not point back into the
  // configuration.
  for (const app::WindowDefinition& w : ctx->config->windows) {
    platform::ShellWindow sw;
    sw.label = std::string(w.label);
    sw.page = std::string(w.page);
    sw.title = std::string(w.title);
    sw.width = w.size.width;
    sw.height = w.size.height;
    sw.visible = w.visible;
    sw.create_at_start = w.create_at_start;
    ctx->windows.push_back(std::move(sw));
  }
  ctx->policy = std::string(ctx->config->content_security_policy);
  ctx->permissions = app::build_shell_permission_table();
  return ctx;
}

// Runs generate_context on a thread with an 8 MiB stack and waits for it.
std::unique_ptr<AppContext> generate_context_on_big_stack() {
  std::unique_ptr<AppContext> ctx;
  // The lambda fills the local ctx by reference, which holds only because this call returns after
  // the thread has finished. An error code means ctx was never filled, so the start ends here
  // instead of handing on a null context.
  if (const std::error_code ec =
          platform::run_on_thread_with_stack(kContextStackBytes, [&] { ctx = generate_context(); })) {
    panic("unable to create thread with 8MiB stack: " + ec.message());
  }
  return ctx;
}

// The callbacks capture ctx and gui by value, so the shell shares ownership of both and can call
// them for as long as it keeps the config.
platform::ShellConfig shell_config(const std::shared_ptr<AppContext>& ctx, const std::shared_ptr<app::GuiApp>& gui) {
  platform::ShellConfig config;
  config.windows = ctx->windows;
  config.assets = [ctx](const platform::AssetRequest& request) -> std::optional<platform::AssetResponse> {
    app::AssetResponse served = app::serve_app_request(ctx->assets, ctx->policy, request.target, "",
                                                       request.accepts_brotli);
    platform::AssetResponse out;
    out.status = served.status;
    // The body is copied into the response, so the shell's answer holds its own bytes apart from
    // what was served.
    out.body.assign(served.body.begin(), served.body.end());
    out.content_type = served.content_type;
    if (served.content_encoding) out.content_encoding = std::string(*served.content_encoding);
    if (served.content_security_policy)
      out.headers.emplace_back("Content-Security-Policy", *served.content_security_policy);
    return out;
  };
  // Passes `call` on by reference and returns the dispatcher's answer: on false the call has not
  // been used up. The plugin callback below returns nothing and moves the call away, because
  // handle_plugin_call answers every call it gets, refusals included.
  config.invoke = [ctx, gui](platform::InvokeCall call) {
    return app::deliver_to_dispatcher(gui, ctx->permissions, call);
  };
  config.plugin = [ctx, gui](platform::InvokeCall call) {
    app::handle_plugin_call(*gui, ctx->permissions, std::move(call));
  };
  return config;
}

platform::ShellOptions shell_options() {
  platform::ShellOptions options;
  // Developers and the browser tests open the pages themselves.
  if (env_value("VELK_SHELL_PRINT_URLS") == "1")
    options.browser = platform::BrowserMode::PrintUrl;
  return options;
}

// _Exit runs no destructors and no atexit handlers, so detached threads that are still working
// never see static objects torn down under them. It need not flush stdio either, hence the
// explicit flush of all output streams first.
[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  std::_Exit(code);
}

// Kept for the life of the process.
std::shared_ptr<app::GuiApp>& running_app() {
  // Allocated and never deleted, so no static destructor releases the application at exit.
  static auto* slot = new std::shared_ptr<app::GuiApp>();
  return *slot;
}

}  // namespace

void gui_run() {
  startup_log_write("contract=" + std::string(app::kStartupContract));
  // Checked before the application, context or shell is built, so a second start does none of that
  // work.
  if (!app::acquire_single_instance()) {
    const int code = app::run_second_instance();
    // A negative code goes back to the caller; zero or more becomes the exit code, so 0 ends the
    // process with 0 while -1 returns.
    if (code < 0) return;
    end_process(code);
  }
  startup_log_write("mutex acquired (first instance)");
  startup_log_write("setup start");

  auto gui = std::make_shared<app::GuiApp>();
  running_app() = gui;
  // add() refuses a name that is already registered, which ends the start. "updater" and "process"
  // follow later, in gui_setup.
  for (std::string_view plugin : {"dialog", "opener", "fs"}) {
    if (auto st = gui->plugins().add(plugin); !st) panic(st.error());
  }
  // Comes before the shell is built, so the states are in place when page calls and the setup step
  // look for them.
  app::install_app_states(*gui);

  // Turned from unique into shared ownership here, because three callbacks of the shell
  // configuration hold the context.
  std::shared_ptr<AppContext> ctx = generate_context_on_big_stack();

  std::string error;
  std::shared_ptr<platform::WindowShell> shell =
      platform::window_shell_factory().build(shell_config(ctx, gui), shell_options(), error);
  if (!shell) {
    const std::string log = app::startup_log_path_text();
    startup_log_write("window shell run failed: " + error + "; log=" + log);
    app::show_error_dialog("VELK failed to start", "VELK could not start.\n\n" + error + "\n\nLog: " + log);
    // A self-test run says in its record which step could not run.
    if (const SelftestRequest* request = selftest_request(); request != nullptr && !request->second)
      app::write_startup_contract(utf8_path(request->result_path), app::contract_record_shell_failed(error), false);
    // The exit code is 1 whether or not the record could be written; the writer's own result is
    // not used.
    end_process(1);
  }
  // Must come before run(): the setup step starts threads that look up windows through gui, and
  // without a shell there are none to find.
  gui->attach(shell);
  const int code = shell->run(
      [gui](platform::WindowShell&) { return app::gui_setup(gui); },
      [](const std::string& message) { panic(message); });
  end_process(code);
}

}  // namespace velk
