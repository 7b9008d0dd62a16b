// The persistence audit through a scripted PowerShell and a clock that the
// scripts move: notes, the deadline, de-duplication, the signature checks,
// icons, the order and the cap.
#include "posture/persistence/persistence_audit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>

#include "fake_clock.h"
#include "shell/process_runner/authenticode.h"
#include "shell/process_runner/testing/fake_powershell_runner.h"
#include "velk/base/json/parse.h"
#include "velk/base/scoped_override.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::posture {
namespace {

namespace fs = std::filesystem;
using platform::testing::FakeClock;
using velk::testing::CannedRun;
using velk::testing::FakePowerShellRunner;
using velk::testing::PowerShellCall;

// How a script fails to start on this machine.
std::string start_failure() {
  // The failure that the fake runner gives for a script with no prepared answer. The path is asked
  // for at run time because it depends on the machine.
  return "failed to execute " + powershell_exe_path() + ": No such file or directory (os error 2)";
}

std::string_view source_script(std::string_view name) {
  for (const PersistenceSource& s : persistence_sources())
    if (s.name == name) return s.script;
  // ADD_FAILURE marks the test as failed but lets it go on, so a misspelt source name is reported
  // together with that name.
  ADD_FAILURE() << name;
  return {};
}

// One entry as the collection scripts print it. append_string adds the quotes and escapes, so
// Windows paths can be passed with plain backslashes. With the default empty path the audit falls
// back to source + "\" + label, which makes entries with different labels distinct without
// spelling out a path.
std::string item(std::string_view source, std::string_view label, std::string_view program,
                 std::string_view path = "") {
  std::string out = R"({"Source":)";
  json::append_string(out, source);
  out += R"(,"Path":)";
  json::append_string(out, path);
  out += R"(,"Label":)";
  json::append_string(out, label);
  out += R"(,"Program":)";
  json::append_string(out, program);
  return out + R"(,"RunAtLoad":true,"KeepAlive":false})";
}

// Wraps ready-made JSON objects in a successful answer. The elements are inserted as they are, so
// startup-state records can be passed as well as the output of item().
CannedRun items(const std::vector<std::string>& list) {
  std::string out = R"({"ok":true,"Items":[)";
  for (std::size_t i = 0; i < list.size(); ++i) out += (i ? "," : "") + list[i];
  return CannedRun::output(out + "]}");
}

// The scripted runner, with the clock moved forward after chosen scripts.
class TimedRunner final : public PowerShellRunner {
 public:
  TimedRunner(FakePowerShellRunner& inner, FakeClock& clock) : inner_(inner), clock_(clock) {}
  void takes(std::string_view script, std::chrono::seconds d) { cost_[std::string(script)] = d; }
  Result<JsonValue> run(std::string_view script, const std::vector<ScriptArg>& args,
                        std::uint64_t timeout_secs) override {
    // The inner run finishes before the clock moves, and the cost is charged even if the script
    // failed. The timeout is passed on but not enforced, so a script can be given a cost above its
    // limit, as the deadline test does with 40 seconds against 25. A script without a cost takes
    // no time.
    auto out = inner_.run(script, args, timeout_secs);
    if (auto it = cost_.find(std::string(script)); it != cost_.end()) clock_.advance(it->second);
    return out;
  }

 private:
  FakePowerShellRunner& inner_;
  FakeClock& clock_;
  std::map<std::string, std::chrono::seconds> cost_;
};

// Replaces the process-wide clock and PowerShell runner for the length of one test, so the audit
// runs without starting PowerShell, while file metadata is still read from real files in a
// temporary folder.
class PersistenceAuditTest : public ::testing::Test {
 protected:
  // The runs of scripts other than the Authenticode check, as "name timeout".
  std::vector<std::string> script_runs() const {
    std::map<std::string, std::string> names = {{std::string(kStartupApprovedScript), "approved"},
                                                {std::string(kPersistenceIconScript), "icons"}};
    for (const PersistenceSource& s : persistence_sources()) names[std::string(s.script)] = std::string(s.name);
    std::vector<std::string> out;
    // A script that is not in the name map appears with an empty name and its timeout, so an
    // unexpected run still shows up in the comparison.
    for (const PowerShellCall& c : ps_.calls())
      if (c.script != kAuthenticodeScript) out.push_back(names[c.script] + " " + std::to_string(c.timeout_secs));
    return out;
  }
  std::vector<PowerShellCall> signature_calls() const {
    std::vector<PowerShellCall> out;
    for (const PowerShellCall& c : ps_.calls())
      if (c.script == kAuthenticodeScript) out.push_back(c);
    return out;
  }
  // Creates a file that really exists, since the audit looks at the disk to decide whether an
  // executable exists and how old it is. The content does not matter: signatures come from the
  // scripted runner.
  std::string exe(std::string_view name) {
    const fs::path p = tmp_.path() / std::string(name);
    velk::testing::write_file(p, "MZ");
    return p.string();
  }

  velk::testing::TempDir tmp_;
  FakeClock clock_;
  // The members are destroyed in reverse order, so each override is undone before the object it
  // points to goes away. Keep the overrides below their targets.
  ScopedOverride<platform::Clock> clock_override_{clock_};
  FakePowerShellRunner ps_;
  TimedRunner timed_{ps_, clock_};
  ScopedOverride<PowerShellRunner> ps_override_{timed_};
};

// No script has an answer, so each source fails and the notes are joined in source order. The
// startup-state script runs first and fails too, as the list of runs shows, but its failure does
// not appear in the reason.
TEST_F(PersistenceAuditTest, NothingReadGivesOneSentinelRowWithEverySourcesFailure) {
  const std::vector<PersistenceItem> rows = persistence_audit_windows();
  ASSERT_EQ(rows.size(), 1u);
  const std::string f = start_failure();
  EXPECT_EQ(rows[0].reasons,
            std::vector<std::string>{"Unavailable: persistence enumeration failed (run_keys: " + f +
                                     " \u00b7 startup_folders: " + f + " \u00b7 scheduled_tasks: " + f +
                                     " \u00b7 services: " + f + " \u00b7 wmi: " + f + " \u00b7 win32_startup: " + f +
                                     "). No entries invented."});
  EXPECT_EQ(rows[0].path, "persistence-audit");
  EXPECT_EQ(rows[0].risk, "medium");
  EXPECT_EQ(script_runs(), (std::vector<std::string>{"approved 25", "run_keys 25", "startup_folders 20",
                                                     "scheduled_tasks 30", "services 25", "wmi 20",
                                                     "win32_startup 20"}));

  // Sources that answer without entries (or with the empty-output object) leave no note.
  ps_.otherwise(CannedRun::output(R"({"ok":true,"Items":[]})"));
  // The answer prepared for one script takes precedence over the general one set by otherwise().
  ps_.on_script(source_script("wmi"), CannedRun::output(R"({"ok":false,"__error":"empty PowerShell pipeline output"})"));
  EXPECT_EQ(persistence_audit_windows(), std::vector<PersistenceItem>{persistence_sentinel_item(
                                             "Unavailable: persistence enumeration returned no entries. No entries "
                                             "invented.")});
}

// The costs are chosen so that time runs short at the third script: after 40 and 45 seconds,
// startup_folders is given 5 seconds instead of its usual 20. It uses 4 of them, and the four
// sources after it are not started.
TEST_F(PersistenceAuditTest, TheDeadlineShortensAndThenSkipsSources) {
  timed_.takes(kStartupApprovedScript, std::chrono::seconds(40));
  timed_.takes(source_script("run_keys"), std::chrono::seconds(45));
  timed_.takes(source_script("startup_folders"), std::chrono::seconds(4));
  persistence_audit_windows();
  EXPECT_EQ(script_runs(), (std::vector<std::string>{"approved 25", "run_keys 25", "startup_folders 5"}));
  // The clock is not set back, so the deadline must be counted from the start of this second run;
  // a fixed point in time would already have passed.
  const std::vector<PersistenceItem> none = persistence_audit_windows();  // each run has its own deadline
  ASSERT_EQ(none.size(), 1u);
  EXPECT_NE(none[0].reasons[0].find(" \u00b7 scheduled_tasks: skipped (overall deadline) \u00b7 services: skipped "
                                    "(overall deadline) \u00b7 wmi: skipped (overall deadline) \u00b7 "
                                    "win32_startup: skipped (overall deadline))"),
            std::string::npos)
      << none[0].reasons[0];

  // With an entry read, the notes are dropped.
  ps_.on_script(source_script("run_keys"), items({item("HKCU Run", "A", "a.exe")}));
  // The costs still apply, so later sources are skipped again, yet the one entry from run_keys is
  // enough for a normal answer without a sentinel.
  const std::vector<PersistenceItem> rows = persistence_audit_windows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].label, "[HKCU Run] A");
}

// Of eight entries, three remain. The entry shared from HKLM-Wow64 goes because its label repeats
// Shared in another case, although its program differs; Twice goes because it has the path of
// Same. Both win32_startup entries repeat labels already listed. The service Shared stays, because
// a service is not a startup application and does not compete for their labels.
TEST_F(PersistenceAuditTest, RepeatedEntriesAreListedOnce) {
  ps_.on_script(kStartupApprovedScript,
                items({R"({"Name":"Shared","Scope":"Run","Enabled":false,"Flag":3})",
                       R"({"Name":"Shared","Scope":"Run","Enabled":true,"Flag":2})"}));
  ps_.on_script(source_script("run_keys"),
                items({item("HKLM Run", "Shared", "C:\\s.exe"), item("HKLM-Wow64 Run", "shared", "C:\\other.exe"),
                       item("HKCU Run", "Same", "C:\\same.exe", "HKCU:\\Run\\Same"),
                       item("HKCU Run", "Twice", "C:\\t.exe", "HKCU:\\Run\\Same")}));
  ps_.on_script(source_script("services"), items({item("Service", "Shared", "C:\\s.exe", "Service\\shared")}));
  ps_.on_script(source_script("win32_startup"),
                items({item("Win32_StartupCommand", "SHARED", "c:\\S.EXE"), item("Win32_StartupCommand", "Same", "x")}));
  std::vector<std::string> labels;
  for (const PersistenceItem& r : persistence_audit_windows()) {
    labels.push_back(r.label);
    // Two states were recorded for Shared, disabled and then enabled, and the disabled one must
    // win. Comparing with false also requires that a state is present.
    if (r.label == "[HKLM Run] Shared") EXPECT_EQ(r.enabled, false);
    // This checks that the optional is empty: a service has no Task Manager state even when its
    // label matches a record.
    if (r.label == "[Service] Shared") EXPECT_FALSE(r.enabled);
  }
  EXPECT_EQ(labels, (std::vector<std::string>{"[HKLM Run] Shared", "[HKCU Run] Same", "[Service] Shared"}));
}

// Three entries that cannot be checked come before twelve real files. The eight checks must go to
// s0 to s7, which shows that the first three do not use up the limit. The entries of the sources
// HKCU Run and Service come from the same script, so the source text of the entry, not the script
// it came from, decides how it is treated.
TEST_F(PersistenceAuditTest, EightSignatureChecksAndNoneForNamesThatAreNotLocalFiles) {
  ps_.on_script(kAuthenticodeScript, CannedRun::output(R"({"ok":true,"Status":"Valid","Publisher":"CN=Vendor"})"));
  std::vector<std::string> list = {item("HKCU Run", "Share", "\\\\server\\share\\x.exe"),
                                   item("HKCU Run", "Relative", "rundll32.exe shell32.dll,Control_RunDLL"),
                                   item("HKCU Run", "Missing", (tmp_.path() / "gone.exe").string())};
  for (int i = 0; i < 12; ++i) list.push_back(item("Service", "S" + std::to_string(i), exe("s" + std::to_string(i) + ".exe")));
  ps_.on_script(source_script("services"), items(list));
  ps_.on_script(source_script("run_keys"), items({}));
  const std::vector<PersistenceItem> rows = persistence_audit_windows();

  const std::vector<PowerShellCall> checks = signature_calls();
  ASSERT_EQ(checks.size(), 8u);
  for (std::size_t i = 0; i < checks.size(); ++i) {
    EXPECT_EQ(checks[i].args[0].value, (tmp_.path() / ("s" + std::to_string(i) + ".exe")).string());
    EXPECT_EQ(checks[i].timeout_secs, 8u);
  }
  std::map<std::string, const PersistenceItem*> by_label;
  // The map points into rows, which must stay alive and unchanged. Looking up a label that is not
  // there gives a null pointer.
  for (const PersistenceItem& r : rows) by_label[r.label] = &r;
  const std::string not_checked = "Authenticode was not checked for this entry.";
  const auto has = [](const PersistenceItem* r, std::string_view reason) {
    return std::find(r->reasons.begin(), r->reasons.end(), reason) != r->reasons.end();
  };
  EXPECT_TRUE(by_label["[Service] S7"]->signed_);
  EXPECT_EQ(by_label["[Service] S7"]->signingAuthority, "CN=Vendor");
  EXPECT_TRUE(has(by_label["[Service] S8"], not_checked));
  EXPECT_FALSE(by_label["[Service] S8"]->signed_);
  // Past the limit only the signature check is left out; the file's age is still read.
  EXPECT_TRUE(by_label["[Service] S8"]->ageDays);
  for (std::string_view label : {"[HKCU Run] Share", "[HKCU Run] Relative"}) {
    const PersistenceItem* r = by_label[std::string(label)];
    EXPECT_TRUE(has(r, not_checked)) << label;
    EXPECT_FALSE(r->ageDays) << label;
    // Nothing is known about a file that was not examined, so the row must not claim that it is
    // absent. Missing, a local path that was looked up, does get that reason.
    for (const std::string& reason : r->reasons) EXPECT_EQ(reason.find("does not exist"), std::string::npos) << label;
  }
  EXPECT_TRUE(has(by_label["[HKCU Run] Missing"],
                  "Points at '" + (tmp_.path() / "gone.exe").string() + "', which does not exist \u2014 orphaned leftover."));
  // Only existing local executables of startup applications go to the icon script: here none.
  for (const std::string& run : script_runs()) EXPECT_NE(run, "icons 12");
}

// Nine local startup executables compete for eight places, so R8 is left out. The share is not
// local and the service is not a startup application, so neither takes a place. The single icon
// run is expected to receive R0 to R7 in entry order.
TEST_F(PersistenceAuditTest, IconsForUpToEightLocalStartupExecutables) {
  std::vector<std::string> list = {item("HKCU Run", "Share", "\\\\server\\share\\x.exe")};
  // The program is quoted and followed by an argument, so the paths sent to the icon script show
  // that both the quotes and -x were removed.
  for (int i = 0; i < 9; ++i) list.push_back(item("HKCU Run", "R" + std::to_string(i), "\"" + exe("R" + std::to_string(i) + ".exe") + "\" -x"));
  list.push_back(item("Service", "Svc", exe("svc.exe")));
  ps_.on_script(source_script("run_keys"), items(list));
  std::string icons = R"({"ok":true,"Icons":{)";
  json::append_string(icons, (tmp_.path() / "r0.EXE").string());  // keys are compared lower-cased
  icons += R"(:"QUJD",)";
  json::append_string(icons, (tmp_.path() / "R1.exe").string());
  icons += R"(:""}})";
  ps_.on_script(kPersistenceIconScript, CannedRun::output(icons));
  const std::vector<PersistenceItem> rows = persistence_audit_windows();

  std::vector<PowerShellCall> icon_calls;
  for (const PowerShellCall& c : ps_.calls())
    if (c.script == kPersistenceIconScript) icon_calls.push_back(c);
  ASSERT_EQ(icon_calls.size(), 1u);
  EXPECT_EQ(icon_calls[0].timeout_secs, 12u);
  ASSERT_EQ(icon_calls[0].args.size(), 1u);
  EXPECT_EQ(icon_calls[0].args[0].name, "PathsJson");
  const JsonValue paths = json::parse(icon_calls[0].args[0].value).value();
  ASSERT_EQ(paths.as_array().size(), 8u);
  EXPECT_EQ(paths.as_array()[0].as_string(), (tmp_.path() / "R0.exe").string());
  EXPECT_EQ(paths.as_array()[7].as_string(), (tmp_.path() / "R7.exe").string());
  for (const PersistenceItem& r : rows) {
    if (r.label == "[HKCU Run] R0") {
      EXPECT_EQ(r.iconDataUrl, "data:image/png;base64,QUJD");
    } else {
      // R1 was answered with an empty string, which must count as no icon and not become a data
      // URL without content.
      EXPECT_FALSE(r.iconDataUrl) << r.label;
    }
  }
}

// The 498 low entries and three riskier ones make 501, one more than the cap. Sorting has to come
// before cutting: Toolbar is read last, yet it must end up second. Equal risks keep their reading
// order, so Consumer from wmi precedes Toolbar from win32_startup.
TEST_F(PersistenceAuditTest, RowsComeBackByRiskAndAreCappedAt500) {
  std::vector<std::string> list;
  for (int i = 0; i < 498; ++i) list.push_back(item("HKCU Run", "L" + std::to_string(i), "a.exe"));
  ps_.on_script(source_script("run_keys"), items(list));
  ps_.on_script(source_script("services"), items({item("Service", "Helper", "powershell.exe -c x")}));
  ps_.on_script(source_script("wmi"), items({item("WmiEventConsumer", "Consumer", "cmd.exe /c x")}));
  ps_.on_script(source_script("win32_startup"), items({item("Win32_StartupCommand", "Toolbar", "\\temp\\b.exe")}));
  std::vector<PersistenceItem> rows = persistence_audit_windows();
  ASSERT_EQ(rows.size(), 501u);
  std::vector<std::string> top;
  for (std::size_t i = 0; i < 4; ++i) top.push_back(rows[i].risk + " " + rows[i].label);
  EXPECT_EQ(top, (std::vector<std::string>{"high [WmiEventConsumer] Consumer", "high [Win32_StartupCommand] Toolbar",
                                           "medium [Service] Helper", "low [HKCU Run] L0"}));
  // Three riskier rows come first, so index 499 holds L496, and L497 is the row that was cut. The
  // cap row is added on top of the 500, which gives 501.
  EXPECT_EQ(rows[499].label, "[HKCU Run] L496");
  EXPECT_EQ(rows[500], persistence_cap_item());

  // One entry fewer makes 497 + 3 = 500, exactly the cap, so nothing is cut and no cap row may
  // follow. The new runner starts without the answers prepared above.
  list.pop_back();
  FakePowerShellRunner fewer;
  ScopedOverride<PowerShellRunner> o(fewer);
  fewer.on_script(source_script("run_keys"), items(list));
  fewer.on_script(source_script("services"), items({item("Service", "Helper", "powershell.exe -c x")}));
  fewer.on_script(source_script("wmi"), items({item("WmiEventConsumer", "Consumer", "cmd.exe /c x")}));
  fewer.on_script(source_script("win32_startup"), items({item("Win32_StartupCommand", "Toolbar", "\\temp\\b.exe")}));
  rows = persistence_audit_windows();
  ASSERT_EQ(rows.size(), 500u);
  EXPECT_EQ(rows.back().label, "[HKCU Run] L496");
}

}  // namespace
}  // namespace velk::posture
