/*
 * Carries out the privacy actions and hands each outcome back as a result record. Opening Settings
 * launches a program, reclaiming passes its paths to the quarantine module, and the telemetry
 * level is written by a PowerShell script that reads the value back. The telemetry path checks the
 * level, then the registry guard, and only then starts PowerShell, so a refusal at either check
 * leaves the registry untouched.
 */
#include "posture/privacy/privacy_actions.h"

#include <fmt/format.h>

#include "maintenance/registry_guard/registry_guard.h"
#include "posture/privacy/privacy_review.h"
#include "quarantine/sets/sets.h"
#include "shell/process_runner/powershell_runner.h"
#include "shell/process_runner/program_runner.h"
#include "velk/base/text.h"

namespace velk::privacy {
namespace {

constexpr std::uint64_t kExplorerTimeoutSecs = 15;
constexpr std::uint64_t kTelemetryWriteTimeoutSecs = 30;
constexpr std::string_view kOpenSettingsCommand = "explorer.exe ms-settings:privacy";
constexpr std::string_view kCouldNotOpen = "Could not open Privacy settings.";

}  // namespace

// With the Stop preference a refused write ends the script before the result object is output. The
// value is then read from the registry again, so `ok` rests on what the key holds and not on the
// write having raised no error.
const std::string_view kTelemetryWriteScript = R"PS($ErrorActionPreference = 'Stop'
$key = 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Policies\DataCollection'
if (-not (Test-Path -LiteralPath $key)) { New-Item -Path $key -Force | Out-Null }
Set-ItemProperty -LiteralPath $key -Name AllowTelemetry -Value ([int]$Level) -Type DWord -Force
$read = [int](Get-ItemProperty -LiteralPath $key -Name AllowTelemetry).AllowTelemetry
[pscustomobject]@{ ok = ($read -eq [int]$Level); Written = $read; Path = $key })PS";

ActionResult privacy_open_settings() {
  auto run = run_allowlisted_program(system32_dir("explorer.exe"), {"ms-settings:privacy"}, kExplorerTimeoutSecs);
  if (!run) return {false, std::string(kCouldNotOpen), run.error(), std::string(kOpenSettingsCommand)};
  // explorer.exe often ends with 1 after handing the page to Settings.
  const bool opened = run->code == 0 || run->code == 1;
  // With no output on either stream the joining newline is trimmed away and the detail is empty.
  return {opened, opened ? "Opened Settings → Privacy & security." : std::string(kCouldNotOpen),
          std::string(trim_white_space(run->stdout_text + "\n" + run->stderr_text)),
          std::string(kOpenSettingsCommand)};
}

ReclaimResult privacy_reclaim(const std::vector<std::string>& paths) {
  return quarantine::quarantine_batch_move(paths, "privacy", "Privacy footprint reclaim");
}

ActionResult privacy_set_telemetry(std::uint32_t level) {
  if (level >= 4) {
    return {false, "Invalid telemetry level.",
            "AllowTelemetry must be 0 (Security), 1 (Basic), 2 (Enhanced), or 3 (Full).", "privacy_set_telemetry"};
  }
  // The key and value name here repeat what kTelemetryWriteScript writes. Change them together, or
  // the guard would approve a different target from the one written.
  if (auto allowed = registry_guard::registry_write_guard(
          "HKLM", "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\DataCollection", "AllowTelemetry");
      !allowed) {
    return {false, "Registry write refused by allowlist.", allowed.error(), "privacy_set_telemetry"};
  }
  const std::string command = fmt::format("Set AllowTelemetry = {}", level);
  const std::string_view name = telemetry_level_name(level);
  auto answer = powershell_run(kTelemetryWriteScript, {ScriptArg{"Level", std::to_string(level)}},
                               kTelemetryWriteTimeoutSecs);
  if (!answer) {
    return {false, "Failed to set AllowTelemetry (elevation or policy may be required).", answer.error(), command};
  }
  const JsonValue* ok = answer->find_last("ok");
  // Only a JSON boolean true counts as success: an `ok` that is absent, false or the text "true"
  // takes the did-not-stick branch.
  const bool stuck = answer->is_object() && ok != nullptr && ok->is_bool() && ok->as_bool();
  const std::string detail = powershell_compact_text(*answer);
  if (stuck) return {true, fmt::format("AllowTelemetry set to {} ({}).", level, name), detail, command};
  return {false,
          fmt::format("AllowTelemetry write did not stick at {} ({}). Edition or policy may block it.", level, name),
          detail, command};
}

}  // namespace velk::privacy

// The scripts this file sends to PowerShell.
velk::ScriptTable velk::privacy::privacy_action_scripts() {
  return {
      product_script("privacy.telemetry_write", kTelemetryWriteScript, "privacy_set_telemetry", {{"Level", "1"}}),
  };
}
