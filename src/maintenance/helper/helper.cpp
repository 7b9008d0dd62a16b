/*
 * Puts one status record together from fixed texts, three folder lookups, two PowerShell reads and
 * a preference-key note, and answers action ids with ready-made refusals. Both PowerShell reads
 * take the same path: a script and its time limit go to the runner, and the answer or error goes
 * to a reader that turns every failure into display text. Scripts and readers form a contract, so
 * the member names ok, __error, Rows and Text must match on both sides. The script table uses the
 * same constants as the reads, which keeps the listed text equal to the text that runs.
 */
#include "maintenance/helper/helper.h"

#include <filesystem>
#include <system_error>

#include "velk/platform/folder_walk.h"
#include <velk/platform/folders.h>

#include "diagnostics/identity/identity.h"
#include "maintenance/update_pref/update_pref.h"
#include "shell/process_runner/powershell_runner.h"
#include "velk/base/paths.h"

namespace velk::maintenance {
namespace {

namespace fs = std::filesystem;

// In seconds. The reads run one after the other, so the two limits add up to 40 seconds for one
// status.
constexpr std::uint64_t kServicesTimeoutSecs = 25;
constexpr std::uint64_t kIdleTimeoutSecs = 15;
// The UTF-8 bytes of an em dash, shown where a service row has no readable name or status.
constexpr std::string_view kDash = "\xE2\x80\x94";

// Stands for the query as a whole, under the fixed name "services", so a failure still gives the
// list one row to show.
HelperServiceRow unavailable_row(std::string detail) { return {"services", "Unavailable", std::move(detail)}; }

}  // namespace

// A service that is not installed gives an Absent row instead of an error: SilentlyContinue
// overrides the Stop set at the top for that lookup. The outer @( ) keeps Rows a list whatever the
// loop yields, and the catch branch returns the same members with ok false. The constant is
// visible to other files only because the header declares it extern; a const at namespace level is
// otherwise private to its file.
const std::string_view kServicesScript = R"PS($ErrorActionPreference = 'Stop'
try {
  $rows = @(foreach ($n in @('Spooler','sshd','TermService','WSearch','mpssvc','Schedule')) {
    $s = Get-Service -Name $n -ErrorAction SilentlyContinue
    if ($null -ne $s) {
      [pscustomobject]@{ Name = [string]$s.Name; Status = [string]$s.Status; Detail = ('DisplayName=' + $s.DisplayName + '; StartType=' + $s.StartType) }
    } else {
      [pscustomobject]@{ Name = $n; Status = 'Absent'; Detail = 'Service not installed / not present on this host.' }
    }
  })
  [pscustomobject]@{ ok = $true; Rows = $rows }
} catch {
  [pscustomobject]@{ ok = $false; __error = $_.Exception.Message; Rows = @() }
})PS";

// Each value starts as 'Unavailable' and is replaced only when found, so one missing setting still
// gives ok true and a line such as ScreenSaveActive=Unavailable. The lines are joined into a
// single Text, which note_from passes on unchanged.
const std::string_view kIdleNoteScript = R"PS($ErrorActionPreference = 'Stop'
try {
  $d = Get-ItemProperty -LiteralPath 'HKCU:\Control Panel\Desktop' -ErrorAction SilentlyContinue
  $active = 'Unavailable'; $timeout = 'Unavailable'
  if ($null -ne $d -and $null -ne $d.ScreenSaveActive) { $active = [string]$d.ScreenSaveActive }
  if ($null -ne $d -and $null -ne $d.ScreenSaveTimeOut) { $timeout = [string]$d.ScreenSaveTimeOut }
  $lines = @(('ScreenSaveActive=' + $active), ('ScreenSaveTimeOut_sec=' + $timeout),
    'VELK does not change idle/quit policy in Phase 4 (read-only).',
    'No background VELK service — Maintenance catch-up runs only while the app is open.')
  [pscustomobject]@{ ok = $true; Text = ($lines -join "`n") }
} catch {
  [pscustomobject]@{ ok = $false; __error = $_.Exception.Message; Text = '' }
})PS";

// Looks at the folders without creating them. A missing one keeps its row, so the result has the
// same three rows in the same order each time.
std::vector<HelperPathEntry> helper_path_rows() {
  const fs::path root = platform::folders().get(platform::KnownFolder::LocalAppData) / "OSTEL";
  const std::pair<std::string_view, fs::path> rows[] = {
      {"VELK data root (%LOCALAPPDATA%\\OSTEL)", root},
      {"Quarantine", root / "Quarantine"},
      {"Fleet", root / "Fleet"},
  };
  std::vector<HelperPathEntry> out;
  for (const auto& [label, folder] : rows) {
    const platform::EntryKind kind = platform::kind(folder, platform::Links::Followed);
    // Starts out as missing; the branch below corrects both fields together, so exists and kind
    // cannot disagree.
    HelperPathEntry e{std::string(label), path_utf8(folder), false, "missing"};
    if (kind != platform::EntryKind::Missing) {
      e.exists = true;
      // Whatever exists and is not a folder is called "file".
      e.kind = kind == platform::EntryKind::Folder ? "dir" : "file";
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Checks in order: did the runner answer, did the script succeed, are there rows. Each failure
// ends in one Unavailable row, so the result is never empty.
std::vector<HelperServiceRow> service_rows_from(const Result<json::Value>& answer) {
  if (!answer) return {unavailable_row(answer.error())};
  if (!diagnostics::script_answer_ok(*answer)) {
    return {unavailable_row(diagnostics::json_text_member(*answer, "__error").value_or("service query failed"))};
  }
  std::vector<HelperServiceRow> rows;
  // A Rows member that is absent or not a list is passed over and ends in the "No service rows
  // returned." row below.
  if (const json::Value* list = answer->find("Rows"); list != nullptr && list->is_array()) {
    for (const json::Value& row : list->as_array()) {
      // A member that is missing or not text is replaced on its own and the row is kept:
      // {"Name":3,"Detail":null} becomes dash, dash and an empty detail.
      rows.push_back({diagnostics::json_text_member(row, "Name").value_or(std::string(kDash)),
                      diagnostics::json_text_member(row, "Status").value_or(std::string(kDash)),
                      diagnostics::json_text_member(row, "Detail").value_or("")});
    }
  }
  if (rows.empty()) rows.push_back(unavailable_row("No service rows returned."));
  return rows;
}

// failed_text gets the "Unavailable: " prefix here, but empty_text is returned as it stands, so a
// caller who wants the prefix there must write it into the text.
std::string note_from(const Result<json::Value>& answer, std::string_view empty_text, std::string_view failed_text) {
  if (!answer) return "Unavailable: " + answer.error();
  if (!diagnostics::script_answer_ok(*answer)) {
    return "Unavailable: " + diagnostics::json_text_member(*answer, "__error").value_or(std::string(failed_text));
  }
  return diagnostics::json_text_member(*answer, "Text").value_or(std::string(empty_text));
}

// Has no error result: a part that fails carries its own Unavailable text and the later parts are
// still read.
HelperStatus helper_status_read() {
  HelperStatus s;
  // 1. The fixed parts.
  s.available = true;
  s.mode = "windows-readonly";
  s.note =
      "Phase 4: helper_status is read-only (paths, HKCU prefs presence, service state, idle note). helper_run "
      "elevation is Unavailable \xE2\x80\x94 no UAC mutation surface this phase. Signed privileged helper remains a "
      "later ship item.";
  // The last value of each entry is needsAdmin. These ids are also matched by helper_run_answer;
  // an id added only here would be answered there as unknown.
  s.actions = {
      {"firewall_on", "Enable Windows Firewall (profile)",
       "Unavailable this phase \xE2\x80\x94 would require elevated NetFirewall mutation.", true},
      {"ssh_on", "Enable OpenSSH Server", "Unavailable \xE2\x80\x94 would start/configure sshd (sc.exe / Optional Features).",
       true},
      {"ssh_off", "Disable OpenSSH Server", "Unavailable \xE2\x80\x94 would stop sshd.", true},
      {"powermetrics", "Power / thermal sample",
       "NotApplicable \xE2\x80\x94 macOS powermetrics; use Performance / Hardware on Windows.", false},
      {"harden", "Harden this PC", "Unavailable \xE2\x80\x94 firewall/BitLocker flips stay out of Phase 4 (read-only).",
       true},
      {"home_acl_reset", "Reset profile ACLs / ownership",
       "Unavailable \xE2\x80\x94 icacls/takeown home repair not wired (no new mutation).", true},
  };
  s.resetNote =
      "Unavailable: home ACL / icacls reset and VELK Reset engine are not wired for mutation in Phase 4. Status fields "
      "above are read-only.";
  // 2. The data folders.
  s.pathStructure = helper_path_rows();
  // 3. The services.
  s.backgroundServices = service_rows_from(powershell_run(kServicesScript, {}, kServicesTimeoutSecs));
  // 4. The idle note.
  s.idleQuitNote = note_from(powershell_run(kIdleNoteScript, {}, kIdleTimeoutSecs), "Unavailable: empty idle note.",
                             "idle/registry read failed");
  // 5. The preference key, read only.
  s.registryPrefsNote = registry_prefs_note();
  return s;
}

// Ids are compared exactly, including case. ok is false on every path, and the last field names
// the command that was asked for.
ActionResult helper_run_answer(std::string_view id) {
  if (id == "memory_purge") {
    return {false, "Refused \xE2\x80\x94 memory purge is not offered.",
            "Windows manages standby lists itself. VELK targets confirmed runaway processes (Performance), not purge "
            "theatre.",
            "memory_purge (hard-gated)"};
  }
  if (id == "powermetrics") {
    return {false, "NotApplicable \xE2\x80\x94 powermetrics is macOS-only.",
            "Use Performance overview / Hardware Tester on Windows.", "powermetrics"};
  }
  // Holds the ids that share one wording. "kill" is recognised here although the status does not
  // list it as an action.
  for (std::string_view known : {"firewall_on", "ssh_on", "ssh_off", "harden", "kill", "home_acl_reset"}) {
    if (id == known) {
      return {false,
              "Unavailable \xE2\x80\x94 helper action '" + std::string(id) + "' is not elevated on Windows in Phase 4.",
              "Read-only helper_status ships paths / services / registry presence. Mutation via UAC or a privileged "
              "helper waits for a gated phase. No process was spawned.",
              "helper_run " + std::string(id)};
    }
  }
  // An unknown id comes back bare, without the "helper_run " prefix the known ones get.
  return {false, "Unknown helper action '" + std::string(id) + "'.", "Only whitelisted elevated action ids are recognised.",
          std::string(id)};
}

}  // namespace velk::maintenance

// The scripts this file sends to PowerShell.
velk::ScriptTable velk::maintenance::helper_scripts() {
  // One entry for each script that helper_status_read runs; a new script there needs its entry
  // here.
  return {
      product_script("helper.services", kServicesScript, "helper_status"),
      product_script("helper.idle_note", kIdleNoteScript, "helper_status"),
  };
}
