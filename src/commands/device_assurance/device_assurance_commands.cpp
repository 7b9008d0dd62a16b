#include "commands/device_assurance/device_assurance_commands.h"

#include "assurance/case_store/case_store.h"
#include "commands/device_assurance/intake_commands.h"
#include "commands/device_assurance/workflow_commands.h"
#include "commands/device_assurance/preservation_commands.h"

namespace velk::commands::device_assurance {

assurance::DeviceAssuranceStatus device_assurance_status() { return assurance::assurance_status(); }

std::vector<assurance::DeviceCase> device_assurance_list_cases() { return assurance::list_all_cases(); }

assurance::CaseReply device_assurance_get_case(dispatch::Arg<"caseId", std::string> case_id) {
  return assurance::respond_case_result(assurance::load_case(*case_id));
}

assurance::CaseReply device_assurance_create_case(dispatch::Arg<"request", assurance::CreateCaseRequest> request) {
  return assurance::respond_case_result(assurance::create_case(*request));
}

Result<assurance::PassportEvent> device_assurance_append_event(
    dispatch::Arg<"request", assurance::AppendEventRequest> request) {
  return assurance::append_case_event(*request);
}

Result<std::vector<assurance::PassportEvent>> device_assurance_list_events(
    dispatch::Arg<"caseId", std::string> case_id) {
  return assurance::list_case_events(*case_id);
}

Result<assurance::DevicePassport> device_assurance_passport(dispatch::Arg<"deviceKey", std::string> device_key) {
  return assurance::device_passport(*device_key);
}

}  // namespace velk::commands::device_assurance
