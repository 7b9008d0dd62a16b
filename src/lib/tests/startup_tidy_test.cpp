// The start-up tidy: what killed processes left is cleaned (temporaries of
// our own, once stale) or listed in the start-up log (stored files without
// a row), and nothing else is touched.
#include "lib/startup_tidy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <string>

#include "fake_process_table.h"
#include "shell/startup_log/startup_log.h"
#include "vantrel/engine/chained_ledger.h"
#include "velk/base/scoped_override.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::app {
namespace {

namespace fs = std::filesystem;
using velk::testing::read_file;
using velk::testing::write_file;

// Seeds a temporary home with leftovers of several kinds, runs startup_tidy once, and compares the
// log and the disk with what should be removed, reported or left alone. Environment variables
// point the stores into that home and must be set before the tidy runs, as must the log path. The
// helper here backdates a file's access and modification times, so that a file made a moment ago
// counts as stale.
void age(const fs::path& p, std::time_t seconds) {
  const std::time_t then = std::time(nullptr) - seconds;
  struct timespec times[2] = {{then, 0}, {then, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

TEST(StartupTidy, CleansStaleTemporariesAndListsStoredFilesWithoutARow) {
  velk::testing::TempDir home;
  velk::testing::ScopedEnv env;
  env.set("LOCALAPPDATA", (home / "local").string());
  env.set("OSTEL_VANTREL_ROOT", (home / "vantrel").string());
  env.set("OSTEL_AV_QUARANTINE_ROOT", (home / "av").string());

  const fs::path schedule = home / "local" / "VELK" / "scan-modes";
  fs::create_directories(schedule);
  const fs::path left = schedule / "scan-mode-schedule.json.tmp";
  const fs::path left_unique = schedule / "scan-mode-schedule.json.0f1e2d3c4b5a6978.tmp";
  const fs::path writing = schedule / "scan-mode-schedule.json.1234-0.tmp";
  for (const fs::path& p : {left, left_unique, writing, schedule / "scan-mode-schedule.json", schedule / "other.tmp"}) {
    write_file(p, "{}");
  }
  // Each survivor is spared for one reason. The file in writing has a temporary's name but is
  // fresh, while other.tmp is an hour old but does not carry the schedule file's name.
  for (const fs::path& p : {left, left_unique, schedule / "other.tmp"}) age(p, 3600);

  const fs::path vault = home / "vantrel" / "data" / "quarantine";
  fs::create_directories(vault);
  // No ledger row is appended for this object, so it must be reported and kept.
  const fs::path unrecorded_object = vault / (std::string(64, 'c') + ".vault");
  write_file(unrecorded_object, "VELKVAU1...");

  const fs::path av = home / "av";
  fs::create_directories(av);
  velk::engine::VaultQuarantineRecord recorded;
  // The two copies have ids of the same form, differing in one digit, and both files exist. Only
  // this one gets a row, so the row alone decides which of them is reported.
  recorded.id = "1700000000000000000-275a021bbfb6";
  recorded.vaultPath = (av / recorded.id).string();
  ASSERT_TRUE(velk::engine::vault_record_append(av, recorded).ok());
  write_file(av / recorded.id, "recorded copy");
  const fs::path unrecorded_copy = av / "1700000000000000001-275a021bbfb6";
  write_file(unrecorded_copy, "copy without its row");

  // A quarantine set whose process was killed right after making it.
  platform::testing::FakeProcessTable table;  // pid 4243 no longer runs
  // With the real process table, some process on the test machine might happen to have pid 4243,
  // and the set would then look owned.
  ScopedOverride<platform::ProcessTable> use_table(table);
  env.set("OSTEL_QUARANTINE_ROOT", (home / "quarantine").string());
  const fs::path left_set = home / "quarantine" / "opt-left";
  // The set holds nothing but its owner record, which is why it is logged as empty.
  write_file(left_set / "owner.json", R"({"pid":4243})");

  const fs::path log = home / "startup.log";
  startup_log_store_path(log);
  startup_tidy();
  // Undone before the checks, so that later logging in this process does not go to a file in a
  // folder that is removed with home.
  startup_log_store_path(std::nullopt);

  const std::string text = read_file(log);
  for (const std::string& line : {"removed leftover temporary " + left.string(),
                                  "removed leftover temporary " + left_unique.string(),
                                  "vault object without a ledger row (kept): " + unrecorded_object.string(),
                                  "quarantine copy without a ledger row (kept): " + unrecorded_copy.string(),
                                  std::string("quarantine sets: RECOVERED: removed empty set opt-left")}) {
    // The leading "] " and the newline pin the whole message, from the end of the line's prefix to
    // its last character.
    EXPECT_NE(text.find("] " + line + "\n"), std::string::npos) << line << "\nin\n" << text;
  }
  // Five expected lines and five newlines: the recorded copy, the fresh temporary and other.tmp
  // must not be mentioned at all.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 5) << text;
  EXPECT_FALSE(fs::exists(left_set));
  EXPECT_FALSE(fs::exists(left) || fs::exists(left_unique));
  EXPECT_TRUE(fs::exists(writing));  // changed just now: perhaps still being written
  EXPECT_TRUE(fs::exists(schedule / "scan-mode-schedule.json") && fs::exists(schedule / "other.tmp"));
  EXPECT_TRUE(fs::exists(unrecorded_object) && fs::exists(unrecorded_copy) && fs::exists(av / recorded.id));
}

}  // namespace
}  // namespace velk::app
