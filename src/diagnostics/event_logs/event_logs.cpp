/*
 * Searches the Windows event logs through a PowerShell script and lists crash reports by walking
 * folders directly. A search limits the hours, trims the query, runs the script and turns its JSON
 * answer into entries with a note; failures end up in the note instead of being thrown. The crash
 * walk goes through four root folders in a fixed order, adding to one list and sharing one record
 * of visited folders and files. Both parts have a separate function that builds the answer for a
 * worker that failed.
 */
#include "diagnostics/event_logs/event_logs.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <set>
#include <utility>
#include <system_error>

#include <velk/platform/file_ops.h>
#include <velk/platform/folder_walk.h>
#include <velk/platform/folders.h>

#include "diagnostics/identity/identity.h"
#include "shell/process_runner/powershell_runner.h"
#include "support/clock.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/base/time.h"

namespace velk::diagnostics {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kSearchTimeoutSecs = 25;
// The script cuts its rows at the same number, so the two must be changed together.
constexpr std::size_t kMaxEntries = 80;
constexpr std::size_t kMaxDepth = 32;
constexpr std::string_view kDefaultQuery = "Level=Error|Warning (default)";
constexpr std::string_view kDash = "\xE2\x80\x94";

std::string search_command(std::uint32_t hours) {
  return "Get-WinEvent Application+System last " + std::to_string(hours) + "h (filter/query); MaxEvents 80";
}

// One folder entry as the walk sorts it.
struct Entry {
  fs::path path;
  std::string name;
  // Seconds since 1970. It stays 0 when the file's data cannot be read, which sorts the entry
  // last; have_time tells that case from a real 0.
  std::int64_t mtime = 0;
  bool have_time = false;
};

// Without the flag an unreadable time would be shown as a date in 1970.
std::string modified_text(const Entry& e) {
  if (!e.have_time) return std::string(kDash);
  return rfc3339_exact(std::chrono::system_clock::time_point(std::chrono::seconds(e.mtime)), false);
}

// Only the end of the name counts, in either letter case: "Report.WER" matches and "a.dmp.bak"
// does not.
bool is_report_name(std::string_view name) {
  const std::string lower = to_lower_ascii(name);
  for (std::string_view ext : {".dmp", ".wer", ".xml", ".txt"}) {
    if (lower.ends_with(ext)) return true;
  }
  return false;
}

bool is_folder(const fs::path& p) {
  return platform::kind(p, platform::Links::Followed) == platform::EntryKind::Folder;
}

// What one walk has entered and listed, by identity, so that no folder is
// entered twice (a link back up the walk would never end) and no file is
// listed twice (two links to one report).
struct Seen {
  // Each pair is the volume and the file's index on it; an index alone could repeat on another
  // volume.
  std::set<std::pair<std::uint64_t, std::uint64_t>> folders, files;
};

// Records the identity as it tests it, so a second call for the same file returns false. A path
// whose identity cannot be read also returns false and is thereby skipped, since nothing could
// then stop a loop through it.
bool first_time(std::set<std::pair<std::uint64_t, std::uint64_t>>& seen, const fs::path& p) {
  platform::FileId id;
  if (platform::file_id_of_path(p, id)) return false;
  return seen.insert({id.volume, id.index}).second;
}

// The limit applies to the whole list, including what earlier calls added, not to this folder
// alone.
void walk(const fs::path& folder, std::string_view kind, std::vector<CrashReportItem>& items, std::size_t limit,
          Seen& seen, std::size_t depth) {
  if (items.size() >= limit || depth > kMaxDepth || !is_folder(folder)) return;
  // Comes after the limit and depth checks, so a folder turned away by those is not marked as
  // entered and can still be reached by another way.
  if (!first_time(seen.folders, folder)) return;

  // The folder's own entries; the walk goes down itself, newest first, and
  // follows links (a folder reached twice is caught by `seen`).
  std::vector<Entry> entries;
  platform::WalkOptions listing;
  listing.root_link = platform::Links::Followed;
  listing.max_depth = 1;
  listing.errors = platform::WalkErrors::Stop;
  platform::FolderWalk(folder, listing).run([&](const platform::WalkEntry& w) {
    Entry e;
    e.path = w.path;
    e.name = path_utf8(e.path.filename());
    platform::FileInfo info;
    // The call gives an error value, so the negation means success. Times before 1970 are raised
    // to 0.
    if (!platform::stat_path(e.path, info)) {
      e.mtime = std::max<std::int64_t>(info.mtime, 0);
      e.have_time = true;
    }
    entries.push_back(std::move(e));
    return platform::WalkStep::Continue;
  });
  // Entries with equal times keep the order of the listing.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.mtime > b.mtime; });
  for (const Entry& e : entries) {
    if (items.size() >= limit) break;
    // A subfolder is walked at the place its own time gives it, so the list is newest first within
    // each folder but not overall. A folder changed at 200 that holds a report from 50 puts it
    // ahead of a sibling file from 100.
    if (is_folder(e.path)) {
      walk(e.path, kind, items, limit, seen, depth + 1);
      continue;
    }
    // The name is tested first, so other files need no identity lookup and do not enter the set.
    if (!is_report_name(e.name) || !first_time(seen.files, e.path)) continue;
    items.push_back(CrashReportItem{utf8_lossy(e.name), utf8_lossy(path_utf8(e.path)), modified_text(e),
                                    std::string(kind)});
  }
}

}  // namespace

// At most 200 events are fetched and filtered afterwards, so a match beyond those is not found.
// Finding no events counts as an empty result, while other errors reach the outer catch. The query
// matches provider or message as a wildcard pattern, so * and ? in it are active, but an event ID
// must match exactly. Without a query, levels 1 to 3 (critical, error, warning) are kept. Messages
// over 400 characters are cut and get an ellipsis.
const std::string_view kEventLogScript = R"PS($ErrorActionPreference = 'Stop'
try {
  $h = [int]$Hours
  $needle = [string]$Query
  $start = (Get-Date).AddHours(-$h)
  try {
    $events = @(Get-WinEvent -FilterHashtable @{ LogName = 'Application','System'; StartTime = $start } -MaxEvents 200 -ErrorAction Stop)
  } catch {
    if ($_.FullyQualifiedErrorId -like 'NoMatchingEventsFound*') { $events = @() } else { throw }
  }
  if ($needle.Length -gt 0) {
    $pattern = '*' + $needle + '*'
    $kept = @($events | Where-Object {
      ($_.ProviderName -like $pattern) -or ([string]$_.Id -eq $needle) -or
      ((-not [string]::IsNullOrEmpty($_.Message)) -and ($_.Message -like $pattern))
    } | Select-Object -First 80)
  } else {
    $kept = @($events | Where-Object { $_.Level -in 1,2,3 } | Select-Object -First 80)
  }
  $rows = @(foreach ($e in $kept) {
    $m = [string]$e.Message
    if ($m.Length -gt 400) { $m = $m.Substring(0, 400) + [char]0x2026 }
    [pscustomobject]@{ Timestamp = $e.TimeCreated.ToString('o'); Process = [string]$e.ProviderName; Message = ('EventID ' + $e.Id + ': ' + $m) }
  })
  [pscustomobject]@{ ok = $true; Rows = $rows }
} catch {
  [pscustomobject]@{ ok = $false; __error = $_.Exception.Message; Rows = @() }
})PS";

std::uint32_t effective_hours(std::uint32_t hours) {
  // Zero hours would put the start of the window at the present moment and find nothing.
  if (hours == 0) return 1;
  return std::min<std::uint32_t>(hours, 72);
}

// The two early returns leave entries empty and the query as typed after trimming; the default
// label is set only when the script succeeded.
EventLogSearchResult event_log_result_from(const Result<json::Value>& answer, std::string_view needle,
                                           std::uint32_t hours) {
  EventLogSearchResult r;
  r.command = search_command(hours);
  r.query = std::string(needle);
  if (!answer) {
    r.note = "Unavailable: " + answer.error();
    return r;
  }
  if (!script_answer_ok(*answer)) {
    r.note = "Unavailable: " + json_text_member(*answer, "__error").value_or("Get-WinEvent failed");
    return r;
  }
  // An ok answer whose Rows is missing or not an array is treated as having no events.
  if (const json::Value* rows = answer->find("Rows"); rows != nullptr && rows->is_array()) {
    for (const json::Value& row : rows->as_array()) {
      if (r.entries.size() >= kMaxEntries) break;
      r.entries.push_back(EventLogEntry{json_text_member(row, "Timestamp").value_or(std::string(kDash)),
                                        json_text_member(row, "Process").value_or(std::string(kDash)),
                                        json_text_member(row, "Message").value_or("")});
    }
  }
  if (needle.empty()) r.query = std::string(kDefaultQuery);
  r.note = r.entries.empty()
               ? "No matching Application/System events in the selected window."
               : std::to_string(r.entries.size()) +
                     " event(s) shown (capped). Windows Event Log \xE2\x80\x94 not macOS unified log.";
  return r;
}

// Trimming comes first, so a query of blanks selects the default level filter. The limited hours
// go to both the script and the result, so the command text names the window really searched.
EventLogSearchResult event_log_search(std::string_view query, std::uint32_t hours) {
  const std::uint32_t h = effective_hours(hours);
  const std::string needle(trim_unicode_white_space(query));
  auto answer = powershell_run(kEventLogScript, {ScriptArg{"Hours", std::to_string(h)}, ScriptArg{"Query", needle}},
                               kSearchTimeoutSecs);
  return event_log_result_from(answer, needle, h);
}

EventLogSearchResult failed_event_log_search(std::string_view query, std::string_view why) {
  EventLogSearchResult r;
  r.query = std::string(query);
  r.note = "log search worker failed: " + std::string(why);
  return r;
}

// Each call starts with an empty record, so repeats are caught within one call but not between
// calls. Items already in the list count towards the limit.
void walk_report_folder(const fs::path& folder, std::string_view kind, std::vector<CrashReportItem>& items,
                        std::size_t limit) {
  Seen seen;
  walk(folder, kind, items, limit, seen, 0);
}

std::string crash_summary_text(const std::vector<CrashReportItem>& items) {
  if (items.empty()) {
    return "No WER/CrashDumps reports readable. This can be normal on a healthy PC, or access may be limited.";
  }
  std::size_t dumps = 0;
  for (const CrashReportItem& item : items) {
    const std::string lower = to_lower_ascii(item.name);
    // One condition for all three signs, so a name such as "panic.dmp" is counted once.
    if (lower.find("panic") != std::string::npos || lower.find("bugcheck") != std::string::npos ||
        lower.ends_with(".dmp")) {
      ++dumps;
    }
  }
  return "Found " + std::to_string(items.size()) + " recent report(s); ~" + std::to_string(dumps) +
         " look like dumps/bugcheck related. Open in Event Viewer / WinDbg for the full stack \xE2\x80\x94 VELK lists "
         "them for triage, it does not invent culprits.";
}

CrashBrowseResult crash_report_walk() {
  const fs::path local = platform::folders().get(platform::KnownFolder::LocalAppData);
  const fs::path machine = platform::folders().get(platform::KnownFolder::ProgramData);
  struct Root {
    fs::path folder;
    std::string_view kind;
    std::size_t limit;
  };
  // Each limit is compared with the running total. With 15 dumps and 10 archived reports the list
  // holds 25, so the queue, limited to 20, adds nothing, and the system archive can still add 15
  // to reach 40.
  const std::array<Root, 4> roots = {{
      {local / "CrashDumps", "user CrashDumps", 40},
      {local / "Microsoft/Windows/WER/ReportArchive", "user WER Archive", 40},
      {local / "Microsoft/Windows/WER/ReportQueue", "user WER Queue", 20},
      {machine / "Microsoft/Windows/WER/ReportArchive", "system WER Archive", 40},
  }};
  CrashBrowseResult r;
  Seen seen;  // shared by the roots, so a link from one root into another lists nothing twice
  for (const Root& root : roots) walk(root.folder, root.kind, r.items, root.limit, seen, 0);
  r.plainEnglish = crash_summary_text(r.items);
  r.scannedAt = now_rfc3339_exact();
  return r;
}

// The list stays empty and the time is still set, so the answer has the same form as a finished
// walk.
CrashBrowseResult failed_crash_walk(std::string_view why) {
  CrashBrowseResult r;
  r.plainEnglish = "Crash browse worker failed: " + std::string(why);
  r.scannedAt = now_rfc3339_exact();
  return r;
}

}  // namespace velk::diagnostics

// The scripts this file sends to PowerShell.
velk::ScriptTable velk::diagnostics::event_log_scripts() {
  // The argument names must match $Hours and $Query in the script.
  return {
      product_script("event_logs.search", kEventLogScript, "logs_search, logs_crash_browse", {{"Hours", "24"}, {"Query", "disk"}}),
  };
}
