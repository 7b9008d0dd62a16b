/*
 * Asks PowerShell for recent application crash events and folds the rows into a summary with
 * counts, the most frequent offenders and a sentence for the user. app_crash_events runs the
 * script and hands its result to crash_summary_from, which does no I/O. A failed run or a refused
 * answer becomes a summary with zero counts and the reason in its text.
 */
#include "diagnostics/crash_summary/crash_summary.h"

#include <algorithm>
#include <unordered_map>

#include "diagnostics/identity/identity.h"
#include "shell/process_runner/powershell_runner.h"

namespace velk::diagnostics {
namespace {

constexpr std::uint64_t kEventTimeoutSecs = 45;
// The script has its own -30, so both must change together or the reported window will be wrong.
constexpr std::uint32_t kWindowDays = 30;
constexpr std::size_t kMaxOffenders = 8;
// Begins with the bracket that closes the "(" opened by the messages it is added to.
constexpr std::string_view kNotInvented = "). Crash counts not invented.";

CrashSummary unavailable(std::string text) {
  CrashSummary s;
  s.windowDays = kWindowDays;
  s.plainEnglish = std::move(text);
  return s;
}

}  // namespace

// Get-WinEvent raises an error when no event matches, so the inner catch turns that, like any
// other read error, into an empty list with ok still true. At most 200 events are returned, which
// also limits the total.
const std::string_view kCrashEventScript = R"PS($ErrorActionPreference = 'Stop'
try {
  $start = (Get-Date).AddDays(-30)
  $events = @()
  try {
    $events = @(Get-WinEvent -FilterHashtable @{ LogName = 'Application'; Id = 1000; StartTime = $start } -MaxEvents 200 -ErrorAction Stop)
  } catch {
    $events = @()
  }
  $rows = @(foreach ($e in $events) {
    $name = $null
    if ($e.Properties -and $e.Properties.Count -gt 0) { $name = [string]$e.Properties[0].Value }
    if ([string]::IsNullOrWhiteSpace($name)) { $name = 'Unknown' }
    [pscustomobject]@{ Name = $name; TimeCreated = $e.TimeCreated.ToString('o') }
  })
  [pscustomobject]@{ ok = $true; Rows = $rows }
} catch {
  [pscustomobject]@{ ok = $false; __error = $_.Exception.Message; Rows = @() }
})PS";

CrashSummary crash_summary_from(const Result<json::Value>& answer) {
  if (!answer) return unavailable("Unavailable: Application Error scan failed (" + answer.error() + std::string(kNotInvented));
  const json::Value* ok = answer->find("ok");
  if (!answer->is_object() || ok == nullptr || !ok->is_bool() || !ok->as_bool()) {
    // Covers an answer of the wrong shape as well as a reported failure; without an __error text
    // the reason reads "unknown error".
    const std::string why = json_text_member(*answer, "__error").value_or("unknown error");
    return unavailable("Unavailable: could not read Application Error events (" + why + std::string(kNotInvented));
  }
  std::vector<CrashOffender> groups;
  std::unordered_map<std::string, std::size_t> group_of;
  std::uint64_t total = 0;
  if (const json::Value* rows = answer->find("Rows"); rows != nullptr && rows->is_array()) {
    for (const json::Value& row : rows->as_array()) {
      const std::string name = json_text_member(row, "Name").value_or("Unknown");
      std::string time = json_text_member(row, "TimeCreated").value_or("");
      // The map holds each name's index in groups. A new name gets the current size, which is the
      // slot the push_back below fills; a known name keeps its old index.
      const auto [at, opened] = group_of.try_emplace(name, groups.size());
      if (opened) groups.push_back(CrashOffender{name, 0, time});
      CrashOffender& g = groups[at->second];
      ++g.count;
      // The script's 'o' format has a fixed width with the year first, so comparing texts compares
      // times as long as the offset is the same. A missing time is empty and never replaces one.
      if (time > g.lastSeen) g.lastSeen = std::move(time);
      ++total;
    }
  }
  // Names break ties, so the order does not depend on the rows: counts of b 3, c 5 and a 3 give c,
  // a, b.
  std::sort(groups.begin(), groups.end(), [](const CrashOffender& a, const CrashOffender& b) {
    return a.count != b.count ? a.count > b.count : a.name < b.name;
  });
  CrashSummary s;
  s.windowDays = kWindowDays;
  s.totalCrashes = s.appCrashes = static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX));
  const std::string days = std::to_string(kWindowDays);
  // The script answers alike for no events and for an unreadable log, so the text has to name
  // both.
  if (total == 0) {
    s.plainEnglish = "No Application Error (Event ID 1000) records in the last " + days +
                     " days \xE2\x80\x94 or the log could not be read. Not a fabricated clean bill of health for "
                     "kernel faults.";
  } else {
    s.plainEnglish = std::to_string(total) + " Application Error event(s) in the last " + days +
                     " days. Most frequent: " + groups.front().name +
                     ". Review Reliability Monitor / Event Viewer for detail.";
  }
  // Cut only after sorting and counting, so the total still includes applications beyond the
  // eighth.
  if (groups.size() > kMaxOffenders) groups.resize(kMaxOffenders);
  s.topOffenders = std::move(groups);
  return s;
}

CrashSummary app_crash_events() { return crash_summary_from(powershell_run(kCrashEventScript, {}, kEventTimeoutSecs)); }

CrashSummary failed_crash_summary() {
  return unavailable("Unavailable: crash-summary worker failed. Crash counts not invented.");
}

}  // namespace velk::diagnostics

// The scripts this file sends to PowerShell.
velk::ScriptTable velk::diagnostics::crash_summary_scripts() {
  return {
      product_script("crash_summary.events", kCrashEventScript, "diagnostics_crash_summary"),
  };
}
