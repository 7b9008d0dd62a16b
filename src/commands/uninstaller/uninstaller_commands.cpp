/*
 * Runs the orphan scan as one blocking task and waits for it; a failed task still yields a scan
 * value, so the caller handles one type.
 */
#include "commands/uninstaller/uninstaller_commands.h"

#include <utility>

#include "dispatch/runtime.h"

namespace velk::commands::uninstaller {

care::OrphanScan uninstaller_orphans() {
  auto done = dispatch::run_blocking([] { return care::find_orphan_folders(); });
  if (!done) return care::orphan_scan_failed();
  return std::move(*done);
}

}  // namespace velk::commands::uninstaller
