// The security posture commands of the pages. Each group of commands lives in
// its own file of this folder (posture.cpp, ...); this header declares or
// includes every handler of the family.
#pragma once

#include <string>
#include <vector>

#include "commands/security/persistence.h"
#include "dispatch/command_table.h"
#include "posture/config_profiles/config_profiles.h"
#include "posture/security_centre/security_centre.h"
#include "posture/security_posture/posture_report.h"

namespace velk::commands::security {

// The nine posture checks as one blocking task; a failed task gives the
// "posture_worker" report.
posture::PostureReport security_posture();

posture::SecurityCentreWindowsStatus security_centre_windows_status();
posture::SecurityCentreMacStatus security_centre_macos_status();
std::vector<posture::SystemExtensionItem> security_system_extensions();
std::vector<std::string> security_listening_ports();

Result<std::vector<posture::ConfigProfile>> security_config_profiles();

}  // namespace velk::commands::security

namespace velk::commands {
void register_security_commands(dispatch::CommandTable& t);
}  // namespace velk::commands
