/*
 * Turns backup evidence into a stored verdict on whether destructive work may go ahead, and lets a
 * named operator override that verdict. Both commands take one path: lock the store, load the
 * case, build a record with a function that touches no storage, build the passport event from that
 * record, and hand it all to store_gate_record. A refusal therefore returns before the first
 * write. A gate run builds its record afresh, so it drops an earlier override, while an override
 * starts from the record the case already holds.
 */
#include "assurance/preservation/gate.h"

#include <utility>
#include <vector>

#include <velk/platform/clock.h>

#include "assurance/backup_assurance/backup_assurance.h"
#include "assurance/case_store/case_store.h"
#include "assurance/preservation/preservation_support.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/base/time.h"

namespace velk::assurance {

namespace {

using preservation_detail::numbered_case_event;

constexpr std::string_view kAlgorithmVersion = "1.0.0";

std::string trimmed(std::string_view text) { return std::string(trim_unicode_white_space(text)); }

// Goes through the platform clock, so a test that overrides platform::Clock fixes the timestamps
// written here.
std::string now_text() { return rfc3339_exact(platform::clock().wall_now(), false); }

// One row of the state table.
struct StateRow {
  PreservationOutcome outcome;
  std::string_view kind;
  std::vector<std::string> reasons;
};

// Compares the word exactly, case included, and leaves the trimming to its caller. Only the first
// row yields CompleteAndVerified, the one outcome the gate unlocks on. A word without a row ends
// at the last return as Unavailable, so a new state stays locked until it is given a row here.
StateRow state_row(const std::string& state, const BackupEvidenceSnapshot& evidence) {
  using O = PreservationOutcome;
  if (state == "verifiedCurrent") {
    return {O::CompleteAndVerified, "backup_gate_passed",
            {"Backup Assurance reports Verified Current — destination and latest backup within threshold."}};
  }
  if (state == "verifiedStale") {
    return {O::CompleteWithWarnings, "backup_gate_stale",
            {"Backup exists but is older than the age threshold — Complete with warnings, not a full gate pass.",
             "Refresh the backup or use an authorised override before destructive stages."}};
  }
  if (state == "notConfigured") {
    return {O::Incomplete, "backup_gate_missing",
            {"Backup Assurance reports backup is not configured — preservation incomplete."}};
  }
  if (state == "notApplicable") {
    return {O::Unavailable, "backup_gate_unavailable",
            {"Backup Assurance reports Not Applicable on this platform/context — gate unavailable."}};
  }
  if (state == "couldNotVerify") {
    StateRow row{O::Unavailable, "backup_gate_unavailable",
                 {"Could not verify backup status — this is not the same as “no backup”, and it is not a gate pass."}};
    // Only this state turns the evidence's own note into a reason; a note that is blank after
    // trimming adds none.
    if (std::string note = trimmed(evidence.honestyNote); !note.empty()) row.reasons.push_back(std::move(note));
    return row;
  }
  return {O::Unavailable, "backup_gate_unavailable",
          {"Unrecognised or empty backup state (" + state + ") — treating as unavailable, not verified."}};
}

// Writes the record file, then the case with the record, its status and
// `at`, then the event; the first failure ends it, keeping what was written.
Result<DeviceCase> store_gate_record(const StoreLock& lock, DeviceCase c, PreservationGateRecord record,
                                     const std::string& at, PassportEvent event) {
  if (auto st = save_preservation_record(lock, record, c.caseId); !st) return err(st.error());
  // The flag is read here because the next line moves the record away. It follows
  // unlocksDestructive and not the outcome, so an overridden record also gives BackupComplete.
  c.status = record.unlocksDestructive ? CaseStatus::BackupComplete : CaseStatus::BackupRequired;
  c.preservation = std::move(record);
  c.updatedAt = at;
  if (auto st = save_case(lock, c); !st) return err(st.error());
  if (auto st = append_passport_event(lock, event); !st) return err(st.error());
  return c;
}

// The evidence as the page copies it from a backup assurance report.
BackupEvidenceSnapshot evidence_from_report(const BackupAssuranceReport& report) {
  BackupEvidenceSnapshot e;
  e.backupState = report.state;
  e.summary = report.summary;
  e.destinations = report.destinations;
  e.latestBackup = report.latestBackup;
  e.latestBackupAgeHours = report.latestBackupAgeHours;
  e.ageThresholdHours = report.ageThresholdHours;
  // The report's text on could-not-verify becomes the honesty note, which the decision keeps on
  // the record and state_row may add to the reasons.
  e.honestyNote = report.couldNotVerifyIsNotNoBackup;
  e.scannedAt = report.scannedAt;
  return e;
}

}  // namespace

GateDecision decide_preservation_gate(const BackupEvidenceSnapshot& evidence,
                                      const std::optional<std::string>& recovery_summary,
                                      std::string_view decided_at, bool unconfirmed) {
  const std::string state = trimmed(evidence.backupState);
  StateRow row = state_row(state, evidence);

  GateDecision d;
  d.passportKind = std::string(row.kind);
  PreservationGateRecord& r = d.record;
  r.algorithmVersion = std::string(kAlgorithmVersion);
  r.decidedAt = std::string(decided_at);
  r.outcome = row.outcome;
  r.backupState = state;
  r.summary = evidence.summary;
  r.destinations = evidence.destinations;
  r.latestBackup = evidence.latestBackup;
  r.latestBackupAgeHours = evidence.latestBackupAgeHours;
  r.ageThresholdHours = evidence.ageThresholdHours;
  r.recoverySummary = recovery_summary;
  // Derived from the outcome alone, so warnings such as a stale backup never unlock through the
  // gate.
  r.unlocksDestructive = row.outcome == PreservationOutcome::CompleteAndVerified;
  r.overrideMeta = std::nullopt;
  // Reasons are kept in a fixed order: not confirmed, the table's own, then the summary. An
  // unconfirmed verifiedStale with summary "S" gives four: the not-confirmed text, the two stale
  // texts and "M18 summary: S".
  if (unconfirmed) r.reasons.emplace_back(kEvidenceNotConfirmed);
  for (std::string& reason : row.reasons) r.reasons.push_back(std::move(reason));
  if (std::string summary = trimmed(evidence.summary); !summary.empty()) {
    r.reasons.push_back("M18 summary: " + summary);
  }
  // Trimming only tests for a blank note here; a note with text is stored as received, so " Note "
  // keeps its spaces.
  r.honestyNote = trimmed(evidence.honestyNote).empty() ? std::string(kGateHonestyNote) : evidence.honestyNote;
  return d;
}

// Works on a copy and changes nothing on failure. The order of the checks decides which text the
// operator sees when several would fail.
Result<PreservationGateRecord> override_gate_record(const std::optional<PreservationGateRecord>& current,
                                                    const PreservationOverrideRequest& request,
                                                    std::string_view at) {
  if (!current) return err(std::string(kOverrideNeedsGate));
  if (!request.acknowledged) return err(std::string(kOverrideNeedsAcknowledgement));
  const std::string reason = trimmed(request.reason);
  if (reason.empty()) return err(std::string(kOverrideNeedsReason));
  const std::string operator_name = trimmed(request.operatorName);
  // A name made only of zero-width or blank characters names nobody.
  if (!has_visible_character(operator_name)) return err(std::string(kOverrideNeedsOperator));
  // Compares the outcome and not the unlock flag, so a record that is already Overridden passes
  // and can be overridden again.
  if (current->outcome == PreservationOutcome::CompleteAndVerified) return err(std::string(kOverrideNotApplicable));

  // Starting from the current record keeps the backup state, the evidence and the earlier reasons
  // beside the override.
  PreservationGateRecord r = *current;
  r.decidedAt = std::string(at);
  // Holds the latest override only; an earlier one survives through its line in the reasons, which
  // are appended to below.
  r.overrideMeta = PreservationOverride{true, reason, operator_name, std::string(at)};
  r.outcome = PreservationOutcome::Overridden;
  r.unlocksDestructive = true;
  r.reasons.push_back("Authorised override by " + operator_name + ": proceed without verified backup — " + reason);
  return r;
}

Result<DeviceCase> apply_preservation_gate(const ApplyPreservationGateRequest& request) {
  // Only a state that unlocks needs proof, and the proof is the system's own
  // report; it is taken before the store is locked, as it may take a while.
  const BackupEvidenceSnapshot* evidence = &request.evidence;
  // Declared outside the branch because `evidence` may point at it until the decision is made.
  BackupEvidenceSnapshot reported;
  bool unconfirmed = false;
  // Trims just as the decision does. Without that, " verifiedCurrent " would skip this check and
  // still be decided as a pass.
  if (trim_unicode_white_space(request.evidence.backupState) == "verifiedCurrent") {
    const BackupAssuranceReport report = run_backup_assurance_worker();
    if (report.state != "verifiedCurrent") {
      // The whole evidence is replaced, not just its state, so no summary, age or destination from
      // the unconfirmed claim reaches the record. When the report agrees, the page's evidence
      // stands as sent.
      reported = evidence_from_report(report);
      evidence = &reported;
      unconfirmed = true;
    }
  }

  // Held until the function returns, so the case loaded below is the one the writes build on.
  auto lock = lock_store();
  if (!lock) return err(std::move(lock).error());
  auto c = load_case(request.caseId);
  if (!c) return err(std::move(c).error());
  GateDecision d = decide_preservation_gate(*evidence, request.recoverySummary, now_text(), unconfirmed);
  // One timestamp serves both the event and the case's updatedAt, so the two match; the record's
  // decidedAt is read separately just before.
  const std::string at = now_text();
  // Built while the case and the record are still whole, since the return below moves both.
  PassportEvent event = numbered_case_event(*c, at, d.passportKind,
                                   "Preservation gate → " + std::string(display_label(d.record.outcome)),
                                   join(d.record.reasons, " · "), c->technician);
  return store_gate_record(*lock, std::move(*c), std::move(d.record), at, std::move(event));
}

Result<DeviceCase> record_preservation_override(const PreservationOverrideRequest& request) {
  auto lock = lock_store();
  if (!lock) return err(std::move(lock).error());
  auto c = load_case(request.caseId);
  if (!c) return err(std::move(c).error());
  auto record = override_gate_record(c->preservation, request, now_text());
  if (!record) return err(std::move(record).error());
  const std::string at = now_text();
  // Set whenever override_gate_record succeeds. The reference points into the record, so it must
  // not be used after the move in the return.
  const PreservationOverride& meta = *record->overrideMeta;
  // Attributed to the operator who gave the override, where the gate's own event names the case's
  // technician.
  PassportEvent event = numbered_case_event(*c, at, "backup_gate_override",
                                   "Preservation gate override — proceed without verified backup",
                                   "Operator " + meta.operatorName + " · " + meta.reason, meta.operatorName);
  return store_gate_record(*lock, std::move(*c), std::move(*record), at, std::move(event));
}

}  // namespace velk::assurance
