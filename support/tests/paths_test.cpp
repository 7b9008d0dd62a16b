// The product's folders and the environment variables that move them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>

#include "fake_folders.h"
#include "support/env.h"
#include "support/paths.h"
#include "velk/platform/facility.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using velk::testing::ScopedEnv;
using velk::testing::TempDir;

// Three readers with rising demands: env_value gives the raw bytes, env_text refuses what is not
// UTF-8, and env_trimmed also strips white space and reports nothing when none is left. Trimming
// knows Unicode spaces, so the em space goes too, while the bytes of the accented letter stay
// whole.
TEST(Env, ValueTextAndTrimmed) {
  ScopedEnv env;
  env.set("VELK_STEST_A", "  caf\xC3\xA9 \xE2\x80\x83");  // ends in an em space
  env.set("VELK_STEST_B", "bad \xFF");
  env.set("VELK_STEST_C", " \t ");
  env.unset("VELK_STEST_D");
  EXPECT_EQ(env_value("VELK_STEST_A"), "  caf\xC3\xA9 \xE2\x80\x83");
  EXPECT_EQ(env_trimmed("VELK_STEST_A"), "caf\xC3\xA9");
  EXPECT_EQ(env_value("VELK_STEST_B"), "bad \xFF");
  EXPECT_EQ(env_text("VELK_STEST_B"), std::nullopt);
  EXPECT_EQ(env_text("VELK_STEST_C"), " \t ");
  EXPECT_EQ(env_trimmed("VELK_STEST_C"), std::nullopt);
  EXPECT_EQ(env_value("VELK_STEST_D"), std::nullopt);
}

// Gives each test a fake set of platform folders inside a temporary folder, so an expected path
// under "platform-local" means the platform's answer was used and not a variable.
class Paths : public ::testing::Test {
 protected:
  void SetUp() override {
    folders_.set(platform::KnownFolder::LocalAppData, home_ / "platform-local");
    folders_.set(platform::KnownFolder::Temp, home_ / "tmp");
    // Variables already set on the machine running the tests would otherwise decide the results.
    // With LOCALAPPDATA gone, each test starts from the fallback and sets only what it examines.
    for (const char* name : {"OSTEL_QUARANTINE_ROOT", "OSTEL_AV_QUARANTINE_ROOT", "OSTEL_VANTREL_ROOT",
                             "OSTEL_SECURITY_FINDINGS_ROOT", "VELK_RESIDENT_RUNTIME", "VELK_RESIDENT_PREFS",
                             "VELK_SCAN_EXT_DIR", "OSTEL_DEVICE_ASSURANCE_ROOT", "LOCALAPPDATA"})
      env_.unset(name);
  }
  // Declaration order matters: folders_ is built from home_, and use_folders_ refers to folders_.
  // Destruction runs backwards, so the override ends before the fake it points to.
  TempDir home_;
  ScopedEnv env_;
  platform::testing::FakeFolders folders_{home_.path() / "fake"};
  platform::ScopedOverride<platform::Folders> use_folders_{folders_};
};

// The root comes from its own variable, then a non-empty LOCALAPPDATA, then the platform's folder.
// The vault is "av-vault" below whatever root was found, unless its own variable names another
// place.
TEST_F(Paths, QuarantineRootsEachByItsOwnRule) {
  EXPECT_EQ(paths::quarantine_root(), home_ / "platform-local" / "OSTEL" / "Quarantine");
  EXPECT_EQ(paths::av_quarantine_root(), home_ / "platform-local" / "OSTEL" / "Quarantine" / "av-vault");
  env_.set("LOCALAPPDATA", "");  // empty: the platform's folder
  EXPECT_EQ(paths::quarantine_root(), home_ / "platform-local" / "OSTEL" / "Quarantine");
  env_.set("LOCALAPPDATA", "/var/empty/local");
  EXPECT_EQ(paths::quarantine_root(), fs::path("/var/empty/local/OSTEL/Quarantine"));

  struct Case {
    const char* value;
    std::optional<fs::path> root;  // nothing: the default
  };
  // The root's variable is trimmed, so " /q \t" gives "/q". Empty, blank and non-UTF-8 values
  // count as unset and lead back to the LOCALAPPDATA path set above.
  const Case cases[] = {{" /q \t", "/q"}, {"", std::nullopt}, {" ", std::nullopt}, {"/q\xFF", std::nullopt}};
  for (const Case& c : cases) {
    env_.set("OSTEL_QUARANTINE_ROOT", c.value);
    const fs::path want = c.root.value_or("/var/empty/local/OSTEL/Quarantine");
    EXPECT_EQ(paths::quarantine_root(), want) << c.value;
    EXPECT_EQ(paths::av_quarantine_root(), want / "av-vault") << c.value;
  }
  // The vault's own variable is taken as it stands, but not when empty or
  // not UTF-8.
  env_.set("OSTEL_AV_QUARANTINE_ROOT", " /v ");
  EXPECT_EQ(paths::av_quarantine_root(), fs::path(" /v "));
  env_.set("OSTEL_AV_QUARANTINE_ROOT", "");
  // OSTEL_QUARANTINE_ROOT still holds the last value of the table here, so the expected path is
  // computed from quarantine_root() rather than spelled out.
  EXPECT_EQ(paths::av_quarantine_root(), paths::quarantine_root() / "av-vault");
  env_.set("OSTEL_AV_QUARANTINE_ROOT", "/v\xFF");
  EXPECT_EQ(paths::av_quarantine_root(), paths::quarantine_root() / "av-vault");
}

// These locations differ in their fallbacks: the engine root goes to the working folder without
// LOCALAPPDATA, while the scan mode base goes to the platform's folder.
TEST_F(Paths, EngineRootFindingsAndScanModeBase) {
  EXPECT_EQ(paths::vantrel_engine_root(), fs::path("./OSTEL/vantrel"));  // no LOCALAPPDATA: "."
  env_.set("LOCALAPPDATA", "/l");
  EXPECT_EQ(paths::vantrel_engine_root(), fs::path("/l/OSTEL/vantrel"));
  env_.set("OSTEL_VANTREL_ROOT", "/e\xFF");
  EXPECT_EQ(paths::vantrel_engine_root(), fs::path("/l/OSTEL/vantrel"));
  env_.set("OSTEL_VANTREL_ROOT", " /e ");
  EXPECT_EQ(paths::vantrel_engine_root(), fs::path(" /e "));

  // LOCALAPPDATA is "/l" at this point, yet the findings folder stays under the platform's folder:
  // it does not consult that variable.
  EXPECT_EQ(paths::security_findings_folder(), home_ / "platform-local" / "OSTEL" / "SecurityFindings");
  env_.set("OSTEL_SECURITY_FINDINGS_ROOT", "");
  // An empty value counts as set here and gives an empty path, unlike the quarantine root, where
  // empty means the default.
  EXPECT_EQ(paths::security_findings_folder(), fs::path());

  EXPECT_EQ(paths::scan_modes_local_app_data(), "/l");
  EXPECT_EQ(paths::scan_modes_base(), fs::path("/l"));
  // White space alone is treated as no value, so the optional is empty and the base falls back.
  env_.set("LOCALAPPDATA", " \t\n");
  EXPECT_EQ(paths::scan_modes_local_app_data(), std::nullopt);
  EXPECT_EQ(paths::scan_modes_base(), home_ / "platform-local");  // this user's own, never the shared temporary folder

  EXPECT_EQ(paths::startup_log_file(), home_ / "platform-local" / "VELK" / "logs" / "startup.log");
}

// LOCALAPPDATA has three outcomes here: unset leads to the platform's folder, unreadable as UTF-8
// to ".", and good text is used. The root's own variable wins over all of them, unless it is not
// UTF-8.
TEST_F(Paths, DeviceAssuranceRootTakesItsVariableAsItStands) {
  EXPECT_EQ(paths::device_assurance_root(), home_ / "platform-local" / "OSTEL" / "DeviceAssurance");
  env_.set("LOCALAPPDATA", "/l\xFF");  // set but not UTF-8: the working folder
  EXPECT_EQ(paths::device_assurance_root(), fs::path("./OSTEL/DeviceAssurance"));
  env_.set("LOCALAPPDATA", "/l");
  EXPECT_EQ(paths::device_assurance_root(), fs::path("/l/OSTEL/DeviceAssurance"));
  env_.set("OSTEL_DEVICE_ASSURANCE_ROOT", "/d\xFF");
  EXPECT_EQ(paths::device_assurance_root(), fs::path("/l/OSTEL/DeviceAssurance"));
  env_.set("OSTEL_DEVICE_ASSURANCE_ROOT", " /d ");  // not trimmed
  EXPECT_EQ(paths::device_assurance_root(), fs::path(" /d "));
  // Asking for the root only computes a path; no folder was made by the calls above.
  EXPECT_FALSE(fs::exists(home_ / "platform-local"));
}

// Same order as the device assurance root: its own variable untrimmed, then LOCALAPPDATA, then the
// platform's folder. A value that is not UTF-8 is passed over.
TEST_F(Paths, PeripheralVerifierRootTakesItsVariableAsItStands) {
  EXPECT_EQ(paths::peripheral_verifier_root(), home_ / "platform-local" / "OSTEL" / "PeripheralVerifier");
  env_.set("LOCALAPPDATA", "/l");
  EXPECT_EQ(paths::peripheral_verifier_root(), fs::path("/l/OSTEL/PeripheralVerifier"));
  env_.set("OSTEL_PERIPHERAL_VERIFIER_ROOT", "/p\xFF");
  EXPECT_EQ(paths::peripheral_verifier_root(), fs::path("/l/OSTEL/PeripheralVerifier"));
  env_.set("OSTEL_PERIPHERAL_VERIFIER_ROOT", " /p ");
  EXPECT_EQ(paths::peripheral_verifier_root(), fs::path(" /p "));
}

TEST_F(Paths, HandoverImportsAreMadeOwnerOnlyAndAnEmptyRootCountsAsSet) {
  env_.set("LOCALAPPDATA", (home_ / "local").string());
  env_.unset("OSTEL_HANDOVER_ROOT");
  EXPECT_EQ(paths::handover_root(), home_ / "local" / "OSTEL" / "Handover");
  env_.set("OSTEL_HANDOVER_ROOT", (home_ / "h").string());
  // This call creates both the root and "imports" below it, which is why the loop can stat them
  // without any setup.
  EXPECT_EQ(paths::handover_imports_root(), home_ / "h" / "imports");
  for (const fs::path& dir : {home_ / "h", home_ / "h" / "imports"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: 0700 lets only the owner list,
    // enter or write. The parent is checked too, since it was made in the same call.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  env_.set("OSTEL_HANDOVER_ROOT", "");
  EXPECT_EQ(paths::handover_root(), fs::path());
  env_.unset("OSTEL_HANDOVER_ROOT");
}

TEST_F(Paths, ResidentFoldersAreMadeOwnerOnlyWhenUsed) {
  const fs::path runtime = home_ / "platform-local" / "OSTEL" / "resident";
  // Asking for the preferences file makes the folder that holds it, though not the file itself
  // being checked here.
  EXPECT_EQ(paths::resident_prefs_file(), runtime / "resident-prefs.json");
  struct stat st {};
  ASSERT_EQ(::stat(runtime.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(paths::realtime_choice_file(), runtime / "realtime-protection.json");
  EXPECT_EQ(paths::scan_ext_folder(), runtime);

  // The locations only look: nothing is made for them.
  env_.set("VELK_RESIDENT_RUNTIME", (home_ / "run").string());
  // resident_runtime_location() and resident_runtime_folder() name the same path, but only the
  // second creates it. The order of the checks below depends on this: the folder must still be
  // absent until the second is called.
  EXPECT_EQ(paths::resident_runtime_location(), home_ / "run");
  EXPECT_FALSE(fs::exists(home_ / "run"));
  env_.set("VELK_STATE_DIR", (home_ / "state").string());
  EXPECT_EQ(paths::rule_pack_state_location(), home_ / "state");
  env_.unset("VELK_STATE_DIR");
  // The "state" folder below the runtime location is expected only where /var/lib/velk does not
  // exist, so the check is skipped on a machine that has it.
  if (!fs::exists("/var/lib/velk")) EXPECT_EQ(paths::rule_pack_state_location(), home_ / "run" / "state");
  EXPECT_FALSE(fs::exists(home_ / "run"));
  EXPECT_EQ(paths::resident_runtime_folder(), home_ / "run");
  EXPECT_TRUE(fs::is_directory(home_ / "run"));
  env_.set("VELK_RESIDENT_PREFS", (home_ / "p" / "prefs.json").string());
  EXPECT_EQ(paths::resident_prefs_file(), home_ / "p" / "prefs.json");
  // The real-time choice is kept beside the preferences file, so moving that file with
  // VELK_RESIDENT_PREFS moves both.
  EXPECT_EQ(paths::realtime_choice_file(), home_ / "p" / "realtime-protection.json");
  env_.set("VELK_RESIDENT_PREFS", "");
  EXPECT_EQ(paths::resident_prefs_file(), home_ / "run" / "resident-prefs.json");

  env_.set("VELK_SCAN_EXT_DIR", (home_ / "ext" / "deep").string());
  EXPECT_EQ(paths::scan_ext_folder(), home_ / "ext" / "deep");
  // Missing parents are made as well: "ext" did not exist before "deep" was asked for.
  EXPECT_TRUE(fs::is_directory(home_ / "ext" / "deep"));
}

// The order is the trimmed VELK_REMOVAL_STATE, LOCALAPPDATA, HOME, then ".". SetUp has removed
// LOCALAPPDATA, so the first checks reach HOME and the working folder.
TEST_F(Paths, RemovalStateFolderTrimsItsVariableOrFallsBackThroughLocalAppDataAndHome) {
  env_.unset("VELK_REMOVAL_STATE");
  env_.set("HOME", "/h");
  EXPECT_EQ(paths::removal_state_folder(), fs::path("/h/OSTEL/removal-scan"));
  env_.unset("HOME");
  EXPECT_EQ(paths::removal_state_folder(), fs::path("./OSTEL/removal-scan"));
  env_.set("LOCALAPPDATA", "");  // set, though empty: used as it is
  // Joining onto an empty path adds nothing in front, so the result is relative and has no "./",
  // which tells it apart from the unset case above.
  EXPECT_EQ(paths::removal_state_folder(), fs::path("OSTEL/removal-scan"));
  env_.set("LOCALAPPDATA", "/l");
  // Only the ends are trimmed: the space inside "/state dir" stays. A blank or empty value falls
  // through to LOCALAPPDATA.
  const std::pair<const char*, fs::path> cases[] = {
      {"  /state dir 	", "/state dir"}, {"   ", "/l/OSTEL/removal-scan"}, {"", "/l/OSTEL/removal-scan"}};
  for (const auto& [value, want] : cases) {
    env_.set("VELK_REMOVAL_STATE", value);
    EXPECT_EQ(paths::removal_state_folder(), want) << value;
  }
}

}  // namespace
}  // namespace velk
