/*
 * Exercises the folder walk and the path functions beside it, first on a real temporary tree with
 * links and then on an in-memory tree that a scoped override puts in place. Many walk tests go
 * through one helper that gathers relative paths in visiting order and hands back the WalkResult,
 * so order, caps, errors and loops can be compared with literal lists. Calls that return an error
 * code read backwards at first sight: EXPECT_FALSE means the call succeeded, EXPECT_TRUE that it
 * failed. Lists from the real tree are sorted before comparing, since a host promises no listing
 * order; lists from the in-memory tree are compared as they come.
 */
#include "velk/platform/folder_walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fake_clock.h"
#include "fake_file_tree.h"
#include "velk/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using velk::ScopedOverride;
using velk::platform::EntryKind;
using velk::platform::FileTree;
using velk::platform::FolderWalk;
using velk::platform::Links;
using velk::platform::WalkEntry;
using velk::platform::WalkErrors;
using velk::platform::WalkOptions;
using velk::platform::WalkResult;
using velk::platform::WalkStep;
using velk::platform::testing::FakeFileTree;
using velk::testing::TempDir;

// The relative paths a walk hands out, in order.
std::vector<std::string> walked(const fs::path& root, WalkOptions options, WalkResult* result = nullptr) {
  std::vector<std::string> seen;
  WalkResult r = FolderWalk(root, options).run([&](const WalkEntry& e) {
    // generic_string writes '/' between names on any host, so the expected lists can be plain
    // literals.
    seen.push_back(e.relative.generic_string());
    return WalkStep::Continue;
  });
  // The whole result is overwritten, so a test can reuse one WalkResult for several walks without
  // flags carried over from the one before.
  if (result != nullptr) *result = r;
  return seen;
}

// Works on its own copy: the default-walk test still needs its list in visiting order after
// comparing the sorted one.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// The temporary stream closes at the end of the statement, so the single byte is on disk before
// the next step. Size checks of 1 rest on that byte.
void touch(const fs::path& p) { std::ofstream(p) << "x"; }

// A real tree: a file, a folder with a file, a link to a folder outside
// the root, a link back to the root and a dangling link.
class RealTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // Folders come first because an ofstream creates the file but no missing parent folder.
    fs::create_directories(dir_ / "root/sub");
    fs::create_directories(dir_ / "outside");
    touch(dir_ / "root/a.txt");
    touch(dir_ / "root/sub/b.txt");
    touch(dir_ / "outside/secret.txt");
    fs::create_directory_symlink(dir_ / "outside", dir_ / "root/out");
    fs::create_directory_symlink(dir_ / "root", dir_ / "root/sub/loop");
    // Nothing creates "gone", so this link can be listed but not resolved.
    fs::create_symlink(dir_ / "gone", dir_ / "root/dangling");
  }
  fs::path root() const { return dir_ / "root"; }
  // gtest builds a new fixture for each test, so a test may delete or rewrite the tree without
  // disturbing the others.
  TempDir dir_;
};

TEST_F(RealTree, KindAndExistsSayWhatAPathNamesWithAndWithoutTheLink) {
  struct Case {
    const char* path;
    EntryKind itself;
    EntryKind followed;
  };
  // Links::NotFollowed concerns the last name alone: root/out/secret.txt is Regular in both
  // columns, because the link in the middle is passed through. A name below a regular file counts
  // as Missing, not as an error.
  const Case cases[] = {
      {"root/a.txt", EntryKind::Regular, EntryKind::Regular},
      {"root/sub", EntryKind::Folder, EntryKind::Folder},
      {"root/out", EntryKind::Link, EntryKind::Folder},
      {"root/out/secret.txt", EntryKind::Regular, EntryKind::Regular},
      {"root/dangling", EntryKind::Link, EntryKind::Missing},
      {"root/nothing", EntryKind::Missing, EntryKind::Missing},
      {"root/a.txt/below-a-file", EntryKind::Missing, EntryKind::Missing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // No row expects Other, so a call that left k unset would fail the comparison.
    EntryKind k = EntryKind::Other;
    ASSERT_FALSE(velk::platform::kind(dir_ / c.path, Links::NotFollowed, k));
    EXPECT_EQ(k, c.itself);
    EXPECT_EQ(velk::platform::kind(dir_ / c.path, Links::Followed), c.followed);
    EXPECT_EQ(velk::platform::exists(dir_ / c.path, Links::NotFollowed), c.itself != EntryKind::Missing);
    EXPECT_EQ(velk::platform::exists(dir_ / c.path, Links::Followed), c.followed != EntryKind::Missing);
  }
}

TEST_F(RealTree, ByDefaultNoLinkIsEnteredAndLinksAreHandedOutAsLinks) {
  WalkResult result;
  std::vector<WalkEntry> entries;
  result = FolderWalk(root()).run([&](const WalkEntry& e) {
    entries.push_back(e);
    return WalkStep::Continue;
  });
  std::vector<std::string> names;
  for (const auto& e : entries) {
    names.push_back(e.relative.generic_string());
    EXPECT_EQ(e.path, root() / e.relative);
    // The three links cover a folder outside, a target that does not exist and a way back to the
    // root; by default they are all treated alike.
    if (e.relative == "out" || e.relative == "dangling" || e.relative == "sub/loop") {
      EXPECT_EQ(e.kind, EntryKind::Link);
      // With links not followed, target stays Link as well and does not tell what lies behind.
      EXPECT_EQ(e.target, EntryKind::Link);
    }
    if (e.relative == "sub/b.txt") {
      // Depth counts the names in the relative path: sub/b.txt has two.
      EXPECT_EQ(e.depth, 2u);
      EXPECT_EQ(e.size, 1u);
    }
  }
  EXPECT_EQ(sorted(names), (std::vector<std::string>{"a.txt", "dangling", "out", "sub", "sub/b.txt", "sub/loop"}));
  EXPECT_TRUE(result.complete());
  // Links count as entries too: two files, one folder and three links make 6.
  EXPECT_EQ(result.entries, 6u);

  // A folder's own entries come right after it.
  const auto sub = std::find(names.begin(), names.end(), "sub");
  // Guards the reads of sub[1] and sub[2]: three elements are needed counting "sub" itself, and a
  // failed find gives a distance of 0.
  ASSERT_GE(std::distance(sub, names.end()), 3);
  EXPECT_TRUE(sub[1].starts_with("sub/") && sub[2].starts_with("sub/"));
}

TEST_F(RealTree, FollowedLinksAreEnteredAndALoopIsWalkedOnce) {
  WalkOptions options;
  options.links = Links::Followed;
  WalkResult result;
  // "out" is entered and yields out/secret.txt. "sub/loop" leads back to the root, which is
  // already being walked, so it is handed out, counted in loops and not entered. The dangling link
  // is handed out too and does not make the walk incomplete.
  const auto names = sorted(walked(root(), options, &result));
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "dangling", "out", "out/secret.txt", "sub", "sub/b.txt",
                                             "sub/loop"}));
  EXPECT_EQ(result.loops, 1u);
  EXPECT_TRUE(result.complete());
}

TEST_F(RealTree, ALinkAtTheRootIsRefusedUnlessFollowed) {
  WalkResult result;
  // The refusal arrives as an error in the result with no entry visited, not as an empty folder.
  EXPECT_TRUE(walked(root() / "out", {}, &result).empty());
  EXPECT_EQ(result.error, std::errc::too_many_symbolic_link_levels);

  WalkOptions options;
  // root_link governs the starting path and is separate from links, which keeps its default here.
  options.root_link = Links::Followed;
  EXPECT_EQ(walked(root() / "out", options, &result), std::vector<std::string>{"secret.txt"});
  EXPECT_TRUE(result.complete());

  EXPECT_TRUE(walked(dir_ / "missing", {}, &result).empty());
  EXPECT_EQ(result.error, std::errc::no_such_file_or_directory);
  EXPECT_EQ(result.error_path, dir_ / "missing");
}

// A file that cannot be opened reads as an empty string, so comparing with the expected text also
// catches a missing file.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(RealTree, RemovalsTakeLinksAwayAndNeverWhatTheyName) {
  namespace vp = velk::platform;
  bool removed = true;
  // A link to a folder goes as the link; a folder with entries stays.
  EXPECT_FALSE(vp::remove_entry(root() / "out", &removed));
  EXPECT_TRUE(removed);
  EXPECT_TRUE(fs::exists(dir_ / "outside/secret.txt"));
  // remove_entry does not recurse: "sub" still holds b.txt and loop, so it fails and the count
  // further down can include them.
  EXPECT_TRUE(vp::remove_entry(root() / "sub"));
  // A missing entry is a success with the flag set to false, so callers must look at the flag to
  // learn whether something went.
  EXPECT_FALSE(vp::remove_entry(root() / "nothing", &removed));
  EXPECT_FALSE(removed);

  // Puts a link to a folder inside the tree about to be removed, so the recursion itself meets one
  // and must not descend through it.
  fs::create_directory_symlink(dir_ / "outside", root() / "sub/out-again");
  // A link as the root of the removal: the link alone.
  fs::create_directory_symlink(dir_ / "outside", dir_ / "to-outside");
  std::uintmax_t count = 0;
  EXPECT_FALSE(vp::remove_all(dir_ / "to-outside", &count));
  EXPECT_EQ(count, 1u);
  EXPECT_TRUE(fs::exists(dir_ / "outside/secret.txt"));
  // root, a.txt, sub, sub/b.txt, sub/loop, sub/out-again, dangling.
  EXPECT_FALSE(vp::remove_all(root(), &count));
  // The link "out" is not part of the seven, as it was removed at the start.
  EXPECT_EQ(count, 7u);
  // symlink_status looks at the path itself, so a link left in its place would be noticed as well.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root())));
  EXPECT_EQ(read_text(dir_ / "outside/secret.txt"), "x");
  // Removing what is already gone succeeds, and count is reset from 7 to 0.
  EXPECT_FALSE(vp::remove_all(root(), &count));
  EXPECT_EQ(count, 0u);
}

TEST_F(RealTree, ResolutionFollowsLinksOnlyWhereItSaysSo) {
  namespace vp = velk::platform;
  // The expected side is resolved too, since the temporary folder may itself lie behind a link.
  const fs::path outside = fs::canonical(dir_ / "outside");
  fs::path out;
  ASSERT_FALSE(vp::canonical(root() / "out/./secret.txt", out));
  EXPECT_EQ(out, outside / "secret.txt");
  // canonical needs the full path to exist, so both a dangling link and a missing name fail.
  EXPECT_TRUE(vp::canonical(root() / "dangling", out));
  EXPECT_TRUE(vp::canonical(root() / "nothing", out));
  // The part that exists resolved, the rest by its text.
  ASSERT_FALSE(vp::weakly_canonical(root() / "out/missing/../new/x", out));
  // "out" resolves to the outside folder; the rest, missing/../new/x, has no files to consult and
  // shrinks by text to new/x.
  EXPECT_EQ(out, outside / "new/x");
  ASSERT_FALSE(vp::weakly_canonical("no/such/../x", out));
  // Not even the first name exists, so nothing is resolved and the result stays relative.
  EXPECT_EQ(out, fs::path("no/x"));
  ASSERT_FALSE(vp::absolute("rel/../x", out));
  // absolute just puts the current folder in front: the ".." is kept, unlike in the two calls
  // above.
  EXPECT_EQ(out, fs::current_path() / "rel/../x");
  ASSERT_FALSE(vp::current_folder(out));
  EXPECT_EQ(out, fs::current_path());
  EXPECT_TRUE(vp::same_file(root() / "out", dir_ / "outside"));
  EXPECT_FALSE(vp::same_file(root() / "a.txt", root() / "sub/b.txt"));
  // Equal text is not enough: a file must be there to be the same.
  EXPECT_FALSE(vp::same_file(root() / "nothing", root() / "nothing"));
}

TEST_F(RealTree, FoldersAreMadeRenamedCopiedAndTimed) {
  namespace vp = velk::platform;
  EXPECT_FALSE(vp::create_directories(root() / "new/a/b/"));
  EXPECT_TRUE(fs::is_directory(root() / "new/a/b"));
  // Folders that already exist are a success, so the call can be repeated.
  EXPECT_FALSE(vp::create_directories(root() / "new/a"));
  EXPECT_FALSE(vp::create_directories(root() / "out/made"));  // through the link
  EXPECT_TRUE(fs::is_directory(dir_ / "outside/made"));
  // A regular file in the way gives the same error whether it stands in the middle of the path or,
  // as in the next check, at its end.
  EXPECT_EQ(vp::create_directories(root() / "a.txt/below"), std::errc::not_a_directory);
  EXPECT_EQ(vp::create_directories(root() / "a.txt"), std::errc::not_a_directory);
  bool created = false;
  EXPECT_FALSE(vp::create_directory(root() / "one", created));
  EXPECT_TRUE(created);
  // An existing folder is no error; created tells the two successes apart.
  EXPECT_FALSE(vp::create_directory(root() / "one", created));
  EXPECT_FALSE(created);
  EXPECT_TRUE(vp::create_directory(root() / "a.txt", created));
  // create_directory makes the last name alone and fails without its parent, where
  // create_directories would make both.
  EXPECT_TRUE(vp::create_directory(root() / "missing/two", created));

  std::ofstream(root() / "long.txt") << "longer";
  // a.txt held one byte and now holds six. The rename below goes the other way, from six bytes to
  // one, so neither call may leave part of the old content.
  EXPECT_FALSE(vp::copy_file_replacing(root() / "long.txt", root() / "a.txt"));
  EXPECT_EQ(read_text(root() / "a.txt"), "longer");
  EXPECT_FALSE(vp::copy_file_replacing(root() / "sub/b.txt", root() / "fresh.txt"));
  EXPECT_EQ(read_text(root() / "fresh.txt"), "x");
  EXPECT_FALSE(vp::rename_replacing(root() / "fresh.txt", root() / "a.txt"));
  EXPECT_EQ(read_text(root() / "a.txt"), "x");
  EXPECT_FALSE(fs::exists(root() / "fresh.txt"));
  // The source went away with the rename before, so this one has nothing to move.
  EXPECT_TRUE(vp::rename_replacing(root() / "fresh.txt", root() / "b.txt"));

  std::uintmax_t size = 0;
  EXPECT_FALSE(vp::file_size(root() / "long.txt", size));
  EXPECT_EQ(size, 6u);
  // Size, like the write time below, is that of the file reached through the link.
  EXPECT_FALSE(vp::file_size(root() / "out/secret.txt", size));
  EXPECT_EQ(size, 1u);
  EXPECT_EQ(vp::file_size(root() / "sub", size), std::errc::is_a_directory);
  EXPECT_TRUE(vp::file_size(root() / "dangling", size));

  // Fifty hours back is far from the moment the file was created, so a time that was not set could
  // not pass for this one.
  const auto when = fs::file_time_type::clock::now() - std::chrono::hours(50);
  EXPECT_FALSE(vp::set_last_write_time(root() / "out/secret.txt", when));
  fs::file_time_type read{};
  EXPECT_FALSE(vp::last_write_time(dir_ / "outside/secret.txt", read));
  // Both sides are cut to whole microseconds, so finer digits need not survive being stored.
  EXPECT_EQ(std::chrono::floor<std::chrono::microseconds>(read), std::chrono::floor<std::chrono::microseconds>(when));
  EXPECT_TRUE(vp::last_write_time(root() / "nothing", read));
  // The listing's time is the same time.
  std::int64_t ticks = 0;
  // The name test is needed: "outside/made", created above through the link, is in this folder
  // too.
  FolderWalk(dir_ / "outside").run([&](const WalkEntry& e) {
    if (e.relative == "secret.txt") ticks = e.mtime_ticks;
    return WalkStep::Continue;
  });
  EXPECT_EQ(std::chrono::floor<std::chrono::microseconds>(vp::file_time_of_ticks(ticks)),
            std::chrono::floor<std::chrono::microseconds>(when));
}

// A fake tree, three levels deep, in name order.
class FakeTree : public ::testing::Test {
 protected:
  // Folders b and b/d come into being from the file paths. The second argument is the file's size,
  // and the tree has six entries below /r: a, b, b/c, b/d, b/d/e and f.
  FakeTree() {
    tree_.add_file("/r/a", 1);
    tree_.add_file("/r/b/c", 2);
    tree_.add_file("/r/b/d/e", 3);
    tree_.add_file("/r/f", 4);
  }
  FakeFileTree tree_;
  // Declared after tree_, so it is destroyed first and the override ends while the tree still
  // exists.
  ScopedOverride<FileTree> use_{tree_};
};

TEST_F(FakeTree, TheCapsEndTheWalkAndSayWhichOne) {
  WalkOptions depth;
  // b/d is at depth 2 and handed out, b/d/e at depth 3 is not. Reaching this cap sets its flag yet
  // leaves the walk complete, unlike the entry cap below.
  depth.max_depth = 2;
  WalkResult result;
  EXPECT_EQ(walked("/r", depth, &result), (std::vector<std::string>{"a", "b", "b/c", "b/d", "f"}));
  EXPECT_TRUE(result.depth_capped);
  EXPECT_TRUE(result.complete());

  WalkOptions entries;
  entries.max_entries = 3;
  EXPECT_EQ(walked("/r", entries, &result), (std::vector<std::string>{"a", "b", "b/c"}));
  EXPECT_TRUE(result.entry_capped);
  EXPECT_FALSE(result.complete());

  entries.max_entries = 6;  // exactly the tree: nothing left over
  EXPECT_EQ(walked("/r", entries, &result).size(), 6u);
  // The flag means that an entry was left out, not that the number was reached.
  EXPECT_FALSE(result.entry_capped);
}

TEST_F(FakeTree, TheDeadlineEndsTheWalk) {
  velk::platform::testing::FakeClock clock;
  ScopedOverride<velk::platform::Clock> use_clock(clock);
  // The clock moves on without real waiting, so the deadline passes during a walk of six entries.
  clock.set_auto_advance(std::chrono::seconds(1));
  WalkOptions options;
  // The deadline is a point on the monotonic clock, not a duration. The odd half second keeps it
  // between two one-second steps, so no reading falls exactly on it.
  options.deadline = clock.monotonic_now() + std::chrono::milliseconds(3500);
  WalkResult result;
  const auto names = walked("/r", options, &result);
  EXPECT_TRUE(result.timed_out);
  EXPECT_FALSE(result.complete());
  // The exact number is left open because it depends on how often the walk reads the clock.
  EXPECT_LT(names.size(), 6u);
}

TEST_F(FakeTree, TheVisitorSkipsAFolderOrStops) {
  std::vector<std::string> seen;
  WalkResult result = FolderWalk("/r").run([&](const WalkEntry& e) {
    seen.push_back(e.relative.generic_string());
    // The folder itself has been handed out by then; SkipFolder drops what is below it, and the
    // walk still counts as complete.
    return e.relative == "b" ? WalkStep::SkipFolder : WalkStep::Continue;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "f"}));
  EXPECT_TRUE(result.complete());

  seen.clear();
  result = FolderWalk("/r").run([&](const WalkEntry& e) {
    seen.push_back(e.relative.generic_string());
    // Stop takes effect after the current entry, so b/c is in the list while b/d and f are not.
    return e.relative == "b/c" ? WalkStep::Stop : WalkStep::Continue;
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "b/c"}));
  EXPECT_TRUE(result.stopped);
}

TEST_F(FakeTree, AFolderThatCannotBeListedIsCountedSkippedOrStopsTheWalk) {
  tree_.fail_listing("/r/b", std::errc::permission_denied);
  struct Case {
    WalkErrors errors;
    std::vector<std::string> seen;
    std::size_t failures;
    bool error;
    bool stopped;
  };
  // "b" appears in each row because it comes from the listing of /r, which works. Count goes on to
  // f and keeps both the error and a tally, Skip goes on and leaves no trace, and Stop ends at
  // once with the error but a tally of 0.
  const Case cases[] = {
      {WalkErrors::Count, {"a", "b", "f"}, 1, true, false},
      {WalkErrors::Skip, {"a", "b", "f"}, 0, false, false},
      {WalkErrors::Stop, {"a", "b"}, 0, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.errors));
    WalkOptions options;
    options.errors = c.errors;
    WalkResult result;
    EXPECT_EQ(walked("/r", options, &result), c.seen);
    EXPECT_EQ(result.failures, c.failures);
    EXPECT_EQ(static_cast<bool>(result.error), c.error);
    if (c.error) {
      EXPECT_EQ(result.error, std::errc::permission_denied);
      EXPECT_EQ(result.error_path, fs::path("/r/b"));
    }
    EXPECT_EQ(result.stopped, c.stopped);
  }
}

TEST_F(FakeTree, LinksInALoopAreEnteredOnceEachWayRound) {
  // Two links into each other's folders and one to the root: every folder
  // is listed once.
  tree_.add_link("/r/b/d/up", "../..");
  // Relative targets start from the link's own folder: "../.." in /r/b/d is /r, and "b/d" in /r is
  // /r/b/d.
  tree_.add_link("/r/to-d", "b/d");
  WalkOptions options;
  options.links = Links::Followed;
  WalkResult result;
  const auto names = walked("/r", options, &result);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "b/c", "b/d", "b/d/e", "b/d/up", "f", "to-d"}));
  // to-d is counted although it does not lead upwards: b comes before it in name order, so /r/b/d
  // has been listed by the time the link is met.
  EXPECT_EQ(result.loops, 2u);
  // The three are /r, /r/b and /r/b/d.
  EXPECT_EQ(tree_.listings(), 3);
}

}  // namespace

namespace {

// The same functions as on the real tree, now answered by the in-memory one; kind_of looks into it
// directly to confirm what they changed.
TEST_F(FakeTree, TheDoubleMakesMovesAndRemovesInMemory) {
  namespace vp = velk::platform;
  tree_.add_file("/outside/kept", 5);
  tree_.add_link("/r/b/out", "/outside");
  EXPECT_FALSE(vp::create_directories("/r/b/new/deep"));
  EXPECT_EQ(tree_.kind_of("/r/b/new/deep"), EntryKind::Folder);
  EXPECT_EQ(vp::create_directories("/r/a/x"), std::errc::not_a_directory);

  fs::path out;
  ASSERT_FALSE(vp::canonical("/r/b/out/kept", out));
  EXPECT_EQ(out, fs::path("/outside/kept"));
  ASSERT_FALSE(vp::weakly_canonical("/r/b/out/later/../k", out));
  // As on the real tree, the link is resolved and later/../k, which does not exist, is settled by
  // text.
  EXPECT_EQ(out, fs::path("/outside/k"));
  std::uintmax_t size = 0;
  ASSERT_FALSE(vp::file_size("/r/b/out/kept", size));
  EXPECT_EQ(size, 5u);
  EXPECT_EQ(vp::file_size("/r/b", size), std::errc::is_a_directory);

  // Renaming a folder carries everything below it along, so d/e is found under the new name.
  EXPECT_FALSE(vp::rename_replacing("/r/b", "/r/moved"));
  EXPECT_EQ(tree_.kind_of("/r/moved/d/e"), EntryKind::Regular);
  EXPECT_EQ(tree_.kind_of("/r/b"), EntryKind::Missing);
  EXPECT_FALSE(vp::copy_file_replacing("/r/a", "/r/f"));
  ASSERT_FALSE(vp::file_size("/r/f", size));
  // /r/f had size 4 and takes over the 1 of /r/a.
  EXPECT_EQ(size, 1u);

  // A removal that fails stops the rest; a link goes as itself.
  tree_.fail_removal("/r/moved/d/e", std::errc::permission_denied);
  std::uintmax_t count = 0;
  EXPECT_EQ(vp::remove_all("/r/moved", &count), std::errc::permission_denied);
  EXPECT_EQ(tree_.kind_of("/r/moved/d/e"), EntryKind::Regular);
  // Holds whether or not the removal got to the link before it failed.
  EXPECT_EQ(tree_.kind_of("/outside/kept"), EntryKind::Regular);
}

}  // namespace
