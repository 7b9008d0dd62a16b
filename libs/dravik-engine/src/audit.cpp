/*
 * Compares the running system with a signed baseline and turns the differences into a score and a
 * status file. run_baseline_audit loads the key and the baseline, drives audit_step until a cycle
 * ends, then passes the auditor to equilibrium_score and writes the resulting status into the
 * engine folder. IntegrityAuditor carries the state between steps: the process list with a cursor
 * into it, the findings so far and a cache of file digests. Kernel modules and critical files are
 * compared in the step that finishes the process list, so a score taken mid-cycle still uses those
 * findings from the last finished cycle.
 */
#include "dravik/audit.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>
#include <system_error>

#include "dravik/keys.h"
#include "support/clock.h"
#include "support/paths.h"
#include "velk/base/bytes.h"
#include "velk/base/paths.h"
#include "velk/platform/folder_walk.h"

namespace velk::dravik {

namespace fs = std::filesystem;

namespace {

// Findings added through here concern the whole host, so they carry no process id.
void add_finding(std::vector<AuditFinding>& out, AuditCategory category, EquilibriumVerdict verdict,
                 std::string subject) {
  out.push_back(AuditFinding{.category = category, .verdict = std::move(verdict), .subject = std::move(subject),
                             .pid = std::nullopt});
}

// A module that is new or altered counts as a disruption, while one that has merely gone is a
// deviation. Either a different size or a different checksum is enough to report it.
void kernel_module_check(const IntegrityAuditor& a, std::vector<AuditFinding>& out) {
  auto loaded = a.probe->kernel_modules();
  if (!loaded) return;  // no module list on this system: nothing to compare
  for (const auto& [name, info] : *loaded) {
    auto it = a.baseline.kernel_modules.find(name);
    if (it == a.baseline.kernel_modules.end()) {
      add_finding(out, AuditCategory::Kernel, EquilibriumVerdict::disruption("kernel module not in the baseline"),
                  "module:" + name);
    } else if (it->second.size != info.size || it->second.checksum != info.checksum) {
      add_finding(out, AuditCategory::Kernel,
                  EquilibriumVerdict::disruption("kernel module differs from the baseline"), "module:" + name);
    }
  }
  // The loop above walks what is loaded and cannot notice an absence, so the baseline is walked as
  // well.
  for (const auto& [name, info] : a.baseline.kernel_modules) {
    if (!loaded->contains(name))
      add_finding(out, AuditCategory::Kernel,
                  EquilibriumVerdict::deviation("kernel module from the baseline is no longer loaded"),
                  "module:" + name);
  }
}

void critical_file_check(IntegrityAuditor& a, std::vector<AuditFinding>& out) {
  for (const auto& [path, expected] : a.baseline.critical_files) {
    const auto digest = critical_file_digest(a, utf8_path(path));
    if (!digest) {
      add_finding(out, AuditCategory::Files, EquilibriumVerdict::deviation("critical file is missing or unreadable"),
                  path);
    } else if (*digest != expected) {
      // The match is on the end of the whole path, so "/etc/sudoers" is raised to a disruption
      // while "/etc/sudoers.d/local" stays a deviation.
      if (path.ends_with("ld.so.preload") || path.ends_with("sudoers")) {
        add_finding(out, AuditCategory::Files,
                    EquilibriumVerdict::disruption(
                        "critical file that controls program loading or privilege was changed"),
                    path);
      } else {
        add_finding(out, AuditCategory::Files, EquilibriumVerdict::deviation("critical file differs from the baseline"),
                    path);
      }
    }
  }
}

// Times before 1970 become 0, because the cache entry keeps an unsigned count.
std::uint64_t nanoseconds_since_1970(fs::file_time_type t) {
  const auto sys = std::chrono::file_clock::to_sys(t);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
  return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

}  // namespace

fs::path dravik_engine_folder() { return paths::resident_runtime_folder() / "dravik"; }

IntegrityAuditor::IntegrityAuditor(ImmutableStateConfig baseline_, std::shared_ptr<SystemIntegrityProbe> probe_,
                                   bool rehash_all_)
    : baseline(std::move(baseline_)), probe(std::move(probe_)), rehash_all(rehash_all_) {}

// The weights add up to 1.0 (0.30 + 0.25 + three times 0.15), which is what lets equilibrium_score
// multiply the sum by 100. Changing one means rebalancing the others.
double category_weight(AuditCategory c) {
  switch (c) {
    case AuditCategory::Process: return 0.30;
    case AuditCategory::Memory: return 0.25;
    case AuditCategory::Kernel:
    case AuditCategory::Files:
    case AuditCategory::Handles: return 0.15;
  }
  return 0;
}

// These values work against the limit of 3.0 in equilibrium_score: one Oblivion, three Disruptions
// or about thirty Deviations take a category down to zero health.
double verdict_penalty(VerdictLevel v) {
  switch (v) {
    case VerdictLevel::InBalance: return 0.0;
    case VerdictLevel::Deviation: return 0.1;
    case VerdictLevel::Disruption: return 1.0;
    case VerdictLevel::Oblivion: return 3.0;
  }
  return 0;
}

// Returns the file's digest, from the cache when modification time and size are both unchanged.
// Without usable metadata the file is still hashed, but the result is not cached. An empty result
// means the probe could give no digest.
std::optional<std::string> critical_file_digest(IntegrityAuditor& a, const fs::path& path) {
  std::optional<FileDigestCacheEntry> meta;
  platform::EntryKind kind = platform::EntryKind::Missing;
  if (!platform::kind(path, platform::Links::Followed, kind) && kind == platform::EntryKind::Regular) {
    std::uintmax_t size = 0;
    const std::error_code ec = platform::file_size(path, size);
    fs::file_time_type written;
    const std::error_code tec = platform::last_write_time(path, written);
    if (!ec && !tec)
      meta = FileDigestCacheEntry{.modified_ns = nanoseconds_since_1970(written), .size = size, .sha256 = {}};
  }
  const std::string key = path.string();
  // rehash_all bypasses the lookup only; fresh digests are still stored below.
  if (!a.rehash_all && meta) {
    auto it = a.digest_cache.find(key);
    if (it != a.digest_cache.end() && it->second.modified_ns == meta->modified_ns && it->second.size == meta->size)
      return it->second.sha256;
  }
  auto digest = a.probe->file_digest(path);
  if (!digest) return std::nullopt;
  // The metadata was read before hashing. If the file changes in between, the entry holds the
  // older time or size, so the next lookup misses and hashes again.
  if (meta) {
    meta->sha256 = *digest;
    a.digest_cache.insert_or_assign(key, std::move(*meta));
  }
  return std::move(*digest);
}

// Advances the audit by at most `batch` processes and returns true when that completes a cycle. A
// cursor at zero or past the end starts a new cycle with a fresh process list. An empty list
// completes in the same call, so callers looping until true still terminate.
bool audit_step(IntegrityAuditor& a, std::uint64_t batch) {
  if (a.cursor == 0 || a.cursor >= a.pids.size()) {
    a.pids = a.probe->process_ids();
    a.cursor = 0;
    a.processes_audited = 0;
  }
  const std::uint64_t size = a.pids.size();
  // The addition saturates, so a batch of the largest 64-bit value means "all the rest" instead of
  // wrapping round to a small end.
  const std::uint64_t end = std::min<std::uint64_t>(bin::sat_add(a.cursor, batch), size);
  while (a.cursor < end) {
    const std::uint32_t pid = a.pids[static_cast<std::size_t>(a.cursor)];
    ++a.cursor;
    // A process that has exited since the list was taken loses its findings here, without waiting
    // for the end of the cycle.
    if (!a.probe->process_record(pid)) a.process_findings.erase(pid);
  }
  if (a.cursor < size) {
    a.cycle_complete = false;
    return false;
  }
  // Ids absent from this cycle's list are never visited by the loop above, so their old findings
  // have to be pruned from both maps here.
  const std::set<std::uint32_t> listed(a.pids.begin(), a.pids.end());
  std::erase_if(a.process_findings, [&](const auto& e) { return !listed.contains(e.first); });
  std::erase_if(a.second_process_findings, [&](const auto& e) { return !listed.contains(e.first); });
  std::vector<AuditFinding> found;
  kernel_module_check(a, found);
  critical_file_check(a, found);
  // Replacing the whole list, not appending to it, keeps a lasting difference from being counted
  // again in each cycle.
  a.cycle_findings = std::move(found);
  a.cycle_complete = true;
  // A zero cursor makes the next call fetch a new process list.
  a.cursor = 0;
  return true;
}

// Gathers the findings, gives each category a health between 0 and 1, and sums these by weight.
// One deviation in Files costs 0.1 / 3 of its health, times 0.15, which is 0.005 of the sum, so
// the score drops from 100 to 99.5.
AuditReport equilibrium_score(const IntegrityAuditor& a) {
  AuditReport r;
  for (const auto& [pid, list] : a.process_findings) r.findings.insert(r.findings.end(), list.begin(), list.end());
  for (const auto& [pid, list] : a.second_process_findings)
    r.findings.insert(r.findings.end(), list.begin(), list.end());
  r.findings.insert(r.findings.end(), a.cycle_findings.begin(), a.cycle_findings.end());

  double sum = 0;
  for (AuditCategory c : kAuditCategories) {
    double penalty = 0;
    for (const AuditFinding& f : r.findings)
      if (f.category == c) penalty += verdict_penalty(f.verdict.verdict);
    // The penalty is capped, so one bad category can lose no more than its own weight.
    const double health = 1.0 - std::min(penalty / 3.0, 1.0);
    const double weight = category_weight(c);
    r.categories.push_back(CategoryScore{.category = c, .weight = weight, .health = health});
    sum += health * weight;
  }
  double score = sum * 100.0;
  VerdictLevel worst = VerdictLevel::InBalance;
  for (const AuditFinding& f : r.findings) worst = std::max(worst, f.verdict.verdict);
  // The weighted sum alone would hide a single severe finding: one kernel disruption leaves 95
  // points, which this cuts to 70. The comparisons need VerdictLevel to be ordered from mildest to
  // most severe.
  if (worst == VerdictLevel::Oblivion) score = std::min(score, 10.0);
  else if (worst == VerdictLevel::Disruption) score = std::min(score, 70.0);
  r.equilibrium = std::round(score * 10.0) / 10.0;
  r.verdict = EquilibriumVerdict::in_balance();
  // The first finding at the worst level supplies the overall verdict; with no findings the
  // balanced one stands.
  for (const AuditFinding& f : r.findings) {
    if (f.verdict.verdict == worst) {
      r.verdict = f.verdict;
      break;
    }
  }
  r.ts_unix = unix_now_secs();
  r.processes_audited = a.processes_audited;
  r.cycle_complete = a.cycle_complete;
  return r;
}

DravikStatus dravik_status_from_report(const AuditReport& report, std::uint64_t baseline_generation) {
  DravikStatus s;
  s.engine = "DRAVIK Engine";
  s.baseline_present = true;
  s.baseline_generation = baseline_generation;
  s.equilibrium = report.equilibrium;
  s.verdict = std::string(verdict_display_word(report.verdict.verdict));
  VerdictLevel worst = VerdictLevel::InBalance;
  for (const AuditFinding& f : report.findings) worst = std::max(worst, f.verdict.verdict);
  if (worst != VerdictLevel::InBalance) {
    // There is no break, so the last finding at the worst level supplies the detail text.
    for (const AuditFinding& f : report.findings)
      if (f.verdict.verdict == worst) s.detail = f.verdict.text();
  }
  s.open_findings = report.findings.size();
  s.categories = report.categories;
  s.updated_unix = report.ts_unix;
  return s;
}

// Leaves equilibrium unset by this function; `detail` carries the reason for the failure.
DravikStatus dravik_status_after_failure(const std::string& failure) {
  DravikStatus s;
  s.engine = "DRAVIK Engine";
  s.baseline_present = false;
  s.detail = failure;
  s.updated_unix = unix_now_secs();
  return s;
}

Status record_audit_failure(const fs::path& engine_folder, const std::string& failure) {
  return dravik_status_file_write(dravik_status_after_failure(failure), engine_folder);
}

// Key and baseline failures are also recorded in the status file, so a later status query does not
// show an older result. A failure to record is ignored there, because the caller needs the
// original error.
Result<AuditReport> run_baseline_audit(const fs::path& engine_folder, bool /*full*/) {
  auto key = load_baseline_public_key(engine_folder);
  if (!key) {
    const std::string text = "No trusted key: " + key.error().text();
    (void)record_audit_failure(engine_folder, text);
    return err(text);
  }
  auto baseline = load_signed_baseline(engine_folder / kBaselineFileName, *key);
  if (!baseline) {
    const std::string text = "Baseline could not be loaded: " + baseline.error().text();
    (void)record_audit_failure(engine_folder, text);
    return err(text);
  }
  // Copied first, because the baseline is moved into the auditor on the next statement.
  const std::uint64_t generation = baseline->generation;
  // Every run rehashes every critical file, with or without "--full".
  IntegrityAuditor auditor(std::move(*baseline), make_system_integrity_probe(), true);
  while (!audit_step(auditor, std::numeric_limits<std::uint64_t>::max())) {
  }
  AuditReport report = equilibrium_score(auditor);
  // A status that cannot be written fails the whole run, even though the report is already
  // complete.
  if (Status st = dravik_status_file_write(dravik_status_from_report(report, generation), engine_folder); !st)
    return err(st.error());
  return report;
}

}  // namespace velk::dravik
