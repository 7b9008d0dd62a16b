// The posture score, its rating and the whole run through a scripted PowerShell.
#include "posture/security_posture/posture_report.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "posture/security_posture/bitlocker.h"
#include "posture/security_posture/system_checks.h"
#include "shell/process_runner/testing/fake_powershell_runner.h"
#include "velk/base/scoped_override.h"

namespace velk::posture {
namespace {

using velk::testing::CannedRun;
using velk::testing::FakePowerShellRunner;

// The nine checks in report order with the given states ("pass" for the rest).
std::vector<PostureCheck> checks_with(const std::map<std::string, std::string>& states) {
  // The weights add up to 100, so with every check readable the score equals the points earned. A
  // vector keeps the report order, which a map sorted by id would lose.
  const std::vector<std::pair<std::string, std::uint32_t>> order = {
      {"bitlocker", 20}, {"defender", 14}, {"firewall", 12},       {"uac", 10},      {"smartscreen", 8},
      {"tpm", 8},        {"secure_boot", 10}, {"windows_update", 10}, {"antivirus", 8}};
  std::vector<PostureCheck> out;
  for (const auto& [id, weight] : order) {
    // Only the nine ids are looked up, so a misspelt id in a test's map changes nothing and its
    // check stays at pass.
    auto it = states.find(id);
    out.push_back(make_posture_check(id, id, it == states.end() ? "pass" : it->second, "d", weight, std::nullopt,
                                     false));
  }
  return out;
}

// A pass earns its full weight, a warn half and a fail nothing. An unknown check leaves both the
// points earned and the total, and the quotient is cut, not rounded.
TEST(PostureScore, WeightedStatesGiveTheScore) {
  struct Case {
    std::map<std::string, std::string> states;
    std::uint32_t score;
  };
  // Third row: firewall earns 6 of 12, uac 0 of 10, and tpm takes its 8 out of the total. That
  // leaves 100 - 6 - 10 - 8 = 76 points of 92, or 82.6 percent, cut to 82. In the fifth row "PASS"
  // in capitals is not the word "pass", so BitLocker's 20 leave the total.
  const std::vector<Case> cases = {
      {{}, 100},
      {{{"bitlocker", "warn"}}, 90},
      {{{"firewall", "warn"}, {"uac", "fail"}, {"tpm", "unknown"}}, 82},  // 76 of 92
      {{{"defender", "unknown"}}, 100},                                   // an unreadable check lowers nothing
      {{{"bitlocker", "PASS"}, {"defender", "fail"}}, 82},                // 66 of 80: another word counts as unknown
      {{{"smartscreen", "warn"}, {"antivirus", "warn"}}, 92},             // 8 / 2 per check
  };
  for (const Case& c : cases) EXPECT_EQ(posture_score(checks_with(c.states)), c.score);

  std::map<std::string, std::string> none;
  // Takes the ids from the helper itself, so no check is left at pass.
  for (const PostureCheck& c : checks_with({})) none[c.id] = "unknown";
  // With every check unknown the total weight is 0. The score must then be 0, with no division by
  // that total.
  EXPECT_EQ(posture_score(checks_with(none)), 0u);
  // A score of 0 gives "critical" even though nothing was found to be wrong; the unreadable checks
  // stay in the report to show why.
  const PostureReport r = posture_report(checks_with(none));
  EXPECT_EQ(r.verdict, "critical");
  EXPECT_EQ(r.checks.size(), 9u);
}

// Both sides of each limit are tested: 90, 70 and 40 are the lowest scores of their ratings.
TEST(PostureScore, RatingBoundaries) {
  const std::vector<std::pair<std::uint32_t, std::string_view>> cases = {
      {100, "strong"}, {90, "strong"}, {89, "adequate"}, {70, "adequate"}, {69, "weak"},
      {40, "weak"},    {39, "critical"}, {0, "critical"}};
  for (const auto& [score, word] : cases) EXPECT_EQ(posture_rating(score), word) << score;
}

// The encoder writes the stored score and verdict and doesn't work them out again. These two
// checks alone would earn 16 of 22 points, or 72, yet 82 is written.
TEST(PostureReportJson, KeysInOrderAndRemediationWrittenAsNull) {
  PostureReport r;
  r.score = 82;
  r.verdict = "adequate";
  r.checks = {make_posture_check("uac", "User Account Control", "pass", "S", 10, std::nullopt, false),
              make_posture_check("firewall", "Windows Firewall", "warn", "D", 12, "Fix it.", true)};
  r.scannedAt = "2024-01-01T00:00:00+00:00";
  EXPECT_EQ(json::encode(r),
            R"({"score":82,"verdict":"adequate","checks":[{"id":"uac","label":"User Account Control","state":"pass",)"
            R"("detail":"S","weight":10,"remediation":null,"autoFixable":false},{"id":"firewall","label":)"
            R"("Windows Firewall","state":"warn","detail":"D","weight":12,"remediation":"Fix it.","autoFixable":true}],)"
            R"("scannedAt":"2024-01-01T00:00:00+00:00"})");

  // serialize_check_field adds a "check" key to an object that is already open. The caller begins
  // and ends that object, and may write its own keys first.
  json::Writer w(json::Writer::Style::Compact);
  w.begin_object().key("platform").value("windows");
  serialize_check_field(w, r.checks[0]);
  w.end_object();
  EXPECT_EQ(w.take(), R"({"platform":"windows","check":{"id":"uac","label":"User Account Control","state":"pass",)"
                      R"("detail":"S","weight":10,"remediation":null,"autoFixable":false}})");

  // The verdict here is "unknown", unlike the "critical" of a report whose checks were all
  // unreadable. The single check has weight 0.
  const PostureReport failed = posture_worker_failure_report();
  EXPECT_EQ(failed.score, 0u);
  EXPECT_EQ(failed.verdict, "unknown");
  ASSERT_EQ(failed.checks.size(), 1u);
  EXPECT_EQ(json::encode(failed.checks[0]),
            R"({"id":"posture_worker","label":"Security posture","state":"unknown","detail":)"
            "\"Unavailable: posture worker failed \u2014 no fabricated score.\","
            R"("weight":0,"remediation":null,"autoFixable":false})");
}

TEST(SecurityPostureWindows, WithoutPowerShellEveryCheckIsUnavailable) {
  // No script is given an answer, so each query fails as if PowerShell could not start.
  FakePowerShellRunner ps;
  // Must be in place before the run. Declared after ps, it is destroyed first, so the override
  // ends while the fake still exists.
  ScopedOverride<PowerShellRunner> o(ps);
  const PostureReport r = security_posture_windows();
  EXPECT_EQ(r.score, 0u);
  EXPECT_EQ(r.verdict, "critical");
  const std::vector<std::string> ids = {"bitlocker", "defender",       "firewall", "uac",      "smartscreen",
                                        "tpm",       "secure_boot",    "windows_update", "antivirus"};
  const std::vector<std::uint32_t> weights = {20, 14, 12, 10, 8, 8, 10, 10, 8};
  // Stops the test here on a wrong count, since the loop indexes r.checks by the expected length.
  ASSERT_EQ(r.checks.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(r.checks[i].id, ids[i]);
    EXPECT_EQ(r.checks[i].weight, weights[i]);
    EXPECT_EQ(r.checks[i].state, "unknown");
    EXPECT_TRUE(r.checks[i].detail.starts_with("Unavailable: ")) << r.checks[i].detail;
  }
  // One antivirus query and the eight scripts, one after another.
  EXPECT_EQ(ps.calls().size(), 9u);
  // BitLocker's start failure names PowerShell, so it reads the administrator text.
  EXPECT_EQ(r.checks[0].detail,
            "Unavailable: BitLocker volume status requires administrator to query (access denied).");
  // The firewall check keeps the start failure's own text, unlike BitLocker, which replaces it.
  EXPECT_NE(r.checks[2].detail.find("powershell.exe"), std::string::npos) << r.checks[2].detail;
}

// Each of the nine scripts needs an answer here. One left out would read as unknown, which lowers
// no score, so the total could still be 100; that is why the states are checked one by one as
// well.
TEST(SecurityPostureWindows, EveryReadingPassing) {
  FakePowerShellRunner ps;
  // Windows Defender is the only product, so the Defender check has to pass on its own reading and
  // not because another vendor is active.
  ps.on_script(kAntivirusProductsScript,
               CannedRun::output(R"({"ok":true,"products":[{"displayName":"Windows Defender","productState":397568}]})"));
  ps.on_script(kBitLockerScript, CannedRun::output(R"({"MountPoint":"C:","VolumeStatus":"FullyEncrypted",)"
                                                   R"("ProtectionStatus":"On","EncryptionPercentage":100,)"
                                                   R"("VolumeType":"OperatingSystem"})"));
  ps.on_script(kDefenderStatusScript, CannedRun::output(R"({"AntivirusEnabled":true,"RealTimeProtectionEnabled":true})"));
  ps.on_script(kFirewallScript, CannedRun::output(R"([{"Name":"Domain","Enabled":true},{"Name":"Public","Enabled":true}])"));
  ps.on_script(kUacScript, CannedRun::output(R"({"ok":true,"EnableLUA":1,"ConsentPromptBehaviorAdmin":5,"PromptOnSecureDesktop":1})"));
  ps.on_script(kSmartScreenScript, CannedRun::output(R"({"ok":true,"ExplorerSmartScreenEnabled":"Warn"})"));
  ps.on_script(kTpmScript, CannedRun::output(R"({"ok":true,"TpmPresent":true,"TpmReady":true,"TpmEnabled":true})"));
  ps.on_script(kSecureBootScript, CannedRun::output(R"({"ok":true,"SecureBoot":true})"));
  ps.on_script(kWindowsUpdateScript, CannedRun::output(R"({"ok":true,"PendingCount":0,"SampleTitles":[]})"));
  ScopedOverride<PowerShellRunner> o(ps);
  const PostureReport r = security_posture_windows();
  for (const PostureCheck& c : r.checks) EXPECT_EQ(c.state, "pass") << c.id << ": " << c.detail;
  EXPECT_EQ(r.score, 100u);
  EXPECT_EQ(r.verdict, "strong");
  // The antivirus check is last in the report, although it shares the products query with the
  // Defender check.
  EXPECT_EQ(r.checks[8].detail, "Active: Windows Defender.");
  // Each script's time-out: 30 seconds, Windows Update 25.
  for (const auto& call : ps.calls())
    EXPECT_EQ(call.timeout_secs, call.script == kWindowsUpdateScript ? 25u : 30u);
}

}  // namespace
}  // namespace velk::posture
