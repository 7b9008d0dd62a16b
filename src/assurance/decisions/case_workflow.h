// The intake, cosmetic, decision and refurbishment-start steps of a case.
//
// Each step that changes a case holds the store lock from loading the case to
// appending its passport events, reads the clock after the case is loaded,
// saves the case before it logs, and answers the saved case or the first
// failure's text. Nothing is rolled back: a failed append leaves the case
// saved.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "assurance/case_model/device_case.h"
#include "assurance/case_model/intake_snapshot.h"
#include "assurance/case_model/refurbishment.h"
#include "velk/base/result.h"

namespace velk::assurance {

inline constexpr std::string_view kSnapshotCaseMismatch = "Snapshot case_id mismatch.";

// ---- intake --------------------------------------------------------------------

// An intake has begun: assessment_in_progress, or verification_pending while
// a final verification waits for its after side; logs "intake_started".
Result<DeviceCase> mark_intake_running(std::string_view case_id);

// Stores the request's snapshot beside the case, takes over the measured
// identity, scores the snapshot (keeping the operator's cosmetic grade and
// notes), moves the status and logs "intake_complete" and
// "assessment_scored".
Result<DeviceCase> save_intake(const SaveIntakeRequest& request);

// The intake broke off: assessment_complete when the case holds an
// assessment, else draft; logs "intake_failed" with the trimmed reason.
Result<DeviceCase> mark_intake_failed(std::string_view case_id, std::string_view reason);

// The stored snapshot of a case that loads.
Result<IntakeSnapshot> get_intake(std::string_view case_id);

// The summary line of a saved intake: mode + " mode — " + ok + " ok / " +
// failed + " failed · index " + the index text ("73/100" or "Unavailable").
std::string intake_summary_line(const IntakeSnapshot& snapshot, const ConditionAssessment& assessment);

// ---- cosmetic grade --------------------------------------------------------------

// Sets the cosmetic grade and trimmed notes in the case's assessment (a
// baseline scored from the empty intake when it has none); logs
// "cosmetic_grade_set". The status is not moved.
Result<DeviceCase> set_cosmetic_grade(const SetCosmeticGradeRequest& request);

// ---- purchase and sale decisions ---------------------------------------------------

// Decides from the case's assessment, replaces that kind's decision, moves
// the status and logs "pre_purchase_decided" / "pre_sale_decided".
Result<DeviceCase> run_pre_purchase(std::string_view case_id);
Result<DeviceCase> run_pre_sale(std::string_view case_id);

// ---- refurbishment -------------------------------------------------------------------

struct RefurbishmentStageDef {
  std::string_view id;
  std::string_view label;
};

// The stages of a refurbishment checklist, in checklist order.
inline constexpr std::array<RefurbishmentStageDef, 12> kRefurbishmentStages = {{
    {"intake", "Intake"},
    {"inspection", "Inspection"},
    {"diagnostics", "Diagnostics"},
    {"decision", "Decision"},
    {"data_preservation", "Data preservation"},
    {"hardware_work", "Hardware work (notes only)"},
    {"os_provisioning", "OS / provisioning"},
    {"updates", "Updates"},
    {"security_baseline", "Security baseline"},
    {"cosmetic_review", "Cosmetic review"},
    {"final_grade", "Final grade"},
    {"ready_for_sale", "Ready for sale"},
}};

// The twelve stages, pre-filled from what the case already holds, started at
// `started_at` by `operator_name`.
RefurbishmentChecklist new_refurbishment_checklist(const DeviceCase& device_case, const std::string& started_at,
                                                   const std::string& operator_name);

// Creates the checklist once (a later start resumes it unchanged), moves the
// case to refurbishment_in_progress and logs "refurbishment_started" or
// "refurbishment_resumed".
Result<DeviceCase> start_refurbishment(const RefurbishmentStartRequest& request);

}  // namespace velk::assurance
