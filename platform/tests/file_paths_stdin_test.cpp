// Canonical paths, attribute-keeping copies, clone detection and the
// replacing rename in a folder; programs fed text on standard input; stop
// requests.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <velk/platform/file_ops.h>
#include <velk/platform/process_launcher.h>
#include <velk/platform/stop_signals.h>

#include "fault_injector.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;
using velk::testing::mode_of;
using velk::testing::read_file;
using velk::testing::TempDir;
using velk::testing::write_file;

// Which names are examined as local files: here a single leading "/";
// the Windows rule is pure text and is the same on every build.
TEST(LocalAbsolutePath, HereAndTheWindowsRule) {
  EXPECT_TRUE(is_local_absolute_path("/usr/bin/env"));
  EXPECT_TRUE(is_local_absolute_path("/"));
  // "//server/share/x" is refused although it starts with a slash, because a second slash makes it
  // look like a network share.
  for (std::string_view p : {"", "//server/share/x", "usr/bin", "C:\\Windows\\x.exe", "\\\\server\\share\\x.exe"})
    EXPECT_FALSE(is_local_absolute_path(p)) << p;

  struct Case {
    std::string_view path;
    bool local;
  };
  for (const Case& c : std::initializer_list<Case>{{"C:\\Windows\\x.exe", true},
                                                   {"c:/tools/x.exe", true},
                                                   {"\\\\?\\C:\\long\\x.exe", true},
                                                   {"//?/D:/x.exe", true},
                                                   {"\\\\server\\share\\x.exe", false},
                                                   {"//server/share/x.exe", false},
                                                   {"\\\\?\\UNC\\server\\share\\x.exe", false},
                                                   {"\\\\.\\C:\\x.exe", false},
                                                   {"\\\\.\\pipe\\p", false},
                                                   {"\\\\?\\Volume{1}\\x.exe", false},
                                                   {"rundll32.exe", false},
                                                   {"\\Windows\\x.exe", false},
                                                   {"C:x.exe", false},
                                                   {"C:", false},
                                                   {"1:\\x.exe", false},
                                                   {"/usr/bin/env", false},
                                                   {"", false}})
    EXPECT_EQ(is_local_windows_drive_path(c.path), c.local) << c.path;
}

TEST(CanonicalPath, ResolvesLinksAndDotsAndRefusesWhatIsMissing) {
  TempDir dir;
  fs::create_directories(dir / "real" / "sub");
  fs::create_directory_symlink(dir / "real", dir / "link");
  fs::path out;
  // The functions here return a std::error_code, so ASSERT_FALSE means success.
  ASSERT_FALSE(canonical_path(dir / "link" / "sub" / ".." / "sub", out));
  // The expected path goes through fs::canonical too, since the temporary folder may itself lie
  // behind a link.
  EXPECT_EQ(out, fs::canonical(dir / "real" / "sub"));
  EXPECT_EQ(canonical_path(dir / "missing", out), std::errc::no_such_file_or_directory);
}

TEST(FileIdOfPath, FollowsLinksToFilesAndFolders) {
  TempDir dir;
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  FileId a, b, c;
  ASSERT_FALSE(file_id_of_path(dir / "real", a));
  ASSERT_FALSE(file_id_of_path(dir / "link", b));
  ASSERT_FALSE(file_id_of_path(dir.path(), c));
  EXPECT_EQ(a, b);
  // The parent folder serves as a counterexample: without it, an id that is the same for
  // everything would pass.
  EXPECT_FALSE(a == c);
  EXPECT_EQ(file_id_of_path(dir / "missing", a), std::errc::no_such_file_or_directory);
}

TEST(CopyKeepingAttributes, KeepsContentAndEveryPermissionBitAndNeverReplaces) {
  TempDir dir;
  const fs::path a = dir / "a", b = dir / "b";
  ASSERT_TRUE(write_file(a, std::string(100000, 'x')));
  ASSERT_EQ(::chmod(a.c_str(), 0754), 0);
  // Under this umask a file created with mode 0754 would end up as 0700, so the copy passes only
  // if the mode is set apart from creation. The umask belongs to the whole process, which is why
  // it is put back before any assertion can leave the test.
  const mode_t old = ::umask(077);
  const std::error_code copied = copy_file_keeping_attributes(a, b);
  ::umask(old);
  ASSERT_FALSE(copied) << copied.message();
  EXPECT_EQ(read_file(b), std::string(100000, 'x'));
  EXPECT_EQ(mode_of(b), 0754u);
  EXPECT_EQ(copy_file_keeping_attributes(a, b), std::errc::file_exists);
  testing::FaultInjector faults;
  ScopedOverride<FileOpFaults> use(faults);
  // The injector is installed after the earlier copies, so the next copy is the first one it
  // counts. The failed copy must leave no partial file under the new name.
  faults.fail_nth(FileOp::Copy, 1);
  EXPECT_EQ(copy_file_keeping_attributes(a, dir / "c"), std::errc::io_error);
  EXPECT_FALSE(fs::exists(dir / "c"));
}

TEST(ClonesInto, AnswersWithoutLeavingAFile) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "a", "x"));
  fs::create_directories(dir / "to");
  bool clones = true;
  // The value of clones is not checked because it depends on the file system; what must hold is
  // that the question succeeds and the folder stays empty.
  ASSERT_FALSE(clones_into(dir / "a", dir / "to", clones));
  EXPECT_TRUE(fs::is_empty(dir / "to"));
  EXPECT_TRUE(clones_into(dir / "missing", dir / "to", clones));
}

TEST(ReplaceAt, ReplacesAFileAndALinkItself) {
  TempDir dir;
  ASSERT_TRUE(write_file(dir / "d" / "tmp", "new"));
  ASSERT_TRUE(write_file(dir / "d" / "target", "old"));
  ASSERT_TRUE(write_file(dir / "elsewhere", "keep"));
  // Resolving the path first leaves no link in it for open_dir_nofollow to meet. The names given
  // to replace_at are then relative to this open folder.
  OpenedDir d = open_dir_nofollow(fs::canonical(dir / "d"));
  ASSERT_TRUE(d.ok()) << d.error.message();
  ASSERT_FALSE(replace_at(d.dir, "tmp", "target"));
  EXPECT_EQ(read_file(dir / "d" / "target"), "new");
  EXPECT_FALSE(fs::exists(dir / "d" / "tmp"));

  ASSERT_TRUE(write_file(dir / "d" / "tmp", "newer"));
  fs::create_symlink(dir / "elsewhere", dir / "d" / "linked");
  ASSERT_FALSE(replace_at(d.dir, "tmp", "linked"));
  // The rename takes the place of the link and does not write through it, so the file it pointed
  // to keeps its text.
  EXPECT_FALSE(fs::is_symlink(dir / "d" / "linked"));
  EXPECT_EQ(read_file(dir / "elsewhere"), "keep");
  // No file x exists above the folder, so invalid_argument instead of a not-found error shows that
  // the name itself is refused.
  EXPECT_EQ(replace_at(d.dir, "../x", "y"), std::errc::invalid_argument);
}

TEST(LaunchStandardInput, TheProgramReadsTheTextAndThenItsEnd) {
  const LaunchOutcome r = process_launcher().run(LaunchRequest{"/bin/sh", {"-c", "cat; echo end"}, 30, "line one\nline two\n"});
  ASSERT_FALSE(r.start_error) << *r.start_error;
  // cat returns only when its input is closed, so the final "end" proves that the launcher closes
  // the pipe after the last byte.
  EXPECT_EQ(r.stdout_bytes, "line one\nline two\nend\n");
  EXPECT_EQ(r.exit_code, 0);
  // A large text to a program that reads none of it neither blocks nor
  // stops this process.
  const LaunchOutcome ignored =
      process_launcher().run(LaunchRequest{"/bin/sh", {"-c", "exit 4"}, 30, std::string(4 << 20, 'z')});
  // The text is 4 << 20 = 4,194,304 bytes, far more than a pipe holds by default on Linux, so
  // writing it all before watching the child could block. Once the reader is gone, a write raises
  // SIGPIPE, which would end this process if it were not dealt with.
  EXPECT_EQ(ignored.exit_code, 4);
  // Without text the input is empty when ours is.
  const LaunchOutcome none = process_launcher().run(LaunchRequest{"/bin/sh", {"-c", "cat </dev/null; echo ok"}, 30, std::nullopt});
  EXPECT_EQ(none.stdout_bytes, "ok\n");
}

TEST(StopSignals, TheWorkRunsBeforeTheSignalEndsTheProcess) {
  TempDir dir;
  const fs::path marker = dir / "marker";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    StopSignalGuard guard([&] { (void)write_file(marker, "done"); });
    // The child stays alive for about 5 seconds (500 sleeps of 10 ms) and then exits normally, so
    // a signal that does not end it fails the WIFSIGNALED check below instead of hanging the test.
    for (int i = 0; i < 500; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::_exit(0);
  }
  // Gives the child time to install its guard; a SIGTERM arriving earlier would end it without
  // writing the marker.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_EQ(::kill(child, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status));
  // The parent must see death by SIGTERM itself, not an ordinary exit code, so the guard has to
  // let the signal take its usual effect after the work.
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  EXPECT_EQ(read_file(marker), "done");
}

}  // namespace
}  // namespace velk::platform
