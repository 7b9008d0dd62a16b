// The helper's status from scripted answers and planted folders, and the
// answers of its actions.
#include <gtest/gtest.h>

#include <filesystem>

#include "fake_folders.h"
#include "fake_registry.h"
#include "maintenance/helper/helper.h"
#include "shell/process_runner/testing/fake_powershell_runner.h"
#include "velk/base/json/parse.h"
#include "velk/base/scoped_override.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::maintenance {
namespace {

namespace fs = std::filesystem;
using velk::testing::CannedRun;

// Wraps scripted JSON text in the Result that the readers take from the runner.
Result<json::Value> answer(std::string_view text) { return velk::testing::script_answer_of(text); }

// Feeds the two readers directly, without a runner, so each kind of answer can be tried in
// isolation.
TEST(HelperStatus, ServiceRowsAndNotesFromEveryAnswer) {
  const HelperServiceRow absent{"sshd", "Absent", "Service not installed / not present on this host."};
  // The third row has a number for Name, no Status and a null Detail. It must be kept with
  // placeholders, not dropped, and must not spoil the two rows before it.
  const auto rows = service_rows_from(answer(
      R"({"ok":true,"Rows":[{"Name":"Spooler","Status":"Running","Detail":"DisplayName=Print Spooler; StartType=Automatic"},)"
      R"({"Name":"sshd","Status":"Absent","Detail":"Service not installed / not present on this host."},{"Name":3,"Detail":null}]})"));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1], absent);
  EXPECT_EQ(rows[2], (HelperServiceRow{"\xE2\x80\x94", "\xE2\x80\x94", ""}));
  struct Case {
    Result<json::Value> answer;
    const char* detail;
  };
  // The four ways to end without rows: the runner failed, the script reported an error, it failed
  // without a message, and it succeeded with an empty list. Only the detail text differs between
  // them.
  const Case failed[] = {
      {err("failed to execute powershell.exe: gone"), "failed to execute powershell.exe: gone"},
      {answer(R"({"ok":false,"__error":"denied","Rows":[]})"), "denied"},
      {answer(R"({"ok":false})"), "service query failed"},
      {answer(R"({"ok":true,"Rows":[]})"), "No service rows returned."},
  };
  for (const Case& c : failed) {
    EXPECT_EQ(service_rows_from(c.answer), (std::vector<HelperServiceRow>{{"services", "Unavailable", c.detail}}));
  }
  EXPECT_EQ(note_from(answer(R"({"ok":true,"Text":"a\nb"})"), "E", "F"), "a\nb");
  // The script succeeded but Text is a number, so the caller's empty text comes back as given. In
  // the failed case below the reader adds the prefix itself.
  EXPECT_EQ(note_from(answer(R"({"ok":true,"Text":1})"), "Unavailable: empty idle note.", "F"),
            "Unavailable: empty idle note.");
  EXPECT_EQ(note_from(answer(R"({"ok":false})"), "E", "idle/registry read failed"),
            "Unavailable: idle/registry read failed");
  EXPECT_EQ(note_from(err("no shell"), "E", "F"), "Unavailable: no shell");
}

// Every outside source is replaced for the length of the test. Each fake is declared before the
// override that refers to it, so it also outlives that override.
TEST(HelperStatus, PathRowsAndTheWholeRecordOnThisMachine) {
  velk::testing::TempDir dir;
  platform::testing::FakeFolders folders(dir.path());
  ScopedOverride<platform::Folders> use_folders(folders);
  platform::testing::FakeRegistry reg;
  ScopedOverride<platform::Registry> use_reg(reg);
  velk::testing::FakePowerShellRunner ps;  // powershell.exe cannot be started
  ScopedOverride<PowerShellRunner> use_ps(ps);

  // A file is planted where the data root should be, and only its parent is created. The root row
  // then reads "file", and the folders that would lie beneath it are missing.
  const fs::path root = folders.get(platform::KnownFolder::LocalAppData) / "OSTEL";
  fs::create_directories(root.parent_path());
  ASSERT_TRUE(velk::testing::write_file(root, "not a folder"));
  const HelperStatus s = helper_status_read();
  ASSERT_EQ(s.pathStructure.size(), 3u);
  EXPECT_EQ(s.pathStructure[0], (HelperPathEntry{"VELK data root (%LOCALAPPDATA%\\OSTEL)", root.string(), true, "file"}));
  EXPECT_EQ(s.pathStructure[1], (HelperPathEntry{"Quarantine", (root / "Quarantine").string(), false, "missing"}));
  ASSERT_EQ(s.actions.size(), 6u);
  EXPECT_EQ(s.actions[3].id, "powermetrics");
  EXPECT_FALSE(s.actions[3].needsAdmin);
  // The runner's failure becomes the single "services" row, while the rest of the record is still
  // filled in.
  ASSERT_EQ(s.backgroundServices.size(), 1u);
  EXPECT_EQ(s.backgroundServices[0].name, "services");
  EXPECT_EQ(s.idleQuitNote.rfind("Unavailable: ", 0), 0u);
  EXPECT_EQ(s.registryPrefsNote.rfind("HKCU\\Software\\OSTEL: absent", 0), 0u);
  // Two calls, services first and idle note second, told apart by their time limits. The
  // preference note reads the registry and adds no call.
  ASSERT_EQ(ps.calls().size(), 2u);
  EXPECT_EQ(ps.calls()[0].timeout_secs, 25u);
  EXPECT_EQ(ps.calls()[1].timeout_secs, 15u);
  EXPECT_TRUE(ps.calls()[0].args.empty());
}

// Covers the three kinds of answer: own wording, shared wording and unknown. "KILL" next to "kill"
// shows that case matters, and that an unknown id is returned without the "helper_run " prefix.
TEST(HelperRun, EveryAnswerRefusesAndNamesTheId) {
  struct Case {
    const char* id;
    const char* summary;
    const char* command;
  };
  const Case cases[] = {
      {"memory_purge", "Refused \xE2\x80\x94 memory purge is not offered.", "memory_purge (hard-gated)"},
      {"powermetrics", "NotApplicable \xE2\x80\x94 powermetrics is macOS-only.", "powermetrics"},
      {"kill", "Unavailable \xE2\x80\x94 helper action 'kill' is not elevated on Windows in Phase 4.", "helper_run kill"},
      {"home_acl_reset", "Unavailable \xE2\x80\x94 helper action 'home_acl_reset' is not elevated on Windows in Phase 4.",
       "helper_run home_acl_reset"},
      {"KILL", "Unknown helper action 'KILL'.", "KILL"},
  };
  for (const Case& c : cases) {
    const ActionResult r = helper_run_answer(c.id);
    EXPECT_FALSE(r.ok) << c.id;
    EXPECT_EQ(r.summary, c.summary);
    EXPECT_EQ(r.command, c.command);
  }
}

}  // namespace
}  // namespace velk::maintenance
