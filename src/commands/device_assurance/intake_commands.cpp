/*
 * Connects the page's intake, grading, check and refurbishment commands to the case workflow. The
 * functions keep no state: the dispatcher decodes the arguments, one workflow call does the work,
 * and respond_case_result shapes its outcome into the reply. The snapshot read is the exception,
 * as it returns its result directly. The work runs on the calling thread, not through a blocking
 * task.
 */
#include "commands/device_assurance/intake_commands.h"

#include "assurance/decisions/case_workflow.h"

namespace velk::commands::device_assurance {

assurance::CaseReply device_assurance_mark_running(dispatch::Arg<"caseId", std::string> case_id) {
  return assurance::respond_case_result(assurance::mark_intake_running(*case_id));
}

assurance::CaseReply device_assurance_save_intake(dispatch::Arg<"request", assurance::SaveIntakeRequest> request) {
  return assurance::respond_case_result(assurance::save_intake(*request));
}

assurance::CaseReply device_assurance_mark_intake_failed(dispatch::Arg<"caseId", std::string> case_id,
                                                         dispatch::Arg<"reason", std::string> reason) {
  return assurance::respond_case_result(assurance::mark_intake_failed(*case_id, *reason));
}

// The workflow's result is passed on unchanged, because it holds a snapshot and not the case that
// respond_case_result answers with.
Result<assurance::IntakeSnapshot> device_assurance_get_intake(dispatch::Arg<"caseId", std::string> case_id) {
  return assurance::get_intake(*case_id);
}

assurance::CaseReply device_assurance_set_cosmetic(
    dispatch::Arg<"request", assurance::SetCosmeticGradeRequest> request) {
  return assurance::respond_case_result(assurance::set_cosmetic_grade(*request));
}

assurance::CaseReply device_assurance_run_pre_purchase(dispatch::Arg<"caseId", std::string> case_id) {
  return assurance::respond_case_result(assurance::run_pre_purchase(*case_id));
}

assurance::CaseReply device_assurance_run_pre_sale(dispatch::Arg<"caseId", std::string> case_id) {
  return assurance::respond_case_result(assurance::run_pre_sale(*case_id));
}

assurance::CaseReply device_assurance_refurbishment_start(
    dispatch::Arg<"request", assurance::RefurbishmentStartRequest> request) {
  return assurance::respond_case_result(assurance::start_refurbishment(*request));
}

}  // namespace velk::commands::device_assurance
