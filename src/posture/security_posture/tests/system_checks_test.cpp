// Checks 3 to 8 read from canned answers of their scripts.
#include "posture/security_posture/system_checks.h"

#include <gtest/gtest.h>

#include <functional>

#include "posture/security_posture/tests/canned_answer.h"
#include "velk/base/json/parse.h"

namespace velk::posture {
namespace {

// Holds a Result and not plain JSON, so a run that failed outright fits in the same table as a
// parsed answer.
struct Case {
  Result<JsonValue> reading;
  std::string_view state;
  // A view, so its text must outlive the expect_cases call. String literals do, and so does a
  // string joined inside the call's own argument list, which lives until the call ends. In a table
  // stored in a variable first, such a joined string would be gone before use.
  std::string_view detail;
};

// Runs one check over its table. The id and weight must hold for every outcome, unknown included,
// because the report finds its order and its score from them.
void expect_cases(const std::function<PostureCheck(const Result<JsonValue>&)>& check, std::string_view id,
                  std::uint32_t weight, const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    const PostureCheck got = check(c.reading);
    EXPECT_EQ(got.state, c.state) << c.detail;
    EXPECT_EQ(got.detail, c.detail);
    EXPECT_EQ(got.id, id);
    EXPECT_EQ(got.weight, weight);
    // Pass and unknown must bring no remediation, warn and fail must bring one.
    EXPECT_EQ(got.remediation.has_value(), c.state == "warn" || c.state == "fail") << c.detail;
  }
}

// Some profiles off gives warn, all off gives fail. On is true, 1, "1", "Enabled" or "TRUE" in any
// case tested here; 2 and "2" count as off. An entry that is no object, such as the 5, also counts
// as off and is named by a question mark, so a malformed profile can't help the check to pass.
TEST(FirewallCheck, Profiles) {
  expect_cases(firewall_check_from, "firewall", 12,
               {
                   {answer(R"({"Name":"Domain","Enabled":1})"), "pass", "All profiles enabled (Domain)"},
                   {answer(R"([{"Name":"Domain","Enabled":true},{"Name":"Private","Enabled":false},)"
                           R"({"name":"Public","enabled":"TRUE"}])"),
                    "warn", "Disabled profiles: Private. Enabled: Domain, Public."},
                   {answer(R"([{"Name":"A","Enabled":"Enabled"},{"Name":"B","Enabled":"1"}])"), "pass",
                    "All profiles enabled (A, B)"},
                   {answer(R"([{"Name":"A","Enabled":"2"},{"Name":7,"Enabled":2},5])"), "fail",
                    "Firewall profiles are off: A, ?, ?."},
                   {answer("[]"), "unknown", "Unavailable: No firewall profiles returned."},
                   {answer(R"({"__error":"denied"})"), "unknown", "Unavailable: Get-NetFirewallProfile failed: denied"},
                   {err("no powershell"), "unknown", "Unavailable: no powershell"},
               });
  // The flag is set on a passing check too, so it doesn't mean that something needs fixing.
  EXPECT_TRUE(firewall_check_from(answer(R"({"Name":"Domain","Enabled":1})")).autoFixable);
}

// A value that is missing or not a number is shown as -1, which keeps it apart from a real 0. So
// EnableLUA "1" in quotes prints as -1, and an answer with only ok true passes, since no rule
// matches -1. EnableLUA 0 is tested before ConsentPromptBehaviorAdmin 0: with both at 0 the detail
// says that UAC is disabled. The ok flag must be a boolean; "true" as text reads as a failed
// query.
TEST(UacCheck, Rules) {
  const std::string s = "EnableLUA=1, ConsentPromptBehaviorAdmin=5, PromptOnSecureDesktop=0.";
  expect_cases(uac_check_from, "uac", 10,
               {
                   {answer(R"({"ok":true})"), "pass",
                    "EnableLUA=-1, ConsentPromptBehaviorAdmin=-1, PromptOnSecureDesktop=-1."},
                   {answer(R"({"ok":true,"EnableLUA":1,"ConsentPromptBehaviorAdmin":5,"PromptOnSecureDesktop":0})"),
                    "pass", s},
                   {answer(R"({"ok":true,"EnableLUA":0,"ConsentPromptBehaviorAdmin":0})"), "fail",
                    "UAC is disabled. EnableLUA=0, ConsentPromptBehaviorAdmin=0, PromptOnSecureDesktop=-1."},
                   {answer(R"({"ok":true,"EnableLUA":1,"ConsentPromptBehaviorAdmin":0})"), "fail",
                    "UAC never notifies for admin elevation. EnableLUA=1, ConsentPromptBehaviorAdmin=0, "
                    "PromptOnSecureDesktop=-1."},
                   {answer(R"({"ok":true,"EnableLUA":"1","ConsentPromptBehaviorAdmin":3})"), "warn",
                    "UAC prompts without secure desktop. EnableLUA=-1, ConsentPromptBehaviorAdmin=3, "
                    "PromptOnSecureDesktop=-1."},
                   {answer(R"({"ok":false,"__error":"denied"})"), "unknown", "Unavailable: denied"},
                   {answer(R"({"ok":"true"})"), "unknown", "Unavailable: registry read failed"},
               });
}

// A policy value of 0 outweighs the Explorer setting, so the first row fails in spite of
// "requireADMIN". One good signal is enough to pass, as with the level "Block" alone. A word that
// is not recognised, such as "Prompt", warns, and no signal at all is unknown. The policy prints
// as Some(n) or None to keep 0 apart from a missing value.
TEST(SmartScreenCheck, Signals) {
  expect_cases(smartscreen_check_from, "smartscreen", 8,
               {
                   {answer(R"({"ok":true,"ExplorerSmartScreenEnabled":"requireADMIN","PolicyEnableSmartScreen":0})"),
                    "fail",
                    "SmartScreen appears disabled. SmartScreenEnabled='requireADMIN', PolicyEnableSmartScreen=Some(0), "
                    "ShellSmartScreenLevel=''."},
                   {answer(R"({"ok":true,"ShellSmartScreenLevel":"Block"})"), "pass",
                    "SmartScreenEnabled='', PolicyEnableSmartScreen=None, ShellSmartScreenLevel='Block'."},
                   {answer(R"({"ok":true,"SmartScreenEnabled":"Prompt"})"), "warn",
                    "SmartScreen state ambiguous. SmartScreenEnabled='Prompt', PolicyEnableSmartScreen=None, "
                    "ShellSmartScreenLevel=''."},
                   // The first key wins even when it is not text.
                   {answer(R"({"ok":true,"ExplorerSmartScreenEnabled":1,"SmartScreenEnabled":"On","PolicyEnableSmartScreen":1})"),
                    "pass", "SmartScreenEnabled='', PolicyEnableSmartScreen=Some(1), ShellSmartScreenLevel=''."},
                   {answer(R"({"ok":true})"), "unknown",
                    "Unavailable: No SmartScreen policy keys readable. SmartScreenEnabled='', "
                    "PolicyEnableSmartScreen=None, ShellSmartScreenLevel=''."},
               });
}

// A TPM that is absent or not supported reads as NotApplicable. Its state is still unknown, so it
// stays out of the score instead of counting as a failure. The match on "Not Supported" in the
// error ignores case.
TEST(TpmCheck, States) {
  // The missing TpmActivated prints as false and the missing maker and version as question marks.
  // TpmPresent given as the text "true" is no boolean, so it reads as not present.
  const std::string t = "present=true, ready=false, enabled=true, activated=false, mfg=? ?.";
  expect_cases(tpm_check_from, "tpm", 8,
               {
                   {answer(R"({"ok":true,"TpmPresent":true,"TpmReady":true,"TpmEnabled":true,"TpmActivated":true,)"
                           R"("ManufacturerIdTxt":"IFX","ManufacturerVersion":"7.2"})"),
                    "pass", "present=true, ready=true, enabled=true, activated=true, mfg=IFX 7.2."},
                   {answer(R"({"ok":true,"TpmPresent":true,"TpmReady":false,"TpmEnabled":true})"), "warn",
                    "TPM present but not fully ready. " + t},
                   {answer(R"({"ok":true,"TpmPresent":"true"})"), "unknown",
                    "NotApplicable: TPM not present on this machine. present=false, ready=false, enabled=false, "
                    "activated=false, mfg=? ?."},
                   {answer(R"({"ok":false,"__error":"TPM is Not Supported here"})"), "unknown",
                    "NotApplicable: No TPM available on this hardware (TPM is Not Supported here)."},
                   {answer(R"({"ok":false})"), "unknown", "Unavailable: Get-Tpm failed"},
                   {answer(R"({"ok":false,"__error":"Access denied"})"), "unknown", "Unavailable: Access denied"},
               });
}

// With ok true, anything but a real boolean true reads as off, so the text "true" gives fail. An
// error that tells of missing support is NotApplicable instead. The same holds for a run that
// failed outright, but its text is then used without the firmware wording around it.
TEST(SecureBootCheck, States) {
  expect_cases(secure_boot_check_from, "secure_boot", 10,
               {
                   {answer(R"({"ok":true,"SecureBoot":true})"), "pass", "Secure Boot is enabled (UEFI)."},
                   {answer(R"({"ok":true,"SecureBoot":"true"})"), "fail", "Secure Boot is off on a UEFI system."},
                   {answer(R"({"ok":false,"__error":"Cmdlet not supported on this platform"})"), "unknown",
                    "NotApplicable: Secure Boot cannot be confirmed on this firmware path (Cmdlet not supported on "
                    "this platform)."},
                   // The fallback reason names UEFI, so it reads as not applicable too.
                   {answer("[1]"), "unknown",
                    "NotApplicable: Secure Boot cannot be confirmed on this firmware path (Confirm-SecureBootUEFI "
                    "failed)."},
                   {answer(R"({"ok":false,"__error":"Out of memory"})"), "unknown", "Unavailable: Out of memory"},
                   {err("Secure Boot query not supported"), "unknown", "NotApplicable: Secure Boot query not supported"},
                   {err("no powershell"), "unknown", "Unavailable: no powershell"},
               });
}

// The limits are 0 for pass, 1 to 5 for warn and 6 or more for fail, tested at 0, 5 and 6. A
// missing or negative count is taken as 0. Titles that are not text are left out, so
// ["KB1",3,"KB2"] shows two examples, and titles are shown even when the count is 0.
TEST(WindowsUpdateCheck, PendingCounts) {
  expect_cases(windows_update_check_from, "windows_update", 10,
               {
                   {answer(R"({"ok":true,"PendingCount":0})"), "pass", "No pending software updates reported."},
                   {answer(R"({"ok":true,"SampleTitles":["KB1",3,"KB2"]})"), "pass",
                    "No pending software updates reported. Examples: KB1 \u00b7 KB2"},
                   {answer(R"({"ok":true,"PendingCount":5})"), "warn", "5 pending update(s)."},
                   {answer(R"({"ok":true,"PendingCount":6,"SampleTitles":["KB1"]})"), "fail",
                    "6 pending update(s) \u2014 machine is behind. Examples: KB1"},
                   {answer(R"({"ok":true,"PendingCount":-2})"), "pass", "No pending software updates reported."},
                   {answer(R"({"ok":false})"), "unknown", "Unavailable: Microsoft.Update.Session failed"},
               });
}

}  // namespace
}  // namespace velk::posture
