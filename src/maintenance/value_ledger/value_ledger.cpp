/*
 * Appends comparisons and ledger entries as JSON lines, and works out totals and snapshots from
 * the entries file each time they are asked for. Both public recording functions fill in a
 * comparison and hand it to record_outcome, which stores it and then stores the entry derived from
 * it. Reading runs the other way: lines are decoded, sorted newest first, totalled, and the
 * restraint text is chosen from those totals. No ledger contents are kept in memory between calls,
 * so a status or snapshot reflects what the file held when it was read.
 */
#include "value_ledger.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <velk/platform/clock.h>
#include <velk/platform/file_ops.h>
#include <velk/platform/process_identity.h>

#include "support/clock.h"
#include "support/files.h"
#include "support/json_lines.h"
#include "support/paths.h"
#include "velk/base/strings.h"
#include "velk/base/time.h"

namespace velk::value_ledger {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReclaimDefaultKey = "storage.reclaimed_bytes.measured";

// The stamp can run ahead of `at`, because unique_stamp_ms never gives the same number twice in a
// process. Two ids made from one time at 1000 ms could be cmp-1000-42 and le-1001-42, so an id is
// no exact record of the time. The process id keeps apart two processes that reach the same stamp.
std::string id_at(std::string_view prefix, std::chrono::system_clock::time_point at) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  return fmt::format("{}-{}-{}", prefix, unique_stamp_ms(static_cast<std::int64_t>(ms)),
                     platform::process_identity().pid());
}

// The folder is made before each append, so a ledger folder removed while the program runs comes
// back with the next record. Its path is put in front of the system's message, which does not name
// it.
Status append_record_line(const fs::path& file, const std::string& line) {
  if (auto ec = platform::make_private_dir(file.parent_path())) {
    return err(fmt::format("{}: {}", file.parent_path().string(), ec.message()));
  }
  return append_line(file, line);
}

// Stays at the maximum instead of wrapping to 0, which would make a full count look like an empty
// one.
std::uint32_t count_up(std::uint32_t n) { return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1; }

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  // Two numbers overflow only when they have the same sign, so the sign of `b` alone tells which
  // limit was passed: max + 1 gives max, min + (-1) gives min. The wrapped value in `out` is
  // dropped.
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Rows are keyed by domain and exact unit text, so amounts in different units are never summed.
// With 100 "bytes" and then 50 "bytes" of one domain there is one row of 150 with a count of 2,
// while "Bytes" would open a second row.
void add_to(std::vector<DomainTotal>& rows, const LedgerEntry& e) {
  for (DomainTotal& row : rows) {
    if (row.domain == e.domain && row.unit == e.unit) {
      row.amount = saturating_add(row.amount, e.amount);
      row.entryCount = count_up(row.entryCount);
      return;
    }
  }
  rows.push_back(DomainTotal{e.domain, e.amount, e.unit, 1});
}

// The decoding error is dropped here, so a bad line costs only itself and the entries around it
// still load.
std::optional<LedgerEntry> read_entry_line(std::string_view line) {
  auto entry = json::decode_text<LedgerEntry>(line);
  if (!entry) return std::nullopt;
  return std::move(*entry);
}

std::string restraint_message(const LedgerTotals& t) {
  // Tested first because an empty ledger also has no measured or estimate rows, and would
  // otherwise fall through to a message about 0 checks.
  if (t.entryCount == 0) return std::string(kEmptyLedgerMessage);
  if (!t.measured.empty() || !t.estimates.empty()) return {};
  return fmt::format(
      "{} check(s) recorded across {} restraint visit(s) \u2014 nothing material needed. That is the result you want.",
      t.restraintCheckCount, t.restraintEntryCount);
}

std::uint32_t count_of(std::size_t n) {
  // A plain cast would keep only the low 32 bits and turn 4,294,967,296 into 0; the clamp gives
  // 4,294,967,295.
  return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

fs::path ledger_root() {
  fs::path root = paths::ledger_root();
  (void)platform::make_private_dir(root);  // a failure shows at the first file operation
  return root;
}

// Asking for either path also creates the ledger folder, since both go through ledger_root.
fs::path entries_path() { return ledger_root() / "entries.jsonl"; }
fs::path comparisons_path() { return ledger_root() / "comparisons.jsonl"; }

std::string new_ledger_id(std::string_view prefix) { return id_at(prefix, platform::clock().wall_now()); }

std::vector<LedgerEntry> ledger_entries_from_text(std::string_view text) {
  std::vector<LedgerEntry> out;
  for_each_json_line(text, [&](std::string_view line) {
    if (auto e = read_entry_line(line)) out.push_back(std::move(*e));
  });
  return out;
}

std::vector<LedgerEntry> ledger_read_entries() {
  std::vector<LedgerEntry> out;
  for_each_json_line_of_file(entries_path(), [&](std::string_view line) {
    if (auto e = read_entry_line(line)) out.push_back(std::move(*e));
  });
  return out;
}

void sort_newest_first(std::vector<LedgerEntry>& entries) {
  // Comparing text gives time order only while all stamps share one layout and UTC offset, so a
  // change to how recordedAt is written would mix up old and new entries. Entries A then B with
  // equal stamps stay A, B, although B was appended later.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const LedgerEntry& a, const LedgerEntry& b) { return a.recordedAt > b.recordedAt; });
}

std::vector<LedgerEntry> list_ledger_entries() {
  std::vector<LedgerEntry> entries = ledger_read_entries();
  sort_newest_first(entries);
  return entries;
}

// Measured and estimated amounts go to separate rows, so an estimate never raises a measured sum.
// Restraint amounts go only into the check count, and inconclusive or regression entries are
// counted without their amounts.
LedgerTotals ledger_totals(const std::vector<LedgerEntry>& entries) {
  LedgerTotals t;
  for (const LedgerEntry& e : entries) {
    switch (e.kind) {
      case LedgerEntryKind::Measured: add_to(t.measured, e); break;
      case LedgerEntryKind::Estimate: add_to(t.estimates, e); break;
      case LedgerEntryKind::Restraint: {
        t.restraintEntryCount = count_up(t.restraintEntryCount);
        // The amount is signed: a negative one cast to unsigned would become huge and push the
        // count to its maximum. With positive amounts the 64-bit sum cannot wrap, as it stays
        // below 2^32 + 2^63.
        if (e.amount > 0) {
          // The whole amount, saturating: 4,294,967,296 checks are not none.
          const std::uint64_t sum = static_cast<std::uint64_t>(t.restraintCheckCount) + static_cast<std::uint64_t>(e.amount);
          t.restraintCheckCount = static_cast<std::uint32_t>(
              std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
        }
        break;
      }
      case LedgerEntryKind::Inconclusive: t.inconclusiveCount = count_up(t.inconclusiveCount); break;
      case LedgerEntryKind::Regression: t.regressionCount = count_up(t.regressionCount); break;
    }
  }
  t.entryCount = count_of(entries.size());
  return t;
}

ValueLedgerStatus build_value_ledger_status() {
  ValueLedgerStatus status;
  // Counts the entries that decode, not the lines in the file, so it agrees with the snapshot's
  // count for the same contents.
  status.entryCount = count_of(ledger_read_entries().size());
  status.ledgerPath = ledger_root().string();
  return status;
}

ValueLedgerSnapshot value_ledger_snapshot_of(std::vector<LedgerEntry> entries, std::string ledger_path) {
  ValueLedgerSnapshot snap;
  snap.status.entryCount = count_of(entries.size());
  snap.status.ledgerPath = std::move(ledger_path);
  // Sorting comes before totalling because total rows appear in list order: the first measured row
  // belongs to the newest measured entry. The totals in turn must be taken before `entries` is
  // moved into the snapshot.
  sort_newest_first(entries);
  snap.totals = ledger_totals(entries);
  snap.entries = std::move(entries);
  snap.restraintMessage = restraint_message(snap.totals);
  // Also true for an empty ledger, where the message is the one for no entries.
  snap.emptyIsRestraint = snap.totals.measured.empty() && snap.totals.estimates.empty();
  return snap;
}

ValueLedgerSnapshot build_value_ledger_snapshot() {
  return value_ledger_snapshot_of(ledger_read_entries(), ledger_root().string());
}

Status append_comparison(const Comparison& comparison) {
  return append_record_line(comparisons_path(), json::encode(comparison));
}

Status append_ledger_entry(const LedgerEntry& entry) {
  return append_record_line(entries_path(), json::encode(entry));
}

// The kind matters only for reclaimed storage and checks run; the other domains listed have one
// fixed key whatever the kind.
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

// The match is case-sensitive. The empty result can be passed on as `metric_key` to
// record_reclaim_outcome, which then falls back to the default key.
std::optional<std::string> reclaim_metric_key(std::string_view module) {
  if (module == "email_optimizer") return "m32.email_optimizer.reclaimed_bytes.measured";
  if (module == "cloud_storage") return "m28.cloud_storage.reclaimed_bytes.measured";
  if (module == "space_map") return "m26.space_map.reclaimed_bytes.measured";
  return std::nullopt;
}

namespace {

// One recording: the comparison `cmp` (its id, time and note filled in here),
// then the entry of `kind` that derives from it.
Result<LedgerEntry> record_outcome(Comparison cmp, LedgerEntryKind kind, std::string_view evidence_summary,
                                   const std::optional<std::string>& metric_key) {
  // The clock is read once so that the comparison and its entry carry the same recordedAt.
  const auto now = platform::clock().wall_now();
  cmp.id = id_at("cmp", now);
  cmp.recordedAt = rfc3339_exact(now, false);
  cmp.note = std::string(evidence_summary);
  // Returning here keeps an entry from pointing at a comparison that was never stored. The reverse
  // can happen: if the entry's append fails below, the comparison stays in its file, and a retry
  // adds another one under a new id.
  if (auto st = append_comparison(cmp); !st) return err(st.error());

  LedgerEntry entry;
  entry.id = id_at("le", now);
  entry.recordedAt = cmp.recordedAt;
  entry.kind = kind;
  entry.domain = cmp.domain;
  // The value after equals the change only because both callers set beforeValue to 0. A caller
  // with another starting value would record the final level, not the difference.
  entry.amount = cmp.afterValue;
  entry.unit = cmp.unit;
  // Trimming only decides whether the key is blank; a key that is used is stored with its spaces.
  entry.titleMetricKey =
      (metric_key && !trim_ascii(*metric_key).empty()) ? *metric_key : default_metric_key(cmp.domain, kind);
  entry.evidenceSummary = cmp.note;
  entry.source = ComparisonRef{cmp.id, cmp.sessionId, cmp.interventionId};
  if (auto st = append_ledger_entry(entry); !st) return err(st.error());
  return entry;
}

}  // namespace

Result<LedgerEntry> record_reclaim_outcome(std::string_view session_id, std::string_view intervention_id,
                                           std::int64_t bytes, std::string_view evidence_summary,
                                           const std::optional<std::string>& metric_key) {
  Comparison cmp;
  cmp.sessionId = std::string(session_id);
  cmp.interventionId = std::string(intervention_id);
  cmp.domain = LedgerDomain::StorageReclaimedBytes;
  cmp.beforeValue = 0;
  cmp.afterValue = bytes;
  cmp.unit = "bytes";
  cmp.outcome = ComparisonOutcome::Improved;
  cmp.material = true;
  return record_outcome(std::move(cmp), LedgerEntryKind::Measured, evidence_summary, metric_key);
}

Result<LedgerEntry> record_restraint_outcome(std::string_view session_id, std::uint32_t checks,
                                             std::string_view evidence_summary,
                                             const std::optional<std::string>& metric_key) {
  // interventionId stays unset, so the entry's source has none either. The 32-bit `checks` always
  // fits the signed 64-bit value, so the amount is never negative.
  Comparison cmp;
  cmp.sessionId = std::string(session_id);
  cmp.domain = LedgerDomain::ChecksRun;
  cmp.beforeValue = 0;
  cmp.afterValue = checks;
  cmp.unit = "count";
  cmp.outcome = ComparisonOutcome::NotApplicable;
  cmp.material = false;
  return record_outcome(std::move(cmp), LedgerEntryKind::Restraint, evidence_summary, metric_key);
}

}  // namespace velk::value_ledger
