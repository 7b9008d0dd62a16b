/*
 * Tests the privacy actions without opening a real Settings window, writing the registry or
 * touching the user's quarantine. Fake program and PowerShell runners are installed through scoped
 * overrides, give canned replies and record their calls, so the tests can check both the returned
 * result and what would have been launched. The reclaim test works on real files instead, inside a
 * temporary folder that an environment variable makes the quarantine root.
 */
#include "posture/privacy/privacy_actions.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "shell/process_runner/testing/fake_powershell_runner.h"
#include "shell/process_runner/testing/fake_program_runner.h"
#include "velk/base/json/parse.h"
#include "velk/base/scoped_override.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::privacy {
namespace {

namespace fs = std::filesystem;
using velk::testing::CannedRun;
using velk::testing::FakePowerShellRunner;
using velk::testing::FakeProgramRunner;

constexpr const char* kOpened = "Opened Settings → Privacy & security.";
constexpr const char* kNotOpened = "Could not open Privacy settings.";

TEST(PrivacyOpenSettings, ExitCodesZeroAndOneOpenAnythingElseFailsInItsOwnWords) {
  const std::string explorer = system32_dir("explorer.exe");
  struct Case {
    CannedRun reply;
    bool ok;
    const char* summary;
    const char* detail;
  };
  const Case cases[] = {
      {CannedRun::output("", "", 0), true, kOpened, ""},
      {CannedRun::output("", "", 1), true, kOpened, ""},
      {CannedRun::output(" out ", "err", 2), false, kNotOpened, "out\nerr"},
      {CannedRun::timeout(), false, kNotOpened, "(timed out after 15s — process stopped)"},
      {CannedRun::fail("failed to execute explorer: denied"), false, kNotOpened, "failed to execute explorer: denied"},
  };
  // A new fake for each case keeps its call record separate, so the count of one below also proves
  // that a single open launches the program once.
  for (const Case& c : cases) {
    FakeProgramRunner programs;
    programs.on_command(explorer, {"ms-settings:privacy"}, c.reply);
    ScopedOverride<ProgramRunner> use(programs);
    const ActionResult r = privacy_open_settings();
    EXPECT_EQ(r, (ActionResult{c.ok, c.summary, c.detail, "explorer.exe ms-settings:privacy"})) << c.detail;
    ASSERT_EQ(programs.calls().size(), 1u);
    EXPECT_EQ(programs.calls()[0].timeout_secs, 15u);
  }
}

TEST(PrivacySetTelemetry, RefusesBadLevelsAndReportsWhatTheScriptReadBack) {
  // This fake has no canned script, so the invalid levels must leave its call list empty, and
  // level 2, which passes the checks, then fails at launch.
  FakePowerShellRunner powershell;
  ScopedOverride<PowerShellRunner> use(powershell);
  EXPECT_EQ(privacy_set_telemetry(7),
            (ActionResult{false, "Invalid telemetry level.",
                          "AllowTelemetry must be 0 (Security), 1 (Basic), 2 (Enhanced), or 3 (Full).",
                          "privacy_set_telemetry"}));
  EXPECT_EQ(privacy_set_telemetry(4).summary, "Invalid telemetry level.");
  EXPECT_TRUE(powershell.calls().empty());

  const ActionResult missing = privacy_set_telemetry(2);
  EXPECT_EQ(missing.summary, "Failed to set AllowTelemetry (elevation or policy may be required).");
  EXPECT_TRUE(missing.detail.starts_with("failed to execute ")) << missing.detail;
  EXPECT_EQ(missing.command, "Set AllowTelemetry = 2");

  // The backslashes are doubled in this raw string because it is pasted into JSON text; the
  // compact detail escapes them again, so the same constant serves for reply and expectation.
  constexpr const char* kPath = R"(HKLM:\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\DataCollection)";
  FakePowerShellRunner stuck;
  stuck.on_script(kTelemetryWriteScript,
                  CannedRun::output(fmt::format(R"({{ "ok": true, "Written": 3, "Path": "{}" }})", kPath)));
  ScopedOverride<PowerShellRunner> use_stuck(stuck);
  // The level appears twice in the summary because the level name already carries its number.
  EXPECT_EQ(privacy_set_telemetry(3),
            (ActionResult{true, "AllowTelemetry set to 3 (Full (3)).",
                          fmt::format(R"({{"ok":true,"Written":3,"Path":"{}"}})", kPath), "Set AllowTelemetry = 3"}));
  ASSERT_EQ(stuck.calls().size(), 1u);
  ASSERT_EQ(stuck.calls()[0].args.size(), 1u);
  EXPECT_EQ(stuck.calls()[0].args[0].name, "Level");
  EXPECT_EQ(stuck.calls()[0].args[0].value, "3");
  EXPECT_EQ(stuck.calls()[0].timeout_secs, 30u);

  // These replies parse as JSON but hold no boolean true under `ok`: a false, the text "true" and
  // an array. Each is already compact, so the detail must equal the reply character for character.
  for (const char* reply : {R"({"ok":false,"Written":1,"Path":"K"})", R"({"ok":"true"})", R"([true])"}) {
    FakePowerShellRunner other;
    other.on_script(kTelemetryWriteScript, CannedRun::output(reply));
    ScopedOverride<PowerShellRunner> use_other(other);
    const ActionResult r = privacy_set_telemetry(0);
    EXPECT_FALSE(r.ok) << reply;
    EXPECT_EQ(r.summary, "AllowTelemetry write did not stick at 0 (Security (0)). Edition or policy may block it.");
    EXPECT_EQ(r.detail, reply);
  }
}

TEST(PrivacyReclaim, MovesFootprintsIntoAPrivacySet) {
  velk::testing::TempDir tmp;
  velk::testing::ScopedEnv env;
  // Set before the first reclaim, so that the batches land under the temporary folder.
  env.set("OSTEL_QUARANTINE_ROOT", (tmp.path() / "quarantine").string());

  const ReclaimResult none = privacy_reclaim({});
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.summary, "No paths provided.");
  EXPECT_FALSE(none.batchId);
  EXPECT_EQ(none.bytesMoved, 0u);

  const fs::path history = tmp.path() / "profile" / "History";
  velk::testing::write_file(history, std::string(100000, 'h'));
  const ReclaimResult moved = privacy_reclaim({history.string()});
  ASSERT_TRUE(moved.ok) << moved.detail;
  ASSERT_TRUE(moved.batchId);
  EXPECT_EQ(moved.bytesMoved, 100000u);
  EXPECT_FALSE(fs::exists(history));
  const auto manifest =
      json::parse(velk::testing::read_file(tmp.path() / "quarantine" / *moved.batchId / "manifest.json"));
  ASSERT_TRUE(manifest.ok());
  // ASSERT ends the test here if the member is absent, before the next line follows the pointer.
  ASSERT_NE(manifest->find("module"), nullptr);
  EXPECT_EQ(manifest->find("module")->as_string(), "privacy");
}

}  // namespace
}  // namespace velk::privacy
