/*
 * Answers scan and action requests with ready-made records, without looking at the machine beyond
 * its clock. The scan functions stamp the current time, while the action functions return constant
 * fields plus, on failure, the caller's text. No state is shared, so calls may come in any order.
 */
#include "diagnostics/system_restore/system_restore.h"

#include "support/clock.h"

namespace velk::diagnostics {

SystemRestoreScan system_restore_scan_record() {
  SystemRestoreScan s;
  // Says that the scan gave an answer; the three support flags keep their default of false.
  s.ok = true;
  s.summary = "System Restore Manager is Unavailable on Windows in this build.";
  s.platformNote =
      "TODO(Windows session): Get-ComputerRestorePoint / Checkpoint-Computer / Delete-ComputerRestorePoint + VSS "
      "space. Restore requires reboot disclosure.";
  s.restoreGuidance = "Unavailable on Windows in this build.";
  s.offerBeforeHighImpact = "TODO(Windows): offer Checkpoint-Computer before high-impact.";
  s.scannedAt = now_rfc3339_exact();
  return s;
}

// `ok` is left at its default of false.
SystemRestoreScan system_restore_scan_failed(std::string_view what) {
  SystemRestoreScan s;
  s.summary = "System restore scan failed: " + std::string(what);
  s.platformNote = "Worker join failed.";
  s.scannedAt = now_rfc3339_exact();
  return s;
}

// The parameter is unnamed because no field of the request, not even `confirmed`, affects the
// answer.
SystemRestoreActionResult system_restore_action_record(const SystemRestoreActionRequest&) {
  return {false, "System Restore actions Unavailable on Windows in this build.", "TODO(Windows session)",
          "system_restore_action", true, std::nullopt, std::nullopt};
}

SystemRestoreActionResult system_restore_action_failed(std::string_view what) {
  // Values go by member position: the empty string is the detail and the `true` is dryRun.
  return {false, "System restore action failed: " + std::string(what), "", "system_restore_action", true,
          std::nullopt, std::nullopt};
}

}  // namespace velk::diagnostics
