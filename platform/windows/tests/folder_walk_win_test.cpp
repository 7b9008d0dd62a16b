// The folder walk and path kinds on Windows: a junction is a link, followed
// only when asked.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "velk/platform/folder_walk.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"
#include "win_test_support.h"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;

// Checks folder walks, path kinds and file operations on Windows, above all how they treat
// junctions. The helper runs one walk and returns the relative paths with forward slashes, sorted
// so that the expected lists do not depend on the walk's order. The outcome goes into result,
// which each call overwrites, so it has to be checked before the next walk. The first test only
// looks at trees, while the second changes and removes them.
std::vector<std::string> walked(const fs::path& root, WalkOptions options, WalkResult& result) {
  std::vector<std::string> seen;
  result = FolderWalk(root, options).run([&](const WalkEntry& e) {
    seen.push_back(e.relative.generic_string());
    return WalkStep::Continue;
  });
  std::sort(seen.begin(), seen.end());
  return seen;
}

TEST(WinFolderWalk, KindsAndWalksAndAJunctionIsALinkEnteredOnlyWhenFollowed) {
  velk::testing::TempDir dir;
  // Documents lies beside root, not inside it, so its report.txt can turn up in a walk of root
  // only by way of a junction.
  const fs::path root = dir / L"root", docs = dir / L"Documents";
  fs::create_directories(root / L"sub");
  fs::create_directories(docs);
  ASSERT_TRUE(velk::testing::write_file(root / L"sub" / L"a.txt", "a"));
  ASSERT_TRUE(velk::testing::write_file(docs / L"report.txt", "the user's only copy"));
  EXPECT_EQ(kind(root / L"sub", Links::Followed), EntryKind::Folder);
  EXPECT_EQ(kind(root / L"sub" / L"a.txt", Links::NotFollowed), EntryKind::Regular);
  EXPECT_EQ(kind(root / L"sub" / L"a.txt", Links::Followed), EntryKind::Regular);
  EXPECT_FALSE(exists(root / L"missing", Links::Followed));
  // A path that goes on below a regular file counts as absent, whichever way links are treated.
  EXPECT_FALSE(exists(root / L"sub" / L"a.txt" / L"below", Links::NotFollowed));
  EXPECT_FALSE(exists(root / L"sub" / L"a.txt" / L"below", Links::Followed));
  WalkResult result;
  EXPECT_EQ(walked(root, {}, result), (std::vector<std::string>{"sub", "sub/a.txt"}));
  EXPECT_TRUE(result.complete());
  EXPECT_TRUE(walked(root / L"missing", {}, result).empty());
  // The empty list alone would look the same as an empty folder; the error tells the two apart.
  EXPECT_TRUE(result.error);
  WalkOptions follow;
  follow.links = Links::Followed;
  EXPECT_EQ(walked(root, follow, result), (std::vector<std::string>{"sub", "sub/a.txt"}));
  EXPECT_TRUE(result.complete());

  const fs::path junction = root / L"old-stuff";
  fs::create_directories(junction);
  // The junction is made from the empty folder created just above. Where that fails the test is
  // skipped, with the checks on plain folders already done.
  if (!wintest::make_junction(junction, docs.wstring())) GTEST_SKIP() << "no junctions here";

  EXPECT_EQ(kind(junction, Links::NotFollowed), EntryKind::Link);
  EXPECT_EQ(kind(junction, Links::Followed), EntryKind::Folder);
  EXPECT_EQ(kind(junction / L"report.txt", Links::Followed), EntryKind::Regular);
  // The junction is listed as an entry of its own, but nothing below it is.
  EXPECT_EQ(walked(root, {}, result), (std::vector<std::string>{"old-stuff", "sub", "sub/a.txt"}));
  EXPECT_TRUE(result.complete());

  EXPECT_EQ(walked(root, follow, result),
            (std::vector<std::string>{"old-stuff", "old-stuff/report.txt", "sub", "sub/a.txt"}));
  EXPECT_TRUE(result.complete());

  // The junction as the root: refused unless its link is followed.
  EXPECT_TRUE(walked(junction, {}, result).empty());
  EXPECT_EQ(result.error, std::errc::too_many_symbolic_link_levels);
  WalkOptions root_followed;
  // root_link decides for the starting folder alone; links keeps its default here. The walk's
  // paths are relative to the junction, hence report.txt without a folder in front.
  root_followed.root_link = Links::Followed;
  EXPECT_EQ(walked(junction, root_followed, result), std::vector<std::string>{"report.txt"});

  // A junction back up is entered once.
  const fs::path up = root / L"sub" / L"up";
  fs::create_directories(up);
  ASSERT_TRUE(wintest::make_junction(up, root.wstring()));
  // Following sub/up leads back to root, which the walk is already inside. That is counted as one
  // loop and not entered again, and the walk still ends as complete. The old-stuff junction is
  // followed too but adds no loop.
  walked(root, follow, result);
  EXPECT_EQ(result.loops, 1u);
  EXPECT_TRUE(result.complete());
}

// The changes and resolutions: a junction is resolved by canonical and
// removed as the link by the removals, never what it names.
TEST(WinFolderWalk, AJunctionIsResolvedAndRemovedAsTheLinkItIs) {
  velk::testing::TempDir dir;
  const fs::path root = dir / L"root", docs = dir / L"Documents";
  // These calls return an error code, so false means success. The next line shows that creating a
  // folder that already exists also succeeds.
  ASSERT_FALSE(platform::create_directories(root / L"sub" / L"deeper"));
  EXPECT_FALSE(platform::create_directories(root / L"sub"));
  ASSERT_TRUE(velk::testing::write_file(root / L"a.txt", "abc"));
  EXPECT_EQ(platform::create_directories(root / L"a.txt" / L"below"), std::errc::not_a_directory);
  ASSERT_FALSE(platform::create_directories(docs));
  ASSERT_TRUE(velk::testing::write_file(docs / L"report.txt", "the user's only copy"));

  std::uintmax_t size = 0;
  EXPECT_FALSE(platform::file_size(root / L"a.txt", size));
  EXPECT_EQ(size, 3u);
  EXPECT_FALSE(platform::rename_replacing(root / L"a.txt", root / L"b.txt"));
  EXPECT_FALSE(platform::copy_file_replacing(root / L"b.txt", root / L"c.txt"));
  EXPECT_FALSE(platform::file_size(root / L"c.txt", size));
  EXPECT_EQ(size, 3u);

  fs::path real_root;
  // The temporary folder's own path may be spelled differently once resolved, so later
  // expectations are built on real_root and not on root.
  ASSERT_FALSE(platform::canonical(root, real_root));
  EXPECT_FALSE(real_root.wstring().starts_with(L"\\\\?\\"));
  fs::path out;
  // The missing folder is cancelled by the step up that follows it, so sub/missing/../x becomes
  // sub/x although neither missing nor x exists.
  ASSERT_FALSE(platform::weakly_canonical(root / L"sub" / L"missing" / L".." / L"x", out));
  EXPECT_EQ(out, real_root / L"sub" / L"x");

  const fs::path junction = root / L"sub" / L"old-stuff";
  ASSERT_FALSE(platform::create_directories(junction));
  if (!wintest::make_junction(junction, docs.wstring())) GTEST_SKIP() << "no junctions here";
  fs::path real_docs;
  ASSERT_FALSE(platform::canonical(docs, real_docs));
  ASSERT_FALSE(platform::canonical(junction / L"report.txt", out));
  EXPECT_EQ(out, real_docs / L"report.txt");
  EXPECT_TRUE(platform::same_file(junction, docs));

  std::uintmax_t removed = 0;
  // The junction counts as one entry. Had it been entered, report.txt would have raised the count
  // to 7 and been deleted from Documents.
  EXPECT_FALSE(platform::remove_all(root, &removed));
  EXPECT_EQ(removed, 6u);  // root, b.txt, c.txt, sub, sub\deeper, the junction
  EXPECT_FALSE(exists(root, Links::NotFollowed));
  EXPECT_TRUE(exists(docs / L"report.txt", Links::NotFollowed));

  // A junction by itself goes as the link.
  const fs::path alone = dir / L"alone";
  ASSERT_FALSE(platform::create_directories(alone));
  // Asserted where the first junction could skip, because reaching this line shows that junctions
  // can be made here.
  ASSERT_TRUE(wintest::make_junction(alone, docs.wstring()));
  bool gone = false;
  EXPECT_FALSE(platform::remove_entry(alone, &gone));
  EXPECT_TRUE(gone);
  EXPECT_FALSE(exists(alone, Links::NotFollowed));
  EXPECT_TRUE(exists(docs / L"report.txt", Links::NotFollowed));
}

}  // namespace
}  // namespace velk::platform
