// The audit of the machine against the signed baseline, its Equilibrium
// score, the status that describes it, and the complete audit run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dravik/baseline.h"
#include "dravik/probe.h"
#include "dravik/report.h"
#include "dravik/status.h"
#include "velk/base/result.h"

namespace velk::dravik {

// The engine folder: the resident runtime folder joined with "dravik". Only
// the path; nothing is created.
std::filesystem::path dravik_engine_folder();

struct FileDigestCacheEntry {
  std::uint64_t modified_ns = 0;  // last write, nanoseconds since 1970; 0 for earlier times
  std::uint64_t size = 0;
  std::string sha256;
  bool operator==(const FileDigestCacheEntry&) const = default;
};

struct IntegrityAuditor {
  IntegrityAuditor(ImmutableStateConfig baseline, std::shared_ptr<SystemIntegrityProbe> probe, bool rehash_all);

  ImmutableStateConfig baseline;
  std::shared_ptr<SystemIntegrityProbe> probe;
  std::vector<std::uint32_t> pids;
  std::uint64_t cursor = 0;  // 0: no cycle under way
  std::map<std::uint32_t, std::vector<AuditFinding>> process_findings;
  std::map<std::uint32_t, std::vector<AuditFinding>> second_process_findings;
  std::vector<AuditFinding> cycle_findings;
  std::map<std::string, FileDigestCacheEntry> digest_cache;
  std::uint64_t processes_audited = 0;
  bool rehash_all = false;
  bool cycle_complete = false;
};

// The category weights and verdict penalties of the score.
double category_weight(AuditCategory c);
double verdict_penalty(VerdictLevel v);

// One step over at most `batch` process ids; true when it completed the
// cycle (kernel and critical-file checks run then).
bool audit_step(IntegrityAuditor& auditor, std::uint64_t batch);
// The report of the auditor's current findings.
AuditReport equilibrium_score(const IntegrityAuditor& auditor);
// The file's SHA-256 hex through the auditor's cache (size and last-write
// time), or nothing when it is missing, unreadable or not a regular file.
std::optional<std::string> critical_file_digest(IntegrityAuditor& auditor, const std::filesystem::path& path);

DravikStatus dravik_status_from_report(const AuditReport& report, std::uint64_t baseline_generation);
// The status of an audit that could not run: no baseline, no equilibrium,
// the failure text as the detail, stamped now.
DravikStatus dravik_status_after_failure(const std::string& failure);
// Writes that status, so that no older score stays showing; the write's own
// failure is the result.
Status record_audit_failure(const std::filesystem::path& engine_folder, const std::string& failure);

// Loads the trusted key and the baseline of `engine_folder`, audits a whole
// cycle with every critical file rehashed, writes the status file and
// returns the report. A key or baseline failure writes the failure status
// and gives "No trusted key: ..." or "Baseline could not be loaded: ...".
Result<AuditReport> run_baseline_audit(const std::filesystem::path& engine_folder, bool full);

}  // namespace velk::dravik
