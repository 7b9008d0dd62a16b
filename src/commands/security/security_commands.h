// The security posture commands of the pages. Each group of commands lives in
// its own file of this folder (posture.cpp, ...) with its own register
// function, declared here and called by register_security_commands.
#pragma once

#include "dispatch/command_table.h"
#include "posture/security_posture/posture_report.h"

namespace velk::commands::security {

// The nine posture checks as one blocking task; a failed task gives the
// "posture_worker" report.
posture::PostureReport security_posture();

void register_posture_commands(dispatch::CommandTable& t);
void register_security_centre_commands(dispatch::CommandTable& t);
void register_config_profile_commands(dispatch::CommandTable& t);

}  // namespace velk::commands::security

namespace velk::commands {
void register_security_commands(dispatch::CommandTable& t);
}  // namespace velk::commands
