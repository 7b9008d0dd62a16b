// Final verification: a BEFORE snapshot of the case's assessment when it
// starts, an AFTER snapshot of the re-measured assessment when it completes,
// the rows that compare them and the outcome they give.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "assurance/case_model/condition_assessment.h"
#include "assurance/case_model/device_case.h"
#include "assurance/case_model/final_verification.h"
#include "assurance/case_model/workflow_requests.h"
#include "assurance/workflow/case_step.h"
#include "velk/base/result.h"

namespace velk::assurance {

inline constexpr std::string_view kVerificationNeedsBaseline =
    "Run intake/scoring before final verification \xE2\x80\x94 need a BEFORE baseline.";
inline constexpr std::string_view kVerificationNotStarted =
    "Start final verification first (capture BEFORE), then re-run intake.";
inline constexpr std::string_view kVerificationAlreadyCompleted =
    "Final verification already completed on this case \xE2\x80\x94 begin again to re-run.";
inline constexpr std::string_view kVerificationNoAssessment =
    "No assessment after re-measure \xE2\x80\x94 run Quick or Deep Intake before completing.";
inline constexpr std::string_view kVerificationNotFresh =
    "Re-run Quick or Deep Intake after starting verification \xE2\x80\x94 AFTER must be a new measure.";

// The battery, storage and security rows (each found by its exact id first,
// then by an id or lower-cased label that contains it, else a placeholder),
// then the "device_index" row, with the grades, risk and flag counts.
VerificationSideSnapshot build_verification_snapshot(const ConditionAssessment& assessment,
                                                     std::optional<std::string> intake_mode,
                                                     std::string captured_at);

// One comparison row for every dimension id of `before`, then every new one
// of `after`.
std::vector<VerificationDeltaRow> verification_deltas(const VerificationSideSnapshot& before,
                                                      const VerificationSideSnapshot& after);

// The edits of the two steps: begin replaces any earlier record with a new
// BEFORE; complete measures AFTER from a fresh assessment and sets the
// outcome and the case status.
Result<CaseEventText> apply_final_verification_begin(DeviceCase& device_case, const CaseChangeContext& context);
Result<CaseEventText> apply_final_verification_complete(DeviceCase& device_case, const CaseChangeContext& context,
                                                        std::string_view request_mode);

// The two steps on the stored case.
Result<DeviceCase> begin_final_verification(const FinalVerificationBeginRequest& request);
Result<DeviceCase> complete_final_verification(const FinalVerificationCompleteRequest& request);

}  // namespace velk::assurance
