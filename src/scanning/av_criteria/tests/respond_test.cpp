/*
 * Follows a single path through the response: refusal of system paths, the rule scan, the engine
 * as second opinion, then containment with its access change, Run key query and move. RespondTest
 * swaps identity, quarantine, engine, program runner and file security for fakes, while the rule
 * scan reads a real rule file in a temp folder. Tests set what the fakes answer, call the
 * response, then compare the outcome with what the fakes recorded. The Run key parsing is tested
 * on plain text, without the fixture.
 */
#include "scanning/av_criteria/respond.h"

#include <gtest/gtest.h>

#include "fake_file_security.h"
#include "fake_process_identity.h"
#include "protection/resident/resident_bootstrap.h"
#include "scanning/rules/rules.h"
#include "shell/process_runner/testing/fake_program_runner.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using velk::ScopedOverride;
using velk::testing::TempDir;
using velk::testing::write_file;

// Moves the file into <root>/<id>/ as a real store would, or answers a
// scripted result.
class FakeQuarantine final : public QuarantineService {
 public:
  explicit FakeQuarantine(fs::path root) : root_(std::move(root)) {}
  // Lets an ordinary temp path take the forbidden branch just by having "guarded" somewhere in it.
  bool is_protected_path(std::string_view path) override { return path.find("guarded") != std::string_view::npos; }
  fs::path quarantine_root() override { return root_; }
  QuarantineMoveResult batch_move(const std::vector<std::string>& paths, std::string_view module,
                                  std::string_view reason) override {
    // Recorded before the script is consulted, so failed moves count as calls as well.
    calls.push_back({paths.at(0), std::string(module), std::string(reason)});
    // A scripted answer leaves the file alone unless remove_anyway is set, which lets the reported
    // result and the state of the disk disagree.
    if (scripted) {
      if (remove_anyway) fs::remove(paths.at(0));
      return *scripted;
    }
    // The folder name is fixed, so this path suits one move per test; a second file of the same
    // name would land on the first.
    const fs::path set = root_ / "batch-1";
    fs::create_directories(set);
    fs::rename(paths.at(0), set / fs::path(paths.at(0)).filename());
    QuarantineMoveResult r;
    r.ok = true;
    r.summary = "moved 1 item";
    r.batch_id = "batch-1";
    return r;
  }
  struct Call {
    std::string path, module, reason;
  };
  std::vector<Call> calls;
  // While set, this answer is returned for each move and the real move below it is not reached.
  std::optional<QuarantineMoveResult> scripted;
  bool remove_anyway = false;

 private:
  fs::path root_;
};

// failure is checked before outcome, so a test that wants an outcome after a failure must clear
// failure first.
class FakeEngine final : public DetectionEngine {
 public:
  Result<ScanOutcome> scan(const fs::path&) override {
    ++calls;
    if (failure) return err(*failure);
    return outcome;
  }
  ScanOutcome outcome = ScanClean{};
  std::optional<std::string> failure;
  int calls = 0;
};

// Shaped like the output of a reg.exe query, with CRLF line ends and four spaces between columns.
// Both entries start the same target, so a difference in how they are reported comes from the name
// alone.
constexpr std::string_view kRunKeyOutput =
    "\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\r\n"
    "    SecurityHealth    REG_EXPAND_SZ    TARGET\r\n"
    "    Updater    REG_SZ    \"TARGET\" --background\r\n"
    "\r\n";

class RespondTest : public ::testing::Test {
 protected:
  void SetUp() override {
    identity_.executable = tmp_.path() / "bin" / "ostel";
    // The rules folder sits next to the fake executable, which is where the rule scan finds it;
    // FailedContentScanFallsBackToTheEngine breaks the scan by replacing this folder's content.
    write_file(tmp_ / "bin" / "yara-rules" / "r.yar", "rule Marker { strings: $a = \"velk-marker\" condition: $a }");
    env_.set("VELK_SCAN_EXT_DIR", (tmp_.path() / "scan-ext").string());
    env_.set("VELK_RESIDENT_PREFS", (tmp_.path() / "resident-prefs.json").string());
    testing::reset_rules_slot();
    runner_.set_check_allowlist(false);
  }
  void TearDown() override { testing::reset_rules_slot(); }
  // Relies on SetUp having pointed VELK_RESIDENT_PREFS into the temp folder, so the write does not
  // touch the preferences of the machine running the test.
  void auto_quarantine(bool on) {
    ResidentPrefs prefs;
    prefs.disclosure_accepted = true;
    prefs.background_auto_quarantine = on;
    ASSERT_TRUE(write_resident_prefs(prefs).ok());
  }
  // Puts the target into both entries. The search restarts at the beginning after each
  // replacement, so the target path must not contain "TARGET" itself or the loop would not end.
  void script_run_key(const fs::path& target) {
    std::string out(kRunKeyOutput);
    for (std::size_t at; (at = out.find("TARGET")) != std::string::npos;) out.replace(at, 6, target.string());
    runner_.otherwise(velk::testing::CannedRun::output(out));
  }

  // tmp_ is first because the quarantine root is built from it, and each fake stands before its
  // override so that it outlives it.
  TempDir tmp_;
  velk::testing::ScopedEnv env_;
  platform::testing::FakeProcessIdentity identity_;
  ScopedOverride<platform::ProcessIdentity> identity_override_{identity_};
  FakeQuarantine quarantine_{tmp_.path() / "quarantine"};
  ScopedOverride<QuarantineService> quarantine_override_{quarantine_};
  FakeEngine engine_;
  ScopedOverride<DetectionEngine> engine_override_{engine_};
  velk::testing::FakeProgramRunner runner_;
  ScopedOverride<ProgramRunner> runner_override_{runner_};
  platform::testing::FakeFileSecurity security_;
  ScopedOverride<platform::FileSecurity> security_override_{security_};
};

TEST_F(RespondTest, SystemAndGuardedPathsAreRefusedWithoutScanning) {
  for (const std::string& p : std::vector<std::string>{"C:\\Windows\\System32\\evil.exe", "\\\\?\\c:\\windows\\syswow64\\x.dll", "/usr/bin/ls", "/etc/passwd",
                        "/", (tmp_.path() / "guarded" / "x").string()}) {
    const RespondOutcome o = respond_to_detection(p);
    EXPECT_EQ(o.detail, "refused: Windows system or forbidden path") << p;
    EXPECT_EQ(o.execution, "allow");
    EXPECT_FALSE(o.detection);
  }
  EXPECT_EQ(engine_.calls, 0);
  // Shares the text "C:\Windows" but is a sibling folder, so the match has to end at a path
  // separator and not at a bare prefix.
  EXPECT_FALSE(is_system_or_forbidden_path("C:\\WindowsApps\\x.exe"));
  // Only the protected operating-system paths of the pre-execution policy count as Windows system paths.
  EXPECT_FALSE(is_under_windows_root("C:\\Windows\\Temp\\x.exe"));
  EXPECT_TRUE(is_under_windows_root("C:\\Windows\\explorer.exe"));
  EXPECT_FALSE(is_system_or_forbidden_path(tmp_ / "plain.exe"));
}

// A folder and a file that neither the rule nor the engine objects to get the same answer, and
// neither reaches the quarantine.
TEST_F(RespondTest, FoldersAndCleanFilesAreLeftInPlace) {
  write_file(tmp_ / "clean.txt", "nothing here");
  for (const fs::path& p : {tmp_.path(), tmp_ / "clean.txt"}) {
    const RespondOutcome o = respond_to_detection(p);
    EXPECT_EQ(o.detail, "not an explicit detection — left in place");
    EXPECT_EQ(o.execution, "allow");
  }
  EXPECT_TRUE(quarantine_.calls.empty());
}

// The content lacks the marker, so the rule scan finds nothing and the engine's prevention alone
// makes this a detection.
TEST_F(RespondTest, EngineOnlyThreatIsContainedWithReportedRunEntries) {
  auto_quarantine(true);
  const fs::path target = tmp_ / "dropper.exe";
  write_file(target, "engine-only");
  engine_.outcome = ScanPrevention{"hash", {"x"}, 1.0f};
  script_run_key(target);
  const RespondOutcome o = respond_to_detection(target);
  EXPECT_EQ(o.execution, "deny");
  EXPECT_TRUE(o.detection);
  EXPECT_TRUE(o.quarantined);
  EXPECT_TRUE(o.safe_state);
  EXPECT_TRUE(o.dacl_applied);
  EXPECT_EQ(o.vault_sha256, std::optional<std::string>("batch-1"));
  // SecurityHealth starts the same target in the scripted output but is left out of the report;
  // only Updater is named.
  EXPECT_EQ(o.persistence_reported, std::vector<std::string>{"run_key:Updater"});
  EXPECT_EQ(o.detail, "moved into the quarantine ledger; original removed; startup entries reported and left in place");
  ASSERT_EQ(quarantine_.calls.size(), 1u);
  EXPECT_EQ(quarantine_.calls[0].module, "threat_detection");
  EXPECT_EQ(quarantine_.calls[0].reason, "explicit-detection");
  const auto applied = security_.applied();
  // Access is changed twice during containment. The first list is protected from inheritance and
  // grants S-1-22-1-1000 read, write, delete and read-control but no execute right, while SYSTEM
  // and Administrators keep full access.
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[0].sddl, "D:P(A;;FRFWSDRC;;;S-1-22-1-1000)(A;;FA;;;SY)(A;;FA;;;BA)");
  EXPECT_TRUE(applied[0].protect);
  const auto calls = runner_.calls();
  // The single command is a query, which shows that startup entries are read and not deleted.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "C:\\Windows\\System32\\reg.exe");
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{"query", "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run"}));
  EXPECT_EQ(calls[0].timeout_secs, 30u);
}

// A rule hit settles the verdict, so the engine is not asked. With auto-contain off, execution is
// still denied but the file stays where it is and no move is attempted.
TEST_F(RespondTest, RuleHitWithAutoContainOffIsDetectOnly) {
  auto_quarantine(false);
  write_file(tmp_ / "hit.bin", "velk-marker");
  const RespondOutcome o = respond_to_detection(tmp_ / "hit.bin");
  EXPECT_EQ(o.execution, "deny");
  EXPECT_TRUE(o.detection);
  EXPECT_EQ(o.detail, "detect-only: auto-contain is off");
  EXPECT_TRUE(fs::exists(tmp_ / "hit.bin"));
  EXPECT_TRUE(quarantine_.calls.empty());
  EXPECT_EQ(engine_.calls, 0);
  // Pins the full encoding: field order, empty lists written as [], and a null vaultSha256 when
  // nothing was quarantined.
  EXPECT_EQ(respond_outcome_json(o),
            "{\"path\":\"" + (tmp_ / "hit.bin").string() +
                "\",\"detection\":true,\"execution\":\"deny\",\"terminatedPids\":[],\"quarantined\":false,"
                "\"vaultSha256\":null,\"persistenceRemoved\":[],\"persistenceReported\":[],\"persistenceRefused\":[],"
                "\"daclApplied\":false,\"restored\":false,\"safeState\":false,"
                "\"detail\":\"detect-only: auto-contain is off\"}");
}

// When the rule scan cannot run, the engine decides. A clean answer allows; an inconclusive or
// failed one denies without claiming a detection. These three keep the rule scan's error as
// detail, while a prevention becomes a detection and carries the auto-contain text instead.
TEST_F(RespondTest, FailedContentScanFallsBackToTheEngine) {
  auto_quarantine(false);
  fs::remove_all(tmp_ / "bin" / "yara-rules");
  // The folder exists again but holds no rule file, which is enough to make the rule scan fail.
  write_file(tmp_ / "bin" / "yara-rules" / "readme.txt", "no rules");
  write_file(tmp_ / "x.bin", "velk-marker");
  struct Case {
    std::optional<ScanOutcome> outcome;  // nothing: the engine fails
    std::string execution;
    bool detection;
    std::string detail;
  };
  const std::string missing = "On-device scanning rules are missing or cannot be read.";
  for (const Case& c : {Case{ScanClean{}, "allow", false, missing}, Case{ScanInconclusive{"?"}, "deny", false, missing},
                        Case{std::nullopt, "deny", false, missing},
                        Case{ScanPrevention{"hash", {}, 1.0f}, "deny", true, "detect-only: auto-contain is off"}}) {
    if (c.outcome) {
      // The engine failure set by the third case would otherwise hide the prevention of the
      // fourth, because the fake checks failure first.
      engine_.failure.reset();
      engine_.outcome = *c.outcome;
    } else {
      engine_.failure = "av service lock poisoned";
    }
    const RespondOutcome o = respond_to_detection(tmp_ / "x.bin");
    EXPECT_EQ(o.execution, c.execution) << c.detail;
    EXPECT_EQ(o.detection, c.detection);
    EXPECT_EQ(o.detail, c.detail);
  }
}

// The disk outweighs the ok flag. With ok = true and id set-9 but the file still present, the move
// counts as failed; with ok = false and the file gone, it counts as quarantined. The failure text
// joins summary and detail with a space, and an ok answer without an id has its own message.
TEST_F(RespondTest, MoveResultsAreJudgedByTheFileStillBeingThere) {
  const fs::path target = tmp_ / "t.bin";
  // The Run key query fails in each case. That error lands in persistence_refused and does not
  // stop the move from being tried and judged.
  runner_.otherwise(velk::testing::CannedRun::fail("failed to execute reg.exe"));
  struct Case {
    bool ok;
    std::optional<std::string> id;
    bool remove;
    bool quarantined;
    std::string detail;
  };
  const std::string moved = "moved into the quarantine ledger; original removed; startup entries reported and left in place";
  for (const Case& c : {Case{true, std::nullopt, false, false, "quarantine move did not return a batch"},
                        Case{false, std::nullopt, false, false, "move failed access denied"},
                        Case{false, "set-9", false, false, "move failed access denied"},
                        Case{true, "set-9", false, false, "move failed access denied"},
                        Case{false, "set-9", true, true, moved}}) {
    // Written anew each round, so a case that removes the file cannot affect the one after it.
    write_file(target, "velk-marker");
    QuarantineMoveResult r;
    r.ok = c.ok;
    r.summary = "move failed";
    r.detail = "access denied";
    r.batch_id = c.id;
    quarantine_.scripted = r;
    quarantine_.remove_anyway = c.remove;
    // Called directly, past the scans and the auto-contain preference, so the table tests the move
    // alone.
    const RespondOutcome o = auto_contain(target, "explicit-detection");
    EXPECT_EQ(o.detail, c.detail);
    EXPECT_EQ(o.quarantined, c.quarantined);
    EXPECT_EQ(o.execution, "deny");
    EXPECT_EQ(o.persistence_refused, std::vector<std::string>{"failed to execute reg.exe"});
    EXPECT_EQ(o.vault_sha256.has_value(), c.quarantined);
  }
}

// Quotes of either kind, forward slashes, letter case and a leading "cmd /c start" do not hide the
// target. Left out are names containing SecurityHealth or Microsoft, commands commented out with
// rem, :: or #, a target that is merely an argument of another program, one glued to a slash as a
// switch, and an entry without data.
TEST(RunKeyParsing, ReportsOnlyEntriesThatLaunchTheTarget) {
  const std::string target = "C:\\Users\\me\\AppData\\evil.exe";
  const std::string output =
      "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\n"
      "    Updater    REG_SZ    \"C:\\Users\\me\\AppData\\evil.exe\" -silent\n"
      "    Slashes    REG_SZ    c:/users/ME/appdata/EVIL.EXE\n"
      "    Chain    REG_SZ    cmd /c start \"\" \"C:\\Users\\me\\AppData\\evil.exe\"\n"
      "    My Helper App    REG_EXPAND_SZ    'C:\\Users\\me\\AppData\\evil.exe'\n"
      "    SecurityHealth    REG_SZ    C:\\Users\\me\\AppData\\evil.exe\n"
      "    Vendor\\MICROSOFT\\x    REG_SZ    C:\\Users\\me\\AppData\\evil.exe\n"
      "    Remark    REG_SZ    rem C:\\Users\\me\\AppData\\evil.exe\n"
      "    Colons    REG_SZ    ::C:\\Users\\me\\AppData\\evil.exe\n"
      "    Hash    REG_SZ    #C:\\Users\\me\\AppData\\evil.exe\n"
      "    Other    REG_SZ    C:\\Tools\\good.exe C:\\Users\\me\\AppData\\evil.exe\n"
      "    Switch    REG_SZ    powershell -File C:\\x.ps1 /C:\\Users\\me\\AppData\\evil.exe\n"
      "    Empty    REG_SZ\n";
  EXPECT_EQ(run_entries_launching(output, target),
            (std::vector<std::string>{"run_key:Updater", "run_key:Slashes", "run_key:Chain", "run_key:My Helper App"}));
  // Empty quoted words are dropped, quotes keep "a b" together, and the UTF-8 em space (e2 80 83)
  // separates words like a blank. The literal is split before "d" because the hex escape would
  // otherwise take it in as another digit.
  EXPECT_EQ(split_command_words("cmd /c start \"\" 'a b'\tc\xe2\x80\x83" "d"),
            (std::vector<std::string>{"cmd", "/c", "start", "a b", "c", "d"}));
  // Two paths that are empty once unquoted do not count as the same program.
  EXPECT_FALSE(same_command_path("\"\"", "''"));
}

}  // namespace
}  // namespace velk
