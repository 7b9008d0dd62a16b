// The threat checks with scripted runners: the candidate walk, the passes,
// the quick and deep checks and the protection history.
#include "scanning/threat_scan/threat_scan.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "fake_process_identity.h"
#include "formats/testing/archive_builders.h"
#include "scanning/rules/scan_roots.h"
#include "shell/process_runner/authenticode.h"
#include "shell/process_runner/testing/fake_powershell_runner.h"
#include "shell/process_runner/testing/fake_program_runner.h"
#include "velk/base/json/codec.h"
#include "velk/base/scoped_override.h"
#include "velk/testing/files.h"
#include "velk/testing/samples.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::threat_scan {
namespace {

namespace fs = std::filesystem;
using platform::testing::FakeProcessIdentity;
using velk::testing::CannedRun;
using velk::testing::FakePowerShellRunner;
using velk::testing::FakeProgramRunner;
using velk::testing::TempDir;
using velk::testing::write_file;

// What the audit's Run-key source prints for these (path, label, program) entries.
CannedRun autostart_entries(const std::vector<std::array<std::string, 3>>& entries) {
  // The values go through the JSON encoder because Windows paths carry backslashes and command
  // lines carry quotes, which would break a hand-joined string. The fixed Source text matters
  // later: the quick check puts it in front of the label, so label One is reported as "[HKCU Run]
  // One".
  std::string out = R"({"ok":true,"Items":[)";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Every entry but the first is preceded by a comma, so one entry gets none and an empty list
    // still gives a valid, empty Items array.
    out += i ? "," : "";
    out += R"({"Source":"HKCU Run","Path":)" + json::encode(entries[i][0]) + R"(,"Label":)" +
           json::encode(entries[i][1]) + R"(,"Program":)" + json::encode(entries[i][2]) + "}";
  }
  return CannedRun::output(out + "]}");
}
// This relies on the Run-key source being the first in the persistence table. If that order
// changes, the answers of autostart_entries are registered under another source's script.
std::string_view run_keys_script() { return posture::persistence_sources()[0].script; }

// The rule fires on any file that contains the marker text, so a test makes a file harmful by
// writing that one string into it.
constexpr std::string_view kMarkerRule = R"(
rule Velk_Test_Marker { meta: family = "Test.Marker" severity = "high" author = "VELK"
  strings: $a = "velk-threat-marker" condition: $a }
)";

// The id stays empty and the detail is a single letter, so a test can set ids where they matter
// and compare appended text exactly.
ThreatHit hit(std::string path, std::string rule, std::string engine, std::string severity = "medium") {
  ThreatHit h;
  h.path = std::move(path);
  h.rule = std::move(rule);
  h.engine = std::move(engine);
  h.severity = std::move(severity);
  h.detail = "d";
  return h;
}

std::vector<std::string> ids(const std::vector<ThreatHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.id);
  return out;
}

// A temporary home, LOCALAPPDATA and program folder (its yara-rules folder
// the rules folder), scripted runners, an empty rules slot and no Defender.
class ThreatScanTest : public ::testing::Test {
 protected:
  // The executable's folder is set before anything asks for rules, because rules_dir() lies beside
  // that executable. The environment is pointed into the temporary folder so that no check reads
  // the real user's downloads, browser profile or program folder.
  void SetUp() override {
    identity_.executable = tmp_ / "bin" / "ostel";
    fs::create_directories(tmp_ / "bin");
    env_.set("VELK_SCAN_EXT_DIR", (tmp_ / "scan-ext").string());
    // Both variables name the same folder, so the home is found whichever of the two the platform
    // reads.
    env_.set("USERPROFILE", home().string());
    env_.set("HOME", home().string());
    env_.set("LOCALAPPDATA", (tmp_ / "local").string());
    env_.set("TEMP", (tmp_ / "temp").string());  // the scan extensions' scratch folders
    fs::create_directories(tmp_ / "temp");
    env_.set("ProgramFiles", (tmp_ / "pf").string());
    fs::create_directories(home() / "Downloads");
    // The tests start a program below the temporary folder, so the fake's allowlist check is
    // switched off.
    programs_.set_check_allowlist(false);
    // The loaded rules outlive a single test, so without this reset a test could run with the
    // rules, or the lack of them, that an earlier one left behind.
    velk::testing::reset_rules_slot();
  }
  void TearDown() override { velk::testing::reset_rules_slot(); }

  fs::path home() const { return tmp_ / "home"; }
  fs::path rules_dir() const { return tmp_ / "bin" / "yara-rules"; }
  // Call this before the first check of a test. Once a pass has looked for rules its result stays
  // in the slot, and new rule files count only after a reset, as
  // RulePassWithoutRulesIsIncompleteAndSkipsAppFiles shows.
  void install_rule() { write_file(rules_dir() / "marker.yar", std::string(kMarkerRule)); }
  // The search for the program only needs a readable file at this place; the content is never run,
  // since the scripted runner answers for it. The path is returned so that a test can script the
  // answer to exactly this program.
  fs::path install_defender() {
    const fs::path cli = tmp_ / "pf" / "Windows Defender" / "MpCmdRun.exe";
    write_file(cli, "stand-in");
    return cli;
  }
  // The answer is set on shell_ alone. A test that overrides the PowerShell runner with one of its
  // own has to script the detections there again.
  void defender_rows(std::string json) {
    shell_.on_script(kDefenderDetectionScript, CannedRun::output(std::move(json)));
  }

  // The order of these members matters, since they are destroyed in reverse. Each override follows
  // the fake it points to, so the real object is back in place before the fake goes, and the
  // environment is restored before the temporary folder is removed.
  TempDir tmp_;
  velk::testing::ScopedEnv env_;
  FakeProcessIdentity identity_;
  ScopedOverride<platform::ProcessIdentity> identity_override_{identity_};
  FakeProgramRunner programs_;
  ScopedOverride<ProgramRunner> programs_override_{programs_};
  FakePowerShellRunner shell_;
  ScopedOverride<PowerShellRunner> shell_override_{shell_};
};

// --- Candidate walk -------------------------------------------------------------

TEST_F(ThreatScanTest, WalkSelectsByKindAndSkipsLibraries) {
  const fs::path root = tmp_ / "walk";
  // The mixed case of RUN.PS1, Helper.DLL and Node_Modules shows that extensions and folder names
  // are compared without regard to case. The last two names form an app bundle with one program
  // and one plain file.
  for (const char* name : {"RUN.PS1", "setup.exe", "Helper.DLL", "tool.js", "run.bat", "noext", "notes.txt",
                           "photo.jpeg", "Node_Modules/a.ps1", "OneDrive/b.ps1", "sub/c.zip", "sub/d.dat",
                           "Thing.app/Contents/MacOS/bin", "Thing.app/Contents/Info.txt"}) {
    write_file(root / name, "x");
  }
  std::error_code ec;
  // The link's name ends in .exe, so it would appear in both lists below if the walk took it for a
  // file.
  fs::create_symlink(root / "setup.exe", root / "link.exe", ec);  // links are never followed
  ASSERT_FALSE(ec) << ec.message();

  // The quick check takes programs, scripts and archives by their kind.
  auto quick = collect_scan_candidates({root}, 80, 1, deadline_in(std::chrono::seconds(20)), true);
  // A directory is read in no fixed order, so the list is sorted before it is compared.
  std::sort(quick.candidates.begin(), quick.candidates.end());
  // With a depth of 1 the walk still enters sub and takes c.zip from it. The names noext,
  // notes.txt, photo.jpeg and sub/d.dat drop out because their kinds are not listed.
  EXPECT_EQ(quick.candidates, (Candidates{root / "Helper.DLL", root / "RUN.PS1", root / "run.bat", root / "setup.exe",
                                          root / "sub" / "c.zip", root / "tool.js"}));
  EXPECT_FALSE(quick.incomplete);

  // A chosen folder is read whole: every regular file, with or without an
  // extension, except in the skipped folders; of an app bundle its programs.
  auto deep = collect_scan_candidates({root}, 600, 6, deadline_in(std::chrono::seconds(60)), false);
  std::sort(deep.candidates.begin(), deep.candidates.end());
  EXPECT_EQ(deep.candidates,
            (Candidates{root / "Helper.DLL", root / "RUN.PS1", root / "Thing.app" / "Contents" / "MacOS" / "bin",
                        root / "noext", root / "notes.txt", root / "photo.jpeg", root / "run.bat", root / "setup.exe",
                        root / "sub" / "c.zip", root / "sub" / "d.dat", root / "tool.js"}));
  EXPECT_FALSE(deep.incomplete);

  // A root that is a file is a candidate whatever its kind.
  auto file = collect_scan_candidates({root / "noext"}, 600, 6, deadline_in(std::chrono::seconds(60)), false);
  EXPECT_EQ(file.candidates, Candidates{root / "noext"});
}

TEST_F(ThreatScanTest, QuickCheckReadsDownloadsOneLevelAndKeepsRepeats) {
  write_file(home() / "Downloads" / "deeper" / "a.ps1", "x");
  write_file(home() / "Desktop" / "deeper" / "b.ps1", "x");
  write_file(home() / "Desktop" / "c.ps1", "x");
  const auto roots = default_scan_roots();
  // This has to be an assertion that ends the test, because the next lines index the first two
  // roots.
  ASSERT_GE(roots.size(), 2u);
  EXPECT_EQ(roots[0], home() / "Downloads");
  EXPECT_EQ(roots[1], home() / "Desktop");
  // The depth of 1 lets the walk enter Desktop/deeper, but Downloads is read without its
  // subfolders. The walk does not remove repeats between roots, so the doubled Desktop root yields
  // b.ps1 and c.ps1 twice, four names in all.
  auto c = collect_scan_candidates({home() / "Downloads", home() / "Desktop", home() / "Desktop"}, 80, 1,
                                   deadline_in(std::chrono::seconds(20)), true);
  // Desktop twice (b and c each time); Downloads/deeper is below the one level.
  std::vector<std::string> names;
  for (const auto& p : c.candidates) names.push_back(p.filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"b.ps1", "b.ps1", "c.ps1", "c.ps1"}));
}

TEST_F(ThreatScanTest, AutostartProgramsComeFirstAndNeverRepeat) {
  write_file(tmp_ / "prog.exe", "x");
  write_file(tmp_ / "rundll32.exe", "x");
  const std::string prog = (tmp_ / "prog.exe").string();
  // The executable of each command line; a relative name or a server's share
  // is never looked at.
  shell_.on_script(run_keys_script(), autostart_entries({{prog, "A", prog},
                                                         {"HKCU\\Run\\B", "B", "\"" + prog + "\" --tray"},
                                                         {"HKCU\\Run\\C", "C", "rundll32.exe shell32.dll,X"},
                                                         {"HKCU\\Run\\D", "D", "\\\\server\\share\\x.exe"}}));
  // No roots are given, so a candidate can only come from the autostart entries. Entries A and B
  // both lead to prog.exe, one as a bare path and one quoted with an argument, and it is listed
  // once.
  auto c = collect_scan_candidates({}, 80, 1, deadline_in(std::chrono::seconds(20)), true);
  EXPECT_EQ(c.candidates, Candidates{tmp_ / "prog.exe"});
}

TEST_F(ThreatScanTest, LimitCutsTheWalkShort) {
  for (int i = 0; i < 12; ++i) write_file(tmp_ / "many" / ("s" + std::to_string(i) + ".ps1"), "x");
  // Twelve files meet a limit of 10: the walk stops with 10 candidates and marks itself
  // incomplete, so that a report can say its result is partial.
  auto c = collect_scan_candidates({tmp_ / "many"}, 10, 6, deadline_in(std::chrono::seconds(60)), false);
  EXPECT_EQ(c.candidates.size(), 10u);
  EXPECT_TRUE(c.incomplete);
}

// --- Passes ---------------------------------------------------------------------

TEST(ThreatPasses, SeverityThresholdsSummaryAndDedupe) {
  // Both thresholds are inclusive, so 0.85 and 0.60 land in the upper band and 0.5999 falls just
  // below. NaN fails every "at least" comparison and so ends in the last band.
  EXPECT_EQ(service_core_severity(0.85f), "critical");
  EXPECT_EQ(service_core_severity(0.60f), "high");
  EXPECT_EQ(service_core_severity(0.5999f), "medium");
  EXPECT_EQ(service_core_severity(std::numeric_limits<float>::quiet_NaN()), "medium");

  // The sentence that nothing was found appears only when there are no hits, no unknowns and no
  // cut-off. One unknown file or an incomplete pass is enough to replace it.
  EXPECT_EQ(threat_summary_sentence(2, 0, false), "VELK found 2 item(s) to review.");
  EXPECT_EQ(threat_summary_sentence(0, 0, false), "VELK did not find harmful software in this check.");
  EXPECT_EQ(threat_summary_sentence(0, 1, false), "This check is incomplete.");
  EXPECT_EQ(threat_summary_sentence(0, 0, true), "This check is incomplete.");

  // Two hits are the same when path, rule and engine agree. The second entry therefore goes, while
  // the third differs by its engine and the fourth by its path, which leaves three.
  std::vector<ThreatHit> hits = {hit("/a", "r", "yara"), hit("/a", "r", "yara"), hit("/a", "r", "other"),
                                 hit("/b", "r", "yara")};
  hits[0].id = "first";
  // A different detail does not keep a repeat alive, and the id expected below shows that the
  // earlier hit is the one that stays.
  hits[1].detail = "different";
  dedupe_hits(hits);
  ASSERT_EQ(hits.size(), 3u);
  EXPECT_EQ(hits[0].id, "first");
}

TEST(ThreatPasses, CorrelationAppendsOneSentencePerMatchingEntry) {
  // The second hit's path equals the path of the last two rows. Neither is a real program entry,
  // so it shows that the match goes by more than equal paths.
  std::vector<ThreatHit> hits = {hit("C:\\bad.exe", "r", "ServiceCore", "critical"), hit("C:\\calm.txt", "r", "x")};
  // The first row's program is a quoted command line with an argument, from which the executable
  // is taken; the second is a bare path. Both lead to C:\bad.exe, so the first hit gets two
  // sentences.
  const std::vector<PersistenceItem> rows = {
      {.path = "HKCU\\Run\\One", .label = "One", .program = "\"C:\\bad.exe\" /background"},
      {.path = "C:\\Startup\\two.lnk", .label = "Two", .program = "C:\\bad.exe"},
      {.path = "C:\\calm.txt", .label = "NoProgram", .program = std::nullopt},
      posture::persistence_sentinel_item("C:\\calm.txt")};
  correlate_with_persistence(hits, rows);
  // Correlation sets the severity to "high", which for a critical hit is a step down.
  EXPECT_EQ(hits[0].severity, "high");
  EXPECT_TRUE(hits[0].correlated_persistence);
  EXPECT_EQ(hits[0].detail,
            "d HIGH-CONFIDENCE: also persists via One (HKCU\\Run\\One). HIGH-CONFIDENCE: also persists via Two "
            "(C:\\Startup\\two.lnk).");
  EXPECT_FALSE(hits[1].correlated_persistence);  // rows without a program never match
}

TEST_F(ThreatScanTest, OneCounterNumbersRuleServiceCoreAndDefenderHits) {
  install_rule();
  install_defender();
  write_file(tmp_ / "a.ps1", "velk-threat-marker");
  write_file(tmp_ / "b.ps1", velk::testing::eicar());
  // The first row has no threat name and is dropped. It also uses up no number, which is why the
  // second row becomes defender-3.
  defender_rows(R"({"Rows":[{"ThreatName":null,"Resources":"x","Action":"1","InitialDetection":null},)"
                R"({"ThreatName":"Trojan:X","Resources":"","Action":null,"InitialDetection":"2026-01-01T00:00:00"}],"Error":null})");
  // One counter is passed by reference through all three passes, so the number in an id is unique
  // across engines and only the prefix tells them apart. The calls must keep this order for the
  // numbers below.
  std::uint64_t counter = 0;
  const auto deadline = deadline_in(std::chrono::seconds(60));
  auto rp = rule_pass({tmp_ / "a.ps1"}, counter, deadline, 4);
  auto sc = service_core_pass({tmp_ / "b.ps1"}, counter, deadline);
  auto df = defender_detections(counter);
  ASSERT_EQ(rp.hits.size(), 1u);
  ASSERT_EQ(sc.hits.size(), 1u);
  ASSERT_EQ(df.size(), 1u);
  EXPECT_EQ(rp.hits[0].id, "yara-1");
  EXPECT_EQ(sc.hits[0].id, "sc-2");
  EXPECT_EQ(sc.hits[0].engine, "ServiceCore");
  // The noted gate score of 1.00 lies above the 0.85 threshold, hence critical.
  EXPECT_EQ(sc.hits[0].severity, "critical");
  EXPECT_EQ(sc.hits[0].signature_note, "gate_score=1.00");
  EXPECT_EQ(df[0].id, "defender-3");
  // Empty resources become a placeholder path, and the null action becomes a dash in the detail,
  // so a hit never shows an empty field there.
  EXPECT_EQ(df[0].path, "(no resource path)");
  EXPECT_EQ(df[0].detail, "Detection: Trojan:X. Action recorded: \u2014. First seen: 2026-01-01T00:00:00.");
}

TEST_F(ThreatScanTest, RulePassWithoutRulesIsIncompleteAndSkipsAppFiles) {
  std::uint64_t counter = 0;
  // Without rules even an empty candidate list counts as incomplete, because the pass could not
  // have checked anything.
  auto none = rule_pass({}, counter, deadline_in(std::chrono::seconds(5)), 0);
  EXPECT_TRUE(none.incomplete);
  // The pass above has already filled the slot with "no rules". Without this reset the rule
  // installed next would not be seen.
  velk::testing::reset_rules_slot();
  install_rule();
  // The file holds the marker, so the empty result comes from its .app name and not from its
  // content. Leaving it out does not make the pass incomplete.
  write_file(tmp_ / "x.app", "velk-threat-marker");
  auto app = rule_pass({tmp_ / "x.app"}, counter, deadline_in(std::chrono::seconds(5)), 0);
  EXPECT_TRUE(app.hits.empty());
  EXPECT_FALSE(app.incomplete);
}

TEST_F(ThreatScanTest, RulePassReadsTheExclusionsAfreshForEveryPass) {
  install_rule();
  const fs::path file = tmp_ / "a.ps1";
  write_file(file, "velk-threat-marker");
  std::uint64_t counter = 0;
  auto first = rule_pass({file}, counter, deadline_in(std::chrono::seconds(30)), 4);
  ASSERT_EQ(first.hits.size(), 1u);
  EXPECT_FALSE(first.incomplete);
  // Excluded between two passes: the next pass neither scans the file nor
  // hands it to the script step, and says so.
  ScanExtSettings settings;
  // The exclusion names the whole temporary folder, so it covers the file by its parent and not by
  // its own path.
  settings.exclusion_paths = {tmp_.path().string()};
  write_file(scan_ext_settings_path(), scan_ext_settings_json(settings));
  auto second = rule_pass({file}, counter, deadline_in(std::chrono::seconds(30)), 4);
  EXPECT_TRUE(second.incomplete);
  // An excluded file is not passed over in silence: it gives one hit that says its content went
  // unchecked, in place of the marker hit of the first pass.
  ASSERT_EQ(second.hits.size(), 1u);
  EXPECT_EQ(second.hits[0].rule, "Content_Unchecked");
  EXPECT_EQ(second.hits[0].detail, "Couldn't check file contents: excluded");
}

// --- Defender -------------------------------------------------------------------

TEST_F(ThreatScanTest, DefenderQuickScanMessages) {
  std::uint64_t counter = 0;
  std::vector<ThreatHit> hits;
  EXPECT_EQ(defender_quick_scan(counter, hits), "On-demand protection could not be found, so that check was skipped.");
  const fs::path cli = install_defender();
  // No detections are recorded here, so in the cases below the message depends on the outcome of
  // the run alone.
  defender_rows(R"({"Rows":[],"Error":null})");
  struct Case {
    CannedRun run;
    std::string message;
  };
  const Case cases[] = {
      {CannedRun::output("done"), "On-demand protection finished with nothing further to show."},
      {CannedRun::timeout("Scan starting..."), "On-demand protection did not finish in time."},
      {CannedRun::output("", "bad", 2),
       "On-demand protection did not succeed. It may be standing by while another protection product is active."},
      {CannedRun::fail("failed to execute x: denied"), "On-demand protection could not run."},
  };
  // Each case gets a fresh runner, so no answer is carried over from the case before. The override
  // ends with the loop body, after which programs_ is in force again.
  for (const Case& c : cases) {
    FakeProgramRunner runner;
    runner.set_check_allowlist(false);
    runner.on_program(cli.string(), c.run);
    ScopedOverride<ProgramRunner> o(runner);
    EXPECT_EQ(defender_quick_scan(counter, hits), c.message);
  }
  // A stopped scan that still recorded detections reports them.
  FakePowerShellRunner ps;
  // This answer is a bare array, while defender_rows() above sent an object with Rows and Error.
  // The reader accepts both forms.
  ps.on_script(kDefenderDetectionScript,
               CannedRun::output(R"([{"ThreatName":"Trojan:Y","Resources":"C:\\y.exe","Action":"True","InitialDetection":null}])"));
  ScopedOverride<PowerShellRunner> ps_override(ps);
  // The same time-out gave "did not finish in time" in the loop. With a recorded detection the
  // count takes precedence over the outcome of the run.
  programs_.on_program(cli.string(), CannedRun::timeout("Scan starting..."));
  EXPECT_EQ(defender_quick_scan(counter, hits), "On-demand protection reported 1 detection(s).");
  // The vector has been shared by all calls of this test, so a size of one also proves that the
  // earlier cases appended nothing.
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(programs_.calls().back().args, (std::vector<std::string>{"-Scan", "-ScanType", "1"}));
  EXPECT_EQ(programs_.calls().back().timeout_secs, 120u);
}

TEST_F(ThreatScanTest, DefenderFileScanMessages) {
  std::uint64_t counter = 0;
  std::vector<ThreatHit> hits;
  EXPECT_EQ(defender_file_scan("/x", counter, hits),
            "On-demand protection could not be found, so the extra check was skipped.");
  const fs::path cli = install_defender();
  // With the program installed, a path with a parent step and an empty path are both turned away
  // before a scan is reported.
  EXPECT_EQ(defender_file_scan("/a/../b", counter, hits), "That extra check was refused.");
  EXPECT_EQ(defender_file_scan("", counter, hits), "That extra check was refused.");
  defender_rows(R"({"Rows":[],"Error":null})");
  struct Case {
    CannedRun run;
    std::string message;
  };
  // Exit code 2 alone does not decide the message. With text on standard error the check counts as
  // finished, and with no text at all it is told as having returned no output. Exit code 0 counts
  // as finished even when silent, and a time-out reads the same with or without partial output.
  const Case cases[] = {
      {CannedRun::output("", "", 0), "The extra check finished."},
      {CannedRun::output("", "", 2), "The extra check returned no output."},
      {CannedRun::output("", "some text", 2), "The extra check finished."},
      {CannedRun::timeout(), "The extra check did not finish in time."},
      {CannedRun::timeout("Scanning"), "The extra check did not finish in time."},
      {CannedRun::fail("failed to execute x: denied"), "The extra check could not finish."},
  };
  for (const Case& c : cases) {
    FakeProgramRunner runner;
    runner.set_check_allowlist(false);
    runner.on_program(cli.string(), c.run);
    ScopedOverride<ProgramRunner> o(runner);
    EXPECT_EQ(defender_file_scan("/some file", counter, hits), c.message);
    // A case scripted with a failure is left out of the argument check. For the rest the path with
    // its space must arrive as one argument, neither split nor wrapped in quotes.
    if (!c.run.failure) {
      EXPECT_EQ(runner.calls().at(0).args,
                (std::vector<std::string>{"-Scan", "-ScanType", "3", "-File", "/some file"}));
    }
  }
}

// --- Signature triage -----------------------------------------------------------

TEST_F(ThreatScanTest, SignatureTriageNeedsAnAnswerAndTheVendorsOrganisation) {
  // The folders below the temporary root imitate a user's Downloads, which is one of the places
  // the triage looks at; the copy below opt lies outside them.
  const fs::path exe = tmp_ / "Users" / "me" / "Downloads" / "tool.exe";
  write_file(exe, "MZ");
  const fs::path outside = tmp_ / "opt" / "tool.exe";
  write_file(outside, "MZ");
  std::uint64_t counter = 0;
  const auto deadline = deadline_in(std::chrono::seconds(60));
  // PowerShell cannot run: no answer, no summary, no hit.
  EXPECT_TRUE(signature_triage({exe}, counter, deadline).empty());
  // Numbers are taken only for hits, so an unanswered check leaves no gap in the ids.
  EXPECT_EQ(counter, 0u);

  struct Case {
    std::string answer;
    std::optional<std::string> severity;
  };
  // The organisation in the publisher decides, not the common name: "CN=Not Microsoft Tools" with
  // another organisation still gives a medium hit. The right organisation does not help when the
  // status is HashMismatch, which is high like a missing signature. An answer with ok false counts
  // as no judgement and gives no hit.
  const Case cases[] = {
      {R"({"ok":true,"Status":"NotSigned","Publisher":null})", "high"},
      {R"({"ok":true,"Status":"Valid","Publisher":"CN=Microsoft Corporation, O=Microsoft Corporation, C=US"})",
       std::nullopt},
      {R"({"ok":true,"Status":"Valid","Publisher":"CN=Not Microsoft Tools, O=Fake Ltd, C=US"})", "medium"},
      {R"({"ok":true,"Status":"HashMismatch","Publisher":"CN=X, O=Microsoft Corporation"})", "high"},
      {R"({"ok":false})", std::nullopt},
  };
  for (const Case& c : cases) {
    FakePowerShellRunner ps;
    ps.on_script(kAuthenticodeScript, CannedRun::output(c.answer));
    ScopedOverride<PowerShellRunner> o(ps);
    // The outside file comes first, so the single PowerShell call counted below shows that it was
    // passed over and the second file was still reached.
    auto hits = signature_triage({outside, exe}, counter, deadline);
    ASSERT_EQ(hits.size(), c.severity ? 1u : 0u) << c.answer;
    ASSERT_EQ(ps.calls().size(), 1u);  // the file outside the user places is never checked
    EXPECT_EQ(ps.calls()[0].timeout_secs, kAuthenticodeTimeoutSecs);
    if (c.severity) {
      EXPECT_EQ(hits[0].severity, *c.severity);
      EXPECT_EQ(hits[0].family, "UnsignedOrUntrusted");
      EXPECT_EQ(hits[0].detail, hits[0].signature_note.value_or(""));
    }
  }
  FakePowerShellRunner ps;
  ps.on_script(kAuthenticodeScript, CannedRun::output(R"({"ok":true,"Status":"NotSigned","Publisher":null})"));
  ScopedOverride<PowerShellRunner> o(ps);
  EXPECT_EQ(authenticode_summary(exe), "signature: signed=false apple=false authority=none");
}

// --- The checks -----------------------------------------------------------------

TEST_F(ThreatScanTest, DeepCheckOfMissingPathAndOfABigFolder) {
  // For a path that does not exist there are no unknown files, yet the report is marked
  // incomplete, so a caller cannot take the empty hit list for a finished check.
  auto missing = threat_check_path("/no/such");
  EXPECT_TRUE(missing.hits.empty());
  EXPECT_EQ(missing.summary, "Path not found: /no/such");
  EXPECT_EQ(missing.service_core_unknowns, 0u);
  EXPECT_TRUE(missing.service_core_incomplete);

  install_rule();
  // A thousand files exceed the 600 that the deep check reads, so the walk has to stop early.
  for (int i = 0; i < 1000; ++i) write_file(tmp_ / "scripts" / ("s" + std::to_string(i) + ".sh"), "echo hi");
  // By default the passes rest 8 ms after every fourth file. For 600 files that is 150 rests, or
  // 1.2 seconds in each of the two passes, spent on nothing this test looks at.
  ScopedPassPause no_pause(std::chrono::milliseconds(0));
  auto big = threat_check_path((tmp_ / "scripts").string());
  EXPECT_TRUE(big.hits.empty());
  EXPECT_TRUE(big.service_core_incomplete);
  // Having no hits is not enough for the "did not find" sentence, since the walk was cut short.
  // The summary opens with the incomplete sentence and closes with the budget note.
  EXPECT_EQ(big.summary,
            "This check is incomplete. Checked 600 files. On-demand protection could not be found, so the extra check "
            "was skipped. Scan budget reached \u2014 results are partial.");
}

// Every file of a chosen folder is read, whatever its name says: the test
// file is found in each of them, by the rules and by the service core.
TEST_F(ThreatScanTest, DeepCheckOfAChosenFolderFindsTheTestFileInEveryKind) {
  write_file(rules_dir() / "eicar.yar",
             "rule Test_File { strings: $a = \"EICAR-STANDARD-ANTIVIRUS-TEST-FILE\" condition: $a }");
  const fs::path folder = tmp_ / "chosen";
  const std::string eicar = velk::testing::eicar();
  const std::vector<std::string> names = {"eicar.com", "eicar.exe", "eicar.dll", "eicar.scr", "eicar.sys",
                                          "eicar.txt", "eicar.bat", "eicar.cmd", "eicar.ps1", "eicar.vbs",
                                          "eicar.js",  "eicar.hta", "eicar",     "eicar.zip"};
  // Thirteen names hold the test text directly. The zip holds it in a member, so it is found only
  // if the archive is opened.
  for (const std::string& name : names) {
    const std::vector<std::pair<std::string, std::string>> members = {{"inner.com", eicar}};
    write_file(folder / name, name == "eicar.zip" ? velk::testarc::zip_of(members) : eicar);
  }
  auto report = threat_check_path(folder.string());
  // A set is used because one file can be reported by more than one engine, and here it only
  // matters that each name occurs.
  std::set<std::string> found;
  // For a path without " > " the search returns npos, and substr then keeps the whole path, so
  // plain files and archive members go through the same line.
  for (const ThreatHit& h : report.hits) {
    // A member of an archive is shown as "archive > member".
    found.insert(fs::path(h.path.substr(0, h.path.find(" > "))).filename().string());
  }
  EXPECT_EQ(found, std::set<std::string>(names.begin(), names.end())) << report.summary;
  // The archive counts as one checked file; its member is not counted, hence 14.
  EXPECT_NE(report.summary.find(" Checked 14 files."), std::string::npos) << report.summary;
}

TEST_F(ThreatScanTest, QuickCheckFindsRulesBrowserAndDefenderHits) {
  install_rule();
  write_file(home() / "Downloads" / "drop.ps1", "velk-threat-marker");
  // The text names two of the words and one in capitals. It gives a single hit for 'conduit', so
  // case is ignored and the profile is reported once.
  write_file(tmp_ / "local" / "Google" / "Chrome" / "User Data" / "Default" / "Preferences",
             R"({"search":"CONDUIT and genieo"})");
  auto report = threat_check_run();
  // Browser hits are numbered apart from the shared counter. The rule hit takes 1, the browser hit
  // has its own 1, and so the Defender hit further down becomes defender-2.
  EXPECT_EQ(ids(report.hits), (std::vector<std::string>{"yara-1", "browser-1"}));
  EXPECT_EQ(report.hits[1].detail,
            "Browser Preferences mention 'conduit'. Likely search/hijack remnant \u2014 review extensions and default "
            "search.");
  EXPECT_EQ(report.hits[1].download_agent, "Chromium");
  // Only drop.ps1 counts as a checked file; the Preferences file is read by the browser step and
  // is not part of the count.
  EXPECT_EQ(report.summary,
            "VELK found 2 item(s) to review. On-demand protection could not be found, so that check was skipped. "
            "Checked 1 files.");
  EXPECT_TRUE(report.engine_status.rules_compiled);

  install_defender();
  // This answers any program, so the run itself has nothing to show and the detection comes only
  // from the rows set next.
  programs_.otherwise(CannedRun::output("Scan finished"));
  defender_rows(R"([{"ThreatName":"Trojan:Z","Resources":"C:\\z.exe","Action":"True","InitialDetection":null}])");
  auto with_defender = threat_check_run();
  EXPECT_EQ(ids(with_defender.hits), (std::vector<std::string>{"yara-1", "browser-1", "defender-2"}));
  EXPECT_NE(with_defender.summary.find(" On-demand protection reported 1 detection(s). Checked 1 files."),
            std::string::npos);
}

TEST_F(ThreatScanTest, QuickCheckCorrelatesACriticalAutostartProgram) {
  install_rule();
  const fs::path bad = tmp_ / "prog" / "helper.exe";
  // The program lies outside the home folder, so the walk of the default roots does not reach it.
  // It becomes a candidate only through the autostart entries.
  write_file(bad, velk::testing::eicar());
  // Both entries lead to the same file, which is scanned once and gives one hit. Each entry still
  // adds its own sentence to that hit's detail.
  shell_.on_script(run_keys_script(), autostart_entries({{"HKCU\\Run\\One", "One", "\"" + bad.string() + "\" /bg"},
                                                         {"C:\\Startup\\two.lnk", "Two", bad.string()}}));
  auto report = threat_check_run();
  ASSERT_EQ(report.hits.size(), 1u);
  const ThreatHit& h = report.hits[0];
  // The marker rule does not match this content, so the service core is the first to take a
  // number.
  EXPECT_EQ(h.id, "sc-1");
  EXPECT_EQ(h.severity, "high");  // critical, lowered by the correlation
  EXPECT_TRUE(h.correlated_persistence);
  const std::string sentence = " HIGH-CONFIDENCE: also persists via ";
  EXPECT_NE(h.detail.find(sentence + "[HKCU Run] One (HKCU\\Run\\One)."), std::string::npos) << h.detail;
  EXPECT_NE(h.detail.find(sentence + "[HKCU Run] Two (C:\\Startup\\two.lnk)."), std::string::npos) << h.detail;
}

TEST_F(ThreatScanTest, DeepCheckOfOneUnsignedProgramInDownloads) {
  install_rule();
  // Both parts of this path matter: the .exe name makes the file subject to the signature check,
  // and the user's Downloads folder makes it a place the triage covers. Its bytes hold no marker,
  // which leaves the signature as the only finding.
  const fs::path exe = tmp_ / "Users" / "me" / "Downloads" / "setup.exe";
  write_file(exe, "MZ plain bytes");
  shell_.on_script(kAuthenticodeScript, CannedRun::output(R"({"ok":true,"Status":"NotSigned","Publisher":null})"));
  auto report = threat_check_path(exe.string());
  ASSERT_EQ(report.hits.size(), 1u) << report.summary;
  EXPECT_EQ(report.hits[0].id, "sig-1");
  EXPECT_EQ(report.hits[0].severity, "high");
  // The deep check gives the file count before the Defender message; the quick check puts them the
  // other way round.
  EXPECT_EQ(report.summary,
            "VELK found 1 item(s) to review. Checked 1 files. On-demand protection could not be found, so the extra "
            "check was skipped.");
}

TEST(ThreatReports, WorkerFailureReport) {
  // The failure text is carried into the summary unchanged. The other fields are filled as for a
  // check without rules and marked incomplete, so the report shows that nothing was examined.
  const ThreatScanReport r = worker_failure_report("blocking task failed: boom");
  EXPECT_TRUE(r.hits.empty());
  EXPECT_EQ(r.summary, "Scan worker failed: blocking task failed: boom");
  EXPECT_FALSE(r.engine_status.rules_compiled);
  EXPECT_EQ(r.engine_status.rule_count, 0u);
  EXPECT_EQ(r.engine_status.note, "VELK could not check for harmful software.");
  EXPECT_EQ(r.methodology, "VELK finds and removes harmful software.");
  EXPECT_EQ(r.service_core_unknowns, 0u);
  EXPECT_TRUE(r.service_core_incomplete);
}

TEST_F(ThreatScanTest, QuickCheckWithoutRulesSaysSo) {
  // The folder has a rule file, but its text does not compile, which has to read the same as
  // having no usable rules.
  write_file(rules_dir() / "bad.yar", "rule { broken");
  auto report = threat_check_run();
  EXPECT_FALSE(report.engine_status.rules_compiled);
  // A match at position 0 means the summary begins with this sentence; further sentences may
  // follow it.
  EXPECT_EQ(report.summary.rfind("VELK could not check for harmful software. ", 0), 0u);
}

// --- Protection history ---------------------------------------------------------

TEST_F(ThreatScanTest, ProtectionHistoryAnswers) {
  auto none = threat_history_worker();  // PowerShell absent
  EXPECT_TRUE(none.events.empty());
  EXPECT_EQ(none.note, "Could not read protection history.");
  EXPECT_EQ(shell_.calls().at(0).timeout_secs, 45u);

  // Unlike the detection reader, the history keeps a row without a threat name: the family becomes
  // "Protection" and the missing time a dash. Empty resources stay an empty detail, with no
  // placeholder path.
  shell_.on_script(kProtectionHistoryScript,
                   CannedRun::output(R"({"Rows":[{"ThreatName":null,"Resources":"C:\\a; C:\\b","InitialDetection":null},)"
                                     R"({"ThreatName":"T","Resources":"","InitialDetection":"2026-02-03T04:05:06.0000000Z"}],"Error":null})"));
  auto two = threat_history_worker();
  ASSERT_EQ(two.events.size(), 2u);
  EXPECT_EQ(json::encode(two.events[0]), "{\"when\":\"\u2014\",\"family\":\"Protection\",\"detail\":\"C:\\\\a; C:\\\\b\"}");
  EXPECT_EQ(two.events[1].detail, "");
  EXPECT_EQ(two.note, "2 protection detection(s).");

  // An answer that arrives with an error is told apart from no answer at all. The expected note
  // has 133 characters, while the one for an unreadable history has 34.
  FakePowerShellRunner thrown;
  thrown.on_script(kProtectionHistoryScript, CannedRun::output(R"({"Rows":[],"Error":"0x800106ba"})"));
  ScopedOverride<PowerShellRunner> o(thrown);
  auto unavailable = threat_history_worker();
  EXPECT_TRUE(unavailable.events.empty());
  EXPECT_EQ(unavailable.note.size(), 133u);
}

}  // namespace
}  // namespace velk::threat_scan
