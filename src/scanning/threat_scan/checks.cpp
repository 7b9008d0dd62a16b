/*
 * Builds the reports for a quick check of the default places, a deeper check of one chosen path,
 * and a listing of recorded protection events. Both checks follow one chain: collect candidates
 * under a deadline, run the rule pass if the rules compiled, run the service core pass, add hits
 * from further sources, then correlate with persistence and remove duplicates. One hit counter is
 * handed from pass to pass within a run, while browser hits count on their own. Work cut short
 * sets an incomplete flag, which joins the unknown verdicts in marking a report partial. The
 * summary comes last because it quotes the final number of hits.
 */
#include <algorithm>
#include <iostream>
#include <system_error>

#include <fmt/format.h>

#include "scanning/rules/scan_roots.h"
#include "scanning/scan_ext/scan_ext.h"
#include "scanning/threat_scan/threat_scan.h"
#include "shell/process_runner/authenticode.h"
#include "support/clock.h"
#include "support/env.h"
#include "support/files.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/platform/folder_walk.h"

namespace velk::threat_scan {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kQuickMaxFiles = 80;
constexpr std::uint32_t kQuickMaxDepth = 1;
// The deadline covers collecting and the passes. The protection tool is not given it and runs on
// its own time-out below, so a quick check can last well beyond 20 seconds.
constexpr std::chrono::seconds kQuickBudget{20};
constexpr std::uint64_t kQuickDefenderTimeoutSecs = 120;
// 2 MiB. Text beyond the part that was read is not searched.
constexpr std::uint64_t kBrowserPrefsMaxBytes = 2'097'152;

constexpr std::size_t kDeepMaxFiles = 600;
constexpr std::uint32_t kDeepMaxDepth = 6;
constexpr std::chrono::seconds kDeepBudget{60};
constexpr std::uint64_t kDeepDefenderTimeoutSecs = 300;
// Counts only files that pass the place and extension filters of signature_triage, not all
// candidates.
constexpr std::size_t kMaxSignatureChecks = 20;
constexpr std::uint64_t kHistoryTimeoutSecs = 45;

std::string now_text() { return now_rfc3339(0, true); }

// Case-sensitive, so callers lower-case the text first where case must not matter.
bool contains_text(std::string_view s, std::string_view needle) { return s.find(needle) != std::string_view::npos; }

// Whole-word, exact comparison. The lists used here hold lower-case extensions without a dot, so
// the word has to come in that form.
template <std::size_t N>
bool one_of(const std::string_view (&list)[N], std::string_view word) {
  return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

// Both checks pass their overall partial flag as the last argument, so it is also true when
// collecting or the rule pass fell short. The hits are moved in, so anything that needs their
// number must be worked out before the call.
ThreatScanReport assemble(std::vector<ThreatHit> hits, std::string summary, RulesStatus status,
                          std::uint32_t unknowns, bool service_core_incomplete) {
  ThreatScanReport r;
  r.hits = std::move(hits);
  r.scanned_at = now_text();
  r.summary = std::move(summary);
  r.engine_status = std::move(status);
  r.methodology = std::string(methodology_text());
  r.service_core_unknowns = unknowns;
  r.service_core_incomplete = service_core_incomplete;
  return r;
}

}  // namespace

// --- Quick check ----------------------------------------------------------------

std::vector<ThreatHit> browser_indicator_hits() {
  // Searches the raw text of the preferences rather than parsing them, so an indicator counts
  // wherever it stands in the file.
  std::vector<ThreatHit> hits;
  const fs::path base = utf8_path(env_text("LOCALAPPDATA").value_or(std::string()));
  const fs::path files[] = {base / "Google" / "Chrome" / "User Data" / "Default" / "Preferences",
                            base / "Microsoft" / "Edge" / "User Data" / "Default" / "Preferences"};
  static constexpr std::string_view kIndicators[] = {"searchmarquis", "searchbaron", "conduit", "genieo", "vsearch"};
  std::uint64_t browser_counter = 0;
  for (const fs::path& file : files) {
    auto bytes = read_file_start(file, kBrowserPrefsMaxBytes);
    // A browser that is not installed has no such file; that is no finding and does not make the
    // check incomplete.
    if (!bytes) continue;
    // The indicators are lower-case, so the text must be too. The lossy conversion matters because
    // the size cap can cut a multi-byte character in half.
    const std::string text =
        to_lower_full(utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())));
    for (std::string_view indicator : kIndicators) {
      if (!contains_text(text, indicator)) continue;
      ThreatHit h;
      h.id = fmt::format("browser-{}", next_hit_number(browser_counter));
      h.path = file.string();
      h.family = "BrowserHijack";
      h.severity = "high";
      h.engine = "browser-prefs";
      h.rule = "chrome_edge_prefs_indicator";
      h.detail = fmt::format(
          "Browser Preferences mention '{}'. Likely search/hijack remnant \u2014 review extensions and default search.",
          indicator);
      h.download_agent = "Chromium";
      hits.push_back(std::move(h));
      // At most one hit per file, and the order of the list decides: a file naming both "conduit"
      // and "searchbaron" is reported for "searchbaron" only.
      break;
    }
  }
  return hits;
}

// Appends what it finds to the hits and returns one sentence for the summary. Each way of failing
// has its own sentence, so a skipped scan does not read like a finished one.
std::string defender_quick_scan(std::uint64_t& counter, std::vector<ThreatHit>& hits) {
  auto cli = find_defender_cli();
  if (!cli) return "On-demand protection could not be found, so that check was skipped.";
  auto run = run_allowlisted_program(cli->string(), {"-Scan", "-ScanType", "1"}, kQuickDefenderTimeoutSecs);
  if (!run) {
    std::cerr << "on-demand protection could not run: " << run.error() << "\n";
    return "On-demand protection could not run.";
  }
  const bool stopped = stopped_at_timeout(*run, kQuickDefenderTimeoutSecs);
  // An unsuccessful run still counts as a scan if its output has the word "scan" in it, in any
  // case; the recorded detections are then read as after a success.
  if (run->success || contains_text(to_lower_ascii(run->stdout_text), "scan")) {
    auto found = defender_detections(counter);
    // Taken before append_hits, which empties the list it is given.
    const std::size_t n = found.size();
    append_hits(hits, std::move(found));
    // Detections come before the time-out: a scan stopped with two recorded detections reports
    // those two.
    if (n > 0) return fmt::format("On-demand protection reported {} detection(s).", n);
    // A scan stopped at its time-out has not finished, whatever it printed.
    if (stopped) return "On-demand protection did not finish in time.";
    return "On-demand protection finished with nothing further to show.";
  }
  const std::string both = run->stdout_text + " " + run->stderr_text;
  std::cerr << "on-demand protection did not succeed: " << first_code_points(both, 200) << "\n";
  return "On-demand protection did not succeed. It may be standing by while another protection product is active.";
}

ThreatScanReport threat_check_run() {
  // Started first, so reading the rules status and the persistence entries also uses up the 20
  // seconds.
  const Deadline deadline = deadline_in(kQuickBudget);
  const RulesStatus status = rules_status();
  const std::vector<PersistenceItem> rows = posture::persistence_audit_windows();
  const Collected collected =
      collect_scan_candidates(default_scan_roots(), kQuickMaxFiles, kQuickMaxDepth, deadline, true);
  bool incomplete = collected.incomplete;
  std::uint64_t counter = 0;
  std::vector<ThreatHit> hits;
  if (status.rules_compiled) {
    RulePassResult rp = rule_pass(collected.candidates, counter, deadline, 0);
    incomplete = incomplete || rp.incomplete;
    append_hits(hits, std::move(rp.hits));
  }
  // Runs whether or not the rules compiled, as do the browser and protection tool steps after it.
  ServiceCorePassResult sc = service_core_pass(collected.candidates, counter, deadline);
  incomplete = incomplete || sc.incomplete;
  append_hits(hits, std::move(sc.hits));
  append_hits(hits, browser_indicator_hits());
  const std::string defender_message = defender_quick_scan(counter, hits);
  correlate_with_persistence(hits, rows);
  dedupe_hits(hits);

  // Unknown verdicts alone make the report partial. With 0 hits, 2 unknowns and nothing cut short,
  // partial is true and the summary opens with "This check is incomplete.", while the closing
  // sentence below is left out because incomplete is still false.
  const bool partial = sc.unknowns > 0 || incomplete;
  // Without compiled rules the opening sentence says so, even if other steps produced hits; those
  // hits remain in the report.
  std::string summary = status.rules_compiled ? threat_summary_sentence(hits.size(), sc.unknowns, partial)
                                              : std::string("VELK could not check for harmful software.");
  summary += " " + defender_message;
  summary += fmt::format(" Checked {} files.", collected.candidates.size());
  if (incomplete) summary += " This check is incomplete.";
  return assemble(std::move(hits), std::move(summary), status, sc.unknowns, partial);
}

// --- Deep check -----------------------------------------------------------------

std::optional<std::string> authenticode_summary(const fs::path& path) {
  // An empty result means there is nothing to report: another extension, a missing file, no answer
  // from the check, or a Microsoft signature. It must not be read as a verdict on the file.
  static constexpr std::string_view kExts[] = {"exe", "dll", "scr", "com", "msi", "sys"};
  if (!one_of(kExts, file_extension_lower(path))) return std::nullopt;
  if (!platform::exists(path, platform::Links::Followed)) return std::nullopt;
  // No answer from the check is no judgement: it never makes a file unsigned.
  auto sig = authenticode_signature(path.string(), kAuthenticodeTimeoutSecs);
  if (!sig) return std::nullopt;
  // Only a valid signature whose organisation is the vendor's own counts as
  // the operating system's; a subject merely mentioning the name does not.
  if (sig->microsoft_signed) return std::nullopt;
  // signature_triage searches this text for "signed=false" to choose the severity, so the wording
  // is part of the logic. An unsigned file without a publisher gives "signature: signed=false
  // apple=false authority=none".
  return fmt::format("signature: signed={} apple=false authority={}", sig->is_signed ? "true" : "false",
                     sig->publisher.value_or("none"));
}

std::vector<ThreatHit> signature_triage(const Candidates& candidates, std::uint64_t& counter, Deadline deadline) {
  static constexpr std::string_view kPlaces[] = {"\\users\\", "\\temp\\", "\\downloads\\", "\\appdata\\"};
  static constexpr std::string_view kExts[] = {"js", "exe", "dll", "scr", "com", "msi", "bat", "cmd", "ps1", "vbs"};
  std::vector<ThreatHit> hits;
  std::size_t checked = 0;
  for (const fs::path& path : candidates) {
    if (deadline_passed(deadline) || checked >= kMaxSignatureChecks) break;
    std::string lowered = to_lower_full(utf8_lossy(path.string()));
    std::replace(lowered.begin(), lowered.end(), '/', '\\');
    bool place = false;
    for (std::string_view p : kPlaces) place = place || contains_text(lowered, p);
    if (!place || !one_of(kExts, file_extension_lower(path))) continue;
    // Counted before the check, so a file that yields no summary uses up one of the 20 places as
    // well.
    ++checked;
    auto summary = authenticode_summary(path);
    if (!summary || contains_text(*summary, "apple=true")) continue;
    ThreatHit h;
    h.id = fmt::format("sig-{}", next_hit_number(counter));
    h.path = path.string();
    h.family = "UnsignedOrUntrusted";
    // Unsigned is high; signed, but not by Microsoft, is medium.
    h.severity = contains_text(*summary, "signed=false") ? "high" : "medium";
    h.engine = "authenticode";
    h.rule = "signature_triage";
    h.detail = *summary;
    h.signature_note = *summary;
    hits.push_back(std::move(h));
  }
  return hits;
}

std::string defender_file_scan(std::string_view path, std::uint64_t& counter, std::vector<ThreatHit>& hits) {
  auto cli = find_defender_cli();
  if (!cli) return "On-demand protection could not be found, so the extra check was skipped.";
  // Two dots are refused anywhere in the path, even inside a file name such as "a..b".
  if (path.empty() || contains_text(path, "..")) return "That extra check was refused.";
  auto run = run_allowlisted_program(cli->string(), {"-Scan", "-ScanType", "3", "-File", std::string(path)},
                                     kDeepDefenderTimeoutSecs);
  if (!run) {
    std::cerr << "on-demand extra check could not finish: " << run.error() << "\n";
    return "The extra check could not finish.";
  }
  const bool stopped = stopped_at_timeout(*run, kDeepDefenderTimeoutSecs);
  // The runner's time-out note is not the scanner's output.
  const bool printed = !run->stdout_text.empty() || !program_own_stderr(*run, kDeepDefenderTimeoutSecs).empty();
  // A run that failed but printed something of its own is treated as having scanned, so the
  // detections are still read. Only a silent failure goes on to the sentences below.
  if (run->success || printed) {
    append_hits(hits, defender_detections(counter));
    return stopped ? "The extra check did not finish in time." : "The extra check finished.";
  }
  if (stopped) return "The extra check did not finish in time.";
  return "The extra check returned no output.";
}

ThreatScanReport threat_check_path(const std::string& path) {
  const Deadline deadline = deadline_in(kDeepBudget);
  const RulesStatus status = rules_status();
  const fs::path target(utf8_path(path));
  // Flagged as incomplete, so that an empty list of hits is not taken for a clean result.
  if (!platform::exists(target, platform::Links::Followed)) return assemble({}, "Path not found: " + path, status, 0, true);

  const Collected collected = collect_scan_candidates({target}, kDeepMaxFiles, kDeepMaxDepth, deadline, false);
  bool incomplete = collected.incomplete;
  std::uint64_t counter = 0;
  std::vector<ThreatHit> hits;
  if (status.rules_compiled) {
    // Tests what was collected, not what was asked for: a folder that yields a single regular file
    // is also sent with kind 3 instead of 4.
    const bool single_file = collected.candidates.size() == 1 &&
                             platform::kind(collected.candidates[0], platform::Links::Followed) == platform::EntryKind::Regular;
    RulePassResult rp = rule_pass(collected.candidates, counter, deadline, single_file ? 3 : 4);
    incomplete = incomplete || rp.incomplete;
    append_hits(hits, std::move(rp.hits));
  }
  ServiceCorePassResult sc = service_core_pass(collected.candidates, counter, deadline);
  incomplete = incomplete || sc.incomplete;
  append_hits(hits, std::move(sc.hits));
  // Stays empty when the budget ran out before the tool could start; the summary then has no
  // sentence about it.
  std::optional<std::string> defender_message;
  // Tested once for both steps. signature_triage keeps testing the deadline, but the file scan,
  // once started, may take its full 300 seconds past the 60-second budget.
  if (!deadline_passed(deadline)) {
    append_hits(hits, signature_triage(collected.candidates, counter, deadline));
    defender_message = defender_file_scan(path, counter, hits);
  } else {
    incomplete = true;
  }
  correlate_with_persistence(hits, posture::persistence_audit_windows());
  dedupe_hits(hits);

  const bool partial = sc.unknowns > 0 || incomplete;
  std::string summary = threat_summary_sentence(hits.size(), sc.unknowns, partial);
  summary += fmt::format(" Checked {} files.", collected.candidates.size());
  if (defender_message) summary += " " + *defender_message;
  if (incomplete) summary += " Scan budget reached \u2014 results are partial.";
  return assemble(std::move(hits), std::move(summary), status, sc.unknowns, partial);
}

// The failure text goes into both the summary and the rules status, with a rule count of 0, so the
// caller gets an ordinary report instead of an error.
ThreatScanReport worker_failure_report(std::string_view failure) {
  return assemble({}, "Scan worker failed: " + std::string(failure), build_rules_status(std::string(failure), 0), 0,
                  true);
}

// --- Protection history ---------------------------------------------------------

const std::string kProtectionHistoryScript = defender_rows_script(80, false);

ProtectionHistory threat_history_worker() {
  ProtectionHistory h;
  auto out = powershell_run(kProtectionHistoryScript, {}, kHistoryTimeoutSecs);
  // Folds a failed PowerShell run and unreadable output into one result, so that a single branch
  // below handles both.
  Result<posture::DefenderQuery> query =
      out ? posture::defender_history_rows(*out) : Result<posture::DefenderQuery>(err(out.error()));
  if (!query) {
    std::cerr << "protection history query failed: " << query.error() << "\n";
    h.note = "Could not read protection history.";
  } else if (query->error) {
    // Here the script itself ran, but its query threw; the message arrives in the Error field that
    // defender_rows_script fills.
    std::cerr << "protection history unavailable: " << *query->error << "\n";
    h.note =
        "Protection history is unavailable. This is common when built-in protection is standing by while another "
        "protection product is active.";
  } else {
    // Missing fields get a placeholder, so a row with gaps still shows up as an event and is
    // counted.
    for (const posture::DefenderRow& row : query->rows)
      h.events.push_back({row.initial_detection.value_or("\u2014"), row.threat_name.value_or("Protection"),
                          row.resources.value_or("\u2014")});
    h.note = h.events.empty() ? std::string("No protection detections are recorded. Absence is not a clean bill of "
                                            "health \u2014 run a check to look again.")
                              : fmt::format("{} protection detection(s).", h.events.size());
  }
  // Set after all branches, so a failed reading carries a time too.
  h.scanned_at = now_text();
  return h;
}

// The cause goes to the log only; the note shown to the user stays general.
ProtectionHistory history_worker_failure(std::string_view failure) {
  std::cerr << "protection history worker failed: " << failure << "\n";
  ProtectionHistory h;
  h.note = "Protection history is unavailable.";
  h.scanned_at = now_text();
  return h;
}

}  // namespace velk::threat_scan
