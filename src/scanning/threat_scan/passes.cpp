/*
 * Supplies the scanning steps and the upkeep of hits that the checks are built from. The two
 * passes take the candidates, a shared hit counter and a deadline, and return hits with an
 * incomplete flag. The deadline is tested between files, not during one, so a pass can overrun by
 * the time one file takes. Callers merge the results with append_hits, then run
 * correlate_with_persistence and dedupe_hits over the whole list. The time-out helpers tell a
 * program stopped by its runner from one that failed by itself.
 */
#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <system_error>
#include <thread>
#include <unordered_set>

#include <fmt/format.h>

#include "scanning/av_service/av_service.h"
#include "scanning/scan_ext/archive/archive.h"
#include "scanning/scan_router/scan_router.h"
#include "scanning/self_exclude/self_exclude.h"
#include "scanning/threat_scan/threat_scan.h"
#include "support/env.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/platform/clock.h"
#include "velk/platform/folder_walk.h"

namespace velk::threat_scan {

namespace fs = std::filesystem;

namespace {

// A function-local static, so it is ready at first use from whichever thread. The value is shared
// by the whole process.
std::atomic<std::int64_t>& pause_ms() {
  static std::atomic<std::int64_t> ms{8};
  return ms;
}

// Sleeps after index 4, 8, 12 and so on, not after 0. Ten candidates at the default 8 ms cost two
// pauses, 16 ms in all.
void pause_after(std::size_t i) {
  if (i > 0 && i % 4 == 0) {
    const auto p = pass_pause();
    if (p.count() > 0) std::this_thread::sleep_for(p);
  }
}

constexpr std::uint64_t kDefenderReadTimeoutSecs = 45;

}  // namespace

// Uses the monotonic clock, so setting the system time during a scan neither ends nor extends it.
Deadline deadline_in(std::chrono::seconds secs) { return platform::clock().monotonic_now() + secs; }
bool deadline_passed(Deadline deadline) { return platform::clock().monotonic_now() >= deadline; }

std::chrono::milliseconds pass_pause() { return std::chrono::milliseconds(pause_ms().load()); }
// Changes the pause for all threads until destroyed. Nested objects must end in reverse order, or
// an older value is put back too late.
ScopedPassPause::ScopedPassPause(std::chrono::milliseconds pause) : previous_(pass_pause()) {
  pause_ms().store(pause.count());
}
ScopedPassPause::~ScopedPassPause() { pause_ms().store(previous_.count()); }

// Leaves the source empty, so take its size beforehand if it is needed.
void append_hits(std::vector<ThreatHit>& target, std::vector<ThreatHit>&& hits) {
  target.insert(target.end(), std::make_move_iterator(hits.begin()), std::make_move_iterator(hits.end()));
  hits.clear();
}

RulePassResult rule_pass(const Candidates& candidates, std::uint64_t& counter, Deadline deadline,
                         std::uint8_t request_kind) {
  RulePassResult r;
  // The settings and the program's identity, read once for every file of
  // this pass.
  const ScanLookups lookups = scan_lookups();
  auto rules = rules_slot();
  // With no rules the pass is incomplete, but the scan_ext loop below still runs.
  if (!rules.ok() || rule_count(rules.value()) == 0) {
    r.incomplete = true;
  } else {
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      if (deadline_passed(deadline)) {
        r.incomplete = true;
        break;
      }
      const fs::path& path = candidates[i];
      if (path.extension() == ".app") continue;
      std::uintmax_t size = 0;
      // A size that cannot be read is given as the largest value, so the router decides as for a
      // huge file rather than an empty one.
      if (platform::file_size(path, size)) size = std::numeric_limits<std::uint64_t>::max();
      // An answer from the router means the file is not scanned by the rules. Leaving it out marks
      // the pass incomplete, unlike the ".app" skip above.
      if (route_scan_request(request_kind, size)) {
        r.incomplete = true;
        continue;
      }
      auto found = scan_target_with_rules(rules.value(), path, counter, lookups);
      if (!found.ok()) {
        r.incomplete = true;
      } else {
        append_hits(r.hits, std::move(found.value()));
      }
      pause_after(i);
    }
  }
  // Goes over all candidates again, including those the rule loop skipped or could not scan.
  for (const fs::path& path : candidates) {
    if (deadline_passed(deadline)) {
      r.incomplete = true;
      break;
    }
    append_hits(r.hits, scan_ext::scan_ext_dispatch(path, lookups));
  }
  return r;
}

std::string_view service_core_severity(float score) {
  // NaN fails every comparison, so it is given its severity explicitly. For other scores the lower
  // bounds are inclusive: 0.60 is high, 0.59 medium.
  if (std::isnan(score)) return "medium";
  if (score >= 0.85f) return "critical";
  if (score >= 0.60f) return "high";
  return "medium";
}

ServiceCorePassResult service_core_pass(const Candidates& candidates, std::uint64_t& counter, Deadline deadline) {
  ServiceCorePassResult r;
  auto unknown = [&r] {
    // Stops at the maximum; wrapping round to 0 would read as no unknowns at all.
    if (r.unknowns != std::numeric_limits<std::uint32_t>::max()) ++r.unknowns;
  };
  for (std::size_t j = 0; j < candidates.size(); ++j) {
    if (deadline_passed(deadline)) {
      r.incomplete = true;
      break;
    }
    // The product's own shipped files (its rule sources name what they look
    // for) are not judged, as the rule scan does not judge them.
    if (self_binary_match(candidates[j])) {
      pause_after(j);
      continue;
    }
    // An error and an inconclusive answer both count as unknown, a prevention becomes a hit, and
    // any other answer adds nothing.
    auto outcome = scanning::av_service_scan(candidates[j]);
    if (!outcome.ok()) {
      unknown();
    } else if (std::holds_alternative<ScanInconclusive>(*outcome)) {
      unknown();
    } else if (const auto* threat = std::get_if<ScanPrevention>(&*outcome)) {
      ThreatHit h;
      h.id = fmt::format("sc-{}", next_hit_number(counter));
      h.path = candidates[j].string();
      h.family = "vantrel-service-core";
      h.severity = std::string(service_core_severity(threat->score));
      h.engine = "ServiceCore";
      h.rule = threat->reason;
      h.detail = threat->reason;
      if (!threat->rules.empty()) h.detail += "; " + join(threat->rules, "; ");
      // Rounded for display only. A score of 0.849 shows as 0.85 but is rated high, not critical,
      // because the severity uses the exact value.
      h.signature_note = fmt::format("gate_score={:.2f}", threat->score);
      r.hits.push_back(std::move(h));
    }
    pause_after(j);
  }
  return r;
}

std::optional<fs::path> find_defender_cli() {
  std::string base = "C:\\Program Files";
  if (auto v = env_text("ProgramFiles")) base = *v;
  const fs::path p = utf8_path(base) / "Windows Defender" / "MpCmdRun.exe";
  if (!platform::exists(p, platform::Links::Followed)) return std::nullopt;
  return p;
}

// The doubled braces are fmt escapes for PowerShell's own; a single brace added to the script
// would break the formatting. The catch block returns an object of the same shape, so a failed
// query arrives as an Error text with no rows.
std::string defender_rows_script(int first, bool with_action) {
  return fmt::format(R"PS($ErrorActionPreference = 'SilentlyContinue'
$rows = @()
try {{
  $found = Get-MpThreatDetection -ErrorAction Stop | Select-Object -First {}
  foreach ($d in $found) {{
    $when = $null
    if ($null -ne $d.InitialDetectionTime) {{ $when = $d.InitialDetectionTime.ToString('o') }}
    $rows += [pscustomobject]@{{ ThreatName = [string]$d.ThreatName; Resources = (@($d.Resources | ForEach-Object {{ [string]$_ }}) -join '; '); {}InitialDetection = $when }}
  }}
  [pscustomobject]@{{ Rows = @($rows); Error = $null }}
}} catch {{
  [pscustomobject]@{{ Rows = @(); Error = $_.Exception.Message }}
}})PS",
                     first, with_action ? "Action = [string]$d.ActionSuccess; " : "");
}

const std::string kDefenderDetectionScript = defender_rows_script(40, true);

// An empty list also stands for a failed read, since errors are dropped here.
std::vector<ThreatHit> defender_detections(std::uint64_t& counter) {
  auto out = powershell_run(kDefenderDetectionScript, {}, kDefenderReadTimeoutSecs);
  if (!out) return {};
  auto query = posture::defender_query_from_json(*out);
  if (!query || query->error) return {};
  return posture::defender_detections_read(query->rows, counter);
}

void correlate_with_persistence(std::vector<ThreatHit>& hits, const std::vector<PersistenceItem>& rows) {
  for (ThreatHit& h : hits) {
    for (const PersistenceItem& row : rows) {
      if (posture::is_persistence_sentinel(row) || !row.program) continue;
      const std::string prog = posture::executable_from_command(*row.program).value_or("");
      if (prog.empty()) continue;
      // Containment is tested both ways, so a hit inside an archive or a longer form of the
      // program's path can still match. The comparison is case-sensitive.
      const bool match = prog == h.path || h.path.find(prog) != std::string::npos ||
                         prog.find(h.path) != std::string::npos || row.path == h.path;
      if (!match) continue;
      h.correlated_persistence = true;
      h.severity = "high";
      // Runs once per matching row, so a file started from two places gets two such notes.
      h.detail += " HIGH-CONFIDENCE: also persists via " + row.label + " (" + row.path + ").";
    }
  }
}

void dedupe_hits(std::vector<ThreatHit>& hits) {
  std::unordered_set<std::string> seen;
  // Keeps the first hit for each path, rule and engine. Two engines reporting the same file remain
  // two hits.
  std::erase_if(hits, [&seen](const ThreatHit& h) { return !seen.insert(h.path + "|" + h.rule + "|" + h.engine).second; });
}

std::string threat_summary_sentence(std::size_t hit_count, std::uint32_t unknowns, bool incomplete) {
  // Hits come first: with 3 hits the sentence says so even if the check was incomplete.
  if (hit_count > 0) return fmt::format("VELK found {} item(s) to review.", hit_count);
  if (unknowns == 0 && !incomplete) return "VELK did not find harmful software in this check.";
  return "This check is incomplete.";
}

// Needs the same time-out the program was run with, because the note it looks for at the end of
// stderr is built from that number.
bool stopped_at_timeout(const ProgramOutput& out, std::uint64_t timeout_secs) {
  const std::string note = timeout_note(timeout_secs);
  return !out.success && out.code == -1 && out.stderr_text.size() >= note.size() &&
         out.stderr_text.compare(out.stderr_text.size() - note.size(), note.size(), note) == 0;
}

std::string program_own_stderr(const ProgramOutput& out, std::uint64_t timeout_secs) {
  if (!stopped_at_timeout(out, timeout_secs)) return out.stderr_text;
  std::string_view s(out.stderr_text);
  // Cannot cut too much: stopped_at_timeout has just confirmed that the text ends in this note. If
  // the note was all there was, the result is empty.
  s.remove_suffix(timeout_note(timeout_secs).size());
  return std::string(trim_ascii(s));
}

}  // namespace velk::threat_scan

// The scripts of the threat scan's Defender readings.
velk::ScriptTable velk::threat_scan::threat_scan_scripts() {
  // Both texts are built during static initialisation, one of them in another source file, so this
  // must not be called from a static initialiser.
  return {
      product_script("threat.defender_detections", kDefenderDetectionScript, "threat_quick_scan, threat_deep_scan"),
      product_script("threat.protection_history", kProtectionHistoryScript, "threat_xprotect_history"),
  };
}
