// velk-daemon's start-up log inside one process: its file, its first line and
// the action journal's write failures.
#include "bin/velk-daemon/daemon_log.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "fake_folders.h"
#include "fake_process_identity.h"
#include "support/version.h"
#include "velk/mosk/action_journal.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using platform::ScopedOverride;

TEST(DaemonStartupLog, AJournalThatCannotBeWrittenIsRecordedInTheDaemonsLog) {
  const velk::testing::TempDir dir;
  const fs::path root = dir.path();
  platform::testing::FakeFolders folders(root);
  ScopedOverride<platform::Folders> use(folders);
  platform::testing::FakeProcessIdentity id;
  // A fixed executable path makes the exe= part of the expected first line predictable.
  id.executable = "/opt/velk/velk-daemon";
  ScopedOverride<platform::ProcessIdentity> use_id(id);

  // Has to run before the append below, since it installs the handler that records the failure.
  daemon_startup_log_init({"velk-daemon", "run"});
  // A regular file stands where the journal's parent folder would be, so opening the journal fails
  // even for root.
  ASSERT_TRUE(velk::testing::write_file(root / "blocker", "x"));
  mosk::ActionJournal journal(root / "blocker" / "mosk-actions.jsonl");
  mosk::append_chained_action(journal, 1, "kill", 4, "");
  // The handler is process-wide; clearing it keeps later journal failures from reaching this
  // test's log.
  mosk::set_journal_fault_log(nullptr);

  const fs::path logs = root / "LocalAppData" / "VELK" / "logs";
  const std::string text = velk::testing::read_file(logs / "velk-daemon.log");
  // Matching from the closing bracket leaves the varying text before it out of the comparison.
  EXPECT_NE(text.find("] startup begin version=" + std::string(kProductVersion) + " exe=/opt/velk/velk-daemon args=[\"velk-daemon\", \"run\"]\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("] action journal write failed: " + (root / "blocker" / "mosk-actions.jsonl").string()),
            std::string::npos)
      << text;
  // The shared log code must write under the daemon's file name only.
  EXPECT_FALSE(fs::exists(logs / "startup.log"));
}

}  // namespace
}  // namespace velk
