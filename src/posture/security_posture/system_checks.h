// Checks 3 to 8 of the posture: Windows Firewall, User Account Control,
// SmartScreen, the TPM, Secure Boot and Windows Update. Each runs one script
// and reads its answer with a pure function (the `_from` readings).
#pragma once

#include <string_view>

#include "posture/security_posture/defender_status.h"
#include "shell/process_runner/script_catalogue.h"

namespace velk::posture {

extern const std::string_view kFirewallScript;
extern const std::string_view kUacScript;
extern const std::string_view kSmartScreenScript;
extern const std::string_view kTpmScript;
extern const std::string_view kSecureBootScript;
extern const std::string_view kWindowsUpdateScript;

PostureCheck firewall_check_from(const Result<JsonValue>& answer);
PostureCheck uac_check_from(const Result<JsonValue>& answer);
PostureCheck smartscreen_check_from(const Result<JsonValue>& answer);
PostureCheck tpm_check_from(const Result<JsonValue>& answer);
PostureCheck secure_boot_check_from(const Result<JsonValue>& answer);
PostureCheck windows_update_check_from(const Result<JsonValue>& answer);

PostureCheck firewall_check();
PostureCheck uac_check();
PostureCheck smartscreen_check();
PostureCheck tpm_check();
PostureCheck secure_boot_check();
PostureCheck windows_update_check();

// The PowerShell scripts of this module (the script catalogue's table).
ScriptTable system_check_scripts();

}  // namespace velk::posture
