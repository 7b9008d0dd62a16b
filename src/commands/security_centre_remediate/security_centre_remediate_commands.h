// The security-centre remediation command.
#pragma once

#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "quarantine/security_centre_remediate/security_centre_remediate.h"

namespace velk::commands::security_centre {

using remediation::RemediateRequest;
using remediation::RemediateResult;

// A refusal comes back as an ordinary result with its reason, not as a dispatch error; a request
// that does not decode is rejected before this runs.
RemediateResult security_centre_remediate(dispatch::Arg<"request", RemediateRequest> request);

}  // namespace velk::commands::security_centre

namespace velk::commands {
void register_security_centre_remediate_commands(dispatch::CommandTable& t);
}  // namespace velk::commands
