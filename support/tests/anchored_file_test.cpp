// Files opened through their folders, streamed reads of open files, the
// removal of stale temporaries and the fault points of crash tests.
#include "support/anchored_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fake_clock.h"
#include "support/clock.h"
#include "support/fault_point.h"
#include "support/files.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using velk::testing::read_file;
using velk::testing::TempDir;
using velk::testing::write_file;

TEST(AnchoredFile, OpensWhatThePathNamesAndNeverALink) {
  TempDir dir;
  // The temporary folder may itself lie behind a link, which open_anchored would refuse, so the
  // real path is used throughout.
  const fs::path real = fs::canonical(dir.path());
  fs::create_directories(real / "work");
  fs::create_directories(real / "guarded");
  write_file(real / "work/f", "mine");
  // Both folders hold a file named f with different content, so acting in the wrong folder would
  // show.
  write_file(real / "guarded/f", "guarded");

  auto opened = open_anchored(real / "work/f");
  ASSERT_TRUE(opened.ok()) << opened.error().message();
  EXPECT_EQ(opened->real, real / "work/f");
  EXPECT_EQ(opened->name, "f");
  EXPECT_EQ(opened->info.size, 4u);
  EXPECT_TRUE(opened->info.regular);

  // One link stands in for a folder on the way, the other for the file itself; both must be
  // refused with the same error.
  fs::create_symlink(real / "guarded", real / "linked");
  fs::create_symlink(real / "guarded/f", real / "work/lf");
  EXPECT_EQ(open_anchored(real / "linked/f").error(), std::errc::too_many_symbolic_link_levels);
  EXPECT_EQ(open_anchored(real / "work/lf").error(), std::errc::too_many_symbolic_link_levels);
  // A relative path and one ending in .. are rejected as arguments, whereas a missing file gives
  // the ordinary not-found error.
  EXPECT_EQ(open_anchored("work/f").error(), std::errc::invalid_argument);
  EXPECT_EQ(open_anchored(real / "work/..").error(), std::errc::invalid_argument);
  EXPECT_EQ(open_anchored(real / "work/missing").error(), std::errc::no_such_file_or_directory);

  // The folder swapped for a link into the guarded one: the removal still
  // acts on the opened file in its own folder, and only on that file.
  fs::rename(real / "work", real / "work-moved");
  fs::create_symlink(real / "guarded", real / "work");
  write_file(real / "work-moved/g", "other");
  // The opened file is now called kept, and another file has taken the name f in the same folder.
  fs::rename(real / "work-moved/f", real / "work-moved/kept");
  fs::rename(real / "work-moved/g", real / "work-moved/f");
  // The name no longer leads to the file that was opened, so the removal is called off and the
  // newcomer stays.
  EXPECT_EQ(remove_anchored(*opened), std::errc::operation_canceled);
  EXPECT_EQ(read_file(real / "work-moved/f"), "other");
  // This rename replaces the newcomer and gives the opened file its old name back, so the next
  // removal goes through. An error code that tests false means success.
  fs::rename(real / "work-moved/kept", real / "work-moved/f");
  EXPECT_FALSE(remove_anchored(*opened));
  EXPECT_FALSE(fs::exists(real / "work-moved/f"));
  // The path work/f now leads here, so a removal that followed the path again would have deleted
  // this file.
  EXPECT_EQ(read_file(real / "guarded/f"), "guarded");
  EXPECT_FALSE(remove_anchored(*opened));  // already gone
}

TEST(StreamOpenFile, HandsOverEveryByteFromTheFirstAndStopsAtAFailure) {
  TempDir dir;
  const std::string data = "0123456789abcdefghij";
  write_file(dir / "f", data);
  platform::OpenedFile f = platform::open_for_read(dir / "f");
  ASSERT_TRUE(f.ok());
  // The read position is moved on purpose: the stream must still begin at byte 0, not at 5.
  ASSERT_FALSE(platform::seek_to(f.fd.get(), 5));
  std::array<std::uint8_t, 7> buf{};
  std::string seen;
  int pieces = 0;
  ASSERT_FALSE(stream_open_file(f.fd.get(), buf, [&](std::span<const std::uint8_t> p) {
    seen.append(p.begin(), p.end());
    ++pieces;
    return std::error_code{};
  }));
  EXPECT_EQ(seen, data);
  // 20 bytes through a 7-byte buffer arrive as 7, 7 and 6.
  EXPECT_EQ(pieces, 3);
  const auto stop = std::make_error_code(std::errc::no_space_on_device);
  int calls = 0;
  // The callback's own error must come back unchanged, and no further piece may be handed over
  // after it.
  EXPECT_EQ(stream_open_file(f.fd.get(), buf, [&](std::span<const std::uint8_t>) {
              ++calls;
              return stop;
            }),
            stop);
  EXPECT_EQ(calls, 1);
}

TEST(RemoveStaleFiles, OnlyOurOwnNamesOnlyWhenUnchangedAndNeverALink) {
  TempDir dir;
  platform::testing::FakeClock clock;
  platform::ScopedOverride<platform::Clock> use_clock(clock);
  // File times are set back from this reading, so the test never has to wait for a file to age.
  const auto now = static_cast<std::int64_t>(unix_now_secs());
  auto aged = [&](const std::string& name, std::int64_t age) {
    write_file(dir / name, "x");
    // Access and modification time are both set, to whole seconds.
    struct timespec times[2] = {{now - age, 0}, {now - age, 0}};
    // A failed ASSERT in a lambda leaves only the lambda, not the test.
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  };
  aged("a.tmp", 120);
  aged("b.tmp", 10);      // still being written, perhaps
  aged("keep.json", 120);  // not one of ours
  fs::create_symlink(dir / "keep.json", dir / "c.tmp");
  auto ours = [](std::string_view name) { return name.ends_with(".tmp"); };
  // With a limit of 60 seconds, a.tmp at 120 goes and b.tmp at 10 stays; keep.json is old enough
  // but its name is not accepted by the filter.
  const auto removed = remove_stale_files(dir.path(), ours, std::chrono::seconds(60));
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0], dir / "a.tmp");
  EXPECT_FALSE(fs::exists(dir / "a.tmp"));
  EXPECT_TRUE(fs::exists(dir / "b.tmp"));
  EXPECT_TRUE(fs::exists(dir / "keep.json"));
  EXPECT_TRUE(fs::is_symlink(dir / "c.tmp"));
  // A folder that does not exist counts as having nothing to remove.
  EXPECT_TRUE(remove_stale_files(dir / "missing", ours, std::chrono::seconds(0)).empty());
}

TEST(FaultPoint, EndsTheProcessOnlyAtTheNamedPoint) {
  velk::testing::ScopedEnv env;
  env.set("VELK_FAULT_POINT", "vault.row-written");
  fault_point("vault.object-written");  // another point: nothing happens
  // EXPECT_EXIT runs the call in a child process, so the exit does not take the test run with it.
  EXPECT_EXIT(fault_point("vault.row-written"), ::testing::ExitedWithCode(kFaultPointExit), "");
  env.unset("VELK_FAULT_POINT");
  // This call runs in the test process itself, so with the variable unset it has to return, or the
  // whole run would end here.
  fault_point("vault.row-written");
}

}  // namespace
}  // namespace velk
