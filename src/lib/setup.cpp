/*
 * Finishes the start once the event loop is ready: it registers the last plugins, then starts the
 * background work on detached threads. A plugin failure stops setup before any thread exists.
 * After that, each thread that needs the application holds its own shared pointer to it, so none
 * depends on gui_setup's frame. The splash fallback and the self-test poll meet in the
 * StartupGate: one sets the used-fallback flag, the other reports it.
 */
#include "lib/setup.h"

#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

#include "dispatch/startup_gate.h"
#include "lib/app_configuration.h"
#include "lib/gui_app.h"
#include "lib/selftest.h"
#include "lib/selftest_request.h"
#include "lib/single_instance.h"
#include "lib/startup_tidy.h"
#include "protection/resident/resident_bootstrap.h"
#include "protection/status/protection_status.h"
#include "scanning/scan_modes/scan_jobs.h"
#include "shell/startup_log/panic.h"
#include "shell/startup_log/startup_log.h"
#include "velk/platform/thread_name.h"
#include "velk/base/paths.h"

namespace velk::app {
namespace {

Status register_updater_plugin(GuiApp& app) {
  const UpdaterSettings& updater = app_configuration().updater;
  // Checked before add(), so an incomplete configuration never leaves "updater" registered.
  if (updater.endpoints[0].empty() || updater.pubkey.empty()) return err("updater: endpoint or public key missing");
  return app.plugins().add("updater");
}

}  // namespace

void run_resident_bootstrap() {
  Status started = ensure_resident_started();
  if (started) return;
  // Not silent: a bootstrap that failed leaves the user without background
  // protection, so the reason goes to the start-up log.
  startup_log_write("resident bootstrap failed: " + started.error());
  ResidentPrefs prefs = load_resident_prefs();
  // Written back only when the setting was on, so repeated failures do not rewrite the preferences
  // each time.
  if (prefs.start_at_login) {
    prefs.start_at_login = false;
    (void)write_resident_prefs(prefs);
  }
}

Status gui_setup(std::shared_ptr<GuiApp> app) {
  Status plugins = register_updater_plugin(*app);
  // Tried only if the updater succeeded, so `plugins` keeps the first failure.
  if (plugins) plugins = app->plugins().add("process");
  if (!plugins) {
    startup_log_write("setup failed: " + plugins.error());
    return plugins;
  }
  set_window_session_loop(&protection_status_loop);
  try {
    // Off the event loop: the tidy may wait for a vault ledger lock.
    std::thread(startup_tidy).detach();
  } catch (const std::system_error&) {
    startup_log_write("start-up tidy not run: no thread");
  }
  run_resident_bootstrap();
  scan_modes::start_scan_schedule_thread();
  try {
    std::thread([app] {
      // Called inside the lambda because it names the thread it runs on.
      platform::name_this_thread(kRevealListenerThreadName);
      reveal_listener(app);
    }).detach();
  } catch (const std::system_error&) {
    // Without the listener a later start reports "not acknowledged".
  }
  try {
    std::thread([app] { splash_fallback(app); }).detach();
  } catch (const std::system_error& e) {
    // Unlike the listener, this thread is required: it is what reveals a main window that nothing
    // else has shown.
    panic(std::string("could not start the splash fallback thread: ") + e.what());
  }
  // A "second" request gets no poll, as it does not measure this window.
  if (const SelftestRequest* request = selftest_request(); request != nullptr && !request->second) {
    try {
      std::thread([app, path = utf8_path(request->result_path)] { startup_selftest_poll(app, path); })
          .detach();
    } catch (const std::system_error& e) {
      panic(std::string("could not start the self-test thread: ") + e.what());
    }
  }
  startup_log_write("setup end");
  return {};
}

void splash_fallback(std::shared_ptr<GuiApp> app, std::chrono::milliseconds delay) {
  std::this_thread::sleep_for(delay);
  // Closed before the claim, so the splash goes away even when the main window was already
  // revealed.
  if (auto splash = app->find_window("splash")) (void)splash->close();
  auto* gate = app->states().get<dispatch::StartupGate>();
  // The claim lets only one side do the reveal; if it is already taken, used_fallback stays false.
  if (gate == nullptr || !gate->claim_reveal()) return;
  // Set before the reveal, because the self-test reads the flag as soon as it sees the window.
  gate->used_fallback.store(true);
  startup_log_write("fallback fired");
  std::fputs("VELK: main window still hidden at startup fallback; revealing\n", stderr);
  dispatch::reveal_main_window(*app);
}

}  // namespace velk::app
