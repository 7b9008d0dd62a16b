/*
 * Hands a remediation request to the quarantine code together with the services of the host it
 * runs on.
 */
#include "commands/security_centre_remediate/security_centre_remediate_commands.h"

namespace velk::commands::security_centre {

RemediateResult security_centre_remediate(dispatch::Arg<"request", RemediateRequest> request) {
  return remediation::security_centre_remediate(*request, remediation::host_remediation_services());
}

}  // namespace velk::commands::security_centre
