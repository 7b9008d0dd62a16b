// The PowerShell runner: wraps a script in a fixed envelope that makes Windows
// PowerShell print one compact JSON document, starts powershell.exe through
// the program runner and parses what it printed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "shell/process_runner/program_runner.h"
#include "support/service.h"
#include "velk/base/json/codec.h"
#include "velk/base/json/value.h"
#include "velk/base/result.h"

namespace velk {

class PowerShellRunner;
template <>
PowerShellRunner& default_service<PowerShellRunner>();

// A JSON value; objects keep the order in which the output gave their keys.
using JsonValue = json::Value;

// One named script argument; it becomes the variable $name of the script.
struct ScriptArg {
  std::string name;   // ASCII letters, digits and "_" only
  std::string value;
};

class PowerShellRunner {
 public:
  virtual ~PowerShellRunner() = default;
  virtual Result<JsonValue> run(std::string_view script, const std::vector<ScriptArg>& args,
                                std::uint64_t timeout_secs) = 0;
};

// The runner in use: this machine's, or a test double installed with
// velk::ScopedOverride<velk::PowerShellRunner>.
inline PowerShellRunner& powershell_runner() { return service<PowerShellRunner>(); }

inline Result<JsonValue> powershell_run(std::string_view script, const std::vector<ScriptArg>& args,
                                        std::uint64_t timeout_secs) {
  return powershell_runner().run(script, args, timeout_secs);
}

// The envelope around every script.
inline constexpr std::string_view kPowerShellPrefix =
    "$ProgressPreference = 'SilentlyContinue'; try { [Console]::OutputEncoding = New-Object "
    "System.Text.UTF8Encoding $false } catch {}; $OutputEncoding = New-Object System.Text.UTF8Encoding $false; "
    "$__velk = & { ";
inline constexpr std::string_view kPowerShellSuffix =
    " }; if ($null -eq $__velk) { $__velk = [pscustomobject]@{ ok = $false; __error = 'empty PowerShell pipeline "
    "output' } }; $__velk | ConvertTo-Json -Compress -Depth 6";

// The Windows root, "System32", "WindowsPowerShell", "v1.0", "powershell.exe".
std::string powershell_exe_path();

// `value` as a PowerShell single-quoted literal: every quote character that
// PowerShell honours (U+0027 and U+2018 to U+201B) is doubled.
std::string ps_single_quote(std::string_view value);

// Prefix, one "$name = 'value'; " per argument, script, suffix; or
// "invalid PowerShell parameter name: " + name for the first bad name.
Result<std::string> powershell_full_script(std::string_view script, const std::vector<ScriptArg>& args);

// Base64 of the UTF-16LE bytes of `full_script`, for -EncodedCommand.
std::string powershell_encoded_command(std::string_view full_script);

// "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
// "-EncodedCommand", encoded.
std::vector<std::string> powershell_arguments(std::string encoded_command);

// Reads the JSON value out of a finished PowerShell run, or the failure text
// for empty output or output that is not one JSON value.
Result<JsonValue> interpret_powershell_output(const ProgramOutput& output);

// "PowerShell JSON parse failed: " + reason + "; stdout snippet: " + the
// first 200 characters of `output`.
std::string powershell_parse_failure(std::string_view reason, std::string_view output);

// The value as the compact JSON text PowerShell printed it in.
std::string powershell_compact_text(const JsonValue& value);

// A script's answer read straight into the record T that the script prints
// (its envelope). A value T does not accept (a missing key, a key given
// twice, a wrong type) fails as output that is not JSON does, with the
// value's compact text as the snippet; a runner failure passes unchanged.
template <json::Record T>
Result<T> powershell_record(const Result<JsonValue>& answer) {
  if (!answer) return Err{answer.error()};
  auto record = json::decode<T>(*answer);
  if (!record) return err(powershell_parse_failure(record.error(), powershell_compact_text(*answer)));
  return std::move(record).value();
}

// The whole run through a given program runner.
Result<JsonValue> powershell_run_with(ProgramRunner& runner, std::string_view script,
                                      const std::vector<ScriptArg>& args, std::uint64_t timeout_secs);

}  // namespace velk
