// The startup-application list from one scripted answer: de-duplication,
// signature and icon records, what a missing record means, the one-row
// answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "posture/persistence/persistence_audit.h"
#include "shell/process_runner/testing/fake_powershell_runner.h"
#include "velk/base/json/parse.h"
#include "velk/base/scoped_override.h"
#include "velk/base/strings.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::posture {
namespace {

using velk::testing::CannedRun;
using velk::testing::FakePowerShellRunner;

// Adds the surrounding quotes and escapes the backslashes in Windows paths, so the result can be
// pasted straight into the answer as a value or a key.
std::string json_text(std::string_view s) {
  std::string out;
  json::append_string(out, s);
  return out;
}

std::string item(std::string_view source, std::string_view label, std::string_view program) {
  return R"({"Source":)" + json_text(source) + R"(,"Path":"","Label":)" + json_text(label) + R"(,"Program":)" +
         json_text(program) + R"(,"RunAtLoad":true,"KeepAlive":false})";
}

// Compares the full sentence, not a part of it.
bool has(const PersistenceItem& r, std::string_view reason) {
  return std::find(r.reasons.begin(), r.reasons.end(), reason) != r.reasons.end();
}

TEST(StartupApplications, OneRowAnswers) {
  FakePowerShellRunner ps;
  ScopedOverride<PowerShellRunner> o(ps);
  // No script was registered with the fake, so the run fails. The failure comes back as one
  // explanatory row, not as an empty list.
  std::vector<PersistenceItem> rows = startup_applications_windows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].reasons, std::vector<std::string>{"Unavailable: persistence enumeration failed (easy_startup: "
                                                      "failed to execute " +
                                                      powershell_exe_path() +
                                                      ": No such file or directory (os error 2)). No entries invented."});
  // One failed run is final: there is no second attempt.
  ASSERT_EQ(ps.calls().size(), 1u);
  EXPECT_EQ(ps.calls()[0].timeout_secs, 60u);
  EXPECT_TRUE(ps.calls()[0].args.empty());

  const PersistenceItem none = persistence_sentinel_item(std::string(kNoEntriesReason));
  // Three different answers lead to the same row: no items, items that are all of a kind outside
  // startup applications, and a script that reported empty output. The last one is therefore not
  // shown as a failed enumeration.
  for (std::string_view answer : {R"({"ok":true,"Items":[],"Approved":[]})",
                                  R"({"ok":true,"Items":[{"Source":"Service","Label":"S","Program":"x.exe"}]})",
                                  R"({"ok":false,"__error":"empty PowerShell pipeline output"})"})
    EXPECT_EQ(startup_applications_from(json::parse(answer).value()), std::vector<PersistenceItem>{none}) << answer;
}

TEST(StartupApplications, RowsWithTheirSignatureIconAndState) {
  velk::testing::TempDir tmp;
  // The files must really exist, because the row assembly looks for them on disk and reads their
  // age.
  const auto exe = [&](std::string_view name) {
    velk::testing::write_file(tmp.path() / std::string(name), "MZ");
    return (tmp.path() / std::string(name)).string();
  };
  const std::string signed_exe = exe("Signed.exe"), ms_exe = exe("ms.exe"), unrecorded = exe("late.exe");
  const std::string gone = (tmp.path() / "gone.exe").string();
  const std::string share = "\\\\server\\share\\x.exe";
  // Nine items go in and seven rows come out. "same" repeats "Same" apart from case and is
  // dropped, although its source and program differ; "Svc" is dropped as a service. "Ms" and
  // "Dropbox.lnk" share one executable and both stay. The signature key for Signed.exe is
  // upper-cased to force a lookup that ignores case, and late.exe and gone.exe get no record.
  const std::string answer =
      R"({"ok":true,"Items":[)" + item("HKLM Run", "Same", "\"" + signed_exe + "\" /min") + "," +
      item("HKLM-Wow64 Run", "same", ms_exe) + "," + item("HKCU Run", "Ms", ms_exe) + "," +
      item("HKCU Run", "Gone", gone) + "," + item("HKCU Run", "Late", unrecorded) + "," +
      item("HKCU Run", "Share", share) + "," + item("HKCU Run", "NoExe", "\"\" x") + "," +
      item("Service", "Svc", signed_exe) + "," + item("StartupFolder", "Dropbox.lnk", ms_exe) +
      R"(],"Approved":[{"Name":"Gone","Scope":"Run","Enabled":false,"Flag":3}],"Signatures":{)" +
      json_text(to_upper_ascii(signed_exe)) + R"(:{"Status":"Valid","Publisher":"CN=Vendor"},)" + json_text(ms_exe) +
      R"(:{"Status":"Valid","Publisher":"CN=Microsoft Windows, O=Microsoft Corporation"},)" + json_text(share) +
      R"(:{"Status":"Valid","Publisher":"CN=Server"}},"Icons":{)" + json_text(signed_exe) + R"(:"QUJD",)" +
      json_text(share) + R"(:"QUJD"}})";
  FakePowerShellRunner ps;
  ScopedOverride<PowerShellRunner> o(ps);
  ps.on_script(kStartupApplicationsScript, CannedRun::output(answer));
  const std::vector<PersistenceItem> rows = startup_applications_windows();

  std::vector<std::string> order;
  std::map<std::string, PersistenceItem> by_name;
  for (const PersistenceItem& r : rows) {
    order.push_back(r.risk + " " + r.name);
    by_name[r.name] = r;
    EXPECT_TRUE(r.isStartupApplication);
  }
  // Gone rises to medium through its two findings, a nonexistent target and no valid signature.
  // The others are all low and keep the order of the answer.
  EXPECT_EQ(order, (std::vector<std::string>{"medium Gone", "low Same", "low Ms", "low Late", "low Share",
                                             "low NoExe", "low Dropbox"}));

  const PersistenceItem& same = by_name["Same"];  // its record found without regard to case
  EXPECT_TRUE(same.signed_);
  EXPECT_EQ(same.signingAuthority, "CN=Vendor");
  // The script supplies bare base64, and the data URL prefix is added when the row is built.
  EXPECT_EQ(same.iconDataUrl, "data:image/png;base64,QUJD");
  // Tested for presence alone, since this test does not replace the clock.
  EXPECT_TRUE(same.ageDays);
  // The Approved list does not mention this name, which counts as enabled.
  EXPECT_EQ(same.enabled, true);
  // On these rows appleSigned carries the Microsoft publisher verdict.
  EXPECT_TRUE(by_name["Ms"].appleSigned);
  EXPECT_TRUE(has(by_name["Ms"], "Signed by a Microsoft publisher."));

  // Neither Gone nor Late has a signature record, but they are read differently: a file that does
  // not exist counts as unsigned, while one that does exist counts as not checked.
  const PersistenceItem& g = by_name["Gone"];
  EXPECT_TRUE(has(g, "Points at '" + gone + "', which does not exist \u2014 orphaned leftover."));
  EXPECT_TRUE(has(g, "Executable is unsigned (Authenticode not Valid)."));
  EXPECT_TRUE(has(g, "StartupApproved: disabled (Task Manager Startup apps evidence)."));
  EXPECT_EQ(g.enabled, false);

  const std::string not_checked = "Authenticode was not checked for this entry.";
  EXPECT_TRUE(has(by_name["Late"], not_checked));  // exists, but the script left no record
  EXPECT_FALSE(has(by_name["Late"], "Executable is unsigned (Authenticode not Valid)."));
  const PersistenceItem& s = by_name["Share"];  // never examined, whatever the answer holds for it
  EXPECT_TRUE(has(s, not_checked));
  EXPECT_FALSE(s.signed_);
  EXPECT_FALSE(s.signingAuthority);
  EXPECT_FALSE(s.iconDataUrl);
  EXPECT_FALSE(s.ageDays);
  // The command `"" x` yields an empty executable name. With nothing to sign, the row must claim
  // neither that the check was skipped nor that it failed.
  for (const std::string& r : by_name["NoExe"].reasons) {
    EXPECT_NE(r, not_checked);
    EXPECT_NE(r, "Executable is unsigned (Authenticode not Valid).");
  }
  EXPECT_EQ(by_name["Dropbox"].sourceKind, "startup_folder");
}

}  // namespace
}  // namespace velk::posture
