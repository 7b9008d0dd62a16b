/*
 * Checks how a changed path is traced to the process behind it, from the bounded map up to the
 * platform's event source. The map is tested alone first. The fixture then puts a scripted access
 * source and a fixed process identity in place, queues accesses and asks for paths, which makes
 * the attribution read what is queued. The last test uses the real source and a forked child, and
 * is skipped where the system offers no such source.
 */
#include "protection/realtime/writer_attribution.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fake_file_access_events.h"
#include "fake_process_identity.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using velk::testing::write_file;

TEST(RecentWriters, ACloseAfterWritingNamesTheWriterAnOpenOnlyANewPathAndTheOldestGoFirst) {
  RecentWriters w(3);
  w.record("/w/a", 7, false);
  w.record("/w/a", 9, false);  // a later reader
  EXPECT_EQ(w.find("/w/a"), 7u);
  // A write replaces the process but not the age of the entry: "/w/a" is still the oldest, so it
  // is the one to go when "/w/d" arrives.
  w.record("/w/a", 11, true);
  EXPECT_EQ(w.find("/w/a"), 11u);
  EXPECT_EQ(w.find("/w/unknown"), std::nullopt);
  w.record("/w/b", 1, true);
  w.record("/w/c", 2, true);
  w.record("/w/d", 3, true);  // over the bound: "/w/a" is forgotten
  EXPECT_EQ(w.size(), 3u);
  EXPECT_EQ(w.find("/w/a"), std::nullopt);
  EXPECT_EQ(w.find("/w/d"), 3u);
}

// The attribution object is declared last and so destroyed first, while the fakes its stream came
// from are still in place.
class WriterAttributionTest : public ::testing::Test {
 protected:
  velk::testing::TempDir tmp_;
  fs::path root() const { return tmp_.path() / "w"; }
  void SetUp() override { fs::create_directories(root()); }
  platform::testing::FakeFileAccessEvents access_;
  platform::ScopedOverride<platform::FileAccessEvents> access_override_{access_};
  platform::testing::FakeProcessIdentity identity_;
  platform::ScopedOverride<platform::ProcessIdentity> identity_override_{identity_};
  WriterAttribution writers_;
};

TEST_F(WriterAttributionTest, NamesTheProcessOfAnAccessBelowTheRootsAndNothingElse) {
  EXPECT_FALSE(writers_.names_writers()) << "nothing opened yet";
  writers_.begin({root()});
  ASSERT_TRUE(writers_.names_writers());
  const fs::path made = root() / "sub" / "note.txt";
  const fs::path renamed = root() / "report.docx.locked";
  // Queued after the change: found when the path is asked for.
  access_.queue(made, 31);
  access_.queue(renamed, 32, true);
  access_.queue(root() / "mine.txt", identity_.pid_value, true);  // this process's own check
  access_.queue(tmp_.path() / "elsewhere.txt", 33, true);
  // This first question reads all four queued events at once; the answers after it come from what
  // that read kept or left out.
  EXPECT_EQ(writers_.process_of(made), 31u);
  EXPECT_EQ(writers_.process_of(renamed), 32u);
  EXPECT_EQ(writers_.process_of(root() / "mine.txt"), std::nullopt);
  EXPECT_EQ(writers_.process_of(tmp_.path() / "elsewhere.txt"), std::nullopt);
  EXPECT_EQ(writers_.process_of(root() / "never.txt"), std::nullopt);

  // A second watcher adds its folder; the source stays until both end.
  const fs::path second = tmp_.path() / "second";
  writers_.begin({second});
  // The second begin opens the source anew with both folders, because one stream has to cover the
  // roots of both watchers.
  EXPECT_EQ(access_.opened.size(), 2u);
  access_.queue(second / "x.txt", 34, true);
  EXPECT_EQ(writers_.process_of(second / "x.txt"), 34u);
  EXPECT_EQ(writers_.process_of(made), 31u) << "what was named before stays";
  // Two begins need two ends: the first leaves one user and the stream open, the second closes it
  // and clears the map.
  writers_.end();
  EXPECT_TRUE(writers_.names_writers());
  writers_.end();
  EXPECT_FALSE(writers_.names_writers());
  EXPECT_EQ(writers_.process_of(made), std::nullopt);
}

TEST_F(WriterAttributionTest, ARefusedOrFailedSourceNamesNoWriter) {
  access_.openError = "fanotify_init: Operation not permitted";
  writers_.begin({root()});
  EXPECT_FALSE(writers_.names_writers());
  EXPECT_EQ(writers_.last_error(), "fanotify_init: Operation not permitted");

  access_.openError.reset();
  // A later begin tries the source again, so an earlier refusal does not last.
  writers_.begin({root()});
  ASSERT_TRUE(writers_.names_writers());
  access_.fail_next("fanotify read: Bad file descriptor");
  // The failed read closes the stream and keeps its error, so from here on nothing is named until
  // another begin.
  writers_.pump();
  EXPECT_FALSE(writers_.names_writers());
  EXPECT_EQ(writers_.last_error(), "fanotify read: Bad file descriptor");
}

// The real source: a child process creates a file below a watched folder
// and renames another.
TEST(WriterAttributionReal, NamesTheChildThatCreatedOrRenamedAFile) {
  velk::testing::TempDir tmp;
  WriterAttribution writers;
  writers.begin({tmp.path()});
  if (!writers.names_writers()) GTEST_SKIP() << "no file-access source here: " << writers.last_error();
  const fs::path made = tmp.path() / "made-by-child.txt";
  const fs::path report = tmp.path() / "report.docx";
  const fs::path locked = tmp.path() / "report.docx.locked";
  // Written after the source is open, so the event does reach the stream and has to be dropped by
  // its process id.
  write_file(report, "the report");
  EXPECT_EQ(writers.process_of(report), std::nullopt) << "this process's own write";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // O_EXCL makes the open fail if the file exists, so a success proves that the child created
    // it.
    const int fd = ::open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) (void)!::write(fd, "x", 1);
    // The child reports through its exit status and leaves by _exit, which skips the exit handlers
    // and buffered output it inherited from the test process.
    const bool ok = fd >= 0 && ::close(fd) == 0 && ::rename(report.c_str(), locked.c_str()) == 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  // Waiting first makes sure both changes are complete before their paths are asked for.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(writers.process_of(made), static_cast<std::uint32_t>(child));
  EXPECT_EQ(writers.process_of(locked), static_cast<std::uint32_t>(child));
  EXPECT_EQ(writers.process_of(tmp.path() / "never-made.txt"), std::nullopt);
  writers.end();
}

}  // namespace
}  // namespace velk
