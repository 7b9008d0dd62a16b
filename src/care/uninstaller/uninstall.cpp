/*
 * Turns an application id into a PowerShell run that removes the application, and answers with an
 * ActionResult. An "appx:" id goes to a package removal once its name passes a check. A registry
 * id is normalised and held to the Uninstall roots, one script looks up its uninstall strings, and
 * a second script starts the chosen one. A refusal or failure returns early with ok false, so the
 * second script runs only after a lookup that gave a non-blank string. The vendor's own exit code,
 * printed by that script, decides the final answer.
 */
#include "care/uninstaller/uninstall.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

#include "shell/process_runner/powershell_runner.h"
#include "shell/process_runner/program_runner.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"

namespace velk::care {

namespace {

constexpr std::string_view kUnknownIdSummary =
    "Refused \xE2\x80\x94 Windows uninstall id must be reg:\xE2\x80\xA6 or appx:\xE2\x80\xA6";
constexpr std::string_view kCommandName = "software_uninstall_app";

constexpr std::array<std::string_view, 4> kUninstallRoots = {
    "HKLM:\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\",
    "HKLM:\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\",
    "HKCU:\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\",
    "HKCU:\\SOFTWARE\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\",
};

// Exclusive bound, measured after the provider prefix has been shortened: 511 bytes pass, 512 are
// refused.
constexpr std::size_t kMaxKeyBytes = 512;
constexpr std::uint64_t kLookupTimeoutSecs = 30;
// Fifteen minutes, because the launch script waits for the uninstaller to end, not just to start.
constexpr std::uint64_t kVendorTimeoutSecs = 900;
constexpr std::uint64_t kAppxTimeoutSecs = 300;

// Both branches print the same four properties, so success and failure decode into one record. The
// [string] casts turn a missing registry value into "", which is why the caller tests for blank
// and not just for null. -LiteralPath keeps brackets in a key name from being read as wildcards.
constexpr std::string_view kLookupScript =
    "$ErrorActionPreference = 'Stop'\n"
    "try {\n"
    "  $p = Get-ItemProperty -LiteralPath $Key -ErrorAction Stop\n"
    "  [pscustomobject]@{ Quiet = [string]$p.QuietUninstallString; Normal = [string]$p.UninstallString; "
    "Name = [string]$p.DisplayName; Error = $null }\n"
    "} catch {\n"
    "  [pscustomobject]@{ Quiet = $null; Normal = $null; Name = $null; Error = $_.Exception.Message }\n"
    "}";

constexpr std::string_view kLaunchSteps =
    "\n"
    "if ($line -match '^\\\"([^\\\"]+)\\\"\\s*(.*)$') { $exe = $Matches[1]; $rest = $Matches[2] }\n"
    "elseif ($line -match '^(\\S+)\\s*(.*)$') { $exe = $Matches[1]; $rest = $Matches[2] }\n"
    "else { throw 'Could not parse uninstall string' }\n"
    "if ($exe -match '(?i)msiexec\\.exe$') { $exe = Join-Path $env:SystemRoot 'System32\\msiexec.exe' }\n"
    "if ([string]::IsNullOrWhiteSpace($rest)) {\n"
    "  $proc = Start-Process -FilePath $exe -Wait -PassThru -WindowStyle Hidden\n"
    "} else {\n"
    "  $proc = Start-Process -FilePath $exe -ArgumentList $rest -Wait -PassThru -WindowStyle Hidden\n"
    "}\n"
    "if ($null -eq $proc) { throw 'Start-Process returned null' }\n"
    "'exit=' + $proc.ExitCode\n";

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: it would match at every position and
// the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  std::size_t at = 0;
  while ((at = text.find(from, at)) != std::string::npos) {
    text.replace(at, from.size(), to);
    at += to.size();
  }
  return text;
}

// The root with "HKLM:"/"HKCU:" written as the hive's long name.
std::string long_hive_form(std::string_view root) {
  std::string out(root);
  // Dropping five characters removes "HKLM:" but keeps the backslash, giving
  // "HKEY_LOCAL_MACHINE\SOFTWARE\...".
  if (out.starts_with("HKLM:")) return "HKEY_LOCAL_MACHINE" + out.substr(5);
  if (out.starts_with("HKCU:")) return "HKEY_CURRENT_USER" + out.substr(5);
  return out;
}

// Compares in upper case because registry key names ignore case. Each root ends in a backslash, so
// a sibling key such as "...\CurrentVersion\UninstallOther" does not match.
bool under_uninstall_root(std::string_view key) {
  const std::string upper = to_upper_ascii(key);
  for (std::string_view root : kUninstallRoots) {
    if (upper.starts_with(to_upper_ascii(root)) || upper.starts_with(to_upper_ascii(long_hive_form(root)))) {
      return true;
    }
  }
  return false;
}

bool valid_appx_name(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  for (char c : name) {
    if (!is_ascii_alnum(c) && c != '.' && c != '-' && c != '_') return false;
  }
  return true;
}

// -NonInteractive makes a prompt fail instead of waiting for input, and -NoProfile keeps profile
// scripts out of the run. The script has to stay last, since PowerShell takes all that follows
// -Command as the command.
std::vector<std::string> command_arguments(std::string script) {
  return {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", std::move(script)};
}

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

// The id must begin with "appx:" or "AppX:"; both are five characters long, which the first substr
// relies on.
ActionResult remove_appx_package(std::string_view id) {
  const std::string_view named = id.substr(5);
  // A repeated lower-case prefix is dropped too: "AppX:appx:Example.App" is checked and removed as
  // "Example.App".
  const std::string_view checked = named.starts_with("appx:") ? named.substr(5) : named;
  if (!valid_appx_name(checked)) {
    return ActionResult{false, "Refused \xE2\x80\x94 invalid AppX package name.", std::string(named),
                        "Remove-AppxPackage"};
  }
  // The name that passed the check is the one removed.
  const std::string command = "Remove-AppxPackage -Package " + std::string(checked);
  // -ErrorAction Stop makes a failed removal end the script before 'OK'; otherwise PowerShell
  // could carry on to the next statement.
  const std::string script =
      "Remove-AppxPackage -Package " + ps_single_quote(checked) + " -ErrorAction Stop; 'OK'";
  auto run = run_allowlisted_program(powershell_exe_path(), command_arguments(script), kAppxTimeoutSecs);
  if (!run) return ActionResult{false, "Remove-AppxPackage failed to start.", run.error(), command};
  ActionResult out;
  out.ok = run->success;
  out.summary = run->success ? "Removed AppX package " + std::string(checked) + "."
                             : std::string("Remove-AppxPackage did not succeed.");
  out.detail = trimmed(run->stdout_text + "\n" + run->stderr_text);
  out.command = command;
  return out;
}

bool non_blank(const std::optional<std::string>& value) {
  return value && !trim_white_space(*value).empty();
}

// The uninstaller's exit code the launch script printed last as "exit=N".
std::optional<std::int64_t> reported_exit_code(std::string_view output) {
  std::optional<std::int64_t> code;
  for (std::string_view line : split(output, '\n')) {
    // Windows programs end lines with "\r\n", so a '\r' can remain after the split, and the parse
    // below accepts nothing behind the number.
    line = trim_ascii(line);
    if (!line.starts_with("exit=")) continue;
    line.remove_prefix(5);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
    // A later "exit=" line replaces an earlier one even when it is malformed: "exit=0" followed by
    // "exit=1x" yields no code.
    code = (ec == std::errc{} && end == line.data() + line.size()) ? std::optional(value) : std::nullopt;
  }
  return code;
}

// Zero is not the sole success: 3010 and 1641 count as well.
bool vendor_exit_succeeded(std::int64_t code) { return code == 0 || code == 3010 || code == 1641; }

// Quoting makes the registry string one literal, so a $ in it is not expanded. The Stop preference
// comes first so that a failing Start-Process ends the script without an "exit=" line.
std::string vendor_launch_script(std::string_view uninstall_string) {
  std::string script = "\n$ErrorActionPreference = 'Stop'\n$line = ";
  script += ps_single_quote(uninstall_string);
  script += kLaunchSteps;
  return script;
}

}  // namespace

std::optional<std::string> normalize_uninstall_key(std::string_view id) {
  std::string_view text = trim_white_space(id);
  if (text.starts_with("reg:")) text.remove_prefix(4);
  std::string key = replace_all(std::string(text), "Microsoft.PowerShell.Core\\Registry::HKEY_LOCAL_MACHINE\\", "HKLM:\\");
  key = replace_all(std::move(key), "Microsoft.PowerShell.Core\\Registry::HKEY_CURRENT_USER\\", "HKCU:\\");
  key = replace_all(std::move(key), "/", "\\");
  if (!under_uninstall_root(key)) return std::nullopt;
  // A key can begin with a root and still climb out, as "...\Uninstall\..\Run" does, so ".." is
  // refused anywhere, even within a name such as "App..1".
  if (key.size() >= kMaxKeyBytes || key.find("..") != std::string::npos) return std::nullopt;
  return key;
}

ActionResult uninstall_application(std::string_view id) {
  if (id.starts_with("appx:") || id.starts_with("AppX:")) return remove_appx_package(id);
  // A bare "HKLM:\..." key without "reg:" is accepted if it normalises. An id that has the prefix
  // but does not normalise passes on to the next check, which gives the more exact refusal.
  if (!id.starts_with("reg:") && !normalize_uninstall_key(id)) {
    return ActionResult{false, std::string(kUnknownIdSummary), std::string(id), std::string(kCommandName)};
  }
  const std::optional<std::string> key = normalize_uninstall_key(id);
  if (!key) {
    return ActionResult{false, "Refused \xE2\x80\x94 registry key outside Uninstall hives.", std::string(id),
                        std::string(kCommandName)};
  }
  const std::string lookup_command = "Get-ItemProperty " + *key;
  auto lookup = powershell_record<UninstallLookup>(powershell_run(kLookupScript, {{"Key", *key}}, kLookupTimeoutSecs));
  if (!lookup) {
    return ActionResult{false, "Could not read uninstall strings from registry.", lookup.error(), lookup_command};
  }
  // The lookup script catches its own exception, so an unreadable key arrives as a good record
  // with Error set; the check above handles a failed run or record.
  if (lookup->Error && !lookup->Error->empty()) {
    return ActionResult{false, "Registry uninstall key unreadable.", *lookup->Error, lookup_command};
  }
  const std::string label = lookup->Name ? *lookup->Name : *key;
  const std::string line = non_blank(lookup->Quiet) ? *lookup->Quiet : lookup->Normal.value_or("");
  if (trim_white_space(line).empty()) {
    return ActionResult{false, "No QuietUninstallString / UninstallString for " + label + ".", *key,
                        std::string(kCommandName)};
  }
  const std::string command = "Start-Process (registry uninstall for " + label + ")";
  auto run = run_allowlisted_program(powershell_exe_path(), command_arguments(vendor_launch_script(line)),
                                     kVendorTimeoutSecs);
  if (!run) return ActionResult{false, "Could not start vendor uninstaller for " + label + ".", run.error(), command};
  // PowerShell ending well only says the launch script ran; the uninstaller's
  // own exit code says whether the uninstall did.
  const std::optional<std::int64_t> code = reported_exit_code(run->stdout_text);
  ActionResult out;
  // A run that printed no readable exit code counts as failed, even if PowerShell itself ended
  // well.
  out.ok = run->success && code && vendor_exit_succeeded(*code);
  out.summary = out.ok ? "Vendor uninstall finished for " + label + " (QuietUninstall preferred)."
                       : "Vendor uninstall reported failure for " + label + ".";
  out.detail = trimmed("key=" + *key + "\nstring=" + std::string(first_code_points(line, 200)) + "\n" +
                       run->stdout_text + "\n" + run->stderr_text);
  out.command = command;
  return out;
}

}  // namespace velk::care

// The scripts this file sends to PowerShell.
velk::ScriptTable velk::care::uninstall_scripts() {
  // The AppX text repeats the one built in remove_appx_package, so a change to either must be made
  // in both.
  return {
      product_script("uninstaller.lookup", kLookupScript, "software_uninstall_app", {{"Key", "HKLM:\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Example"}}),
      product_script("uninstaller.remove_appx", "Remove-AppxPackage -Package " + ps_single_quote("Example.App_1.0.0.0_x64__8wekyb3d8bbwe") + " -ErrorAction Stop; 'OK'", "software_uninstall_app", {}, ScriptForm::CommandLine),
      product_script("uninstaller.vendor_launch", vendor_launch_script("\"C:\\Program Files\\Example\\uninst.exe\" /S"), "software_uninstall_app", {}, ScriptForm::CommandLine),
  };
}
