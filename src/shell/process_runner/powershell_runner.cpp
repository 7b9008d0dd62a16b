/*
 * Runs a PowerShell script and returns its result as a JSON value. The arguments become quoted
 * assignments in front of the script, the whole is wrapped in the envelope and encoded, and the
 * program runner starts powershell.exe with it. The captured text is then parsed, and a failure at
 * any of these steps comes back as an error text.
 */
#include "shell/process_runner/powershell_runner.h"

#include <fmt/format.h>

#include "velk/base/json/parse.h"
#include "velk/base/json/writer.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"

namespace velk {
namespace {

constexpr std::size_t kSnippetChars = 200;

// A name goes into the script unquoted, as $name, so a blank, quote or semicolon in it would
// change the code around it.
bool valid_parameter_name(std::string_view name) {
  for (char c : name) {
    const bool ok = is_ascii_alnum(c) || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Looks up the program runner at each call, so a test double installed for that one takes effect
// here too.
class HostPowerShellRunner final : public PowerShellRunner {
 public:
  Result<JsonValue> run(std::string_view script, const std::vector<ScriptArg>& args,
                        std::uint64_t timeout_secs) override {
    return powershell_run_with(program_runner(), script, args, timeout_secs);
  }
};

}  // namespace

std::string powershell_exe_path() {
  return join_windows_path({windows_root(), "System32", "WindowsPowerShell", "v1.0", "powershell.exe"});
}

// PowerShell expands neither $ nor backticks inside single quotes, so only quote characters need
// care: it's becomes 'it''s'.
std::string ps_single_quote(std::string_view value) {
  std::string out = "'";
  out.reserve(value.size() + 2);
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '\'') {
      out += "''";
      continue;
    }
    // U+2018..U+201B are E2 80 98..9B in UTF-8.
    if (c == '\xE2' && i + 2 < value.size() && value[i + 1] == '\x80' && value[i + 2] >= '\x98' &&
        value[i + 2] <= '\x9B') {
      const std::string_view quote = value.substr(i, 3);
      out.append(quote);
      out.append(quote);
      // Together with the loop's own step this passes all three bytes of the quote.
      i += 2;
      continue;
    }
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

Result<std::string> powershell_full_script(std::string_view script, const std::vector<ScriptArg>& args) {
  std::string assignments;
  for (const auto& arg : args) {
    if (!valid_parameter_name(arg.name)) return err(fmt::format("invalid PowerShell parameter name: {}", arg.name));
    // The prefix has already opened the script block, so the variables are set in the same scope
    // the script runs in. Target with C:\a gives: $Target = 'C:\a';
    assignments += fmt::format("${} = {}; ", arg.name, ps_single_quote(arg.value));
  }
  std::string full;
  full.reserve(kPowerShellPrefix.size() + assignments.size() + script.size() + kPowerShellSuffix.size());
  full.append(kPowerShellPrefix);
  full.append(assignments);
  full.append(script);
  full.append(kPowerShellSuffix);
  return full;
}

std::string powershell_encoded_command(std::string_view full_script) {
  // Base64 has no blanks or quotes, so the script crosses the command line without any escaping.
  return base64_encode(utf8_to_utf16le_bytes(full_script));
}

std::vector<std::string> powershell_arguments(std::string encoded_command) {
  return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand",
          std::move(encoded_command)};
}

Result<JsonValue> interpret_powershell_output(const ProgramOutput& output) {
  std::string_view text = trim_unicode_white_space(output.stdout_text);
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // The exit code counts only when there is no output; JSON that was printed is used even after a
  // non-zero code. A run that timed out after 5 s with both streams empty gives "PowerShell failed
  // (code -1): " and then the time-out note.
  if (text.empty()) {
    if (output.success) {
      return err(fmt::format("PowerShell returned empty stdout (code {}); stderr: {}", output.code,
                             output.stderr_text.empty() ? "(none)" : output.stderr_text));
    }
    return err(fmt::format("PowerShell failed (code {}): {}", output.code,
                           output.stderr_text.empty() ? "(no stderr)" : output.stderr_text));
  }
  auto value = json::parse(text);
  if (!value) return err(powershell_parse_failure(value.error(), text));
  return std::move(value).value();
}

std::string powershell_parse_failure(std::string_view reason, std::string_view output) {
  return fmt::format("PowerShell JSON parse failed: {}; stdout snippet: {}", reason,
                     first_code_points(output, kSnippetChars));
}

std::string powershell_compact_text(const JsonValue& value) {
  json::Writer w;
  w.value(value);
  return w.take();
}

Result<JsonValue> powershell_run_with(ProgramRunner& runner, std::string_view script,
                                      const std::vector<ScriptArg>& args, std::uint64_t timeout_secs) {
  auto full = powershell_full_script(script, args);
  // A bad parameter name ends the call before any program is started.
  if (!full) return Err{std::move(full).error()};
  auto output = runner.run(powershell_exe_path(), powershell_arguments(powershell_encoded_command(*full)),
                           timeout_secs);
  if (!output) return Err{std::move(output).error()};
  return interpret_powershell_output(*output);
}

template <>
PowerShellRunner& default_service<PowerShellRunner>() {
  // Built at the first call and kept until the program ends, so the returned reference stays
  // valid.
  static HostPowerShellRunner runner;
  return runner;
}

}  // namespace velk
