/*
 * Looks a call's name up in one shared command table and rejects the call when no row matches;
 * also fills the application's managed states.
 */
#include "lib/composition.h"

#include <memory>
#include <utility>

#include "commands/command_families.h"
#include "dispatch/startup_gate.h"
#include "fleet/session_log/session_log.h"

namespace velk::app {

const dispatch::CommandTable& command_table() {
  static const dispatch::CommandTable* const table = [] {
    auto* t = new dispatch::CommandTable();
    commands::register_product_commands(*t);
    return t;
  }();
  return *table;
}

bool dispatch_command(dispatch::Call&& call) { return command_table().dispatch(std::move(call)); }

void shell_deliver(dispatch::Call call) {
  if (dispatch_command(std::move(call))) return;
  // An unknown name leaves the call unconsumed, so its reply and name are still usable after the
  // std::move above.
  call.reply.reject_text(dispatch::command_not_found_text(call.name));
}

void install_app_states(dispatch::AppHandle& app) {
  app.states().manage(std::make_shared<SessionLog>());
  app.states().manage(std::make_shared<dispatch::StartupGate>());
}

}  // namespace velk::app
