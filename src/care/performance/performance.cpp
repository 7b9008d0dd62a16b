/*
 * Collects a read-only picture of what loads the machine: processes, login items, Startup entries,
 * cache folders and memory. performance_inventory does the gathering in one pass, and
 * performance_overview_task runs it through run_blocking, falling back to an overview that holds
 * only the time. Sources that cannot be read mostly end as empty lists, not as errors. The purge
 * and update actions change nothing and answer that they are unavailable, but a purge must still
 * pass the consent gate before its worker runs.
 */
#include "care/performance/performance.h"

#include <algorithm>
#include <chrono>
#include <system_error>
#include <utility>

#include "care/cleanup/cleanup.h"
#include "dispatch/runtime.h"
#include "maintenance/session_metrics/capped_dir_size.h"
#include "support/clock.h"
#include "support/env.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/platform/clock.h"
#include "velk/platform/file_ops.h"
#include "velk/platform/folder_walk.h"
#include "velk/platform/folders.h"
#include "velk/removal/confirm.h"

namespace velk::care {
namespace {

namespace fs = std::filesystem;

constexpr double kMiBytes = 1'048'576.0;
constexpr double kGiBytes = 1'073'741'824.0;
// Stands in when a row has no text under Source; it is the same text that kRunKeyScript writes.
constexpr std::string_view kDefaultLoginSource = "HKCU Run";

// The entries of a folder (reached through a link too) in listing order;
// nothing when it cannot be listed.
template <class F>
void for_each_entry(const fs::path& folder, F&& f) {
  (void)platform::list_folder(folder, platform::ListFolderLink::Follow,
                              [&](const platform::ListedEntry& e) { return f(folder / e.name); });
}

std::string file_name_text(const fs::path& p) { return path_utf8(p.filename()); }

// Appends to `out` without clearing it, so both Startup folders can share one list. A file
// "Foo.lnk" in the user folder gives the label "Foo.lnk" and the program "user Startup: Foo.lnk".
void add_startup_folder(std::vector<StartupEntry>& out, const fs::path& folder, std::string_view label) {
  for_each_entry(folder, [&](const fs::path& entry) {
    std::string name = file_name_text(entry);
    // The empty check must come first, since front() on an empty string is undefined.
    if (!name.empty() && name.front() != '.') {
      StartupEntry e;
      e.path = path_utf8(entry);
      e.program = std::string(label) + ": " + name;
      // Moves the name away, so it has to stay below the line that builds `program` from it.
      e.label = std::move(name);
      out.push_back(std::move(e));
    }
    return true;
  });
}

bool is_folder(const fs::path& p) {
  return platform::kind(p, platform::Links::Followed) == platform::EntryKind::Folder;
}

// A missing folder is left out before any size is taken. A folder exactly at the minimum is kept.
void add_fixed_target(std::vector<CacheTarget>& out, std::string_view label, const fs::path& folder) {
  if (!is_folder(folder)) return;
  const double mb = cache_size_mb(folder);
  if (mb >= kFixedCacheMinMb) out.push_back(CacheTarget{std::string(label), path_utf8(folder), mb});
}

// The first 30 folders of LocalAppData whose names hold "cache" in any case,
// those of at least 5 MiB kept.
void add_named_targets(std::vector<CacheTarget>& out, const fs::path& local) {
  // Counts the folders whose names match, not those kept, so the number of size walks stays
  // bounded even when each folder turns out too small to list.
  std::size_t counted = 0;
  for_each_entry(local, [&](const fs::path& entry) {
    platform::EntryKind kind = platform::EntryKind::Missing;
    // An entry whose kind cannot be read is passed over like a file. Returning true goes on to the
    // next entry, and neither case uses up the count.
    if (platform::entry_kind(entry, kind) || kind != platform::EntryKind::Folder) return true;
    const std::string name = file_name_text(entry);
    if (to_lower_ascii(name).find("cache") == std::string::npos) return true;
    ++counted;
    const double mb = cache_size_mb(entry);
    if (mb >= kNamedCacheMinMb) out.push_back(CacheTarget{name, path_utf8(entry), mb});
    // Checked after the folder was sized, so the last one allowed is still measured: with a limit
    // of 30, the 30th match makes 30 < 30 false and ends the listing.
    return counted < kNamedCacheFoldersMax;
  });
}

// Treats a missing member and one that is not a string alike, so callers can pass a find_last
// result on without checking it.
std::string text_of(const JsonValue* v) { return v != nullptr && v->is_string() ? v->as_string() : std::string(); }

ActionResult refused(std::string summary, std::string_view command) {
  return ActionResult{false, std::move(summary), "", std::string(command)};
}

}  // namespace

// 'Stop' turns cmdlet errors into exceptions, so they reach the catch block and still produce an
// object with empty Rows. The names in $skip are properties that PowerShell itself adds to the
// result; without the check they would appear as login items. A missing key is no error and gives
// no rows.
const std::string_view kRunKeyScript = R"PS($ErrorActionPreference = 'Stop'
try {
  $rows = @()
  $key = 'HKCU:\Software\Microsoft\Windows\CurrentVersion\Run'
  if (Test-Path -LiteralPath $key) {
    $skip = @('PSPath', 'PSParentPath', 'PSChildName', 'PSDrive', 'PSProvider')
    foreach ($p in (Get-ItemProperty -LiteralPath $key).PSObject.Properties) {
      if ($skip -contains $p.Name) { continue }
      $rows += [pscustomobject]@{ Name = [string]$p.Name; Source = 'HKCU Run' }
    }
  }
  [pscustomobject]@{ ok = $true; Rows = @($rows) }
} catch {
  [pscustomobject]@{ ok = $false; __error = [string]$_.Exception.Message; Rows = @() }
})PS";

ProcessRow process_row(std::uint32_t pid, const platform::ProcessUsage& process) {
  ProcessRow r;
  r.pid = pid;
  r.name = process.name;
  r.cpu = process.cpu_percent;
  // Resident memory in MiB with its fraction kept: 1,572,864 bytes give 1.5.
  r.memMb = static_cast<double>(process.resident_bytes) / kMiBytes;
  // Read from this program's own environment, not from the process, so it describes the user
  // running the scan.
  r.user = env_text("USERNAME").value_or(std::string(kNoUser));
  r.killable = false;
  return r;
}

// The entry budget and the 5-second deadline start afresh on each call, so one huge folder takes
// nothing from the next. The deadline uses the monotonic clock, which a change of the system time
// does not move.
double cache_size_mb(const fs::path& folder) {
  std::uint64_t budget = kCacheEntryBudget;
  const auto deadline = platform::clock().monotonic_now() + std::chrono::seconds(5);
  return static_cast<double>(maintenance::capped_dir_size(folder, deadline, budget)) / kMiBytes;
}

// Reads only Rows; the script's ok and __error members are not looked at, so a failed run and an
// empty Run key both give an empty list. Rows of any type but array or object add nothing.
std::vector<LoginItem> login_items_from(const Result<JsonValue>& answer) {
  std::vector<LoginItem> out;
  if (!answer) return out;
  const JsonValue* rows = answer->find_last("Rows");
  if (rows == nullptr) return out;
  auto add = [&](const JsonValue& row) {
    const std::string name(trim_white_space(text_of(row.find_last("Name"))));
    // Also drops names made of white space only, since the text is trimmed first.
    if (name.empty()) return;
    const JsonValue* source = row.find_last("Source");
    out.push_back(LoginItem{name, source != nullptr && source->is_string() ? source->as_string()
                                                                           : std::string(kDefaultLoginSource)});
  };
  // One row alone may come out of the pipeline as an object.
  if (rows->is_array()) {
    for (const JsonValue& row : rows->as_array()) add(row);
  } else if (rows->is_object()) {
    add(*rows);
  }
  return out;
}

PerformanceOverview performance_inventory() {
  PerformanceOverview o;
  // One snapshot serves both the process rows and the memory figures at the end, so they describe
  // the same moment.
  const platform::SystemSnapshot snap = platform::system_info().snapshot();
  o.processes.reserve(snap.processes.size());
  for (const platform::ProcessUsage& p : snap.processes) o.processes.push_back(process_row(p.pid, p));
  // Sorting has to come before the cut below, or busy processes late in the snapshot would be
  // lost. Processes with equal CPU keep their snapshot order.
  std::stable_sort(o.processes.begin(), o.processes.end(),
                   [](const ProcessRow& a, const ProcessRow& b) { return a.cpu > b.cpu; });
  if (o.processes.size() > kProcessRowsMax) o.processes.resize(kProcessRowsMax);

  o.loginItems = login_items_from(powershell_run(kRunKeyScript, {}, kRunKeyTimeoutSecs));

  const platform::Folders& f = platform::folders();
  add_startup_folder(o.launchAgents,
                     velk::join_components(f.get(platform::KnownFolder::AppData), "Microsoft\\Windows\\Start Menu\\Programs\\Startup"),
                     "user Startup");
  add_startup_folder(o.launchAgents,
                     velk::join_components(f.get(platform::KnownFolder::ProgramData),
                                     "Microsoft\\Windows\\Start Menu\\Programs\\StartUp"),
                     "common Startup");
  // Runs after both folders were added, so user and common entries are mixed by label. The
  // comparison is by bytes: "Zoom" comes before "app".
  std::stable_sort(o.launchAgents.begin(), o.launchAgents.end(),
                   [](const StartupEntry& a, const StartupEntry& b) { return a.label < b.label; });

  const fs::path local = f.get(platform::KnownFolder::LocalAppData);
  add_fixed_target(o.cacheTargets, "TEMP", f.get(platform::KnownFolder::Temp));
  add_fixed_target(o.cacheTargets, "LocalAppData\\Temp", velk::join_components(local, "Temp"));
  add_fixed_target(o.cacheTargets, "D3DSCache", velk::join_components(local, "D3DSCache"));
  add_fixed_target(o.cacheTargets, "NVIDIA DXCache", velk::join_components(local, "NVIDIA\\DXCache"));
  add_named_targets(o.cacheTargets, local);
  // Largest first, so the cut on the next line drops the smallest targets, whether fixed or found
  // by name.
  std::stable_sort(o.cacheTargets.begin(), o.cacheTargets.end(),
                   [](const CacheTarget& a, const CacheTarget& b) { return a.sizeMb > b.sizeMb; });
  if (o.cacheTargets.size() > kCacheTargetsMax) o.cacheTargets.resize(kCacheTargetsMax);

  // The values are unsigned, so available memory at or above the total must give 0; a plain
  // subtraction would wrap to a huge number.
  const std::uint64_t used =
      snap.memory_total_bytes > snap.memory_available_bytes ? snap.memory_total_bytes - snap.memory_available_bytes : 0;
  o.memTotalGb = static_cast<double>(snap.memory_total_bytes) / kGiBytes;
  o.memUsedGb = static_cast<double>(used) / kGiBytes;
  o.swapUsedGb = static_cast<double>(snap.swap_used_bytes) / kGiBytes;
  o.scannedAt = now_rfc3339(0, false);
  return o;
}

// When the blocking run itself fails, the caller still gets a valid overview: default fields and
// the current time, with no error text.
PerformanceOverview performance_overview_task() {
  auto done = dispatch::run_blocking([] { return performance_inventory(); });
  if (done) return std::move(*done);
  PerformanceOverview empty;
  empty.scannedAt = now_rfc3339(0, false);
  return empty;
}

ActionResult purge_caches_worker() {
  return ActionResult{false, "Unavailable: cache purge is not wired on Windows in this phase.",
                      "Cache sizes are listed read-only. Quarantine reclaim stays in Cleanup / Declutter \xE2\x80\x94 no "
                      "bulk Temp wipe this phase.",
                      "performance_purge_caches"};
}

// The gate comes first, so a refusal carries the gate's own error and the worker is never started.
// Past it there are two kinds of failure: the run breaking down, reported as "Purge worker
// failed", and the worker's own answer with ok = false, which is passed on unchanged.
ActionResult purge_caches(bool consent, const std::string& confirmation_token) {
  // A valid token is used up here even though the worker changes nothing.
  if (Status gate = removal::require_permanent_delete_consent(kPurgeSubject, consent, confirmation_token); !gate) {
    return refused(gate.error(), "performance_purge_caches");
  }
  auto done = dispatch::run_blocking([] { return purge_caches_worker(); });
  if (!done) return refused("Purge worker failed: " + done.error(), "purge ~/Library/Caches/*");
  return std::move(*done);
}

// Starts no update; the given id is only echoed, in the detail text and in itemId, so the caller
// can match the refusal to its item.
UpdateApplyResult update_posture_apply_worker(std::string_view item_id) {
  UpdateApplyResult r;
  r.ok = false;
  r.summary = "Unavailable: per-item updates are not implemented on Windows yet.";
  r.detail = "Refused apply for `" + std::string(item_id) +
             "`. TODO: winget upgrade / Windows Update typed actions with ConfirmModal \xE2\x80\x94 never a blind "
             "update-all.";
  r.command = "update_posture_apply";
  r.itemId = std::string(item_id);
  return r;
}

}  // namespace velk::care

// The scripts this file sends to PowerShell.
velk::ScriptTable velk::care::performance_scripts() {
  // Lists the same constant that performance_inventory sends, so the table entry and the script
  // that runs cannot drift apart. A further script sent from here needs its own row.
  return {
      product_script("performance.run_keys", kRunKeyScript, "performance_overview"),
  };
}
