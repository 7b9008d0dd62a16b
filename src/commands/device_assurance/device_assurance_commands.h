// The device-assurance case commands: the workbench's status, the stored
// cases, opening a case, logging an event, a case's events and a device's
// passport.
#pragma once

#include <string>
#include <vector>

#include "assurance/case_store/case_operations.h"
#include "assurance/case_store/case_store.h"
#include "assurance/case_store/replies.h"
#include "commands/device_assurance/intake_commands.h"
#include "commands/device_assurance/preservation_commands.h"
#include "commands/device_assurance/workflow_commands.h"
#include "dispatch/args.h"
#include "dispatch/command_table.h"

namespace velk::commands::device_assurance {

assurance::CaseReply device_assurance_get_case(dispatch::Arg<"caseId", std::string> case_id);
assurance::CaseReply device_assurance_create_case(dispatch::Arg<"request", assurance::CreateCaseRequest> request);

}  // namespace velk::commands::device_assurance

namespace velk::commands {
void register_device_assurance_commands(dispatch::CommandTable& t);
}  // namespace velk::commands
