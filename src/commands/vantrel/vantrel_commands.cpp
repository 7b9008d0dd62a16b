#include "commands/vantrel/vantrel_commands.h"

namespace velk::commands::vantrel {

EngineModuleStatus vantrel_engine_status() { return {}; }

PlatformParityProbe vantrel_platform_parity_probe() { return {}; }

velk::Result<ControlledScanResult> vantrel_controlled_scan(dispatch::Arg<"path", std::string> path) {
  return scanning::controlled::controlled_scan(*path);
}

velk::Result<ControlledWatchStatus> vantrel_controlled_watch_start(dispatch::Arg<"folder", std::string> folder) {
  return scanning::controlled::controlled_watch_start(*folder);
}

velk::Result<ControlledWatchStatus> vantrel_controlled_watch_stop() {
  return scanning::controlled::controlled_watch_stop();
}

velk::Result<ControlledWatchStatus> vantrel_controlled_watch_drain() {
  return scanning::controlled::controlled_watch_drain();
}

velk::Result<ControlledRemediationResult> vantrel_controlled_stall(dispatch::Arg<"path", std::string> path,
                                                                   dispatch::Arg<"dryRun", bool> dry_run) {
  return scanning::controlled::controlled_stall(*path, *dry_run);
}

velk::Result<ControlledRemediationResult> vantrel_controlled_restore(dispatch::Arg<"stallId", std::string> stall_id,
                                                                     dispatch::Arg<"dryRun", bool> dry_run) {
  return scanning::controlled::controlled_restore(*stall_id, *dry_run);
}

}  // namespace velk::commands::vantrel
