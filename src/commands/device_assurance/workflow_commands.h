// The device-assurance commands after refurbishment starts: stage updates,
// the chain of custody, final verification and the certificate.
#pragma once

#include "assurance/case_model/device_case.h"
#include "assurance/case_model/final_verification.h"
#include "assurance/case_model/refurbishment.h"
#include "assurance/case_model/workflow_requests.h"
#include "assurance/case_store/replies.h"
#include "dispatch/args.h"
#include "dispatch/command_table.h"

namespace velk::commands::device_assurance {

// Needs a measured case, whose current measure becomes the BEFORE baseline.
assurance::CaseReply device_assurance_final_verification_begin(
    dispatch::Arg<"request", assurance::FinalVerificationBeginRequest> request);
// Needs a begin and then a new intake; a second call is refused until begin is called again.
assurance::CaseReply device_assurance_final_verification_complete(
    dispatch::Arg<"request", assurance::FinalVerificationCompleteRequest> request);
// Needs the outcome Verified on the current measure: an intake made afterwards closes this command
// again.
assurance::CaseReply device_assurance_issue_certificate(
    dispatch::Arg<"request", assurance::IssueCertificateRequest> request);
// Skipping a stage needs a reason that is more than spaces.
assurance::CaseReply device_assurance_refurbishment_set_stage(
    dispatch::Arg<"request", assurance::RefurbishmentSetStageRequest> request);
// A party left out is stored as a dash.
assurance::CaseReply device_assurance_set_custody(dispatch::Arg<"request", assurance::SetCustodyRequest> request);

}  // namespace velk::commands::device_assurance
