// The refurbishment stage update and the chain of custody.
#pragma once

#include <string_view>

#include "assurance/case_model/device_case.h"
#include "assurance/case_model/refurbishment.h"
#include "assurance/workflow/case_step.h"
#include "velk/base/result.h"

namespace velk::assurance {

inline constexpr std::string_view kChecklistNotStarted = "Start the refurbishment checklist first (Phase R).";
inline constexpr std::string_view kSkipNeedsReason =
    "Skip / N/A requires a non-empty reason (audited on the Device Passport).";

// Records one stage's state, notes and (for "skipped" and "n_a") reason.
// Passing "ready_for_sale" closes the checklist and hands the case to final
// verification; any other update puts the case back in refurbishment unless
// it is already in verification or beyond.
Result<CaseEventText> apply_refurbishment_stage(DeviceCase& device_case, const CaseChangeContext& context,
                                                const RefurbishmentSetStageRequest& request);

// Overwrites the four custody fields; an empty giver or receiver is stored
// as "—". The status is left as it is.
CaseEventText apply_custody(DeviceCase& device_case, const SetCustodyRequest& request);

Result<DeviceCase> set_refurbishment_stage(const RefurbishmentSetStageRequest& request);
Result<DeviceCase> set_custody(const SetCustodyRequest& request);

}  // namespace velk::assurance
