// The Authenticode check of a file, through the PowerShell runner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "shell/process_runner/powershell_runner.h"
#include "shell/process_runner/script_catalogue.h"

namespace velk {

struct SignatureInfo {
  // The signer certificate's subject as PowerShell gives it; absent without one.
  std::optional<std::string> publisher;
  // The signature status, in lower case, is exactly "valid".
  bool is_signed = false;
  // A valid signature whose signer's subject names Microsoft Corporation as
  // its organisation.
  bool microsoft_signed = false;
};

// The script run with the argument "Target".
extern const std::string_view kAuthenticodeScript;

// Runs the check; nothing when the run fails or its answer is not an object
// whose "ok" is true.
std::optional<SignatureInfo> authenticode_signature(std::string_view path, std::uint64_t timeout_secs);

// Reads the script's answer.
std::optional<SignatureInfo> signature_info_from_json(const JsonValue& value);

// True when the X.500 subject (as "CN=..., O=..., C=US", values possibly in
// double quotes) has an O attribute equal to "Microsoft Corporation",
// ignoring ASCII case.
bool subject_names_microsoft(std::string_view subject);

// The PowerShell scripts of this module (the script catalogue's table).
ScriptTable authenticode_scripts();

}  // namespace velk
