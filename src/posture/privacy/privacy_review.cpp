/*
 * Gathers the privacy review from two sources: registry and service facts read by PowerShell
 * scripts, and browser data sizes read from disk. Each script's answer goes to its own reader,
 * which turns a value, a gap or a failure into display items, so one failed script doesn't stop
 * the others. The footprint part measures fixed candidate paths for Edge and Chrome and the listed
 * Firefox profiles, drops the small ones and sorts the rest. privacy_review_windows joins both
 * halves in one result, and the readers keep no state between calls.
 */
#include "posture/privacy/privacy_review.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "support/clock.h"
#include "velk/base/strings.h"
#include "velk/platform/file_ops.h"
#include "velk/platform/folder_walk.h"
#include "velk/platform/folders.h"

namespace velk::privacy {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kConsentTimeoutSecs = 45;
constexpr std::uint64_t kScriptTimeoutSecs = 30;

constexpr std::string_view kReviewNote =
    "Windows App Permissions (ConsentStore), advertising ID, activity-history policy, and DiagTrack. Browser "
    "footprint wipe is opt-in via quarantine. Report-only by default.";
constexpr std::string_view kDiagnosticService = "Diagnostic data (DiagTrack)";

// A member of an untyped answer: the last one of that key, as a reader that
// keeps the last of repeated keys sees it.
const JsonValue* member(const Result<JsonValue>& answer, std::string_view key) {
  return answer ? answer->find_last(key) : nullptr;
}

// Accepts either integer type the JSON value may hold and gives its decimal text, so callers
// compare and print one form. Null, absent and non-integer values give nullopt, which keeps an
// unset value apart from 0.
std::optional<std::string> integer_text(const JsonValue* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_int()) return std::to_string(v->as_int());
  if (v->is_uint()) return std::to_string(v->as_uint());
  return std::nullopt;
}

std::string text_or(const JsonValue* v, std::string_view fallback) {
  return v != nullptr && v->is_string() ? v->as_string() : std::string(fallback);
}

std::string capability_label(const std::string& word) {
  const std::string lower = to_lower_ascii(word);
  if (lower == "webcam") return "Camera";
  if (lower == "microphone") return "Microphone";
  if (lower == "location") return "Location";
  return word;
}

// One kind of browser data at a path relative to a profile folder. The suffix is appended to the
// profile's id, so "edge" and "_history" give "edge_history".
struct Candidate {
  std::string_view suffix;
  std::string_view kind;
  fs::path under_profile;
};

}  // namespace

// Packaged apps hold their Value directly under the capability key, while the children of
// NonPackaged sit one level deeper and are named by a path with # for each backslash:
// C:#Tools#cam.exe becomes C:\Tools\cam.exe. Keys without a Value are skipped. An app with a Value
// in both the user and machine hives gives two rows. The limit of 80 applies to the whole list,
// which is gathered in the order webcam, microphone, location. The outer @() keeps Rows an array
// even for one row or none.
const std::string_view kConsentScript = R"PS($ErrorActionPreference = 'SilentlyContinue'
$rows = @()
foreach ($cap in @('webcam', 'microphone', 'location')) {
  $roots = @(
    "HKCU:\Software\Microsoft\Windows\CurrentVersion\CapabilityAccessManager\ConsentStore\$cap",
    "HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\CapabilityAccessManager\ConsentStore\$cap"
  )
  foreach ($root in $roots) {
    if (-not (Test-Path -LiteralPath $root)) { continue }
    foreach ($sub in @(Get-ChildItem -LiteralPath $root)) {
      if ($sub.PSChildName -eq 'NonPackaged') {
        $apps = @(Get-ChildItem -LiteralPath $sub.PSPath | ForEach-Object {
          [pscustomobject]@{ Key = $_; App = ($_.PSChildName -replace '#', '\') } })
      } else {
        $apps = @([pscustomobject]@{ Key = $sub; App = $sub.PSChildName })
      }
      foreach ($app in $apps) {
        $value = (Get-ItemProperty -LiteralPath $app.Key.PSPath -Name Value).Value
        if ($null -eq $value) { continue }
        $rows += [pscustomobject]@{ Capability = $cap; App = [string]$app.App; Value = [string]$value }
      }
    }
  }
}
[pscustomobject]@{ Rows = @($rows | Select-Object -First 80) })PS";

// Present and Enabled are separate so that a missing key and a key without the value can be told
// apart. The null test comes before the cast because PowerShell turns [int]$null into 0, which
// would read as disabled.
const std::string_view kAdvertisingIdScript = R"PS($ErrorActionPreference = 'SilentlyContinue'
$key = 'HKCU:\Software\Microsoft\Windows\CurrentVersion\AdvertisingInfo'
$present = [bool](Test-Path -LiteralPath $key)
$enabled = $null
if ($present) {
  $value = (Get-ItemProperty -LiteralPath $key -Name Enabled).Enabled
  if ($null -ne $value) { $enabled = [int]$value }
}
[pscustomobject]@{ Present = $present; Enabled = $enabled })PS";

const std::string_view kActivityHistoryScript = R"PS($ErrorActionPreference = 'SilentlyContinue'
$key = 'HKLM:\SOFTWARE\Policies\Microsoft\Windows\System'
$present = [bool](Test-Path -LiteralPath $key)
function Read-PolicyValue([string]$name) {
  if (-not $present) { return $null }
  $value = (Get-ItemProperty -LiteralPath $key -Name $name).$name
  if ($null -eq $value) { return $null }
  return [int]$value
}
[pscustomobject]@{
  EnableActivityFeed = (Read-PolicyValue 'EnableActivityFeed')
  PublishUserActivities = (Read-PolicyValue 'PublishUserActivities')
  UploadUserActivities = (Read-PolicyValue 'UploadUserActivities')
  PolicyKeyPresent = $present
})PS";

// The first key that holds AllowTelemetry wins and the loop ends there, so a value under
// SOFTWARE\Policies hides one under CurrentVersion\Policies, the key privacy_set_telemetry writes.
// The service query has its own try, so a missing DiagTrack service still leaves the level and
// source in the answer.
const std::string_view kTelemetryScript = R"PS($ErrorActionPreference = 'SilentlyContinue'
$level = $null
$source = $null
$keys = @(
  'HKLM:\SOFTWARE\Policies\Microsoft\Windows\DataCollection',
  'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Policies\DataCollection'
)
foreach ($key in $keys) {
  if (-not (Test-Path -LiteralPath $key)) { continue }
  $value = (Get-ItemProperty -LiteralPath $key -Name AllowTelemetry).AllowTelemetry
  if ($null -ne $value) { $level = [int]$value; $source = $key; break }
}
$diag = 'Unavailable'
try { $diag = [string](Get-Service -Name 'DiagTrack' -ErrorAction Stop).Status } catch { $diag = 'Unavailable' }
[pscustomobject]@{ Level = $level; Source = $source; DiagTrack = $diag })PS";

std::string_view telemetry_level_name(std::uint64_t level) {
  static constexpr std::string_view kNames[] = {"Security (0)", "Basic (1)", "Enhanced (2)", "Full (3)"};
  // The level is the table index, so the order of the names matters, and the bounds test keeps a
  // level of 4 or more from reading past the end.
  return level < std::size(kNames) ? kNames[level] : std::string_view{};
}

std::vector<TccItem> consent_items(const Result<ConsentWrap>& answer) {
  if (!answer) {
    return {{"App permissions", "ConsentStore read unavailable.", fmt::format("Unavailable — {}", answer.error())}};
  }
  if (answer->Rows.empty()) {
    return {{"App permissions", "No ConsentStore camera/mic/location grants found (or store empty).",
             "Open Settings → Privacy & security to review per-app access with the client."}};
  }
  std::vector<TccItem> out;
  for (const ConsentApp& row : answer->Rows) {
    // A row of webcam, SomeApp and Allow becomes the title "App permission · Camera" with the
    // detail "SomeApp → Allow".
    out.push_back({"App permission · " + capability_label(row.Capability), row.App + " → " + row.Value,
                   "ConsentStore registry. Review in Settings → Privacy & security. VELK does not silently reset "
                   "grants."});
  }
  return out;
}

TccItem advertising_id_item(const Result<JsonValue>& answer) {
  TccItem item{"Advertising ID", "",
               "HKCU AdvertisingInfo. Change via Settings → Privacy & security → General, or leave as-is."};
  if (!answer) {
    item.detail = "Unavailable.";
    item.note = fmt::format("Could not read AdvertisingInfo — {}", answer.error());
    return item;
  }
  const JsonValue* present = member(answer, "Present");
  if (present == nullptr || !present->is_bool() || !present->as_bool()) {
    item.detail = "AdvertisingInfo key not present.";
    return item;
  }
  const std::optional<std::string> enabled = integer_text(member(answer, "Enabled"));
  if (!enabled) {
    item.detail = "AdvertisingInfo key present; Enabled value unread.";
  } else if (*enabled == "0") {
    item.detail = "Advertising ID disabled.";
  } else if (*enabled == "1") {
    item.detail = "Advertising ID enabled (Apps can use advertising ID).";
  } else {
    item.detail = fmt::format("AdvertisingInfo Enabled = {} (unexpected value).", *enabled);
  }
  return item;
}

TccItem activity_history_item(const Result<JsonValue>& answer) {
  if (!answer) {
    return {"Activity history", "Unavailable.",
            fmt::format("Could not read activity-history policies — {}", answer.error())};
  }
  const std::optional<std::string> values[] = {integer_text(member(answer, "EnableActivityFeed")),
                                               integer_text(member(answer, "PublishUserActivities")),
                                               integer_text(member(answer, "UploadUserActivities"))};
  // One policy value is enough to report an override. With only EnableActivityFeed at 0 the detail
  // reads EnableActivityFeed=Some(0); PublishUserActivities=None; UploadUserActivities=None.
  if (!values[0] && !values[1] && !values[2]) {
    return {"Activity history", "No HKLM policy overrides for Activity Feed / Publish / Upload.",
            "User-level activity history is controlled in Settings → Privacy & security → Activity history. Policy "
            "absence is normal on workgroup PCs."};
  }
  auto shown = [](const std::optional<std::string>& v) { return v ? "Some(" + *v + ")" : std::string("None"); };
  return {"Activity history (policy)",
          fmt::format("EnableActivityFeed={}; PublishUserActivities={}; UploadUserActivities={}", shown(values[0]),
                      shown(values[1]), shown(values[2])),
          "HKLM Policies\\Microsoft\\Windows\\System. MDM/GPO may lock these — do not fight policy silently."};
}

TccItem diagnostic_data_item(const Result<JsonValue>& answer, std::optional<std::uint8_t>& level) {
  // Cleared first, so a failed answer or an unusable level can't leave the caller's earlier value
  // in place.
  level.reset();
  if (!answer) {
    return {std::string(kDiagnosticService), "DiagTrack / AllowTelemetry unavailable.",
            fmt::format("Could not read telemetry policy — {}", answer.error())};
  }
  const JsonValue* raw = member(answer, "Level");
  // The range test runs on the wide value before the cast; otherwise 256 would be cut to 0 and
  // pass as a valid level.
  if (raw != nullptr && raw->is_uint() && raw->as_uint() <= 3) level = static_cast<std::uint8_t>(raw->as_uint());
  const std::string source = text_or(member(answer, "Source"), "(none)");
  const std::string diag = text_or(member(answer, "DiagTrack"), "Unavailable");
  TccItem item{std::string(kDiagnosticService), "",
               "Levels: 0 Security · 1 Basic · 2 Enhanced · 3 Full. Home editions may refuse 0. Adjust only with "
               "ConfirmModal."};
  if (level) {
    // fmt prints a std::uint8_t as a number, so level 1 gives "AllowTelemetry = 1 (Basic (1))".
    item.detail = fmt::format("AllowTelemetry = {} ({}) from {}. DiagTrack service: {}.", *level,
                              telemetry_level_name(*level), source, diag);
  } else {
    item.detail = fmt::format("AllowTelemetry not set in DataCollection policies. DiagTrack service: {}.", diag);
  }
  return item;
}

std::uint64_t tree_size_bytes(const fs::path& folder) {
  std::uint64_t total = 0;
  std::size_t counted = 0;
  // Depth first, links not followed, unreadable folders passed over.
  platform::WalkOptions options;
  options.errors = platform::WalkErrors::Skip;
  platform::FolderWalk(folder, options).run([&](const platform::WalkEntry& e) {
    if (e.kind != platform::EntryKind::Regular) return platform::WalkStep::Continue;
    total += e.size;
    // The file is added before the budget test, so the 8000th file is included and the walk stops
    // after it. Folders and links returned early above and use none of the budget. For a larger
    // tree the result is a partial sum, not the full size.
    return ++counted < kTreeSizeFileBudget ? platform::WalkStep::Continue : platform::WalkStep::Stop;
  });
  return total;
}

void add_browser_footprint(std::vector<BrowserFootprint>& out, std::string_view id, std::string_view browser,
                           std::string_view kind, const fs::path& path) {
  platform::EntryKind entry = platform::EntryKind::Missing;
  // A true result means the path couldn't be examined, which is different from Missing; both end
  // without an entry.
  if (platform::entry_kind(path, entry)) return;
  std::uint64_t size = 0;
  if (entry == platform::EntryKind::Folder) {
    size = tree_size_bytes(path);
  } else if (entry == platform::EntryKind::Regular) {
    platform::FileInfo info;
    if (platform::stat_path(path, info)) return;
    size = info.size;
  } else {
    return;
  }
  // The threshold is inclusive: 100000 bytes are kept and 99999 dropped. A folder whose count
  // stopped at the file budget is judged by its partial total.
  if (size < kFootprintMinBytes) return;
  out.push_back({std::string(id), std::string(browser), std::string(kind), path.string(), size,
                 std::string(kFootprintRiskNote)});
}

std::vector<BrowserFootprint> browser_footprints(const fs::path& local_app_data, const fs::path& app_data) {
  // Cookies are looked for both in the Network subfolder and directly in the profile. Each place
  // has its own id suffix, so a profile with both gives two distinct entries.
  static const Candidate kChromium[] = {{"_history", "History", "History"},
                                        {"_cookies", "Cookies", fs::path("Network") / "Cookies"},
                                        {"_cookies_legacy", "Cookies (legacy)", "Cookies"},
                                        {"_local_storage", "Local Storage", "Local Storage"}};
  struct Profile {
    std::string_view id, name;
    fs::path folder;
  };
  const Profile chromium[] = {
      {"edge", "Edge", local_app_data / "Microsoft" / "Edge" / "User Data" / "Default"},
      {"chrome", "Chrome", local_app_data / "Google" / "Chrome" / "User Data" / "Default"},
  };
  std::vector<BrowserFootprint> out;
  for (const Profile& p : chromium) {
    for (const Candidate& c : kChromium) {
      add_browser_footprint(out, fmt::format("{}{}", p.id, c.suffix), p.name, c.kind, p.folder / c.under_profile);
    }
  }

  // The first profiles the listing gives, the Profiles folder reached
  // through a link as well.
  platform::WalkOptions profiles;
  profiles.root_link = platform::Links::Followed;
  // Only direct children of Profiles are profile candidates; a deeper walk would take folders
  // inside a profile for further profiles and use up the entry cap.
  profiles.max_depth = 1;
  profiles.max_entries = kFirefoxProfileCap;
  // The entry's kind isn't tested. A stray file yields nothing, because no places.sqlite or
  // cookies.sqlite can exist below it.
  platform::FolderWalk(app_data / "Mozilla" / "Firefox" / "Profiles", profiles).run([&](const platform::WalkEntry& e) {
    const std::string name = e.path.filename().string();
    add_browser_footprint(out, "firefox_places_" + name, "Firefox", "History (places)", e.path / "places.sqlite");
    add_browser_footprint(out, "firefox_cookies_" + name, "Firefox", "Cookies", e.path / "cookies.sqlite");
    return platform::WalkStep::Continue;
  });

  std::stable_sort(out.begin(), out.end(),
                   [](const BrowserFootprint& a, const BrowserFootprint& b) { return a.sizeBytes > b.sizeBytes; });
  return out;
}

PrivacyScanResult privacy_review_windows() {
  PrivacyScanResult r;
  // This assignment replaces the whole list, so it has to come before the other readers' items are
  // appended.
  r.tcc = consent_items(powershell_record<ConsentWrap>(powershell_run(kConsentScript, {}, kConsentTimeoutSecs)));
  r.tcc.push_back(advertising_id_item(powershell_run(kAdvertisingIdScript, {}, kScriptTimeoutSecs)));
  r.tcc.push_back(activity_history_item(powershell_run(kActivityHistoryScript, {}, kScriptTimeoutSecs)));
  // This item must be pushed last: telemetryDetail is copied from the back of the list just below.
  // The same call sets telemetryLevel through its reference parameter, and leaves it empty when no
  // valid level was read.
  r.tcc.push_back(diagnostic_data_item(powershell_run(kTelemetryScript, {}, kScriptTimeoutSecs), r.telemetryLevel));
  r.telemetryDetail = r.tcc.back().detail;

  r.footprints = browser_footprints(platform::folders().get(platform::KnownFolder::LocalAppData),
                                    platform::folders().get(platform::KnownFolder::AppData));
  for (const BrowserFootprint& f : r.footprints) r.totalFootprintBytes += f.sizeBytes;
  r.note = std::string(kReviewNote);
  r.scannedAt = now_rfc3339_exact();
  return r;
}

// The lists stay empty, the total 0 and telemetryLevel unset, so a caller gets the usual result
// type and learns of the failure from the note.
PrivacyScanResult privacy_scan_failed() {
  PrivacyScanResult r;
  r.note = "Privacy scan failed.";
  r.scannedAt = now_rfc3339_exact();
  return r;
}

}  // namespace velk::privacy

// The scripts this file sends to PowerShell.
velk::ScriptTable velk::privacy::privacy_review_scripts() {
  return {
      product_script("privacy.consent", kConsentScript, "privacy_scan"),
      product_script("privacy.advertising_id", kAdvertisingIdScript, "privacy_scan"),
      product_script("privacy.activity_history", kActivityHistoryScript, "privacy_scan"),
      product_script("privacy.telemetry", kTelemetryScript, "privacy_scan"),
  };
}
