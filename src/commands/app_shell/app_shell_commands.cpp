/*
 * Reveals the main window at start-up: main_ready stores the ready flag before trying
 * claim_reveal, while splash_complete closes the splash first and tries the claim only if that
 * flag is set. A failed close returns without revealing.
 */
#include "commands/app_shell/app_shell_commands.h"

#include "shell/startup_log/startup_log.h"

namespace velk::commands {

void main_ready(dispatch::App app, dispatch::State<"gate", dispatch::StartupGate> gate) {
  startup_log_write("main_ready");
  gate->main_page_ready.store(true);
  if (gate->claim_reveal()) dispatch::reveal_main_window(*app);
}

Status splash_complete(dispatch::App app, dispatch::State<"gate", dispatch::StartupGate> gate) {
  startup_log_write("splash_complete");
  if (auto splash = app->find_window("splash")) {
    Status closed = splash->close();
    if (!closed.ok()) return closed;
  }
  if (gate->main_page_ready.load() && gate->claim_reveal()) dispatch::reveal_main_window(*app);
  return {};
}

}  // namespace velk::commands
