/*
 * Reports on this computer's remote access and maintains the local device list. Facts come from
 * PowerShell scripts: run_query wraps the answer in a ScriptAnswer, which separates a failed run
 * from a script that reported failure and supplies fallback texts. Capture, removal and import
 * change the store through FleetStoreChange, in the order open, edit, save, so that loading and
 * writing happen under one lock. Overview and export read the store without that lock.
 */
#include "fleet/store/fleet_devices.h"

#include <velk/platform/clock.h>
#include <velk/platform/file_ops.h>

#include <fmt/format.h>

#include "shell/process_runner/powershell_runner.h"
#include "shell/process_runner/program_runner.h"
#include "support/files.h"
#include "support/paths.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/base/time.h"

namespace velk::fleet {

namespace fs = std::filesystem;

// With ErrorActionPreference set to Stop, a failing cmdlet lands in the catch block, so the
// failure is printed as an object with ok false and its message in __error.
const std::string_view kStatusIdentityScript = R"ps($ErrorActionPreference = 'Stop'
try {
  $cs = Get-CimInstance -ClassName Win32_ComputerSystem
  [pscustomobject]@{ ok = $true; HostName = [string]$cs.Name; DnsHost = $env:COMPUTERNAME }
} catch {
  [pscustomobject]@{ ok = $false; __error = $_.Exception.Message }
})ps";

// The @(...) around the pipeline keeps Addrs an array for one address or none, which the is_array
// check in fleet_remote_status needs. Loopback and addresses with a WellKnown prefix origin are
// left out.
const std::string_view kAddressesScript = R"ps($ErrorActionPreference = 'Stop'
try {
  $addrs = @(Get-NetIPAddress -AddressFamily IPv4 |
    Where-Object { $_.IPAddress -ne '127.0.0.1' -and [string]$_.PrefixOrigin -ne 'WellKnown' } |
    ForEach-Object { [string]$_.IPAddress })
  [pscustomobject]@{ ok = $true; Addrs = $addrs }
} catch {
  [pscustomobject]@{ ok = $false; __error = $_.Exception.Message; Addrs = @() }
})ps";

// The registry value is a denial flag, so 0 means Remote Desktop is on. A failed registry read is
// caught inside and told through RdpDetail, so the sshd part still runs and ok stays true.
// SilentlyContinue overrides Stop for Get-Service, so an absent sshd gives null instead of ending
// the script. An installed but stopped sshd counts as off.
const std::string_view kRemoteAccessScript = R"ps($ErrorActionPreference = 'Stop'
try {
  $deny = $null
  try {
    $deny = (Get-ItemProperty -Path 'HKLM:\SYSTEM\CurrentControlSet\Control\Terminal Server' -Name fDenyTSConnections).fDenyTSConnections
  } catch { $deny = $null }
  if ($null -eq $deny) {
    $rdpOn = $false; $rdpDetail = 'Could not read Terminal Server fDenyTSConnections (may need elevation).'
  } elseif ([int]$deny -eq 0) {
    $rdpOn = $true; $rdpDetail = 'Remote Desktop connections allowed (fDenyTSConnections=0).'
  } else {
    $rdpOn = $false; $rdpDetail = 'Remote Desktop connections denied (fDenyTSConnections=1).'
  }
  $ssh = Get-Service -Name sshd -ErrorAction SilentlyContinue
  if ($null -eq $ssh) {
    $sshOn = $false; $sshDetail = 'OpenSSH Server (sshd) not installed / not present.'
  } else {
    $sshOn = ([string]$ssh.Status -eq 'Running')
    $sshDetail = 'OpenSSH Server status: ' + [string]$ssh.Status + ' (StartType=' + [string]$ssh.StartType + ')'
  }
  [pscustomobject]@{ ok = $true; RdpEnabled = $rdpOn; RdpDetail = $rdpDetail; SshEnabled = $sshOn; SshDetail = $sshDetail }
} catch {
  [pscustomobject]@{ ok = $false; __error = $_.Exception.Message }
})ps";

const std::string_view kCaptureIdentityScript = R"ps($ErrorActionPreference = 'Stop'
try {
  $cs = Get-CimInstance -ClassName Win32_ComputerSystem
  $bios = Get-CimInstance -ClassName Win32_BIOS
  $os = Get-CimInstance -ClassName Win32_OperatingSystem
  $model = [string]$cs.Model
  if ([string]::IsNullOrEmpty($model)) { $model = [string]$cs.SystemFamily }
  [pscustomobject]@{ ok = $true; HostName = [string]$cs.Name; Model = $model; Serial = [string]$bios.SerialNumber;
    OsVersion = ([string]$os.Caption + ' (' + [string]$os.Version + ')') }
} catch {
  [pscustomobject]@{ ok = $false; __error = $_.Exception.Message }
})ps";

// Get-BitLockerVolume is asked first and the CIM class is tried when that throws; if the cmdlet
// answers without a C: volume, the state stays unknown. One enabled firewall profile is enough for
// on. BitLocker and firewall have their own catch blocks, so one failing leaves the other's state
// intact, and even the outer catch prints both members.
const std::string_view kSecurityStateScript = R"ps($ErrorActionPreference = 'Stop'
try {
  $bitlocker = 'unknown'
  try {
    $vol = Get-BitLockerVolume | Where-Object { $_.MountPoint -eq 'C:' } | Select-Object -First 1
    if ($null -ne $vol) {
      $status = [string]$vol.ProtectionStatus
      if ($status -match '(?i)On|1') { $bitlocker = 'on' }
      elseif ($status -match '(?i)Off|0') { $bitlocker = 'off' }
      else { $bitlocker = $status.ToLowerInvariant() }
    }
  } catch {
    try {
      $ev = Get-CimInstance -Namespace 'root/CIMV2/Security/MicrosoftVolumeEncryption' -ClassName Win32_EncryptableVolume |
        Where-Object { $_.DriveLetter -eq 'C:' -or $_.DriveLetter -eq 'C' } | Select-Object -First 1
      if ($null -ne $ev -and $null -ne $ev.ProtectionStatus) {
        if ([int]$ev.ProtectionStatus -eq 1) { $bitlocker = 'on' } else { $bitlocker = 'off' }
      }
    } catch { $bitlocker = 'unknown' }
  }
  $firewall = 'unknown'
  try {
    $profiles = @(Get-NetFirewallProfile)
    if ($profiles.Count -gt 0) {
      if (@($profiles | Where-Object { $_.Enabled }).Count -gt 0) { $firewall = 'on' } else { $firewall = 'off' }
    }
  } catch { $firewall = 'unknown' }
  [pscustomobject]@{ ok = $true; BitLocker = $bitlocker; Firewall = $firewall }
} catch {
  [pscustomobject]@{ ok = $false; __error = $_.Exception.Message; BitLocker = 'unknown'; Firewall = 'unknown' }
})ps";

namespace {

constexpr std::string_view kUnknownState = "unknown";
constexpr std::string_view kNotApplicable = "n/a";

// One script's answer read by the commands' rules.
struct ScriptAnswer {
  Result<JsonValue> raw;
  // A runner failure: the runner's text.
  bool runner_failed() const { return !raw.ok(); }
  // A script failure: not an object, or "ok" not the boolean true.
  bool script_failed() const {
    // Left to runner_failed, so the two tests are never true together and callers ask both.
    if (!raw.ok()) return false;
    if (!raw->is_object()) return true;
    const JsonValue* ok = raw->find("ok");
    // A missing ok, the text "true" or the number 1 all count as failure.
    return ok == nullptr || !ok->is_bool() || !ok->as_bool();
  }
  // The failure text of a failed run ("__error" when it is a string).
  std::string failure(std::string_view fallback) const {
    // The runner's text comes before __error, and the fallback covers a non-object answer or an
    // __error that is no string. An empty text is passed on as it is.
    if (!raw.ok()) return raw.error();
    if (raw->is_object()) {
      if (const JsonValue* e = raw->find("__error"); e != nullptr && e->is_string()) return e->as_string();
    }
    return std::string(fallback);
  }
  // The pointer leads into raw, so it must not outlive this answer. Null stands for a failed run,
  // a non-object or an absent key.
  const JsonValue* member(std::string_view key) const {
    return raw.ok() && raw->is_object() ? raw->find(key) : nullptr;
  }
  // A string member, or nothing.
  std::optional<std::string> text(std::string_view key) const {
    const JsonValue* v = member(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->as_string();
  }
  // Unlike text, this also replaces an empty string, such as a blank serial number, by
  // kUnknownText.
  std::string known_text(std::string_view key) const {
    auto t = text(key);
    return t && !t->empty() ? *t : std::string(kUnknownText);
  }
};

ScriptAnswer run_query(std::string_view script, std::uint64_t timeout_secs) {
  return ScriptAnswer{powershell_run(script, {}, timeout_secs)};
}

std::string now_rfc3339(std::chrono::system_clock::time_point now) { return rfc3339(now, 0, true); }

std::string trimmed(std::string_view s) { return std::string(trim_ascii(s)); }

}  // namespace

// A failing query spoils just its own part of the report: the later queries still run and the
// fixed texts are still filled in.
FleetRemoteStatus fleet_remote_status() {
  FleetRemoteStatus out;
  // 1. Identity.
  const ScriptAnswer identity = run_query(kStatusIdentityScript, 15);
  if (identity.runner_failed() || identity.script_failed()) {
    out.hostName = std::string(kUnknownText);
    // The failure message travels in localHostname, as the record has no error field.
    out.localHostname = identity.failure("identity query failed");
  } else {
    out.hostName = identity.known_text("HostName");
    out.localHostname = identity.text("DnsHost").value_or(std::string(kUnknownText));
  }
  // Needed because DnsHost or the failure text can be present but empty; value_or replaces a
  // missing one alone.
  if (out.localHostname.empty()) out.localHostname = std::string(kUnknownText);
  // 2. Addresses.
  const ScriptAnswer addresses = run_query(kAddressesScript, 20);
  if (!addresses.runner_failed() && !addresses.script_failed()) {
    if (const JsonValue* list = addresses.member("Addrs"); list != nullptr && list->is_array()) {
      for (const JsonValue& a : list->as_array()) {
        if (a.is_string()) out.ipAddresses.push_back(a.as_string());
      }
    }
  }
  // 3. Remote access.
  const ScriptAnswer access = run_query(kRemoteAccessScript, 25);
  if (access.runner_failed() || access.script_failed()) {
    // One "remote" entry takes the place of the "rdp" and "ssh" pair, so a reader of services
    // can't count on both ids being there.
    out.services.push_back({"remote", "Remote access", false, access.failure("remote status query failed")});
  } else {
    auto flag = [&](std::string_view key) {
      const JsonValue* v = access.member(key);
      return v != nullptr && v->is_bool() && v->as_bool();
    };
    out.services.push_back({"rdp", "Remote Desktop", flag("RdpEnabled"),
                            access.text("RdpDetail").value_or(std::string(kUnknownText))});
    out.services.push_back({"ssh", "OpenSSH Server", flag("SshEnabled"),
                            access.text("SshDetail").value_or(std::string(kUnknownText))});
  }
  // 4. The fixed texts.
  out.enableChecklist = {
      "Client consent for remote access is already required by the session gate.",
      "Open Settings \xE2\x86\x92 System \xE2\x86\x92 Remote Desktop (or use the button below).",
      "Enable Remote Desktop only for the approved account; confirm Network Level Authentication stays on.",
      "OpenSSH Server is optional \xE2\x80\x94 install via Optional Features only when the contract needs it.",
      "Disable remote access again at end of visit unless the contract says otherwise.",
      "VELK does not flip these switches for you \xE2\x80\x94 settings open so the client can watch.",
  };
  out.note =
      "VELK does not open inbound ports itself and will not silently enable Remote Desktop or OpenSSH. Enabling "
      "services requires admin approval in Windows Settings.";
  out.scannedAt = now_rfc3339(platform::clock().wall_now());
  return out;
}

ActionResult fleet_open_sharing_settings() {
  ActionResult out;
  out.command = "explorer.exe ms-settings:remotedesktop";
  auto run = run_allowlisted_program(system32_dir("explorer.exe"), {"ms-settings:remotedesktop"}, 15);
  if (!run.ok()) {
    out.summary = "Could not open Remote Desktop settings.";
    out.detail = run.error();
    return out;
  }
  out.ok = true;
  out.summary = "Opened Remote Desktop settings.";
  out.detail = trimmed(run->stdout_text + "\n" + run->stderr_text);
  return out;
}

// Failed queries don't stop a capture: the record is stored with placeholder values, and the
// command fails only when the store can't be opened or saved.
ActionResult fleet_capture_this_device(std::string_view site_arg, std::string_view notes_arg) {
  ActionResult out;
  out.command = "fleet_capture_this_device";
  // 1. Site and note.
  std::string site = trimmed(site_arg);
  if (site.empty()) site = "Unnamed site";
  const std::string notes = trimmed(notes_arg);
  // 2. Identity.
  std::string host(kUnknownText), model(kUnknownText), serial(kUnknownText), os;
  const ScriptAnswer identity = run_query(kCaptureIdentityScript, 20);
  if (identity.runner_failed() || identity.script_failed()) {
    // The failure text goes into the os field, so the saved record shows why the other identity
    // facts are unknown.
    os = identity.failure("capture identity failed");
  } else {
    host = identity.known_text("HostName");
    model = identity.known_text("Model");
    serial = identity.known_text("Serial");
    os = identity.known_text("OsVersion");
  }
  if (os.empty()) os = std::string(kUnknownText);
  // 3. Security state: any object answer counts, whatever its "ok".
  std::string bitlocker(kUnknownState), firewall(kUnknownState);
  const ScriptAnswer security = run_query(kSecurityStateScript, 30);
  if (security.raw.ok() && security.raw->is_object()) {
    bitlocker = security.text("BitLocker").value_or(std::string(kUnknownState));
    // These texts feed the score below, 50 points for each exact "on": BitLocker on with the
    // firewall unknown gives 50, the same as with the firewall off.
    firewall = security.text("Firewall").value_or(std::string(kUnknownState));
  }
  // 4. Score.
  const std::int32_t score = (bitlocker == "on" ? 50 : 0) + (firewall == "on" ? 50 : 0);
  // 5. Identifier and time.
  const auto now = platform::clock().wall_now();
  // Whole seconds make the id's suffix: serial ABC at 1700000000 gives "ABC-1700000000", and the
  // host name steps in when the serial is unknown. The same clock reading gives the record's time,
  // so both agree.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // 6. The record.
  FleetDevice device{(serial == kUnknownText ? host : serial) + "-" + std::to_string(secs),
                     site, host, model, serial, os, bitlocker, firewall,
                     std::string(kNotApplicable), std::string(kNotApplicable), score, now_rfc3339(now), notes};
  // 7. Load, set the site, merge, save, under the store lock.
  auto change = FleetStoreChange::open();
  Result<std::string> saved = err(std::string());
  if (change.ok()) {
    // Each capture renames the store's site, even to "Unnamed site" when no site was given.
    change->store().site = site;
    merge_fleet_device(change->store(), std::move(device));
    saved = change->save();
  } else {
    saved = err(change.error());
  }
  // 8./9.
  if (!saved.ok()) {
    out.summary = "Could not write fleet store.";
    out.detail = saved.error();
    return out;
  }
  out.ok = true;
  out.summary = "Captured " + host + " into site fleet.";
  // The text from save is empty or begins with a line break, so it can follow the score directly.
  out.detail = "Stored at " + path_utf8(fleet_store_path()) + "\nencryption=" + bitlocker + " firewall=" + firewall +
               " gatekeeper=n/a sip=n/a score=" + std::to_string(score) + *saved;
  return out;
}

// BitLocker is counted from the filevault field. A state other than "off", such as "unknown", adds
// to neither count.
std::string compliance_summary(const std::vector<FleetDevice>& devices) {
  // This early return also keeps the average below from dividing by zero.
  if (devices.empty()) {
    return "No devices in the local fleet file yet \xE2\x80\x94 capture this PC or import a JSON export.";
  }
  std::int64_t sum = 0;
  std::size_t bitlocker_off = 0, firewall_off = 0;
  for (const FleetDevice& d : devices) {
    sum += d.postureScore;
    if (d.filevault == "off") ++bitlocker_off;
    if (d.firewall == "off") ++firewall_off;
  }
  // The size is cast so that the division stays signed; it drops the fraction, so scores 50, 100
  // and 50 give 200 / 3 = 66.
  const std::int64_t avg = sum / static_cast<std::int64_t>(devices.size());
  return fmt::format("{} device(s). Avg compliance score {}/100. BitLocker off: {}. Firewall off: {}.", devices.size(),
                     avg, bitlocker_off, firewall_off);
}

FleetOverview fleet_overview() {
  FleetStore store = load_fleet_store();
  FleetOverview out;
  out.site = store.site.empty() ? std::string(kUnknownText) : store.site;
  // Must come before the move below, which takes the devices out of store.
  out.complianceSummary = compliance_summary(store.devices);
  out.devices = std::move(store.devices);
  out.path = path_utf8(fleet_store_path());
  out.scannedAt = now_rfc3339(platform::clock().wall_now());
  return out;
}

ActionResult fleet_remove_device(std::string_view id) {
  ActionResult out;
  out.command = "fleet_remove_device " + std::string(id);
  auto change = FleetStoreChange::open();
  std::size_t removed = 0;
  Result<std::string> saved = err(std::string());
  if (change.ok()) {
    removed = std::erase_if(change->store().devices, [&](const FleetDevice& d) { return d.id == id; });
    saved = change->save();
  } else {
    saved = err(change.error());
  }
  if (!saved.ok()) {
    out.summary = "Could not update fleet store.";
    out.detail = saved.error();
    return out;
  }
  // An unknown id makes the command fail, although the store has been written by then all the
  // same.
  out.ok = removed > 0;
  out.summary = removed > 0 ? "Removed device from local fleet." : "Device id not found.";
  // change is certain to hold a value here: had open failed, saved would carry its error and the
  // function would have returned.
  out.detail = "remaining=" + std::to_string(change->store().devices.size()) + *saved;
  return out;
}

ActionResult fleet_import_json(std::string_view json_text) {
  ActionResult out;
  out.command = "fleet_import_json";
  // 1./2. Both parses.
  auto as_store = parse_fleet_store(json_text);
  // Both shapes are tried up front so that a failure can report both errors; when both parse, the
  // store shape wins.
  auto as_array = parse_fleet_devices(json_text);
  if (!as_store.ok() && !as_array.ok()) {
    out.summary = "JSON did not match fleet schema.";
    out.detail = as_store.error() + "; " + as_array.error();
    return out;
  }
  // 3. Merge into the store.
  auto change = FleetStoreChange::open();
  Result<std::string> saved = err(std::string());
  if (change.ok()) {
    FleetStore& store = change->store();
    std::vector<FleetDevice> incoming;
    if (as_store.ok()) {
      // An import without a site keeps the present one.
      if (!as_store->site.empty()) store.site = as_store->site;
      incoming = std::move(as_store->devices);
    } else {
      incoming = std::move(*as_array);
    }
    // Merging one at a time lets a later entry replace an earlier one with the same known serial:
    // serials A, B, A leave B and the second A.
    for (FleetDevice& d : incoming) merge_fleet_device(store, std::move(d));
    saved = change->save();
  } else {
    saved = err(change.error());
  }
  // 4./5.
  if (!saved.ok()) {
    out.summary = "Import parsed but write failed.";
    out.detail = saved.error();
    return out;
  }
  out.ok = true;
  out.summary = "Imported \xE2\x80\x94 fleet now has " + std::to_string(change->store().devices.size()) + " device(s).";
  out.detail = path_utf8(fleet_store_path()) + *saved;
  return out;
}

// Each bad byte becomes one underscore, so the length is kept: "A/B Co" turns into "A_B_Co".
// Different sites can therefore map to the same text.
std::string fleet_export_file_name(std::string_view site, std::chrono::system_clock::time_point at) {
  std::string safe;
  safe.reserve(site.size());
  for (char c : site) {
    // Where char is signed, a UTF-8 byte such as 0xE2 would be negative, fall below 0x20 and turn
    // into an underscore; the unsigned value keeps such bytes in the name.
    const auto u = static_cast<unsigned char>(c);
    const bool bad = c == ' ' || c == '\\' || c == '/' || c == ':' || c == '*' || c == '?' || c == '"' || c == '<' ||
                     c == '>' || c == '|' || u < 0x20 || u == 0x7f;
    safe.push_back(bad ? '_' : c);
  }
  return "VELK-fleet-" + safe + "-" + format_time(at, "%Y%m%d-%H%M%S", 0) + ".json";
}

ActionResult fleet_bulk_export() {
  ActionResult out;
  // 1. The store.
  const FleetStore store = load_fleet_store();
  // 2. The folder; a failure shows in the write.
  const fs::path dir = paths::fleet_export_dir();
  (void)platform::make_private_dir(dir);
  // 3./4. The file, owner-only.
  const fs::path file = dir / fleet_export_file_name(store.site, platform::clock().wall_now());
  // Set before the write so that a failed export still names its target.
  out.command = "write " + path_utf8(file);
  if (Status s = atomic_write_private(file, fleet_store_text(store)); !s.ok()) {
    out.summary = "Could not write export.";
    out.detail = s.error();
    return out;
  }
  out.ok = true;
  out.summary = "Exported " + std::to_string(store.devices.size()) + " device(s) to Downloads.";
  out.detail = path_utf8(file);
  return out;
}

}  // namespace velk::fleet

// The scripts this file sends to PowerShell.
velk::ScriptTable velk::fleet::fleet_device_scripts() {
  // Each row pairs a script with its name and the command that runs it; three serve the status
  // report and two the capture. Keep the rows in step with the run_query calls above.
  return {
      product_script("fleet.status_identity", kStatusIdentityScript, "fleet_remote_status"),
      product_script("fleet.addresses", kAddressesScript, "fleet_remote_status"),
      product_script("fleet.remote_access", kRemoteAccessScript, "fleet_remote_status"),
      product_script("fleet.capture_identity", kCaptureIdentityScript, "fleet_capture_this_device"),
      product_script("fleet.security_state", kSecurityStateScript, "fleet_capture_this_device"),
  };
}
