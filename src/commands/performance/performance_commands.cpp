#include "commands/performance/performance_commands.h"

namespace velk::commands {

ActionResult ostel_reset_run() {
  ActionResult r;
  r.ok = false;
  r.summary = "VELK Reset unavailable";
  r.detail =
      "Unavailable: VELK Reset engine is not implemented yet. Display copy is reserved as "
      "\u201cRestore Peak Performance\u201d; no time claim until measured on-device after Phase 2.5 and "
      "the shared measurement service.";
  r.command = "ostel_reset_run";
  return r;
}

void register_performance_commands(dispatch::CommandTable& t) {
  t.sync("ostel_reset_run", dispatch::Subsystem::SystemCare, &ostel_reset_run);
}

}  // namespace velk::commands
