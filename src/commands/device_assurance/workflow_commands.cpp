/*
 * Each command hands its decoded request to one function of the assurance workflow and turns the
 * result, a case or a refusal, into the reply with `respond_case_result`. Nothing is checked or
 * kept here: rules on the order of steps are applied behind those functions and come back as
 * refusal texts. A new command of this kind should follow the same path, so that its replies have
 * the same form.
 */
#include "commands/device_assurance/workflow_commands.h"

#include "assurance/workflow/case_updates.h"
#include "assurance/workflow/certificate.h"
#include "assurance/workflow/verification.h"

namespace velk::commands::device_assurance {

assurance::CaseReply device_assurance_final_verification_begin(
    dispatch::Arg<"request", assurance::FinalVerificationBeginRequest> request) {
  return assurance::respond_case_result(assurance::begin_final_verification(*request));
}

assurance::CaseReply device_assurance_final_verification_complete(
    dispatch::Arg<"request", assurance::FinalVerificationCompleteRequest> request) {
  return assurance::respond_case_result(assurance::complete_final_verification(*request));
}

assurance::CaseReply device_assurance_issue_certificate(
    dispatch::Arg<"request", assurance::IssueCertificateRequest> request) {
  return assurance::respond_case_result(assurance::issue_certificate(*request));
}

assurance::CaseReply device_assurance_refurbishment_set_stage(
    dispatch::Arg<"request", assurance::RefurbishmentSetStageRequest> request) {
  return assurance::respond_case_result(assurance::set_refurbishment_stage(*request));
}

assurance::CaseReply device_assurance_set_custody(dispatch::Arg<"request", assurance::SetCustodyRequest> request) {
  return assurance::respond_case_result(assurance::set_custody(*request));
}

}  // namespace velk::commands::device_assurance
