// The self-defence status commands end to end through velk-invoke, each in
// the test's own profile (the product-folder fixture's variables are
// inherited by the child).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "skarn/enigma/settings.h"
#include "skarn/enigma/stop_latch.h"
#include "skarn/executioner/audit.h"
#include "support/hash.h"
#include "velk/base/json/parse.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/invoke_fixture.h"
#include "velk/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using velk::json::Value;
using velk::testing::read_file;
using velk::testing::write_file;
using namespace velk::skarn;

// Runs commands with empty arguments in a child process, so a test prepares its files first and
// then sees only the answer and standard error.
class SkarnCommands : public velk::testing::InvokeTest {
 protected:
  struct Answer {
    Value resolved;
    std::string err;
  };
  Answer invoke(const std::string& name) const {
    Answer a;
    a.resolved = resolved({name, "{}"});
    // Taken after the run, since it is that run's standard error which the tests look at.
    a.err = error_output();
    return a;
  }
  // Gives the output as raw text, for tests that pin number forms such as 0.0 and the final
  // newline. The base class must be named, because this class's own invoke hides it.
  std::string resolved_text(const std::string& name) const { return InvokeTest::invoke({name, "{}"}); }
};

// Besides the values, this pins that asking for a status has no lasting effect on an empty
// profile.
TEST_F(SkarnCommands, AFreshProfileReportsTheStubControllerAndWritesNoKey) {
  const Answer a = invoke("skarn_enigma_status");
  const Value& r = a.resolved;
  ASSERT_TRUE(r.is_object());
  std::vector<std::string> keys;
  for (const auto& m : r.as_object()) keys.push_back(m.first);
  // Compared as a list, so the order of the keys counts as well as their names; a new or moved key
  // has to be entered here too.
  EXPECT_EQ(keys, (std::vector<std::string>{"suspicion", "activeNoise", "atavismEnabled", "atavismProfile",
                                            "interrogationsInFlight", "interrogationsBlocked",
                                            "maxConcurrentInterrogations", "dissolutionsSucceededLastHour",
                                            "dissolutionsFallbackLastHour", "executionerEnabled", "socOverrideSet",
                                            "halted", "running", "updatedMs", "sandboxBackend", "sandboxSupport",
                                            "lastError"}));
  EXPECT_FALSE(r.find("running")->as_bool());
  EXPECT_EQ(r.find("sandboxBackend")->as_string(), "platform_stub");
  EXPECT_EQ(r.find("sandboxSupport")->as_string(), "stub");
  EXPECT_TRUE(r.find("lastError")->is_null());
  EXPECT_TRUE(r.find("atavismProfile")->is_null());
  EXPECT_EQ(r.find("maxConcurrentInterrogations")->as_uint(), 2u);
  // Warnings on standard error start with this prefix, so its absence shows that missing files are
  // not reported as a problem.
  EXPECT_EQ(a.err.find("VELK:"), std::string::npos) << a.err;
  // Neither a key nor a settings file may appear just because the status was read.
  EXPECT_FALSE(fs::exists(enigma_dir() / "settings.key"));
  EXPECT_FALSE(fs::exists(settings_path()));

  EXPECT_EQ(resolved_text("skarn_executioner_status"),
            R"({"resolved": {"enabled":false,"confidenceThreshold":0.9,"slmEnabled":false,"backend":"platform_stub",)"
            R"("backendSupport":"stub","liveProcessAllowed":false,"governanceLiveAdmitted":false,)"
            R"("defaultInjectionMethod":"sandbox_rewrite","inFlight":0,"dissolutionsAttempted":0,)"
            R"("dissolutionsSucceeded":0,"dissolutionsFallback":0,"lastClass":null,"enforcement":"Off by default. )"
            R"(When turned on and approved, VELK may stop a confirmed harmful program inside an isolated copy. )"
            R"(The original running program is not changed in this release."}})"
            "\n");
  // With no backend set up, the kill switch must still answer, and with the same values as the
  // plain status. The time differs from run to run, so it is only checked to be above zero.
  for (const char* name : {"skarn_atavism_status", "skarn_atavism_kill_switch"}) {
    const Value s = invoke(name).resolved;
    ASSERT_TRUE(s.is_object()) << name;
    EXPECT_EQ(s.find("backend")->as_string(), "not set up") << name;
    EXPECT_EQ(s.find("currentProfile")->as_string(), "none") << name;
    EXPECT_FALSE(s.find("enabled")->as_bool()) << name;
    EXPECT_GT(s.find("updatedMs")->as_uint(), 0u) << name;
  }
}

TEST_F(SkarnCommands, TheDecoyStatusWithoutAFileIsTheReportOnlyDefault) {
  // updatedMs is a fixed 0 without a file, which is what lets the whole line be compared as text.
  EXPECT_EQ(resolved_text("skarn_noise_status"),
            R"({"resolved": {"running":false,"mode":"report only","enforcement":false,"objectsActive":0,)"
            R"("maxObjects":0,"diskBytes":0,"resonanceHitsLastHour":0,"intensity":"Low","suspicion":0.0,"kinds":[],)"
            R"("recent":[],"updatedMs":0}})"
            "\n");
}

TEST_F(SkarnCommands, ASettingChangedByHandTurnsRemovalOff) {
  EnigmaSettings s;
  s.enable_executioner = true;
  ASSERT_TRUE(save_enigma_settings(settings_path(), s));
  // Checked before the edit, so the later false is known to come from the edit and not from a
  // setting that was never read.
  EXPECT_TRUE(invoke("skarn_enigma_status").resolved.find("executionerEnabled")->as_bool());

  std::string text = read_file(settings_path());
  // Edits the text directly, without going through save_enigma_settings. The result is still a
  // well-formed number, so it is the integrity check that fails and not the parser. Should 0.75 no
  // longer be in the file, find gives npos and replace throws.
  text.replace(text.find("0.75"), 4, "0.8");
  write_file(settings_path(), text);
  const Value r = invoke("skarn_enigma_status").resolved;
  EXPECT_EQ(r.find("lastError")->as_string(), "the protection settings integrity check failed");
  // The file still says true, but settings that fail the check do not turn removal on.
  EXPECT_FALSE(r.find("executionerEnabled")->as_bool());
}

TEST_F(SkarnCommands, ATrustedStopHaltsAndAnEditedOneIsReported) {
  // Written by the program's own function, so it is accepted: halted is true and there is no
  // error.
  ASSERT_TRUE(write_stop_latch(true));
  Value r = invoke("skarn_enigma_status").resolved;
  EXPECT_TRUE(r.find("halted")->as_bool());
  EXPECT_TRUE(r.find("lastError")->is_null());

  std::string text = read_file(stop_latch_path());
  // The 21 is the length of the searched text, quotes and the space after the colon included. A
  // change in how the file is spaced would make find fail and replace throw.
  text.replace(text.find("\"emergencyStop\": true"), 21, "\"emergencyStop\": false");
  write_file(stop_latch_path(), text);
  r = invoke("skarn_enigma_status").resolved;
  EXPECT_EQ(r.find("lastError")->as_string(),
            "The stop setting is damaged or can't be trusted, so process removal stays off until it is cleared.");
  // The edited stop no longer counts as a halt, yet removal stays off, so editing the file gains
  // nothing; lastError carries the reason.
  EXPECT_FALSE(r.find("halted")->as_bool());
  EXPECT_FALSE(r.find("executionerEnabled")->as_bool());
}

TEST_F(SkarnCommands, AChangedDissolutionLineIsRefusedOnStandardError) {
  // Builds a two-line chain in which each hash covers the previous hash and the line's text. The
  // file then says class=c where h2 was made from class=b, so the prev_hash links still match but
  // the second line's own hash does not.
  const std::string h1 = velk::chain_hash_hex("genesis", "pid=1 class=a");
  const std::string h2 = velk::chain_hash_hex(h1, "pid=2 class=b");
  write_file(dissolution_audit_path(),
             R"({"prev_hash":"genesis","line":"pid=1 class=a","hash":")" + h1 + "\"}\n" +
                 R"({"prev_hash":")" + h1 + R"(","line":"pid=2 class=c","hash":")" + h2 + "\"}\n");
  const Answer a = invoke("skarn_enigma_status");
  // The refused audit does not fail the command: the status still resolves, and the refusal is
  // told on standard error.
  EXPECT_TRUE(a.resolved.is_object());
  EXPECT_NE(a.err.find("VELK: dissolution audit load refused (audit chain does not verify; refuse to load); "
                       "starting empty in-memory\n"),
            std::string::npos)
      << a.err;
}

}  // namespace
