/*
 * Runs the quick check, the deep check and the detection history each as a blocking task and waits
 * for the outcome. A failed task is turned into a value of the same return type, built from its
 * error. The engine status is read directly, without a task.
 */
#include "commands/threat/threat_commands.h"

#include <utility>

#include "dispatch/runtime.h"

namespace velk::commands::threat {

ThreatScanReport threat_quick_scan() {
  auto done = dispatch::run_blocking([] { return threat_scan::threat_check_run(); });
  if (!done) return threat_scan::worker_failure_report(done.error());
  return std::move(*done);
}

ThreatScanReport threat_deep_scan(dispatch::Arg<"path", std::string> path) {
  // The closure holds its own string, and `path` is not read again after the move, not even on
  // failure.
  auto done = dispatch::run_blocking([p = std::move(*path)] { return threat_scan::threat_check_path(p); });
  if (!done) return threat_scan::worker_failure_report(done.error());
  return std::move(*done);
}

ProtectionHistory threat_xprotect_history() {
  auto done = dispatch::run_blocking([] { return threat_scan::threat_history_worker(); });
  if (!done) return threat_scan::history_worker_failure(done.error());
  return std::move(*done);
}

RulesStatus threat_engine_status() { return rules_status(); }

}  // namespace velk::commands::threat
