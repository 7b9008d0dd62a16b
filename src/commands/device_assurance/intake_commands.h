// The device-assurance commands of an intake, the cosmetic grade, the
// purchase and sale checks and the start of the refurbishment checklist.
#pragma once

#include <string>

#include "assurance/case_model/intake_snapshot.h"
#include "assurance/case_store/replies.h"
#include "dispatch/args.h"
#include "dispatch/command_table.h"

namespace velk::commands::device_assurance {

// Takes the case id as a top-level argument, unlike the commands below that wrap their input in a
// "request" object.
assurance::CaseReply device_assurance_mark_running(dispatch::Arg<"caseId", std::string> case_id);
assurance::CaseReply device_assurance_save_intake(dispatch::Arg<"request", assurance::SaveIntakeRequest> request);
// caseId and reason are two separate top-level arguments, and both are required.
assurance::CaseReply device_assurance_mark_intake_failed(dispatch::Arg<"caseId", std::string> case_id,
                                                         dispatch::Arg<"reason", std::string> reason);
// The one command here that answers with something other than a CaseReply, so a caller must handle
// a snapshot or an error text.
Result<assurance::IntakeSnapshot> device_assurance_get_intake(dispatch::Arg<"caseId", std::string> case_id);
assurance::CaseReply device_assurance_set_cosmetic(
    dispatch::Arg<"request", assurance::SetCosmeticGradeRequest> request);
// This check and the next accept nothing but the case id, so a caller cannot pass findings in
// along with the call.
assurance::CaseReply device_assurance_run_pre_purchase(dispatch::Arg<"caseId", std::string> case_id);
assurance::CaseReply device_assurance_run_pre_sale(dispatch::Arg<"caseId", std::string> case_id);
assurance::CaseReply device_assurance_refurbishment_start(
    dispatch::Arg<"request", assurance::RefurbishmentStartRequest> request);

}  // namespace velk::commands::device_assurance
