// The excerpt's guard, limits and line splitting over planted reports.
#include <gtest/gtest.h>

#include <filesystem>

#include "maintenance/log_excerpt/log_excerpt.h"
#include "velk/testing/fifo.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::maintenance {
namespace {

namespace fs = std::filesystem;

std::string numbered_lines(int n, std::string_view end = "\n") {
  std::string out;
  for (int i = 1; i <= n; ++i) out += "line " + std::to_string(i) + std::string(end);
  return out;
}

TEST(LogExcerpt, PresetsInOrder) {
  const std::vector<LogPreset> p = log_presets();
  ASSERT_EQ(p.size(), 5u);
  EXPECT_EQ(p[0], (LogPreset{"Errors / warnings", ""}));
  EXPECT_EQ(p[3], (LogPreset{"Defender", "Microsoft-Windows-Windows Defender"}));
  EXPECT_EQ(p[4], (LogPreset{"Disk", "disk"}));
}

// The refused rows each isolate one rule: a ".." after an admitted folder, a share path in either
// slash form, the device prefix, and "werewolf", which holds "\wer" but not "\wer\", so a folder
// must match as a whole path component.
TEST(LogExcerpt, GuardByWords) {
  struct Case {
    const char* path;
    bool admitted;
  };
  const Case cases[] = {
      {"C:/Users/a/AppData/Local/CrashDumps/app.dmp", true},
      {"C:\\ProgramData\\Microsoft\\Windows\\WER\\ReportArchive\\x\\Report.wer", true},
      {"C:\\Users\\a\\Windows Error Reporting\\r.txt", true},
      {"C:\\Temp\\app.log", false},
      {"C:\\Windows\\WER\\..\\System32\\x.log", false},
      {"\\\\server\\share\\wer\\x.txt", false},
      {"//server/share/CrashDumps/x.txt", false},
      {"\\\\?\\C:\\wer\\x.txt", false},
      {"C:\\werewolf\\x.txt", false},
  };
  for (const Case& c : cases) EXPECT_EQ(in_crash_report_words(c.path), c.admitted) << c.path;
}

// A carriage return goes only when a line feed follows it, so "x\r" keeps its own. "\n" is one
// empty line and "" gives the same result, which is why a caller cannot tell them apart from the
// return value.
TEST(LogExcerpt, FirstLinesSplitting) {
  EXPECT_EQ(first_lines("a\r\nb\n\nc"), "a\nb\n\nc");
  EXPECT_EQ(first_lines("a\n"), "a");
  EXPECT_EQ(first_lines("\n"), "");
  EXPECT_EQ(first_lines(""), "");
  // The 60 lines are joined, not terminated, so the expected text loses its last line feed.
  EXPECT_EQ(first_lines(numbered_lines(100)), numbered_lines(60).substr(0, numbered_lines(60).size() - 1));
  EXPECT_EQ(first_lines("x\r"), "x\r");
}

// Plants reports below a folder named CrashDumps, so that their paths pass the word check and the
// tests reach the steps behind it.
class Excerpt : public ::testing::Test {
 protected:
  fs::path dumps() const { return dir_.path() / "Local" / "CrashDumps"; }
  std::string plant(const std::string& name, std::string_view bytes) {
    fs::create_directories(dumps());
    EXPECT_TRUE(velk::testing::write_file(dumps() / name, bytes));
    return (dumps() / name).string();
  }
  velk::testing::TempDir dir_;
};

TEST_F(Excerpt, ReportsAndStatements) {
  const std::string sixty = first_lines(numbered_lines(60));
  struct Case {
    std::string name;
    std::string bytes;
    std::string excerpt;
  };
  const std::string big_log = numbered_lines(200'000);          // ~2 MB
  // 2 MiB is over the limit, and the size branch comes before the minidump branch, so this dump is
  // shown as text. The bad byte at index 10 becomes one three-byte replacement character: ten M,
  // the mark, then 524,288 - 11 M.
  std::string big_dump(2 << 20, 'M');
  big_dump[10] = '\xFF';
  // "\n" and an empty file give different statements: the first is read and yields no visible
  // line, the second stops at its size of zero.
  const Case cases[] = {
      {"report.txt", numbered_lines(100, "\r\n"), sixty},
      {"blank.txt", "\n", "File empty or unreadable."},
      {"empty.wer", "", "File empty."},
      {"small.dmp", std::string(300'000, '\0'), "Binary minidump (small.dmp) \xE2\x80\x94 open in WinDbg / Visual Studio. VELK does not parse dump stacks."},
      {"big.log", big_log, sixty},
      {"big.dmp", big_dump, "MMMMMMMMMM\xEF\xBF\xBD" + std::string(524'288 - 11, 'M')},
      {"latin.txt", "caf\xE9", "Could not read: stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    const std::string path = plant(c.name, c.bytes);
    const PanicExcerpt e = logs_panic_excerpt(path);
    EXPECT_EQ(e.name, c.name);
    EXPECT_EQ(e.path, path);
    EXPECT_EQ(e.excerpt, c.excerpt) << c.name;
  }
  // Forward slashes as the page may send them.
  EXPECT_EQ(logs_panic_excerpt(dumps().generic_string() + "/report.txt").excerpt, sixty);
  EXPECT_EQ(logs_panic_excerpt((dumps() / "none.txt").string()).excerpt, "Could not read: No such file or directory");
}

// The links have admitted words and are refused only once resolved; the target named directly
// already fails by its words.
TEST_F(Excerpt, LinksOutOfTheCrashFoldersAreRefused) {
  const fs::path elsewhere = dir_.path() / "secrets.txt";
  ASSERT_TRUE(velk::testing::write_file(elsewhere, "token=1"));
  fs::create_directories(dumps());
  fs::create_symlink(elsewhere, dumps() / "link.txt");
  fs::create_directory_symlink(dir_.path(), dumps() / "up");
  const std::string inside = plant("ok.txt", "fine");
  fs::create_symlink(inside, dumps() / "alias.txt");  // a link that stays inside is read
  for (const fs::path& p : {dumps() / "link.txt", dumps() / "up" / "secrets.txt", elsewhere}) {
    EXPECT_EQ(logs_panic_excerpt(p.string()).excerpt, kOutsideCrashFolders) << p;
  }
  // Refused by the ".." in its words, before anything on disk is looked at.
  EXPECT_EQ(logs_panic_excerpt((dumps() / ".." / "secrets.txt").string()).excerpt, kOutsideCrashFolders);
  EXPECT_EQ(logs_panic_excerpt((dumps() / "alias.txt").string()).excerpt, "fine");
}

// Opening a pipe for reading can wait for a writer, so the call runs under a helper that notices
// blocking.
TEST_F(Excerpt, NothingButRegularFilesIsRead) {
  fs::create_directories(dumps());
  const fs::path fifo = dumps() / "pipe.txt";
  ASSERT_TRUE(velk::testing::make_fifo(fifo));
  PanicExcerpt e;
  EXPECT_TRUE(velk::testing::returns_without_blocking([&] { e = logs_panic_excerpt(fifo.string()); }, {fifo}));
  EXPECT_EQ(e.excerpt, "Could not read: not a regular file");
  fs::create_directories(dumps() / "folder");
  // rfind with position 0 tests the prefix only, which leaves the system's wording of the error
  // open.
  EXPECT_EQ(logs_panic_excerpt((dumps() / "folder").string()).excerpt.rfind("Could not read: ", 0), 0u);
  EXPECT_EQ(logs_panic_excerpt((dumps() / "folder").string()).name, "folder");
}

}  // namespace
}  // namespace velk::maintenance
