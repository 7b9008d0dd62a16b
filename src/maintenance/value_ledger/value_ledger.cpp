#include "value_ledger.h"

#include <chrono>
#include <system_error>

#include <fmt/format.h>
#include <velk/platform/clock.h>
#include <velk/platform/file_ops.h>
#include <velk/platform/process_identity.h>

#include "support/files.h"
#include "support/paths.h"
#include "velk/base/strings.h"
#include "velk/base/time.h"

namespace velk::value_ledger {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReclaimDefaultKey = "storage.reclaimed_bytes.measured";

std::string id_at(std::string_view prefix, std::chrono::system_clock::time_point at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  return fmt::format("{}-{}-{}", prefix, static_cast<std::int64_t>(ms), platform::process_identity().pid());
}

Status append_record_line(const fs::path& file, const std::string& line) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return err(fmt::format("{}: {}", file.parent_path().string(), ec.message()));
  return append_line(file, line);
}

}  // namespace

fs::path ledger_root() {
  fs::path root = paths::ledger_root();
  std::error_code ec;
  fs::create_directories(root, ec);  // a failure shows at the first file operation
  return root;
}

fs::path entries_path() { return ledger_root() / "entries.jsonl"; }
fs::path comparisons_path() { return ledger_root() / "comparisons.jsonl"; }

std::string new_ledger_id(std::string_view prefix) { return id_at(prefix, platform::clock().wall_now()); }

Status append_comparison(const Comparison& comparison) {
  return append_record_line(comparisons_path(), json::encode(comparison));
}

Status append_ledger_entry(const LedgerEntry& entry) {
  return append_record_line(entries_path(), json::encode(entry));
}

std::string default_metric_key(LedgerDomain domain, LedgerEntryKind kind) {
  switch (domain) {
    case LedgerDomain::StorageReclaimedBytes:
      if (kind == LedgerEntryKind::Measured) return std::string(kReclaimDefaultKey);
      if (kind == LedgerEntryKind::Estimate) return "storage.reclaimed_bytes.estimate";
      return "ledger.generic";
    case LedgerDomain::BootOrLoginDeltaMs: return "perf.boot_or_login_delta_ms";
    case LedgerDomain::PostureItemsHardened: return "security.posture_hardened";
    case LedgerDomain::FaultResolved: return "fault.resolved";
    case LedgerDomain::HardwareReplacementDeferred: return "hardware.replacement_deferred";
    case LedgerDomain::TimeSavedMinutes: return "time.saved_minutes.estimate";
    case LedgerDomain::BackupVerifiedCurrent: return "backup.verified_current";
    case LedgerDomain::UpdateApplied: return "update.applied";
    case LedgerDomain::RunbookCompleted: return "runbook.completed";
    case LedgerDomain::ChecksRun:
      return kind == LedgerEntryKind::Restraint ? "visit.restraint.checks_run" : "ledger.generic";
  }
  return "ledger.generic";
}

std::optional<std::string> reclaim_metric_key(std::string_view module) {
  if (module == "email_optimizer") return "m32.email_optimizer.reclaimed_bytes.measured";
  if (module == "cloud_storage") return "m28.cloud_storage.reclaimed_bytes.measured";
  if (module == "space_map") return "m26.space_map.reclaimed_bytes.measured";
  return std::nullopt;
}

Result<LedgerEntry> record_reclaim_outcome(std::string_view session_id, std::string_view intervention_id,
                                           std::int64_t bytes, std::string_view evidence_summary,
                                           const std::optional<std::string>& metric_key) {
  const auto now = platform::clock().wall_now();
  const std::string recorded_at = rfc3339_exact(now, false);

  Comparison cmp;
  cmp.id = id_at("cmp", now);
  cmp.sessionId = std::string(session_id);
  cmp.interventionId = std::string(intervention_id);
  cmp.domain = LedgerDomain::StorageReclaimedBytes;
  cmp.beforeValue = 0;
  cmp.afterValue = bytes;
  cmp.unit = "bytes";
  cmp.outcome = ComparisonOutcome::Improved;
  cmp.material = true;
  cmp.recordedAt = recorded_at;
  cmp.note = std::string(evidence_summary);
  if (auto st = append_comparison(cmp); !st) return err(st.error());

  LedgerEntry entry;
  entry.id = id_at("le", now);
  entry.recordedAt = recorded_at;
  entry.kind = LedgerEntryKind::Measured;
  entry.domain = LedgerDomain::StorageReclaimedBytes;
  entry.amount = bytes;
  entry.unit = "bytes";
  entry.titleMetricKey = (metric_key && !trim_ascii(*metric_key).empty())
                             ? *metric_key
                             : default_metric_key(LedgerDomain::StorageReclaimedBytes, LedgerEntryKind::Measured);
  entry.evidenceSummary = std::string(evidence_summary);
  entry.source = ComparisonRef{cmp.id, cmp.sessionId, cmp.interventionId};
  if (auto st = append_ledger_entry(entry); !st) return err(st.error());
  return entry;
}

}  // namespace velk::value_ledger
