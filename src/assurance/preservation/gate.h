// The preservation gate and its override: whether the owner's data is known
// to be preserved, and so whether destructive work on the device may go ahead.
//
// Only a backup that is verified and current unlocks. The page's evidence is
// believed only where it does not unlock: evidence that claims a verified,
// current backup is checked against the system's own backup assurance, and
// the gate decides on that report when it does not say the same. An override
// is explicit, acknowledged and attributed to the name the technician gives.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "assurance/case_model/device_case.h"
#include "assurance/case_model/preservation_gate.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::assurance {

// The `request` of the gate command.
struct ApplyPreservationGateRequest {
  std::string caseId;
  BackupEvidenceSnapshot evidence;
  std::optional<std::string> recoverySummary;
  bool operator==(const ApplyPreservationGateRequest&) const = default;
};

// The `request` of the override command.
struct PreservationOverrideRequest {
  std::string caseId;
  bool acknowledged = false;
  std::string reason;
  std::string operatorName;  // JSON key "operator"
  bool operator==(const PreservationOverrideRequest&) const = default;
};

inline constexpr std::string_view kGateHonestyNote =
    "Could not verify ≠ no backup. Unavailable evidence never unlocks destructive follow-on work.";
inline constexpr std::string_view kEvidenceNotConfirmed =
    "Backup evidence was not confirmed by Backup Assurance — not a gate pass.";
inline constexpr std::string_view kOverrideNeedsGate = "Run the preservation gate first — override needs a gate record.";
inline constexpr std::string_view kOverrideNeedsAcknowledgement =
    "Override requires explicit acknowledgement (“Proceed without verified backup”).";
inline constexpr std::string_view kOverrideNeedsReason = "Override reason is required.";
inline constexpr std::string_view kOverrideNeedsOperator = "Operator identity is required for override.";
inline constexpr std::string_view kOverrideNotApplicable = "Gate already Complete and Verified — override not applicable.";

// A gate record and the passport kind of the event that logs it.
struct GateDecision {
  PreservationGateRecord record;
  std::string passportKind;
};

// The record the gate makes of `evidence` at `decided_at`: the state table on
// the trimmed state word, the summary reason, the evidence copied as given
// and the default honesty note where the evidence has none. With
// `unconfirmed` the reasons start with kEvidenceNotConfirmed.
GateDecision decide_preservation_gate(const BackupEvidenceSnapshot& evidence,
                                      const std::optional<std::string>& recovery_summary,
                                      std::string_view decided_at, bool unconfirmed = false);

// The overridden record, or the text of the first check that fails, in this
// order: a record exists, the acknowledgement, a reason, an operator, and a
// record that is not already complete and verified.
Result<PreservationGateRecord> override_gate_record(const std::optional<PreservationGateRecord>& current,
                                                    const PreservationOverrideRequest& request,
                                                    std::string_view at);

// The gate command's work: the evidence confirmed where it claims a pass,
// the record decided and written to the record file and the case (status
// backup_complete when it unlocks, else backup_required), then the passport
// event. The case is loaded and written under the store lock.
Result<DeviceCase> apply_preservation_gate(const ApplyPreservationGateRequest& request);

// The override command's work, written the same way.
Result<DeviceCase> record_preservation_override(const PreservationOverrideRequest& request);

}  // namespace velk::assurance

template <>
struct velk::json::RecordShape<velk::assurance::ApplyPreservationGateRequest> {
  using T = velk::assurance::ApplyPreservationGateRequest;
  static constexpr std::string_view name = "ApplyPreservationGateRequest";
  static constexpr auto fields = std::tuple{field("caseId", &T::caseId), field("evidence", &T::evidence),
                                            nullable_field("recoverySummary", &T::recoverySummary)};
};

template <>
struct velk::json::RecordShape<velk::assurance::PreservationOverrideRequest> {
  using T = velk::assurance::PreservationOverrideRequest;
  static constexpr std::string_view name = "PreservationOverrideRequest";
  static constexpr auto fields = std::tuple{field("caseId", &T::caseId), field("acknowledged", &T::acknowledged),
                                            field("reason", &T::reason), field("operator", &T::operatorName)};
};
