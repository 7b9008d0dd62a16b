/*
 * Registers the StartupGate that commands can take as State.
 */
#include "dispatch/app_handle.h"

#include "dispatch/startup_gate.h"

namespace velk::dispatch {

void install_app_states(AppHandle& app) {
  app.states().manage(std::make_shared<StartupGate>());
}

}  // namespace velk::dispatch
