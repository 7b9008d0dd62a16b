#include "commands/uninstaller/uninstaller_commands.h"

#include <utility>

#include "dispatch/runtime.h"

namespace velk::commands::uninstaller {

care::UninstallPlan uninstaller_plan(dispatch::Arg<"appPath", std::string> app_path) {
  return care::uninstall_plan(*app_path);
}

ReclaimResult uninstaller_reclaim(dispatch::Arg<"paths", std::vector<std::string>> paths) {
  return care::reclaim_leftovers(*paths);
}

care::OrphanScan uninstaller_orphans() {
  auto done = dispatch::run_blocking([] { return care::find_orphan_folders(); });
  if (!done) return care::orphan_scan_failed();
  return std::move(*done);
}

}  // namespace velk::commands::uninstaller
