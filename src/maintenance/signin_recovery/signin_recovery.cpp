/*
 * Gathers sign-in and recovery facts about a Windows machine and shapes them into overview records
 * and action answers. Most facts take two steps: a PowerShell script yields an object with ok and,
 * on failure, __error, and a function ending in _from turns the JSON answer into fields or text
 * without running anything itself. Failed backup and restore-point reads travel on as text
 * starting with "Unavailable: ", which backup_destination_active and restore_point_row test for,
 * so that prefix must stay the same in all of them. Credential stores and the Recycle Bin are read
 * from the file system, and Settings pages open through explorer.exe.
 */
#include "maintenance/signin_recovery/signin_recovery.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "velk/platform/folder_walk.h"
#include <velk/platform/file_ops.h>
#include <velk/platform/folders.h>

#include "diagnostics/identity/identity.h"
#include "shell/process_runner/powershell_runner.h"
#include "shell/process_runner/program_runner.h"
#include "support/clock.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"

namespace velk::maintenance {
namespace {

namespace fs = std::filesystem;
using diagnostics::json_text_member;

constexpr std::uint64_t kBitLockerTimeoutSecs = 30;
constexpr std::uint64_t kAccountsTimeoutSecs = 35;
constexpr std::uint64_t kBackupTimeoutSecs = 25;
constexpr std::uint64_t kRestorePointsTimeoutSecs = 30;
constexpr std::uint64_t kExplorerTimeoutSecs = 15;
// Eight folders with 20 entries each could give 160 items, but kTrashMax ends the whole list at
// 40, so two full folders can use it up.
constexpr std::size_t kTrashTop = 8;
constexpr std::size_t kTrashPerFolder = 20;
constexpr std::size_t kTrashMax = 40;
constexpr std::string_view kDash = "\xE2\x80\x94";
// Also a marker: backup_destination_active compares against this exact text to tell that nothing
// was learned.
constexpr std::string_view kNoBackupDetail = "No backup destination detail.";

// A missing member or one of another type, such as the string "true", counts as false.
bool is_true(const json::Value* v) { return v != nullptr && v->is_bool() && v->as_bool(); }
using diagnostics::script_answer_ok;

// Links are followed, so a link that leads to a folder passes as well.
bool is_folder(const fs::path& p) {
  return platform::kind(p, platform::Links::Followed) == platform::EntryKind::Folder;
}

// explorer.exe from System32 with one Settings page.
ActionResult open_settings(std::string_view page, std::string_view opened, std::string_view failed,
                           bool exit_one_counts) {
  // This joined text only goes into the result; the program itself receives the page as a separate
  // argument.
  const std::string command = "explorer.exe " + std::string(page);
  auto run = run_allowlisted_program(system32_dir("explorer.exe"), {std::string(page)}, kExplorerTimeoutSecs);
  if (!run) return {false, std::string(failed), run.error(), command};
  // With exit_one_counts, ok needs success or an exit code of 0 or 1, since explorer.exe commonly
  // exits with 1 even after opening the page. Without it, the exit code is not judged once the run
  // has given a result.
  const bool ok = !exit_one_counts || run->success || run->code == 0 || run->code == 1;
  // Trimming removes the joining newline, so a run that printed nothing gives an empty detail.
  return {ok, std::string(opened), std::string(trim_white_space(run->stdout_text + "\n" + run->stderr_text)), command};
}

}  // namespace

// Takes the first volume that is the operating system volume or is mounted at C:. Finding none is
// still ok = true, with Present = false, so disk_encryption_from can tell "no volume" from a
// failed query. -ErrorAction Stop turns cmdlet errors into exceptions that reach the catch block
// and come back as __error.
const std::string_view kBitLockerScript = R"PS($ErrorActionPreference = 'Stop'
try {
  $vols = @(Get-BitLockerVolume -ErrorAction Stop | Where-Object { ([string]$_.VolumeType -eq 'OperatingSystem') -or ($_.MountPoint -eq 'C:') })
  if ($vols.Count -eq 0) {
    [pscustomobject]@{ ok = $true; Present = $false; Detail = 'No BitLocker OS volume returned (common without elevation or on some Boot Camp hosts).' }
  } else {
    $v = $vols[0]
    [pscustomobject]@{ ok = $true; Present = $true; Protection = [string]$v.ProtectionStatus; Percent = $v.EncryptionPercentage; Mount = [string]$v.MountPoint;
      Detail = ('Mount=' + $v.MountPoint + '; ProtectionStatus=' + $v.ProtectionStatus + '; EncryptionPercentage=' + $v.EncryptionPercentage + '; VolumeStatus=' + $v.VolumeStatus) }
  }
} catch {
  [pscustomobject]@{ ok = $false; __error = $_.Exception.Message }
})PS";

// Lists enabled local users except three built-in names. The administrators group is looked up by
// its well-known SID because its name changes with the Windows language. Members come as "PC\ann",
// so the part after the last backslash is matched against the user name. The inner try keeps the
// list alive when the group cannot be read; the rows then carry IsAdmin = false. Wrapping the loop
// in @() keeps Rows an array even for a single user, which local_accounts_from requires.
const std::string_view kAccountsScript = R"PS($ErrorActionPreference = 'Stop'
try {
  $admins = @{}
  try {
    foreach ($m in @(Get-LocalGroupMember -SID 'S-1-5-32-544' -ErrorAction Stop)) { $admins[([string]$m.Name).Split('\')[-1]] = $true }
  } catch {}
  $profiles = @(Get-CimInstance -ClassName Win32_UserProfile -ErrorAction SilentlyContinue | Where-Object { -not $_.Special })
  $rows = @(foreach ($u in @(Get-LocalUser -ErrorAction Stop)) {
    if (-not $u.Enabled) { continue }
    if (@('DefaultAccount','WDAGUtilityAccount','Guest') -contains $u.Name) { continue }
    $sid = [string]$u.SID
    $profilePath = ''
    $p = $profiles | Where-Object { $_.SID -eq $sid } | Select-Object -First 1
    if ($null -ne $p) { $profilePath = [string]$p.LocalPath }
    $real = [string]$u.FullName
    if ([string]::IsNullOrWhiteSpace($real)) { $real = [string]$u.Name }
    [pscustomobject]@{ Name = [string]$u.Name; Real = $real; Sid = $sid; IsAdmin = [bool]$admins.ContainsKey([string]$u.Name); Home = $profilePath }
  })
  [pscustomobject]@{ ok = $true; Rows = $rows }
} catch {
  [pscustomobject]@{ ok = $false; __error = $_.Exception.Message; Rows = @() }
})PS";

// The wording is part of a contract: backup_destination_active searches the text for "running",
// which comes from the service status, and for "OneDrive folder present". Rewording either line
// changes that answer. A missing service is no error here; SilentlyContinue gives null and the
// line says so.
const std::string_view kBackupDestinationsScript = R"PS($ErrorActionPreference = 'Stop'
try {
  $fh = Get-Service -Name fhsvc -ErrorAction SilentlyContinue
  if ($null -ne $fh) { $l1 = 'File History service (fhsvc): ' + [string]$fh.Status } else { $l1 = 'File History service (fhsvc): Unavailable / not installed' }
  $od = Join-Path $env:USERPROFILE 'OneDrive'
  if (Test-Path -LiteralPath $od -PathType Container) { $l2 = 'OneDrive folder present: ' + $od + ' (sync backup — not a full system image)' } else { $l2 = 'OneDrive folder: not present under USERPROFILE' }
  [pscustomobject]@{ ok = $true; Text = ($l1 + "`n" + $l2) }
} catch {
  [pscustomobject]@{ ok = $false; __error = $_.Exception.Message; Text = '' }
})PS";

// Each restore point becomes one finished line of time, sequence number and description, at most
// 20 of them, so restore_points_from only has to accept strings. On failure Rows is empty and
// __error holds the reason.
const std::string_view kRestorePointsScript = R"PS($ErrorActionPreference = 'Stop'
try {
  $rows = @(Get-ComputerRestorePoint -ErrorAction Stop | Select-Object -First 20 | ForEach-Object {
    [string]$_.ConvertToDateTime($_.CreationTime) + ' · seq ' + [string]$_.SequenceNumber + ' · ' + [string]$_.Description
  })
  [pscustomobject]@{ ok = $true; Rows = $rows }
} catch {
  [pscustomobject]@{ ok = $false; __error = $_.Exception.Message; Rows = @() }
})PS";

DiskEncryptionStatus disk_encryption_from(const Result<json::Value>& answer) {
  DiskEncryptionStatus s;
  // No answer at all means the script could not be run or read; an answer that is not ok means the
  // script ran and reported its own error. The two get different advice, and neither sets
  // statusKnown.
  if (!answer) {
    s.detail = "Unavailable: " + answer.error();
    s.recoveryNote = "BitLocker query failed \xE2\x80\x94 report Unavailable, never invent On/Off.";
    return s;
  }
  if (!script_answer_ok(*answer)) {
    s.detail = "Unavailable: " + json_text_member(*answer, "__error").value_or("BitLocker query failed");
    s.recoveryNote = "Elevate VELK if BitLocker detail requires admin. Do not invent protection state.";
    return s;
  }
  if (is_true(answer->find("Present"))) {
    // The status may arrive as a name or a number. "On" is lowered to "on" and matches, "1"
    // matches as a whole, and "Off" matches nothing, which gives a known status that is not
    // enabled.
    const std::string protection = to_lower_full(json_text_member(*answer, "Protection").value_or(""));
    s.statusKnown = true;
    s.enabled = protection.find("on") != std::string::npos || protection == "1" ||
                protection.find("enabled") != std::string::npos;
    s.detail = json_text_member(*answer, "Detail").value_or("BitLocker status read.");
    s.recoveryNote =
        "BitLocker recovery keys live in the Microsoft account, Entra ID, or a printed backup. VELK never invents or "
        "stores recovery keys.";
    return s;
  }
  // Reached when the query worked but found no volume: the script's explanation is passed on and
  // statusKnown is not set.
  s.detail = json_text_member(*answer, "Detail").value_or("BitLocker volume Unavailable.");
  s.recoveryNote =
      "BitLocker recovery keys are stored in Microsoft account / Entra / printed backup \xE2\x80\x94 never invent a key "
      "in VELK.";
  return s;
}

// A failed query and a machine with no matching accounts both give an empty list; the reason for a
// failure is not carried along.
std::vector<LocalAccountRow> local_accounts_from(const Result<json::Value>& answer) {
  std::vector<LocalAccountRow> rows;
  if (!answer || !script_answer_ok(*answer)) return rows;
  const json::Value* list = answer->find("Rows");
  if (list == nullptr || !list->is_array()) return rows;
  for (const json::Value& row : list->as_array()) {
    const std::optional<std::string> name = json_text_member(row, "Name");
    // The name is the one required member; a row without it is skipped and the others are kept.
    if (!name || name->empty()) continue;
    LocalAccountRow a;
    a.name = *name;
    a.realName = json_text_member(row, "Real").value_or(*name);
    a.uid = json_text_member(row, "Sid").value_or(std::string(kDash));
    const json::Value* admin = row.find("IsAdmin");
    a.isAdmin = admin != nullptr && admin->is_bool() && admin->as_bool();
    // The script sends an empty string for a user without a profile, so a fallback for a missing
    // member is not enough and emptiness is tested as well.
    const std::string home = json_text_member(row, "Home").value_or("");
    a.home = home.empty() ? std::string(kDash) : home;
    rows.push_back(std::move(a));
  }
  // Names compare byte by byte, so "Zoe" comes before "adam".
  std::stable_sort(rows.begin(), rows.end(), [](const LocalAccountRow& x, const LocalAccountRow& y) { return x.name < y.name; });
  return rows;
}

// The result is text in every case: the script's two lines, a reason after "Unavailable: ", or the
// fixed sentence when Text is missing.
std::string backup_destinations_from(const Result<json::Value>& answer) {
  if (!answer) return "Unavailable: " + answer.error();
  if (!script_answer_ok(*answer)) {
    return "Unavailable: " + json_text_member(*answer, "__error").value_or("backup destination query failed");
  }
  return json_text_member(*answer, "Text").value_or(std::string(kNoBackupDetail));
}

bool backup_destination_active(std::string_view destinations) {
  // Failure texts must be ruled out before the search, because an error message could itself
  // contain a word such as "running".
  if (destinations.starts_with("Unavailable: ") || destinations == kNoBackupDetail) return false;
  const std::string lower = to_lower_full(destinations);
  // Either sign is enough. "File History service (fhsvc): Running" matches the first and "OneDrive
  // folder present: ..." the second, while "OneDrive folder: not present" matches neither.
  return lower.find("running") != std::string::npos || lower.find("onedrive folder present") != std::string::npos;
}

std::vector<std::string> restore_points_from(const Result<json::Value>& answer) {
  if (!answer) return {"Unavailable: " + answer.error()};
  std::vector<std::string> lines;
  // ok is not consulted: rows that arrived are used, and entries that are empty or not strings are
  // passed over.
  if (const json::Value* rows = answer->find("Rows"); rows != nullptr && rows->is_array()) {
    for (const json::Value& row : rows->as_array()) {
      if (row.is_string() && !row.as_string().empty()) lines.push_back(row.as_string());
    }
  }
  // The error is looked at only when no row was usable. Without an error the empty list stands and
  // means that no restore points were reported.
  if (lines.empty()) {
    if (auto why = json_text_member(*answer, "__error")) return {"Unavailable: " + *why};
  }
  return lines;
}

std::optional<RestorePointRow> restore_point_row(std::string_view line) {
  // The one line that restore_points_from returns on failure is a message, not a restore point, so
  // it must not become a row.
  if (line.size() >= 12 && line.starts_with("Unavailable:")) return std::nullopt;
  return RestorePointRow{std::string(line), "Get-ComputerRestorePoint", "System Restore point (not APFS)"};
}

std::vector<CredentialStorePath> probe_credential_stores() {
  const fs::path roaming = platform::folders().get(platform::KnownFolder::AppData);
  const fs::path local = platform::folders().get(platform::KnownFolder::LocalAppData);
  // Only the existence of these folders is tested below; nothing inside them is listed or opened.
  const CredentialStorePath candidates[] = {
      {path_utf8(roaming / "Microsoft" / "Credentials"), "credentials",
       "Credential Manager store path (presence only \xE2\x80\x94 secrets never read)."},
      {path_utf8(local / "Microsoft" / "Credentials"), "credentials-local", "Local credentials path (presence only)."},
      {path_utf8(roaming / "Microsoft" / "Protect"), "dpapi-protect",
       "DPAPI Protect folder \xE2\x80\x94 indicates vault material may exist; contents not opened."},
  };
  std::vector<CredentialStorePath> out;
  for (const CredentialStorePath& c : candidates) {
    if (is_folder(utf8_path(c.path))) out.push_back(c);
  }
  // The placeholder row means callers never get an empty list, so they must check the kind
  // "unavailable" rather than the size.
  if (out.empty()) {
    out.push_back({std::string(kDash), "unavailable",
                   "No standard Credential Manager folders visible \xE2\x80\x94 Unavailable, not empty certainty."});
  }
  return out;
}

std::string backup_destinations_text() {
  return backup_destinations_from(powershell_run(kBackupDestinationsScript, {}, kBackupTimeoutSecs));
}

std::vector<std::string> list_restore_points() {
  return restore_points_from(powershell_run(kRestorePointsScript, {}, kRestorePointsTimeoutSecs));
}

// Looks two levels deep: the folders directly under the bin, then the entries of each. A bin that
// is missing or not a folder gives an empty list.
std::vector<TrashItem> recycle_bin_items(const std::string& bin) {
  std::vector<TrashItem> items;
  const fs::path root = utf8_path(bin);
  if (!is_folder(root)) return items;
  std::vector<platform::ListedEntry> top;
  (void)platform::list_folder(root, platform::ListFolderLink::Follow, [&](const platform::ListedEntry& e) {
    // The entry is stored before the limit is tested, so the listing ends right after the eighth.
    // Files count towards the eight too, although the loop below skips them.
    top.push_back(e);
    return top.size() < kTrashTop;
  });
  for (const platform::ListedEntry& t : top) {
    if (items.size() >= kTrashMax) break;
    if (t.kind != platform::EntryKind::Folder) continue;
    const fs::path folder = root / t.name;
    std::size_t seen = 0;
    (void)platform::list_folder(folder, platform::ListFolderLink::Refuse, [&](const platform::ListedEntry& e) {
      if (items.size() >= kTrashMax) return false;
      // Counted before the name filter, so skipped names use up the 20 as well and the work per
      // folder stays bounded.
      ++seen;
      const std::string name = path_utf8(e.name);
      // Drops names of up to three bytes that start with "$": "$R" is skipped, "$R12" is kept.
      if (!(name.starts_with("$") && name.size() < 4)) {
        items.push_back({name, path_utf8(folder / e.name),
                         e.kind == platform::EntryKind::Folder ? std::string("folder")
                                                               : std::to_string(e.size) + " bytes"});
      }
      return seen < kTrashPerFolder;
    });
  }
  return items;
}

AuthOverview auth_overview_read() {
  // The scripts run one after the other, so the call blocks and their limits add up: 30 + 35 = 65
  // seconds.
  AuthOverview a;
  a.filevault = disk_encryption_from(powershell_run(kBitLockerScript, {}, kBitLockerTimeoutSecs));
  a.accounts = local_accounts_from(powershell_run(kAccountsScript, {}, kAccountsTimeoutSecs));
  a.keychains = probe_credential_stores();
  a.icloudNote =
      "Microsoft account / Entra join state: ask the client to open Settings \xE2\x86\x92 Accounts. VELK does not "
      "store Microsoft account secrets. Use Vovizive Zadadu / dsregcmd for join posture when available.";
  a.recoveryChecklist = {
      "Confirm the client authorises a password reset (consent already logged for this session).",
      "Prefer a System Restore / restore point from Data & Backup before account changes when available.",
      "Local account: Settings \xE2\x86\x92 Accounts \xE2\x86\x92 Sign-in options, or boot to Windows Recovery "
      "\xE2\x86\x92 Troubleshoot \xE2\x86\x92 Reset password (edition-dependent).",
      "Microsoft account: the client resets the password at https://account.live.com/password/reset \xE2\x80\x94 "
      "VELK never collects Microsoft account passwords.",
      "If BitLocker prompts after reset, use the recovery key from Microsoft account / Entra / printed backup.",
      "Re-test sign-in and Credential Manager unlock \xE2\x80\x94 then capture after-posture in Vovizive Zadadu.",
  };
  a.scannedAt = now_rfc3339_exact();
  return a;
}

ActionResult auth_keychain_check_answer() {
  const std::vector<CredentialStorePath> rows = probe_credential_stores();
  std::vector<std::string> paths;
  for (const CredentialStorePath& r : rows) paths.push_back(r.path);
  return {!rows.empty(),
          "Credential store presence check \xE2\x80\x94 " + std::to_string(rows.size()) +
              " path(s) noted (secrets not read).",
          join(paths, "\n"), "auth_keychain_check (path presence only)"};
}

ActionResult open_users_settings() {
  // The true makes exit codes 0 and 1 both count as opened.
  return open_settings("ms-settings:otherusers", "Opened Windows Settings \xE2\x86\x92 Other users (or Accounts).",
                       "Could not open Accounts settings.", true);
}

ActionResult open_backup_settings() {
  return open_settings("ms-settings:backup", "Opened Windows Backup settings.", "Could not open Backup settings.", false);
}

RecoveryOverview recovery_overview_read() {
  RecoveryOverview r;
  // 1. Backup destinations.
  r.tmDestinations = backup_destinations_text();
  // Derived from the text just read, so the backup destinations must be fetched first. A failed
  // read gives false.
  r.tmEnabled = backup_destination_active(r.tmDestinations);
  r.tmLatest =
      "Windows: latest File History / OneDrive file version is not summarised here \xE2\x80\x94 open File History or "
      "OneDrive Version history for a specific file.";
  // 2.-3. The Recycle Bin.
  r.trashItems = recycle_bin_items("C:\\$Recycle.Bin");
  r.trashNote = r.trashItems.empty()
                    ? "Recycle Bin empty or not readable from this session. After Empty Recycle Bin, use File History / "
                      "restore points / OneDrive versions when available."
                    : "Items still in Recycle Bin can be restored from File Explorer. Names may be opaque ($R\xE2\x80\xA6); "
                      "open Recycle Bin UI for friendly names.";
  // 4. Restore points.
  r.localTmSnapshots = list_restore_points();
  // The raw lines keep a failure message for display, while the rows built from them leave it out:
  // a failed query gives one line and no rows.
  for (const std::string& line : r.localTmSnapshots) {
    if (auto row = restore_point_row(line)) r.apfsSnapshots.push_back(std::move(*row));
  }
  // 5. The migration checklist.
  r.migrationChecklist = {
      "Both PCs on power and the same network (or a direct transfer cable).",
      "Prefer OneDrive / known-folder move for documents when the client already syncs.",
      "Windows Backup / File History for file versions; System Restore for OS rollback (not a full PC clone).",
      "For full PC move: use a vendor PC-to-PC tool the client trusts \xE2\x80\x94 VELK does not run third-party "
      "migrators.",
      "Do not wipe the source until the client confirms sign-in, mail, and documents on the target.",
  };
  r.scannedAt = now_rfc3339_exact();
  return r;
}

ActionResult recovery_tm_status_answer() {
  // Both scripts are run afresh here, up to 25 + 30 = 55 seconds. A failed read does not turn the
  // answer false; it shows as an "Unavailable: " line in the detail.
  return {true, "Windows backup / restore-point status captured.",
          "destinations:\n" + backup_destinations_text() + "\n\nrestore points:\n" + join(list_restore_points(), "\n"),
          "recovery_tm_status (File History service + restore points)"};
}

ActionResult recovery_create_snapshot_answer() {
  return {false, "Unavailable: creating a System Restore point is not wired in this phase.",
          "Read-only restore-point listing is live. Checkpoint-Computer / VSS create waits for a gated mutation phase.",
          "recovery_create_snapshot"};
}

}  // namespace velk::maintenance

// The scripts this file sends to PowerShell.
velk::ScriptTable velk::maintenance::signin_recovery_scripts() {
  // The rows name the same constants that are handed to powershell_run, so the listed text cannot
  // drift from the text that runs. A script added to this group needs a row of its own.
  return {
      product_script("signin_recovery.bitlocker", kBitLockerScript, "auth_overview, recovery_overview"),
      product_script("signin_recovery.accounts", kAccountsScript, "auth_overview"),
      product_script("signin_recovery.backup_destinations", kBackupDestinationsScript, "auth_overview, recovery_overview"),
      product_script("signin_recovery.restore_points", kRestorePointsScript, "auth_overview, recovery_overview"),
  };
}
