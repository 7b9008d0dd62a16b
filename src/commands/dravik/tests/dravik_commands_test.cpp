// The integrity status command end to end through velk-invoke.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "dravik/audit.h"
#include "dravik/keys.h"
#include "fake_data_protection.h"
#include "fake_system_probe.h"
#include "support/hash.h"
#include "velk/base/json/parse.h"
#include "velk/base/json/value.h"
#include "velk/base/scoped_override.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/invoke_fixture.h"
#include "velk/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using velk::json::Value;

// Runs velk-invoke with its folders moved under the test's temporary directory, so the answer
// depends only on what a test puts there.
class DravikCommands : public velk::testing::InvokeTest {
 protected:
  std::vector<std::string> child_environment() const override {
    // The inherited entries are taken out first, because adding a second value for a name would
    // leave it open which one the child sees. `TMPDIR` is removed and not set again.
    std::vector<std::string> env = velk::testing::environment_without(
        {"LOCALAPPDATA=", "HOME=", "TEMP=", "TMPDIR=", "VELK_RESIDENT_RUNTIME="});
    env.push_back("HOME=" + (tmp.path() / "home").string());
    env.push_back("LOCALAPPDATA=" + (tmp.path() / "local").string());
    env.push_back("TEMP=" + (tmp.path() / "temp").string());
    env.push_back("VELK_RESIDENT_RUNTIME=" + runtime().string());
    return env;
  }
  // The base class is named because this method hides the inherited one of the same name.
  Value resolved() const { return InvokeTest::resolved({"dravik_status", "{}"}); }
  fs::path runtime() const { return tmp.path() / "runtime"; }
};

// The list is compared in order, so a key that is renamed, added or moved fails the test.
TEST_F(DravikCommands, EmptyRuntimeGivesNoBaselineWithFourteenKeys) {
  fs::create_directories(runtime());
  const Value r = resolved();
  ASSERT_TRUE(r.is_object());
  std::vector<std::string> keys;
  for (const auto& m : r.as_object()) keys.push_back(m.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"engine", "baselinePresent", "baselineGeneration", "equilibrium",
                                            "verdict", "detail", "openFindings", "categories", "sandbox",
                                            "sandboxIsVirtualMachine", "automaticRemediation", "processKillAllowed",
                                            "hostIsolationAllowed", "updatedUnix"}));
  EXPECT_EQ(r.find("engine")->as_string(), "DRAVIK Engine");
  EXPECT_EQ(r.find("verdict")->as_string(), "No baseline");
  EXPECT_EQ(r.find("detail")->as_string(), "Capture a baseline with teyo-capture-baseline to start monitoring.");
  // The score is present but null: without a baseline no number is made up.
  EXPECT_TRUE(r.find("equilibrium")->is_null());
  EXPECT_EQ(r.find("sandbox")->as_string(), "windows job object + AppContainer");
}

// The baseline and the audit are made in this process, and the child then reads the resulting
// status from the shared runtime folder.
TEST_F(DravikCommands, AnAuditedFolderShowsItsScore) {
  velk::platform::testing::FakeDataProtection protection;
  velk::platform::testing::FakeSystemProbe probe;
  // The overrides hold for this process only, not for the child. They are declared after the fakes
  // and so end before them.
  velk::ScopedOverride<velk::platform::DataProtection> use_protection(protection);
  velk::ScopedOverride<velk::platform::SystemProbe> use_probe(probe);
  const fs::path folder = runtime() / "dravik";
  auto key = velk::dravik::load_or_create_signing_key(folder);
  ASSERT_TRUE(key);
  velk::dravik::ImmutableStateConfig c;
  c.generation = 1;
  c.probe = "linux";
  velk::testing::write_file(tmp.path() / "f", "x");
  // The recorded hash is that of the content just written, so the audit finds the file unchanged
  // and the score stays at 100.
  c.critical_files[(tmp.path() / "f").string()] = velk::sha256_hex("x");
  c.equilibrium_score = 100.0;
  // The key comes from the folder that is audited next. The baseline has to be signed and in place
  // before the audit runs.
  ASSERT_TRUE(velk::dravik::write_signed_baseline(folder / "baseline.json", c, *key));
  ASSERT_TRUE(velk::dravik::run_baseline_audit(folder, true));
  const std::string file = velk::testing::read_file(folder / "dravik-status.json");
  // The status is written on one line, and a whole score keeps its decimal as 100.0.
  EXPECT_EQ(file.find('\n'), std::string::npos);
  EXPECT_NE(file.find(R"("equilibrium":100.0,)"), std::string::npos);

  const Value r = resolved();
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r.find("verdict")->as_string(), "in balance");
  EXPECT_EQ(r.find("equilibrium")->as_float(), 100.0);
  EXPECT_EQ(r.find("categories")->as_array().size(), 5u);
  EXPECT_EQ(r.find("sandbox")->as_string(), "windows job object + AppContainer");
  EXPECT_TRUE(r.find("baselinePresent")->as_bool());
}

}  // namespace
