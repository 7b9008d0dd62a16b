/*
 * Checks the file helpers against a real folder: writes that go through a temporary and a rename,
 * reads with a limit, appended lines, and moving an unusable file out of the way. The fixture
 * gives each test its own temporary folder and a fixed umask, so modes and folder listings can be
 * compared exactly. Write tests often list the folder afterwards, because a leftover temporary is
 * as much a failure as wrong content. Two tests fork a second process, one to kill a writer and
 * one to append side by side, and another makes renames fail to reach the fallback.
 */
#include "support/files.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <thread>
#include <tuple>

#include "fault_injector.h"
#include "velk/platform/facility.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using velk::testing::mode_of;
using velk::testing::read_file;
using velk::testing::TempDir;
using velk::testing::write_file;

// Sorted because directory iteration has no defined order and the tests compare the result with a
// fixed list. Subfolders are listed but not entered.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class Files : public ::testing::Test {
 protected:
  // With umask 022 a file asked for as 0666 comes out as 0644. The mode checks below depend on
  // that and not on the umask of whoever runs the tests.
  void SetUp() override { old_umask_ = ::umask(022); }
  // The umask belongs to the whole process, so it is put back before another test runs.
  void TearDown() override { ::umask(old_umask_); }
  TempDir dir_;
  mode_t old_umask_ = 0;
};

// The parents new/sub do not exist at first, so the write has to make them. The second write shows
// that empty content still replaces the old file instead of being taken as nothing to do.
TEST_F(Files, AtomicWriteCreatesReplacesAndLeavesNoTemporary) {
  const auto target = dir_ / "new/sub/state.json";
  ASSERT_TRUE(atomic_write(target, "{\"a\":1}").ok());
  EXPECT_EQ(read_file(target), "{\"a\":1}");
  EXPECT_EQ(mode_of(target), 0644u);
  ASSERT_TRUE(atomic_write(target, "").ok());
  EXPECT_EQ(read_file(target), "");
  EXPECT_EQ(names_in(target.parent_path()), std::vector<std::string>{"state.json"});
}

// The callback is a second step that must succeed before the target changes. When it returns an
// error the old content stays, and when it returns an empty error_code the new content goes in.
TEST_F(Files, AWriteWithAFlushBesideReplacesOnlyWhenBothSucceeded) {
  const auto target = dir_ / "ledger.tsv";
  ASSERT_TRUE(atomic_write_private(target, "old").ok());
  int ran = 0;
  const auto failed = atomic_write_private(target, "new", [&] {
    ++ran;
    return std::make_error_code(std::errc::io_error);
  });
  ASSERT_FALSE(failed.ok());
  // One call per write: the callback is not tried again after its error, and the count reaches 2
  // with the second write.
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(read_file(target), "old");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"ledger.tsv"});  // the temporary is gone
  ASSERT_TRUE(atomic_write_private(target, "new", [&] {
                ++ran;
                return std::error_code();
              }).ok());
  EXPECT_EQ(ran, 2);
  EXPECT_EQ(read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"ledger.tsv"});
}

// A writer's temporary is named after the target plus .tmp, as the kill test below relies on. Here
// that name is already taken, so the write has to use another one and leave the stale file as it
// was.
TEST_F(Files, AStaleTemporaryNeitherBlocksTheWriteNorIsUsed) {
  const auto target = dir_ / "prefs.json";
  write_file(dir_ / "prefs.json.tmp", "stale");
  ASSERT_TRUE(atomic_write(target, "fresh").ok());
  EXPECT_EQ(read_file(target), "fresh");
  EXPECT_EQ(read_file(dir_ / "prefs.json.tmp"), "stale");
  EXPECT_EQ(names_in(dir_.path()), (std::vector<std::string>{"prefs.json", "prefs.json.tmp"}));
}

TEST_F(Files, ANewFileIsPlacedOnlyWhereNothingIs) {
  const auto target = dir_ / "cases/c1.json";
  write_file(dir_ / "cases/c1.json.tmp", "stale");  // a stale temporary does not block it
  ASSERT_TRUE(atomic_write_new_private(target, "first").ok());
  EXPECT_EQ(mode_of(target), 0600u);
  // The refusal has the form path, colon, system message. The listing below also shows that the
  // refused write left no temporary of its own.
  const auto again = atomic_write_new_private(target, "second");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), target.string() + ": " + std::make_error_code(std::errc::file_exists).message());
  EXPECT_EQ(read_file(target), "first");
  EXPECT_EQ(names_in(dir_ / "cases"), (std::vector<std::string>{"c1.json", "c1.json.tmp"}));
}

// A rename cannot put a file over a folder. The error must name the path, and no temporary may
// stay beside the folder.
TEST_F(Files, AtomicWriteFailsCleanlyWhenTheTargetIsAFolder) {
  fs::create_directory(dir_ / "busy");
  fs::create_directory(dir_ / "busy/inner");
  const auto st = atomic_write(dir_ / "busy", "x");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().find("busy"), std::string::npos);
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"busy"});
}

// Both missing parents are made 0700, where a folder asked for as 0777 would come out as 0755
// under this umask.
TEST_F(Files, PrivateWriteIsOwnerOnly) {
  const auto target = dir_ / "keys/vault/key.bin";
  ASSERT_TRUE(atomic_write_private(target, "k").ok());
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(mode_of(dir_ / "keys"), 0700u);
  EXPECT_EQ(mode_of(dir_ / "keys/vault"), 0700u);
}

// A reader must find either the old content or the new, whole, whatever moment the writer dies.
// SIGKILL cannot be caught, so no cleanup code runs in the child.
TEST_F(Files, AWriterKilledMidWayLeavesTheOldFileWhole) {
  const auto target = dir_ / "big.bin";
  const std::string old_content(4096, 'o');
  ASSERT_TRUE(atomic_write(target, old_content).ok());
  // 128 MiB, or 134217728 bytes, gives the parent time to catch the child half way. The string is
  // built before the fork, so the child can start writing at once.
  const std::string new_content(128u << 20, 'n');

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)atomic_write(target, new_content);
    // Ends the child without destructors or exit handlers. If it went on, it would tear down the
    // fixture's folder under the parent and run the remaining tests a second time.
    _exit(0);
  }
  // Kill the writer as soon as its temporary has begun to fill.
  const auto tmp = dir_ / "big.bin.tmp";
  // The loop ends after 200000 polls, at least 4 seconds of sleep, so a child that creates no
  // temporary cannot hang the test.
  for (int i = 0; i < 200000; ++i) {
    struct stat st {};
    // The size is checked as well, because a file that merely exists may have been created but not
    // yet written to.
    if (::stat(tmp.c_str(), &st) == 0 && st.st_size > 0) break;
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  // A child that has already exited stays a zombie until waitpid, so its pid cannot have been
  // reused and the signal hits no other process.
  kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);

  const std::string now = read_file(target);
  // A rename takes the temporary's name away, so whether that name still exists tells which side
  // won the race.
  const bool killed_before_rename = fs::exists(tmp);
  RecordProperty("killed_before_rename", killed_before_rename ? "yes" : "no");
  if (killed_before_rename) {
    // The rename never happened: the target is exactly the old file.
    EXPECT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(now.size(), old_content.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print the content, which may be 128
    // MiB long.
    EXPECT_TRUE(now == old_content);
  } else {
    // The writer won the race and finished: then the new file, whole.
    EXPECT_EQ(now.size(), new_content.size());
    EXPECT_TRUE(now == new_content);
  }
  // The next writer is not stopped by what the killed one left behind.
  ASSERT_TRUE(atomic_write(target, "after").ok());
  EXPECT_EQ(read_file(target), "after");
}

// The limit is inclusive: ten bytes pass with 10 and 11 and are refused with 9. Too much content
// is an error here, not cut short as in read_file_start.
TEST_F(Files, ReadFileBoundedRefusesMoreThanTheLimit) {
  const auto p = dir_ / "ten";
  write_file(p, "0123456789");
  struct Case {
    std::uint64_t max;
    bool ok;
  };
  for (const Case c : {Case{10, true}, Case{11, true}, Case{9, false}, Case{0, false}}) {
    auto r = read_file_bounded(p, c.max);
    ASSERT_EQ(r.ok(), c.ok) << c.max;
    if (c.ok) {
      EXPECT_EQ(*r, "0123456789");
    } else {
      EXPECT_EQ(r.error(), p.string() + ": larger than " + std::to_string(c.max) + " bytes");
    }
  }
  // A file with no size to stat (endless) is still cut off at the limit.
  auto endless = read_file_bounded("/dev/zero", 1000);
  ASSERT_FALSE(endless.ok());
  EXPECT_EQ(endless.error(), "/dev/zero: larger than 1000 bytes");
  EXPECT_FALSE(read_file_bounded(dir_ / "missing", 10).ok());
}

// A blocking open of a FIFO waits for a writer, which would hang here. Without waiting, a read
// that has no writer meets the end of file at once, so both calls succeed with nothing.
TEST_F(Files, NoWaitReadsAFifoWithoutAWriterAsEmpty) {
  const auto fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto whole = read_file_bounded(fifo, 10, platform::ReadWait::NoWait);
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(*whole, "");
  auto start = read_file_start(fifo, 10);
  ASSERT_TRUE(start.ok()) << start.error();
  EXPECT_TRUE(start->empty());
}

// A shared file is read only when it is a regular file at the name itself:
// a link is not followed and a FIFO is refused at once.
TEST_F(Files, ReadRegularFileBoundedRefusesLinksAndFifos) {
  write_file(dir_ / "real", "content");
  fs::create_symlink(dir_ / "real", dir_ / "link");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  auto real = read_regular_file_bounded(dir_ / "real", 100);
  ASSERT_TRUE(real.ok()) << real.error();
  EXPECT_EQ(*real, "content");
  for (const char* name : {"link", "fifo"}) {
    auto r = read_regular_file_bounded(dir_ / name, 100);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error(), (dir_ / name).string() + ": not a regular file");
  }
  // The content is 7 bytes long, so a limit of 3 refuses it with the same message as
  // read_file_bounded.
  EXPECT_EQ(read_regular_file_bounded(dir_ / "real", 3).error(), (dir_ / "real").string() + ": larger than 3 bytes");
  EXPECT_FALSE(read_regular_file_bounded(dir_ / "missing", 3).ok());
}

// A file a person names: links followed, only a regular file read, never
// more than the limit whatever the size said, and nothing that waits.
TEST_F(Files, ReadRegularFileStartFollowsLinksAndReadsOnlyRegularFiles) {
  write_file(dir_ / "real", "0123456789");
  fs::create_symlink(dir_ / "real", dir_ / "link");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // The number is a cap and not a demand: 4 gives the first four bytes, 64 gives all ten, and 0
  // gives an empty result that still counts as success.
  for (const auto& [name, max, want] : {std::tuple{"real", 4u, "0123"}, std::tuple{"link", 64u, "0123456789"},
                                        std::tuple{"real", 0u, ""}}) {
    auto r = read_regular_file_start(dir_ / name, max);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, want) << name;
  }
  // Errors are codes here, so they compare with std::errc. The FIFO and the device share
  // invalid_argument, while a folder has its own code.
  EXPECT_EQ(read_regular_file_start(dir_ / "fifo", 10).error(), std::errc::invalid_argument);
  EXPECT_EQ(read_regular_file_start("/dev/zero", 10).error(), std::errc::invalid_argument);
  EXPECT_EQ(read_regular_file_start(dir_.path(), 10).error(), std::errc::is_a_directory);
  EXPECT_EQ(read_regular_file_start(dir_ / "missing", 10).error(), std::errc::no_such_file_or_directory);
}

// The same name is set aside twice, first as a FIFO and then as a plain file, so the second move
// must find a name that the first has not taken.
TEST_F(Files, AnUnusableFileIsSetAsideUnderTheFirstFreeName) {
  ASSERT_EQ(::mkfifo((dir_ / "queue.json").c_str(), 0600), 0);
  ASSERT_TRUE(set_aside_unusable(dir_ / "queue.json").ok());
  write_file(dir_ / "queue.json", "second");
  ASSERT_TRUE(set_aside_unusable(dir_ / "queue.json").ok());
  const std::vector<std::string> names = names_in(dir_.path());
  ASSERT_EQ(names.size(), 2u);
  for (const std::string& n : names) EXPECT_TRUE(n.starts_with("queue.json.corrupt-")) << n;
  // True when exactly one of the two is the FIFO. Which one sorts first depends on the suffix, so
  // the check does not rely on position.
  EXPECT_TRUE(fs::is_fifo(dir_ / names[0]) != fs::is_fifo(dir_ / names[1]));
  EXPECT_FALSE(set_aside_unusable(dir_ / "queue.json").ok());  // nothing left to set aside
}

// The amount read is the smaller of the limit and the size the file reports: 4 of 10 gives 4
// bytes, 64 of 10 gives 10.
TEST_F(Files, ReadFileStartTakesAtMostTheLimitOfWhatTheSizeSays) {
  const auto p = dir_ / "ten";
  ASSERT_TRUE(write_file(p, "0123456789"));
  for (const auto& [max, want] : {std::pair{4u, "0123"}, std::pair{10u, "0123456789"}, std::pair{64u, "0123456789"},
                                  std::pair{0u, ""}}) {
    auto r = read_file_start(p, max);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(std::string(r->begin(), r->end()), want) << max;
  }
  // A device has no size: nothing is read from it.
  auto dev = read_file_start("/dev/zero", 100);
  ASSERT_TRUE(dev.ok());
  EXPECT_TRUE(dev->empty());
  auto missing = read_file_start(dir_ / "missing", 10);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), (dir_ / "missing").string() + ": " + std::generic_category().message(ENOENT));
  EXPECT_FALSE(read_file_start(dir_.path(), 10).ok());  // a folder cannot be read
}

// The result is the number of bytes read, or -1 with ec set on failure. A count below the size of
// the span means the end of the file was reached.
TEST_F(Files, ReadFullAtFillsTheSpanOrStopsAtTheEnd) {
  const auto p = dir_ / "ten";
  ASSERT_TRUE(write_file(p, "0123456789"));
  platform::OpenedFile f = platform::open_for_read(p);
  ASSERT_TRUE(f.ok());
  std::vector<std::uint8_t> buf(4);
  std::error_code ec;
  // Four bytes from offset 3 of 0123456789 are 3456.
  EXPECT_EQ(read_full_at(f.fd.get(), buf, 3, ec), 4);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "3456");
  EXPECT_EQ(read_full_at(f.fd.get(), buf, 8, ec), 2);  // the file ends first
  // Offset 10 is just past the last byte. Reading nothing there is not an error, so ec stays
  // clear.
  EXPECT_EQ(read_full_at(f.fd.get(), buf, 10, ec), 0);
  EXPECT_FALSE(ec);
  platform::OpenedFile folder = platform::open_for_read(dir_.path());
  // Opening a folder for reading may itself be refused, so the read is checked where the open
  // succeeded.
  if (folder.ok()) {
    EXPECT_EQ(read_full_at(folder.fd.get(), buf, 0, ec), -1);  // a folder cannot be read
    EXPECT_TRUE(ec);
  }
}

// A line may come with or without its line feed, and the file gets exactly one either way.
// AppendCreate::Never turns a missing file into an error instead of creating it.
TEST_F(Files, AppendLineAddsOneLineEnd) {
  const auto p = dir_ / "journal.jsonl";
  EXPECT_FALSE(append_line(p, "x", AppendCreate::Never).ok());
  EXPECT_FALSE(fs::exists(p));
  ASSERT_TRUE(append_line(p, "{\"a\":1}").ok());
  ASSERT_TRUE(append_line(p, "{\"b\":2}\n", AppendCreate::Never).ok());
  EXPECT_EQ(read_file(p), "{\"a\":1}\n{\"b\":2}\n");
  EXPECT_EQ(mode_of(p), 0600u);
}

// Two processes each append 300 lines of 3000 equal characters. A mix of both writers within a
// line would show as a line that is neither all c nor all p.
TEST_F(Files, ConcurrentAppendersNeverInterleaveWithinALine) {
  const auto p = dir_ / "shared.jsonl";
  constexpr int kLines = 300;
  auto line_of = [](char c) { return std::string(3000, c); };
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    for (int i = 0; i < kLines; ++i) {
      // A failed assertion in the child would not reach the parent's results, so the child reports
      // through its exit status.
      if (!append_line(p, line_of('c')).ok()) _exit(1);
    }
    _exit(0);
  }
  for (int i = 0; i < kLines; ++i) ASSERT_TRUE(append_line(p, line_of('p')).ok());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  std::istringstream in(read_file(p));
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    ASSERT_TRUE(line == line_of('c') || line == line_of('p')) << "torn line " << count;
  }
  // 300 lines from each process make 600, so a lost line fails here even when those that remain
  // are whole.
  EXPECT_EQ(count, 2 * kLines);
}

// The steps return an error code, so ASSERT_FALSE means that a step worked. Their order is write,
// finish, then place_new or replace. The inner blocks matter: leaving one destroys the StagedFile,
// and that removes a temporary that was not placed.
TEST_F(Files, StagedFilePlacesWholeNeverOverAnotherFileAndCleansUp) {
  const fs::path temp = dir_ / ".t.tmp", target = dir_ / "t";
  {
    auto staged = StagedFile::create(temp, 0600);
    ASSERT_TRUE(staged);
    // Creation is exclusive: the same temporary name is refused while the first StagedFile still
    // has it.
    EXPECT_EQ(StagedFile::create(temp, 0600).error(), std::errc::file_exists);
    ASSERT_FALSE(staged->write(std::string_view("first")));
    ASSERT_FALSE(staged->finish());
    ASSERT_FALSE(staged->place_new(target));
  }
  EXPECT_EQ(read_file(target), "first");
  EXPECT_EQ(mode_of(target), 0600u);
  {
    auto staged = StagedFile::create(temp, 0600);
    ASSERT_TRUE(staged);
    ASSERT_FALSE(staged->write(std::string_view("second")));
    ASSERT_FALSE(staged->finish());
    EXPECT_EQ(staged->place_new(target), std::errc::file_exists);
    EXPECT_EQ(read_file(target), "first");
  }
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"t"});  // the loser's temporary is gone
  {
    auto staged = StagedFile::create(temp, 0600);
    ASSERT_TRUE(staged);
    ASSERT_FALSE(staged->write(std::string_view("third")));
    // Asking too early does no damage: finish and replace still succeed on the same object
    // afterwards.
    EXPECT_EQ(staged->replace(target), std::errc::bad_file_descriptor);  // not finished yet
    ASSERT_FALSE(staged->finish());
    ASSERT_FALSE(staged->replace(target));
  }
  EXPECT_EQ(read_file(target), "third");
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"t"});
}

// The injected error imitates a file system without a rename that refuses to replace. A hard link
// is the fallback because making one also fails when the new name exists, so the target is still
// protected.
TEST_F(Files, PlacingWithoutARenameThatKeepsTheTargetFallsBackToALink) {
  ASSERT_TRUE(write_file(dir_ / "a", "mine"));
  ASSERT_TRUE(write_file(dir_ / "taken", "theirs"));
  platform::testing::FaultInjector faults;
  faults.fail_from(platform::FileOp::Rename, 1, std::make_error_code(std::errc::invalid_argument));
  // Declared after faults and therefore destroyed first, so the override ends before the injector
  // is gone.
  platform::ScopedOverride<platform::FileOpFaults> use(faults);
  EXPECT_EQ(place_without_replacing(dir_ / "a", dir_ / "taken"), std::errc::file_exists);
  EXPECT_EQ(read_file(dir_ / "taken"), "theirs");
  ASSERT_FALSE(place_without_replacing(dir_ / "a", dir_ / "b"));
  EXPECT_EQ(read_file(dir_ / "b"), "mine");
  // A link alone would leave the file under two names, so the old name has to be removed as well.
  EXPECT_FALSE(fs::exists(dir_ / "a"));
  // A folder cannot be linked: the rename's own answer comes back.
  fs::create_directory(dir_ / "d");
  EXPECT_EQ(place_without_replacing(dir_ / "d", dir_ / "e"), std::errc::invalid_argument);
  EXPECT_TRUE(fs::is_directory(dir_ / "d"));
}

}  // namespace
}  // namespace velk
