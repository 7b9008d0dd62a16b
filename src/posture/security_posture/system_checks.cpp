/*
 * Judges six Windows protection settings, each by sending a fixed PowerShell script and turning
 * its JSON answer into a PostureCheck. Most scripts catch their own errors and report them as
 * __error, so a cmdlet failure usually arrives as a normal answer, while a failed Result means the
 * run itself gave nothing to read. The readers keep these cases away from a pass or fail verdict,
 * using unknown or, where the hardware or firmware lacks the feature, not applicable. They touch
 * no shared state, so the checks can run in any order and the readers can be tried with made-up
 * answers.
 */
#include "posture/security_posture/system_checks.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "posture/security_posture/reading.h"
#include "velk/base/strings.h"

namespace velk::posture {

// Stop makes cmdlet errors terminating; without it, catch would not see the non-terminating ones.
// This script sends no ok flag: success is the profiles themselves, and failure is one object with
// __error.
const std::string_view kFirewallScript = R"PS($ErrorActionPreference = 'Stop'
try { Get-NetFirewallProfile | Select-Object Name, Enabled } catch { [pscustomobject]@{ __error = $_.Exception.Message } })PS";

// The [int] casts make the values JSON numbers, which integer() needs; it does not parse text.
const std::string_view kUacScript = R"PS($ErrorActionPreference = 'Stop'
try {
  $p = Get-ItemProperty -Path 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Policies\System'
  [pscustomobject]@{ ok = $true; EnableLUA = [int]$p.EnableLUA; ConsentPromptBehaviorAdmin = [int]$p.ConsentPromptBehaviorAdmin; PromptOnSecureDesktop = [int]$p.PromptOnSecureDesktop }
} catch { [pscustomobject]@{ ok = $false; __error = $_.Exception.Message } })PS";

// Every read has its own try, so a missing registry key loses just that property and the others
// still arrive. There is no __error here; the reader works from whichever properties are present.
const std::string_view kSmartScreenScript = R"PS($ErrorActionPreference = 'Stop'
$o = [ordered]@{ ok = $true }
try { $o['ExplorerSmartScreenEnabled'] = [string](Get-ItemProperty -Path 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Explorer').SmartScreenEnabled } catch {}
try { $o['PolicyEnableSmartScreen'] = [int](Get-ItemProperty -Path 'HKLM:\SOFTWARE\Policies\Microsoft\Windows\System').EnableSmartScreen } catch {}
try { $o['ShellSmartScreenLevel'] = [string](Get-ItemProperty -Path 'HKLM:\SOFTWARE\Policies\Microsoft\Windows\System').ShellSmartScreenLevel } catch {}
try { $o['SmartScreenEnabled'] = [string](Get-ItemProperty -Path 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Explorer' -Name SmartScreenEnabled).SmartScreenEnabled } catch {}
[pscustomobject]$o)PS";

// The casts give the reader the exact types it tests for: flag() accepts only booleans and text()
// only strings.
const std::string_view kTpmScript = R"PS($ErrorActionPreference = 'Stop'
try {
  $t = Get-Tpm
  [pscustomobject]@{ ok = $true; TpmPresent = [bool]$t.TpmPresent; TpmReady = [bool]$t.TpmReady; TpmEnabled = [bool]$t.TpmEnabled; TpmActivated = [bool]$t.TpmActivated; ManufacturerIdTxt = [string]$t.ManufacturerIdTxt; ManufacturerVersion = [string]$t.ManufacturerVersion }
} catch { [pscustomobject]@{ ok = $false; __error = $_.Exception.Message } })PS";

// Confirm-SecureBootUEFI returns false when Secure Boot is off but throws where the platform does
// not support it. The catch keeps those two outcomes apart.
const std::string_view kSecureBootScript = R"PS($ErrorActionPreference = 'Stop'
try { [pscustomobject]@{ ok = $true; SecureBoot = [bool](Confirm-SecureBootUEFI) } } catch { [pscustomobject]@{ ok = $false; __error = $_.Exception.Message } })PS";

// Counts every software update that is neither installed nor hidden, but copies no more than eight
// titles. PendingCount can therefore be larger than the title list: 12 pending updates give a
// count of 12 and 8 titles.
const std::string_view kWindowsUpdateScript = R"PS($ErrorActionPreference = 'Stop'
try {
  $session = New-Object -ComObject Microsoft.Update.Session
  $searcher = $session.CreateUpdateSearcher()
  $found = $searcher.Search("IsInstalled=0 and Type='Software' and IsHidden=0")
  $titles = @()
  $i = 0
  foreach ($u in $found.Updates) { if ($i -ge 8) { break }; $titles += [string]$u.Title; $i++ }
  [pscustomobject]@{ ok = $true; PendingCount = [int]$found.Updates.Count; SampleTitles = $titles }
} catch { [pscustomobject]@{ ok = $false; __error = $_.Exception.Message } })PS";

namespace {

// Time limits in seconds for one script run. The update search has its own, shorter one.
constexpr std::uint64_t kTimeoutSecs = 30;
constexpr std::uint64_t kWindowsUpdateTimeoutSecs = 25;

// The check's identity, shared by every outcome.
struct CheckId {
  std::string_view id;
  std::string_view label;
  std::uint32_t weight;
  // The states used in this file are pass, warn and fail. A pass carries no fix text, and
  // auto_fixable stays false unless the caller sets it, which the firewall check does.
  PostureCheck make(std::string_view state, std::string_view detail, std::optional<std::string_view> fix = {},
                    bool auto_fixable = false) const {
    return make_posture_check(id, label, state, detail, weight, fix, auto_fixable);
  }
  // For a check that could not be judged; the reason says why, and the weight is still handed on.
  PostureCheck unknown(std::string_view reason) const { return unknown_check(id, label, weight, reason); }
  // For a feature the machine does not offer, as opposed to one that is there but could not be
  // read.
  PostureCheck not_applicable(std::string_view reason) const {
    return not_applicable_check(id, label, weight, reason);
  }
};

// The ids, labels and weights are set once here so that all outcomes of a check agree on them. The
// six weights add up to 58 (12 + 10 + 8 + 8 + 10 + 10).
constexpr CheckId kFirewall{"firewall", "Windows Firewall", 12};
constexpr CheckId kUac{"uac", "User Account Control", 10};
constexpr CheckId kSmartScreen{"smartscreen", "SmartScreen", 8};
constexpr CheckId kTpm{"tpm", "Trusted Platform Module", 8};
constexpr CheckId kSecureBoot{"secure_boot", "Secure Boot", 10};
constexpr CheckId kWindowsUpdate{"windows_update", "Windows Update status", 10};

// Only a real boolean true counts. A missing flag, or one sent as text or a number, is treated as
// a failed script. Callers make sure first that the answer is an object.
bool ok_is_true(const JsonValue& v) {
  const JsonValue* ok = v.find("ok");
  return ok != nullptr && ok->is_bool() && ok->as_bool();
}

// Gives nothing when the key is missing or not text, so callers can put their own default reason
// in its place.
std::optional<std::string> error_text(const JsonValue& v) {
  const JsonValue* e = v.find("__error");
  if (e != nullptr && e->is_string()) return e->as_string();
  return std::nullopt;
}

// An unsigned value above INT64_MAX gives nothing, as the cast would otherwise turn it negative.
// Text such as "1" is not converted.
std::optional<std::int64_t> integer(const JsonValue* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_int()) return v->as_int();
  if (v->is_uint() && v->as_uint() <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v->as_uint());
  return std::nullopt;
}

// Missing, non-text and empty values all come out as an empty string, which the SmartScreen check
// reads as no information.
std::string text_or_empty(const JsonValue* v) { return v != nullptr && v->is_string() ? v->as_string() : std::string(); }

// Enabled may arrive as a boolean, a number or text, depending on how it was serialised. As a
// number only 1 means on, because the cmdlet's type also has a not-configured value that is not
// zero. Anything unrecognised counts as off.
bool profile_on(const JsonValue* v) {
  if (v == nullptr) return false;
  if (v->is_bool()) return v->as_bool();
  if (v->is_uint()) return v->as_uint() == 1;
  if (v->is_string()) {
    const std::string& s = v->as_string();
    return s == "1" || equals_ignore_ascii_case(s, "true") || equals_ignore_ascii_case(s, "enabled");
  }
  return false;
}

}  // namespace

// Sorts the profiles into on and off and judges by which list is empty. With Domain and Private on
// and Public off, the result is a warning that names both groups.
PostureCheck firewall_check_from(const Result<JsonValue>& answer) {
  if (!answer) return kFirewall.unknown(answer.error());
  if (answer->is_object()) {
    // This has to come before the profiles are read. The error object would otherwise pass for a
    // lone profile named "?" that is off, and the check would fail where it should be unknown.
    if (auto e = error_text(*answer)) return kFirewall.unknown("Get-NetFirewallProfile failed: " + *e);
  }
  std::vector<std::string> on;
  std::vector<std::string> off;
  auto take = [&](const JsonValue& p) {
    // An entry that is not an object is counted as off, so an unreadable profile cannot help the
    // check to pass.
    if (!p.is_object()) {
      off.emplace_back("?");
      return;
    }
    const JsonValue* name = key_or(p, "Name", "name");
    std::string n = name != nullptr && name->is_string() ? name->as_string() : std::string("?");
    (profile_on(key_or(p, "Enabled", "enabled")) ? on : off).push_back(std::move(n));
  };
  if (answer->is_array()) {
    for (const JsonValue& p : answer->as_array()) take(p);
  } else {
    take(*answer);
  }
  // Must precede the next test: with no profiles at all, the off list is empty too and the check
  // would pass.
  if (on.empty() && off.empty()) return kFirewall.unknown("No firewall profiles returned.");
  if (off.empty()) return kFirewall.make("pass", "All profiles enabled (" + join(on, ", ") + ")", std::nullopt, true);
  if (on.empty())
    return kFirewall.make("fail", "Firewall profiles are off: " + join(off, ", ") + ".",
                          "Turn the Windows Firewall on for every network profile.", true);
  return kFirewall.make("warn", "Disabled profiles: " + join(off, ", ") + ". Enabled: " + join(on, ", ") + ".",
                        "Enable the Windows Firewall for Domain, Private, and Public profiles.", true);
}

// The tests run from the most serious setting down and the first match decides. For example,
// EnableLUA=0 fails whatever the consent value is, while EnableLUA=1 with
// ConsentPromptBehaviorAdmin=5 matches no test and passes.
PostureCheck uac_check_from(const Result<JsonValue>& answer) {
  if (!answer) return kUac.unknown(answer.error());
  if (!answer->is_object() || !ok_is_true(*answer)) {
    return kUac.unknown(answer->is_object() ? error_text(*answer).value_or("registry read failed")
                                            : std::string("registry read failed"));
  }
  // -1 marks a value that is absent or not an integer. It keeps that case apart from a stored 0,
  // which the tests below treat as a failure.
  const std::int64_t a = integer(answer->find("EnableLUA")).value_or(-1);
  const std::int64_t b = integer(answer->find("ConsentPromptBehaviorAdmin")).value_or(-1);
  const std::int64_t c = integer(answer->find("PromptOnSecureDesktop")).value_or(-1);
  const std::string s =
      fmt::format("EnableLUA={}, ConsentPromptBehaviorAdmin={}, PromptOnSecureDesktop={}.", a, b, c);
  if (a == 0)
    return kUac.make("fail", "UAC is disabled. " + s,
                     "Re-enable UAC (EnableLUA=1). Do not leave admin elevation silent.");
  if (b == 0)
    return kUac.make("fail", "UAC never notifies for admin elevation. " + s,
                     "Set ConsentPromptBehaviorAdmin to at least 2 (prompt for consent).");
  if (b == 1 || b == 3)
    return kUac.make("warn", "UAC prompts without secure desktop. " + s,
                     "Prefer ConsentPromptBehaviorAdmin=2 or 5 with PromptOnSecureDesktop=1.");
  return kUac.make("pass", s);
}

// Combines three settings: the Explorer value, the policy switch and the policy level. One sign of
// off is enough to fail, one sign of on is enough to pass when nothing says off, and other values
// give a warning.
PostureCheck smartscreen_check_from(const Result<JsonValue>& answer) {
  if (!answer) return kSmartScreen.unknown(answer.error());
  const JsonValue& v = *answer;
  const JsonValue* explorer = v.find("ExplorerSmartScreenEnabled");
  // The second key is used only when the first is absent. A first key that is present but empty is
  // kept as empty text.
  const std::string e = text_or_empty(explorer != nullptr ? explorer : v.find("SmartScreenEnabled"));
  // Stays empty when the policy value is missing, and an empty optional equals neither 0 nor 1, so
  // a missing policy speaks for neither side below.
  const std::optional<std::int64_t> p = integer(v.find("PolicyEnableSmartScreen"));
  const std::string l = text_or_empty(v.find("ShellSmartScreenLevel"));
  const std::string s = fmt::format("SmartScreenEnabled='{}', PolicyEnableSmartScreen={}, ShellSmartScreenLevel='{}'.",
                                    e, p ? fmt::format("Some({})", *p) : std::string("None"), l);
  const bool disabled = equals_ignore_ascii_case(e, "off") || p == 0 || equals_ignore_ascii_case(l, "off");
  const bool enabled = equals_ignore_ascii_case(e, "requireadmin") || equals_ignore_ascii_case(e, "warn") ||
                       equals_ignore_ascii_case(e, "on") || p == 1 || equals_ignore_ascii_case(l, "warn") ||
                       equals_ignore_ascii_case(l, "block");
  // Off is tested before on because both can be true at once: Explorer "RequireAdmin" with policy
  // 0 sets both flags, and the check must fail.
  if (disabled)
    return kSmartScreen.make("fail", "SmartScreen appears disabled. " + s,
                             "Enable SmartScreen in Windows Security > App & browser control.");
  if (enabled) return kSmartScreen.make("pass", s);
  // Reached when something was read but matched no known word or number, such as a policy value of
  // 2.
  if (!e.empty() || p || !l.empty())
    return kSmartScreen.make("warn", "SmartScreen state ambiguous. " + s,
                             "Confirm SmartScreen is On / Warn in Windows Security.");
  return kSmartScreen.unknown("No SmartScreen policy keys readable. " + s);
}

// Separates three cases: the script failed, the machine has no TPM, and a TPM is there but may not
// be usable. A missing TPM is not held against the machine.
PostureCheck tpm_check_from(const Result<JsonValue>& answer) {
  if (!answer) return kTpm.unknown(answer.error());
  const JsonValue& v = *answer;
  if (!v.is_object() || !ok_is_true(v)) {
    const std::string reason = (v.is_object() ? error_text(v) : std::nullopt).value_or("Get-Tpm failed");
    // contains_any compares exactly, so the reason is lowered first and the words must stay in
    // lower case. The original spelling is kept for the message.
    if (contains_any(to_lower_ascii(reason), {"not supported", "not present", "no tpm"}))
      return kTpm.not_applicable("No TPM available on this hardware (" + reason + ").");
    return kTpm.unknown(reason);
  }
  // A missing or non-boolean property reads as false.
  auto flag = [&](std::string_view key) {
    const JsonValue* f = v.find(key);
    return f != nullptr && f->is_bool() && f->as_bool();
  };
  // A missing text shows as "?" in the detail line and has no effect on the verdict.
  auto text = [&](std::string_view key) {
    const JsonValue* t = v.find(key);
    return t != nullptr && t->is_string() ? t->as_string() : std::string("?");
  };
  const bool present = flag("TpmPresent");
  const bool ready = flag("TpmReady");
  const bool enabled = flag("TpmEnabled");
  const std::string t = fmt::format("present={}, ready={}, enabled={}, activated={}, mfg={} {}.", present, ready,
                                    enabled, flag("TpmActivated"), text("ManufacturerIdTxt"),
                                    text("ManufacturerVersion"));
  // Comes before the ready test, since a machine without a TPM also reports ready=false and would
  // get a warning about a chip it does not have.
  if (!present) return kTpm.not_applicable("TPM not present on this machine. " + t);
  // Both flags are needed: ready=true with enabled=false still gives the warning.
  if (ready && enabled) return kTpm.make("pass", t);
  return kTpm.make("warn", "TPM present but not fully ready. " + t,
                   "Clear/init TPM in firmware or tpm.msc if BitLocker/Windows Hello is required.");
}

// Secure Boot that is off is a failure, while firmware that cannot answer is not applicable. The
// wording of the error tells the two apart, so the word lists here decide the outcome.
PostureCheck secure_boot_check_from(const Result<JsonValue>& answer) {
  if (!answer) {
    // The run's own error is searched as well, with a shorter list than the one used for the
    // cmdlet's message.
    if (contains_any(to_lower_ascii(answer.error()), {"not supported", "secure boot"}))
      return kSecureBoot.not_applicable(answer.error());
    return kSecureBoot.unknown(answer.error());
  }
  const JsonValue& v = *answer;
  // Once the script reports ok, the cmdlet did answer, so anything other than true is taken as
  // off.
  if (v.is_object() && ok_is_true(v)) {
    const JsonValue* on = v.find("SecureBoot");
    if (on != nullptr && on->is_bool() && on->as_bool()) return kSecureBoot.make("pass", "Secure Boot is enabled (UEFI).");
    return kSecureBoot.make("fail", "Secure Boot is off on a UEFI system.",
                            "Enable Secure Boot in firmware setup if the client hardware supports it.");
  }
  const std::string reason = (v.is_object() ? error_text(v) : std::nullopt).value_or("Confirm-SecureBootUEFI failed");
  // One matching word anywhere in the lowered text is enough. "Cmdlet not supported on this
  // platform", for instance, matches twice and gives not applicable.
  if (contains_any(to_lower_ascii(reason),
                   {"cmdlet", "not supported", "secure boot", "firmware", "uefi", "privileged", "unauthorized"}))
    return kSecureBoot.not_applicable("Secure Boot cannot be confirmed on this firmware path (" + reason + ").");
  return kSecureBoot.unknown(reason);
}

// The verdict depends on the count alone: 0 passes, 1 to 5 warns and 6 or more fails. The titles
// serve only as examples in the detail.
PostureCheck windows_update_check_from(const Result<JsonValue>& answer) {
  if (!answer) return kWindowsUpdate.unknown(answer.error());
  const JsonValue& v = *answer;
  if (!v.is_object() || !ok_is_true(v)) {
    return kWindowsUpdate.unknown(
        (v.is_object() ? error_text(v) : std::nullopt).value_or("Microsoft.Update.Session failed"));
  }
  const JsonValue* count = v.find("PendingCount");
  const std::uint64_t n = count != nullptr && count->is_uint() ? count->as_uint() : 0;
  std::vector<std::string> titles;
  if (const JsonValue* list = v.find("SampleTitles"); list != nullptr && list->is_array()) {
    // Entries that are not text are left out, so join receives strings only.
    for (const JsonValue& t : list->as_array())
      if (t.is_string()) titles.push_back(t.as_string());
  }
  // Starts with a space because it is appended to a finished sentence, and stays empty without
  // titles so that no bare "Examples:" appears.
  const std::string x = titles.empty() ? std::string() : " Examples: " + join(titles, " \u00b7 ");
  if (n == 0) return kWindowsUpdate.make("pass", "No pending software updates reported." + x);
  if (n <= 5)
    return kWindowsUpdate.make("warn", fmt::format("{} pending update(s).", n) + x,
                               "Install pending updates from Settings > Windows Update.");
  return kWindowsUpdate.make("fail", fmt::format("{} pending update(s) \u2014 machine is behind.", n) + x,
                             "Bring Windows Update current before leaving site.");
}

// The live entry points only pair a script with its reader and time limit; a failed run goes
// straight into the reader, which turns it into a check.
PostureCheck firewall_check() { return firewall_check_from(powershell_run(kFirewallScript, {}, kTimeoutSecs)); }
PostureCheck uac_check() { return uac_check_from(powershell_run(kUacScript, {}, kTimeoutSecs)); }
PostureCheck smartscreen_check() { return smartscreen_check_from(powershell_run(kSmartScreenScript, {}, kTimeoutSecs)); }
PostureCheck tpm_check() { return tpm_check_from(powershell_run(kTpmScript, {}, kTimeoutSecs)); }
PostureCheck secure_boot_check() { return secure_boot_check_from(powershell_run(kSecureBootScript, {}, kTimeoutSecs)); }
// Uses the update search's own limit, not the one shared by the other five.
PostureCheck windows_update_check() {
  return windows_update_check_from(powershell_run(kWindowsUpdateScript, {}, kWindowsUpdateTimeoutSecs));
}

}  // namespace velk::posture

// The scripts this file sends to PowerShell.
velk::ScriptTable velk::posture::system_check_scripts() {
  // Lists the same constants that the checks above send, so the catalogue and the scripts in use
  // cannot drift apart. A script added to this file needs an entry here to be listed.
  return {
      product_script("posture.firewall", kFirewallScript, "security_posture"),
      product_script("posture.uac", kUacScript, "security_posture"),
      product_script("posture.smartscreen", kSmartScreenScript, "security_posture"),
      product_script("posture.tpm", kTpmScript, "security_posture"),
      product_script("posture.secure_boot", kSecureBootScript, "security_posture"),
      product_script("posture.windows_update", kWindowsUpdateScript, "security_posture"),
  };
}
