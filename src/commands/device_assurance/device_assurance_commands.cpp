/*
 * Hands the decoded argument of two case commands to the case store and turns the outcome, whether
 * a case or an error, into a reply through respond_case_result, so both commands report failures
 * alike.
 */
#include "commands/device_assurance/device_assurance_commands.h"

#include "commands/device_assurance/intake_commands.h"
#include "commands/device_assurance/workflow_commands.h"
#include "commands/device_assurance/preservation_commands.h"

namespace velk::commands::device_assurance {

assurance::CaseReply device_assurance_get_case(dispatch::Arg<"caseId", std::string> case_id) {
  return assurance::respond_case_result(assurance::load_case(*case_id));
}

assurance::CaseReply device_assurance_create_case(dispatch::Arg<"request", assurance::CreateCaseRequest> request) {
  return assurance::respond_case_result(assurance::create_case(*request));
}

}  // namespace velk::commands::device_assurance
