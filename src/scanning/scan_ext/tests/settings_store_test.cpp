/*
 * Exercises saving the settings file and changing it under the lock. A change loads the stored
 * settings, lets a callback edit them and saves only if the callback succeeds; the last test runs
 * many such changes at once from threads and forked processes sharing one folder.
 */
#include "scanning/scan_ext/settings_store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <thread>

#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using velk::testing::ScopedEnv;
using velk::testing::TempDir;

TEST(MalwareScanSettingsSave, WritesIndentedJsonIntoNewFoldersAndLeavesNoTemporary) {
  TempDir tmp;
  const fs::path dir = tmp.path() / "a" / "b";
  ScopedEnv env("VELK_SCAN_EXT_DIR", dir.string());
  fs::remove_all(tmp.path() / "a");
  ScanExtSettings s;
  s.schedule = ScanSchedule::Daily;
  s.last_scan_unix = 1700000000;
  s.exclusion_paths = {"C:\\Data"};
  ASSERT_TRUE(malware_scan_settings_save(s).ok());
  EXPECT_EQ(velk::testing::read_file(dir / "scan-ext-settings.json"), scan_ext_settings_json(s));
  EXPECT_EQ(scan_ext_settings_load().last_scan_unix, 1700000000u);
  // A temporary file left beside the settings would show up here under another name.
  for (const auto& e : fs::directory_iterator(dir)) EXPECT_EQ(e.path().filename(), "scan-ext-settings.json");

  // A folder in the way of the file: the old state stays and the text says why.
  TempDir blocked;
  // The settings folder named here is a regular file, so the save cannot create anything below it
  // and must fail without touching its content.
  ScopedEnv env2("VELK_SCAN_EXT_DIR", (blocked.path() / "f").string());
  velk::testing::write_file(blocked.path() / "f", "not a folder");
  EXPECT_FALSE(malware_scan_settings_save(s).ok());
  EXPECT_EQ(velk::testing::read_file(blocked.path() / "f"), "not a folder");
}

TEST(ScanExtSettingsChange, ARefusedChangeWritesNothing) {
  TempDir tmp;
  ScopedEnv env("VELK_SCAN_EXT_DIR", tmp.path().string());
  // The callback edits the settings before it refuses, which shows that the edit is dropped along
  // with the refusal and no file is created.
  auto refused = scan_ext_settings_change([](ScanExtSettings& s) -> Status {
    s.memory_scan = true;
    return err("no");
  });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "no");
  EXPECT_FALSE(fs::exists(scan_ext_settings_path()));

  auto saved = scan_ext_settings_change([](ScanExtSettings& s) -> Status {
    s.memory_scan = true;
    return {};
  });
  ASSERT_TRUE(saved.ok());
  EXPECT_TRUE(saved->memory_scan);
  EXPECT_TRUE(scan_ext_settings_load().memory_scan);
}

// Each writer adds its own entries one change at a time; with the lock every
// entry of every writer survives. A writer that finds the lock busy through
// all its tries is told so (and tries again here); it never loses silently.
void add_entries(const std::string& tag, int count) {
  for (int i = 0; i < count; ++i) {
    Result<ScanExtSettings> r = err("not tried");
    for (int attempt = 0; attempt < 50; ++attempt) {
      // The callback gets the settings as stored at that moment, including what other writers
      // added, and appends a single entry.
      r = scan_ext_settings_change([&](ScanExtSettings& s) -> Status {
        s.exclusion_extensions.push_back(tag + std::to_string(i));
        return {};
      });
      // Only a busy lock is worth another try; success or any other error ends the loop. After 50
      // busy tries the error is still in r and is reported below.
      if (r.ok() || r.error() != kScanExtSettingsBusy) break;
    }
    if (!r.ok()) ADD_FAILURE() << r.error();
  }
}

TEST(ScanExtSettingsChange, ConcurrentWritersInSeveralProcessesAndThreadsLoseNothing) {
  TempDir tmp;
  ScopedEnv env("VELK_SCAN_EXT_DIR", tmp.path().string());
  constexpr int kPerWriter = 40;
  std::vector<pid_t> children;
  for (int c = 0; c < 3; ++c) {
    // The children are forked before the threads start, because a child receives only the forking
    // thread and could inherit a lock that another thread held.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      add_entries("p" + std::to_string(c) + "x", kPerWriter);
      // _exit skips the destructors, so a child does not remove the temporary folder the others
      // still use, nor go on to run further tests. Failures recorded in a child stay in its own
      // memory, so the exit code has to carry them to the parent.
      _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    children.push_back(pid);
  }
  std::thread t1([] { add_entries("t1x", kPerWriter); });
  std::thread t2([] { add_entries("t2x", kPerWriter); });
  t1.join();
  t2.join();
  // All writers must be finished before the file is loaded for the count.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const ScanExtSettings s = scan_ext_settings_load();
  const std::set<std::string> got(s.exclusion_extensions.begin(), s.exclusion_extensions.end());
  // Three processes and two threads add 40 entries each, 200 in all. The set shows that none is
  // missing, and the equal length of the list shows that none was stored twice.
  EXPECT_EQ(got.size(), 5u * kPerWriter);
  EXPECT_EQ(s.exclusion_extensions.size(), 5u * kPerWriter);
}

}  // namespace
}  // namespace velk
