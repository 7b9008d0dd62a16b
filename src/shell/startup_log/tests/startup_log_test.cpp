/*
 * Runs the start-up log against real files in a temporary folder, with the known folders and the
 * clock replaced by fakes. The fixed clock makes each time stamp and rotated file name
 * predictable, so the tests can compare exact text and names. The stored log path is process-wide
 * state, so the fixture clears it before and after each of its tests.
 */
#include "shell/startup_log/startup_log.h"

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_clock.h"
#include "fake_folders.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using platform::ScopedOverride;
using platform::testing::FakeClock;
using platform::testing::FakeFolders;
using namespace std::chrono_literals;
using velk::testing::read_file;

// 2025-03-14T08:30:05.123Z
std::chrono::system_clock::time_point fixed_time() {
  // 1741941005 seconds are 20161 whole days, which reach 2025-03-14, plus 30605 seconds, which are
  // 08:30:05; the last three digits are the milliseconds.
  return std::chrono::system_clock::time_point(1741941005123ms);
}

// Member order matters here: root_ is built from tmp_ and folders_ from root_, and the overrides
// come last so that they are destroyed first, while the fakes they refer to still exist.
class StartupLogTest : public ::testing::Test {
 protected:
  StartupLogTest() : folders_(root_), clock_(fixed_time()), folders_override_(folders_), clock_override_(clock_) {
    startup_log_store_path(std::nullopt);
  }
  ~StartupLogTest() override { startup_log_store_path(std::nullopt); }

  // Asks for the resolved path and ignores the stored one, which lets a test store another path
  // and still check that this file stays absent.
  fs::path log() const { return *startup_log_path(); }
  fs::path dir() const { return log().parent_path(); }
  void write_bytes(const fs::path& p, std::size_t n) {
    fs::create_directories(p.parent_path());
    velk::testing::write_file(p, std::string(n, 'x'));
  }
  // Sorted because directory iteration has no defined order.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  velk::testing::TempDir tmp_;
  const fs::path root_ = tmp_ / "root";  // not there until something is written
  FakeFolders folders_;
  FakeClock clock_;
  ScopedOverride<platform::Folders> folders_override_;
  ScopedOverride<platform::Clock> clock_override_;
};

TEST_F(StartupLogTest, PathIsUnderLocalAppDataAndNothingIsCreated) {
  EXPECT_EQ(log(), folders_.get(platform::KnownFolder::LocalAppData) / "VELK" / "logs" / "startup.log");
  startup_log_write("dropped: the folder does not exist");
  EXPECT_FALSE(fs::exists(root_));
}

TEST_F(StartupLogTest, LineFormatKeepsMessageUnescapedAndOffsetWithoutColon) {
  fs::create_directories(dir());
  startup_log_write("startup begin");
  clock_.set_utc_offset_seconds(3600);
  startup_log_write("a\nb");
  // Minus 19800 seconds, so 08:30:05 UTC is written as 03:00:05 with the offset -0530.
  clock_.set_utc_offset_seconds(-(5 * 3600 + 30 * 60));
  startup_log_write("");
  EXPECT_EQ(read_file(log()),
            "[2025-03-14T08:30:05.123+0000] startup begin\n"
            "[2025-03-14T09:30:05.123+0100] a\nb\n"
            "[2025-03-14T03:00:05.123-0530] \n");
}

TEST_F(StartupLogTest, StoredPathWinsOverTheResolvedOne) {
  const fs::path elsewhere = root_ / "other" / "startup.log";
  fs::create_directories(elsewhere.parent_path());
  // The default folder exists too, so a line sent there by mistake would create a file and fail
  // the check below instead of being dropped unnoticed.
  fs::create_directories(dir());
  startup_log_store_path(elsewhere);
  startup_log_write("one");
  EXPECT_FALSE(fs::exists(log()));
  EXPECT_NE(read_file(elsewhere).find("] one\n"), std::string::npos);
}

TEST_F(StartupLogTest, ConcurrentWritersNeverInterleaveWithinALine) {
  fs::create_directories(dir());
  // With the clock fixed, all 8 * 50 = 400 lines must be identical: a 31-character prefix and 300
  // letters. A torn or mixed line would therefore differ from the expected text or change the
  // count.
  const std::string body(300, 'q');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) startup_log_write(body);
    });
  }
  for (auto& t : threads) t.join();
  std::istringstream in(read_file(log()));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    EXPECT_EQ(line, "[2025-03-14T08:30:05.123+0000] " + body);
    ++count;
  }
  EXPECT_EQ(count, 400);
}

TEST_F(StartupLogTest, RotatesFromTheThresholdOn) {
  struct Case {
    std::size_t size;
    bool rotated;
  };
  // The middle sizes sit one byte below the limit and exactly on it, which pins the comparison as
  // "at least".
  for (Case c : {Case{0, false}, Case{524'287, false}, Case{524'288, true}, Case{600'000, true}}) {
    // Each case yields the same rotated name under the fixed clock, so a file left by an earlier
    // case would falsify the next.
    fs::remove_all(root_);
    write_bytes(log(), c.size);
    rotate_startup_log(log());
    const fs::path rotated = dir() / "startup-20250314083005.log";
    EXPECT_EQ(fs::exists(rotated), c.rotated) << c.size;
    EXPECT_EQ(fs::exists(log()), !c.rotated) << c.size;
    if (c.rotated) {
      EXPECT_EQ(fs::file_size(rotated), c.size);
    }
  }
}

TEST_F(StartupLogTest, RotationCreatesTheFolderWhenMissing) {
  rotate_startup_log(log());
  EXPECT_TRUE(fs::is_directory(dir()));
  EXPECT_FALSE(fs::exists(log()));
}

TEST_F(StartupLogTest, PruningKeepsFiveNewestAndTouchesOnlyRotatedNames) {
  const std::vector<std::string> old = {"startup-20240101000000.log", "startup-20240102000000.log",
                                        "startup-20240103000000.log", "startup-20240104000000.log",
                                        "startup-20240105000000.log", "startup-20240106000000.log",
                                        "startup-20240107000000.log"};
  // Near misses that pruning must leave alone: among them a capital S, since the stem is compared
  // exactly, and runs of 13 and 15 digits instead of 14.
  const std::vector<std::string> foreign = {"startup-notes.log", "Startup-20230101000000.log", "startup.log.1",
                                            "startup-x.txt",     "startup-2024010100000.log",  "startup-202401010000000.log"};
  for (const auto& n : old) write_bytes(dir() / n, 1);
  for (const auto& n : foreign) write_bytes(dir() / n, 1);
  write_bytes(log(), 524'288);

  rotate_startup_log(log());

  std::vector<std::string> expected = foreign;
  // The seven old files and the new rotation make eight, so the three oldest go and four old ones
  // stay beside the new one.
  expected.insert(expected.end(), old.begin() + 3, old.end());
  expected.push_back("startup-20250314083005.log");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names(), expected);
}

TEST_F(StartupLogTest, SameSecondRotationReplacesTheEarlierFile) {
  // Three bytes, so the size checked at the end tells the earlier file from the one that replaces
  // it.
  write_bytes(dir() / "startup-20250314083005.log", 3);
  write_bytes(log(), 524'288);
  rotate_startup_log(log());
  EXPECT_EQ(fs::file_size(dir() / "startup-20250314083005.log"), 524'288u);
}

TEST(RotatedLogName, MatchesOnlyStemDashFourteenDigitsDotLog) {
  EXPECT_TRUE(is_rotated_log_name("startup-20250314083005.log", "startup"));
  // Each name breaks the pattern in its own way, for instance a letter as the fourteenth digit, an
  // upper-case extension or an underscore for the dash.
  for (const char* name : {"startup-notes.log", "startup-2025031408300a.log", "startup-20250314083005.LOG",
                           "startup_20250314083005.log", "startup.log", "startup-.log"}) {
    EXPECT_FALSE(is_rotated_log_name(name, "startup")) << name;
  }
}

}  // namespace
}  // namespace velk
