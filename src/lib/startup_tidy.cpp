/*
 * Runs four checks in turn, over the scan schedule, the engine's vault, the quarantine sets and
 * the quarantine copies, and turns what they return into start-up log lines. The checks hand back
 * lists and flags, so the logging is done here, and an empty result writes nothing.
 */
#include "lib/startup_tidy.h"

#include <filesystem>

#include "quarantine/av_vault/av_vault.h"
#include "quarantine/sets/sets.h"
#include "scanning/scan_modes/schedule.h"
#include "shell/startup_log/startup_log.h"
#include "vantrel/engine/engine_root.h"
#include "vantrel/engine/vault.h"

namespace velk::app {

void startup_tidy() {
  for (const std::filesystem::path& p : scan_modes::scan_schedule_tidy()) {
    startup_log_write("removed leftover temporary " + p.string());
  }

  // The controlled engine's vault, as the engine lays it out below its root;
  // nothing is created here.
  const std::filesystem::path data = engine::controlled_engine_root() / "data";
  const engine::VaultTidyReport vault = engine::vault_startup_tidy({data / "quarantine", data / "ledger.tsv"});
  for (const std::filesystem::path& p : vault.removedTemporaries) {
    startup_log_write("removed leftover temporary " + p.string());
  }
  // A busy or unreadable ledger gets its own line, because an empty unrecorded list would
  // otherwise look like a vault that was checked and had nothing to report.
  if (vault.ledgerBusy) startup_log_write("vault not checked for unrecorded objects: ledger busy");
  if (vault.ledgerUnreadable) startup_log_write("vault not checked for unrecorded objects: ledger unreadable");
  for (const std::filesystem::path& p : vault.unrecorded) {
    startup_log_write("vault object without a ledger row (kept): " + p.string());
  }

  for (const std::string& line : quarantine::recover_quarantine_sets()) startup_log_write("quarantine sets: " + line);

  for (const std::filesystem::path& p : quarantine::av_vault_unrecorded_copies()) {
    startup_log_write("quarantine copy without a ledger row (kept): " + p.string());
  }
}

}  // namespace velk::app
