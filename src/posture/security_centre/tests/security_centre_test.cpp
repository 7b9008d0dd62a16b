/*
 * Checks the exact texts and JSON of the security centre's records, with fake runners in place of
 * PowerShell and other programs. The fixed answers are compared as whole JSON strings without
 * their time, so a renamed, moved or newly added field fails here. The port tests pass canned
 * output through the complete call, from the script sent to the list returned.
 */
#include "posture/security_centre/security_centre.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/process_runner/testing/fake_powershell_runner.h"
#include "shell/process_runner/testing/fake_program_runner.h"
#include "velk/base/json/parse.h"
#include "velk/base/scoped_override.h"

namespace velk::posture {
namespace {

using velk::testing::CannedRun;
using velk::testing::FakePowerShellRunner;
using velk::testing::FakeProgramRunner;

// The record's JSON up to its closing "scannedAt" (a time of the call).
std::string without_time(const std::string& json) { return json.substr(0, json.rfind(",\"scannedAt\":")); }

// Both runners are replaced so that their call records can prove that the not-applicable answer
// starts no process. The time differs from run to run, so it is cut from the comparison and only
// checked for being present.
TEST(SecurityCentreMac, NotApplicableHereReadsNothingAndStartsNothing) {
  FakePowerShellRunner powershell;
  FakeProgramRunner programs;
  ScopedOverride<PowerShellRunner> use_ps(powershell);
  ScopedOverride<ProgramRunner> use_programs(programs);
  const SecurityCentreMacStatus s = macos_security_centre_not_applicable();
  EXPECT_EQ(without_time(json::encode(s)),
            "{\"platform\":\"not_applicable\",\"gatekeeper\":{\"check\":{\"id\":\"gatekeeper\",\"label\":"
            "\"Gatekeeper\",\"state\":\"unknown\",\"detail\":\"NotApplicable — Gatekeeper is macOS-only. Use Windows "
            "Defender / SmartScreen posture on this host.\",\"weight\":0,\"remediation\":null,\"autoFixable\":false},"
            "\"assessmentsEnabled\":null,\"rawSpctl\":\"\"},\"xprotect\":{\"check\":{\"id\":\"xprotect\",\"label\":"
            "\"XProtect malware definitions\",\"state\":\"unknown\",\"detail\":\"NotApplicable — XProtect is "
            "macOS-only. Use Microsoft Defender posture on this host.\",\"weight\":0,\"remediation\":null,"
            "\"autoFixable\":false},\"version\":null,\"bundleInfoMtime\":null,\"plistPath\":\"\"}");
  EXPECT_FALSE(s.scannedAt.empty());
  EXPECT_TRUE(powershell.calls().empty());
  EXPECT_TRUE(programs.calls().empty());

  // The fallback shares its shape with the record above but has platform "unknown", which lets a
  // reader tell a failed worker from a host where the checks do not apply.
  const SecurityCentreMacStatus failed = macos_security_centre_fallback();
  EXPECT_EQ(failed.platform, "unknown");
  for (const PostureCheck* c : {&failed.gatekeeper.check, &failed.xprotect.check}) {
    EXPECT_EQ(c->detail, "Unavailable: Security Centre worker failed — no fabricated reading.");
    EXPECT_EQ(c->state, "unknown");
    EXPECT_EQ(c->weight, 0u);
  }
  EXPECT_EQ(failed.gatekeeper.check.label, "Gatekeeper");
  EXPECT_EQ(failed.xprotect.check.id, "xprotect");
}

TEST(SecurityCentreWindows, FallbackAndExtensions) {
  const SecurityCentreWindowsStatus s = security_centre_windows_fallback();
  EXPECT_EQ(s.platform, "unknown");
  EXPECT_EQ(s.defender.check.id, "defender");
  EXPECT_EQ(s.defender.check.label, "Microsoft Defender");
  EXPECT_EQ(s.defender.check.state, "unknown");
  EXPECT_EQ(s.defender.check.detail, "Unavailable: Security Centre worker failed — no fabricated reading.");
  // The unread Defender fields must be null, not false: null means unknown, while false would
  // claim that protection is off.
  EXPECT_EQ(without_time(json::encode(s)),
            "{\"platform\":\"unknown\",\"defender\":{\"check\":{\"id\":\"defender\",\"label\":\"Microsoft "
            "Defender\",\"state\":\"unknown\",\"detail\":\"Unavailable: Security Centre worker failed — no "
            "fabricated reading.\",\"weight\":0,\"remediation\":null,\"autoFixable\":false},\"antivirusEnabled\":"
            "null,\"realTimeProtectionEnabled\":null,\"antivirusSignatureVersion\":null,"
            "\"antivirusSignatureLastUpdated\":null,\"amEngineVersion\":null,\"amRunningMode\":null,"
            "\"thirdPartyAvActive\":false,\"thirdPartyProducts\":[]}");

  DefenderStatus read;
  read.check = make_posture_check("defender", "Microsoft Defender", "pass", "On", 14, std::nullopt, false);
  read.antivirusEnabled = true;
  read.amRunningMode = "Normal";
  read.thirdPartyProducts = {"Other AV"};
  // The fixed time is expected unchanged in the JSON below, which shows that the conversion keeps
  // the moment of observation and does not ask the clock again.
  const HostDescriptor host{"windows", read, "2026-01-02T03:04:05Z"};
  const std::string written = json::encode(security_centre_windows_status_from(host));
  EXPECT_TRUE(written.starts_with("{\"platform\":\"windows\",\"defender\":{\"check\":{\"id\":\"defender\""));
  // One field is set and its neighbour is not, so a value that was read and one that was not can
  // be seen side by side in the output.
  EXPECT_NE(written.find("\"antivirusEnabled\":true,\"realTimeProtectionEnabled\":null,"), std::string::npos);
  EXPECT_NE(written.find("\"amRunningMode\":\"Normal\",\"thirdPartyAvActive\":false,\"thirdPartyProducts\":["
                         "\"Other AV\"]},\"scannedAt\":\"2026-01-02T03:04:05Z\"}"),
            std::string::npos)
      << written;
  EXPECT_EQ(json::encode(system_extensions_windows()), "[]");
  EXPECT_EQ(json::encode(std::vector<SystemExtensionItem>{{"com.x.ext", true}}),
            "[{\"raw\":\"com.x.ext\",\"enabled\":true}]");
}

TEST(ListeningPorts, TheScriptsAnswerBecomesTheList) {
  FakePowerShellRunner powershell;
  ScopedOverride<PowerShellRunner> use(powershell);
  // No script is registered, so the fake runner reports a failed start. The failure must come back
  // as one text entry and not as an empty list, which would look like a host with no open ports.
  const std::vector<std::string> missing = listening_ports_windows();
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_TRUE(missing[0].starts_with("Unavailable: failed to execute ")) << missing[0];
  ASSERT_EQ(powershell.calls().size(), 1u);
  EXPECT_EQ(powershell.calls()[0].timeout_secs, 30u);
  EXPECT_TRUE(powershell.calls()[0].args.empty());
  // Looks for the limit inside the script itself, because the cap of 80 endpoints is applied there
  // and not in the C++ code.
  EXPECT_NE(powershell.calls()[0].script.find("Select-Object -First 80 LocalAddress, LocalPort, OwningProcess"),
            std::string::npos);

  struct Case {
    const char* stdout_text;
    std::vector<std::string> list;
  };
  // The array case drops 3 and null but keeps the order of the rest. A lone string becomes one
  // entry, while an object or a bare number gives an empty list. Empty output is different: the
  // runner reports it as an error, which gains the "Unavailable: " prefix.
  const Case cases[] = {
      {R"(["0.0.0.0:135 pid=1000","::1:5432 pid=77",3,null,"127.0.0.1:135 pid=1000"])",
       {"0.0.0.0:135 pid=1000", "::1:5432 pid=77", "127.0.0.1:135 pid=1000"}},
      {R"("Unavailable: No matching MSFT_NetTCPConnection objects found")",
       {"Unavailable: No matching MSFT_NetTCPConnection objects found"}},
      {R"({"ok":false,"__error":"empty PowerShell pipeline output"})", {}},
      {"42", {}},
      {"", {"Unavailable: PowerShell returned empty stdout (code 0); stderr: (none)"}},
  };
  for (const Case& c : cases) {
    // Each case gets its own fake, so no answer carries over from the case before. Its override is
    // nested inside the outer one and ends with the loop body.
    FakePowerShellRunner scripted;
    scripted.on_script(kListeningPortsScript, CannedRun::output(c.stdout_text));
    ScopedOverride<PowerShellRunner> use_scripted(scripted);
    EXPECT_EQ(listening_ports_windows(), c.list) << c.stdout_text;
  }
}

}  // namespace
}  // namespace velk::posture
