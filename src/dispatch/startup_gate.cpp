/*
 * Tries to bring the window "main" to the front; a failure goes to stderr and the start-up log,
 * and nothing is returned or thrown for it, so callers learn of it from the log alone.
 */
#include "dispatch/startup_gate.h"

#include <cstdio>
#include <string>

#include "dispatch/app_handle.h"
#include "shell/startup_log/startup_log.h"

namespace velk::dispatch {

void reveal_main_window(AppHandle& app) {
  auto main = app.find_window("main");
  if (!main) {
    startup_log_write("reveal_main_window: main webview missing");
    return;
  }
  (void)main->unminimize();  // a window that is not minimised may refuse; harmless
  Status step = main->show();
  // Skipped after a failed show, so step keeps the first error.
  if (step.ok()) step = main->set_focus();
  if (step.ok()) {
    startup_log_write("main window revealed");
    return;
  }
  std::string line = "VELK: could not reveal main window: " + step.error() + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  startup_log_write("reveal_main_window failed: " + step.error());
}

}  // namespace velk::dispatch
