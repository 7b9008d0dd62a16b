// The declutter scan on folders made by the test: home shorthand, the folder
// that the Users rule picks, and duplicates that only a byte-for-byte check
// tells apart, also when a file is swapped while the scan runs.
#include "care/declutter/declutter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "velk/testing/fifo.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::care {
namespace {

namespace fs = std::filesystem;
using velk::testing::write_file;

// Equal to kDuplicateMinBytes, so a file made by content() is just big enough to be a duplicate
// candidate. The tests that expect groups therefore also pin the minimum as inclusive.
constexpr std::size_t kCandidate = 262'144;

// A `last` of 0 means "leave the last byte alone". content('a', 'z') gives 262,143 times 'a' and
// then one 'z', so it has the size of content('a') and differs only at the very end.
std::string content(char fill, char last = 0) {
  std::string s(kCandidate, fill);
  if (last != 0) s.back() = last;
  return s;
}

// Copies the paths out in report order, so a test can sort them while the report itself stays as
// the scan returned it.
std::vector<std::vector<std::string>> group_paths(const DeclutterReport& r) {
  std::vector<std::vector<std::string>> out;
  for (const DuplicateFileGroup& g : r.duplicates) out.push_back(g.paths);
  return out;
}

// Every file hashes alike, as a collision made on purpose would.
class CollidingHasher final : public DuplicateHasher {
 public:
  void begin(std::uint64_t) override {}
  void update(std::span<const std::uint8_t>) override {}
  // The leading zero digit matters: the report must show 16 digits, so a hash printed without
  // padding would come out one digit short.
  std::uint64_t finish() override { return 0x0123456789abcdefULL; }
};

// USERPROFILE and HOME get different values, so each expected path also tells which of the two was
// read.
TEST(ExpandHomePath, HomeShorthandJoinsByComponents) {
  velk::testing::ScopedEnv env;
  env.set("USERPROFILE", "/home/profile");
  env.set("HOME", "/home/other");
  EXPECT_EQ(expand_home_path("~"), fs::path("/home/profile"));
  EXPECT_EQ(expand_home_path("~/Documents/Work"), fs::path("/home/profile") / "Documents" / "Work");
  // Nothing follows the slash, so no component may be added: joining an empty one would leave a
  // trailing separator, and that path compares unequal to "/home/profile".
  EXPECT_EQ(expand_home_path("~/"), fs::path("/home/profile"));
  EXPECT_EQ(expand_home_path("~\\Documents"), fs::path("~\\Documents"));
  EXPECT_EQ(expand_home_path("/srv/data"), fs::path("/srv/data"));
  // The byte 0xFF occurs in no valid UTF-8 text, so this value is set but unusable and HOME has to
  // take over.
  env.set("USERPROFILE", "/home/\xff");
  EXPECT_EQ(expand_home_path("~"), fs::path("/home/other")) << "a profile that is not UTF-8 is passed over";
  env.unset("USERPROFILE");
  env.unset("HOME");
  EXPECT_EQ(expand_home_path("~"), fs::path());
}

// Home files are filled with 'h' and the others with 'u', so the two sets can never join into one
// group. A scan that read both places would report two groups and fail the size check; the parent
// folder of the first path then shows which place was read.
TEST(DeclutterWorker, ARootNamedUsersTakesTheHomeFoldersOnlyWhenSpelledSo) {
  velk::testing::TempDir dir;
  velk::testing::ScopedEnv env;
  env.set("USERPROFILE", (dir / "home").string());
  ASSERT_TRUE(write_file(dir / "home" / "Downloads" / "a", content('h')));
  ASSERT_TRUE(write_file(dir / "home" / "Downloads" / "b", content('h')));
  for (const char* users : {"Users", "users"}) {
    ASSERT_TRUE(write_file(dir / users / "Downloads" / "a", content('u')));
    ASSERT_TRUE(write_file(dir / users / "Downloads" / "b", content('u')));
  }
  const DeclutterReport upper = declutter_worker((dir / "Users").string());
  ASSERT_EQ(upper.duplicates.size(), 1u);
  EXPECT_EQ(fs::path(upper.duplicates[0].paths[0]).parent_path(), dir / "home" / "Downloads");
  const DeclutterReport lower = declutter_worker((dir / "users").string());
  ASSERT_EQ(lower.duplicates.size(), 1u);
  EXPECT_EQ(fs::path(lower.duplicates[0].paths[0]).parent_path(), dir / "users" / "Downloads");
}

// All five files have one size and, with this hasher, one hash, so only the byte comparison can
// separate them. One hash bucket has to split into two groups and drop the file that has no
// partner.
TEST(DeclutterWorker, ColludingHashesNeverGroupUnequalFiles) {
  velk::testing::TempDir dir;
  ASSERT_TRUE(write_file(dir / "a1", content('a')));
  ASSERT_TRUE(write_file(dir / "b1", content('a', 'z')));  // differs in the last byte only
  ASSERT_TRUE(write_file(dir / "a2", content('a')));
  ASSERT_TRUE(write_file(dir / "c1", content('c')));
  ASSERT_TRUE(write_file(dir / "b2", content('a', 'z')));
  CollidingHasher colliding;
  // Declared after the hasher, so it is destroyed first and the override does not outlive the
  // object it refers to.
  ScopedOverride<DuplicateHasher> use(colliding);
  const DeclutterReport r = declutter_worker(dir.path().string());
  // Listing order decides which set comes first; both carry the shared hash.
  std::vector<std::vector<std::string>> groups = group_paths(r);
  // Sorting the groups before their paths is enough here, as a group holds either "a" or "b"
  // names. For example {b2, b1}, {a2, a1} becomes {a2, a1}, {b2, b1}, and the next line puts each
  // pair in order.
  std::sort(groups.begin(), groups.end());
  for (auto& g : groups) std::sort(g.begin(), g.end());
  const std::vector<std::vector<std::string>> want = {{(dir / "a1").string(), (dir / "a2").string()},
                                                      {(dir / "b1").string(), (dir / "b2").string()}};
  EXPECT_EQ(groups, want) << "c1 matches nothing and leaves";
  for (const DuplicateFileGroup& g : r.duplicates) {
    EXPECT_EQ(g.hash, "0123456789abcdef");
    EXPECT_EQ(g.sizeBytes, kCandidate);
  }
}

// Swaps two listed candidates for a FIFO and a link to a third while the
// first file of their size group is being hashed.
class SwappingHasher final : public DuplicateHasher {
 public:
  explicit SwappingHasher(fs::path dir) : dir_(std::move(dir)) {}
  void begin(std::uint64_t length) override {
    // begin() runs for each hashed file, but the swap must happen once: by the first call the
    // candidates are already listed with their old sizes, which is the state the test needs.
    if (!swapped_) {
      swapped_ = true;
      fs::remove(dir_ / "fifo-later");
      EXPECT_TRUE(velk::testing::make_fifo(dir_ / "fifo-later"));
      fs::remove(dir_ / "link-later");
      // The link leads to a file with the same bytes, so a scan that followed it would find a
      // match and report three paths instead of two.
      fs::create_symlink(dir_ / "first", dir_ / "link-later");
    }
    inner_.begin(length);
  }
  void update(std::span<const std::uint8_t> bytes) override { inner_.update(bytes); }
  std::uint64_t finish() override { return inner_.finish(); }

 private:
  // The hash is just the number of bytes fed in, so files of equal length that are read to the end
  // agree: 262,144 for each candidate here. begin() must reset the count, or the second file would
  // come out as 524,288.
  class Counting final : public DuplicateHasher {
   public:
    void begin(std::uint64_t) override { n_ = 0; }
    void update(std::span<const std::uint8_t> b) override { n_ += b.size(); }
    std::uint64_t finish() override { return n_; }

   private:
    std::uint64_t n_ = 0;
  } inner_;
  fs::path dir_;
  bool swapped_ = false;
};

// Opening a FIFO for reading normally waits until a writer appears, so a scan that trusted its
// earlier listing could hang here. The two files left alone must still form a group, which shows
// that a skipped candidate does not end the work on its size group.
TEST(DeclutterWorker, ACandidateSwappedForAFifoOrALinkIsSkippedWithoutWaiting) {
  velk::testing::TempDir dir;
  for (const char* name : {"first", "fifo-later", "link-later", "last"}) {
    ASSERT_TRUE(write_file(dir / name, content('s')));
  }
  SwappingHasher swapping(dir.path());
  ScopedOverride<DuplicateHasher> use(swapping);
  // Declared outside the lambda because the scan fills it by reference; it is read only after the
  // assertion that the call returned.
  DeclutterReport r;
  ASSERT_TRUE(velk::testing::returns_without_blocking([&] { r = declutter_worker(dir.path().string()); },
                                                      {dir / "fifo-later"}));
  std::vector<std::vector<std::string>> groups = group_paths(r);
  ASSERT_EQ(groups.size(), 1u);
  std::sort(groups[0].begin(), groups[0].end());
  EXPECT_EQ(groups[0], (std::vector<std::string>{(dir / "first").string(), (dir / "last").string()}));
}

}  // namespace
}  // namespace velk::care

namespace velk::care {
namespace {

// The pointer refers into node.children, so it is valid only while that report lives and its
// children are unchanged. Only direct children are searched, and a missing name gives null.
const SpaceMapNode* child_named(const SpaceMapNode& node, std::string_view name) {
  for (const SpaceMapNode& c : node.children) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

TEST(DeclutterWorker, ALinkIsListedAsItselfAndASecondNameIsNoDuplicate) {
  velk::testing::TempDir dir;
  velk::testing::ScopedEnv env;
  env.set("USERPROFILE", (dir / "home").string());
  const fs::path docs = dir / "home" / "Documents";
  ASSERT_TRUE(write_file(docs / "big.bin", content('d')));
  // This write comes before the links because they are placed in Downloads, which nothing else in
  // the test creates.
  ASSERT_TRUE(write_file(dir / "home" / "Downloads" / "copy.bin", content('x')));
  fs::create_directory_symlink(docs, dir / "home" / "Downloads" / "old-stuff");
  fs::create_directory_symlink("/etc", dir / "home" / "Downloads" / "etc-link");
  // A hard link gives the same file a second name, so big.bin must exist first. Its bytes differ
  // from copy.bin, which keeps copy.bin out of every group.
  fs::create_hard_link(docs / "big.bin", dir / "home" / "Downloads" / "second-name.bin");

  const DeclutterReport r = declutter_worker((dir / "home" / "Downloads").string());
  // Only the folder's own file counts, and the second name once more.
  EXPECT_EQ(r.root.sizeBytes, 2 * kCandidate + (docs.string().size()) + 4);
  const SpaceMapNode* link = child_named(r.root, "old-stuff");
  ASSERT_NE(link, nullptr);
  EXPECT_FALSE(link->isDir);
  EXPECT_TRUE(link->children.empty());
  EXPECT_EQ(link->linkTarget, docs.string());
  EXPECT_EQ(link->sizeBytes, docs.string().size());
  EXPECT_EQ(child_named(r.root, "etc-link")->sizeBytes, 4u);
  EXPECT_EQ(child_named(r.root, "second-name.bin")->linkCount, 2u);
  EXPECT_EQ(child_named(r.root, "copy.bin")->linkCount, std::nullopt);
  // The scan of the home folder reaches the Documents file by both names:
  // one file, so no duplicate group.
  const DeclutterReport home = declutter_worker("~");
  // A group that held both names would count 2 here and fail.
  for (const DuplicateFileGroup& g : home.duplicates) {
    EXPECT_EQ(std::count_if(g.paths.begin(), g.paths.end(),
                            [](const std::string& p) { return p.ends_with("big.bin") || p.ends_with("second-name.bin"); }),
              1)
        << "two names of one file";
  }
  const SpaceMapNode* downloads = child_named(home.root, "Downloads");
  ASSERT_NE(downloads, nullptr);
  // Its two files make 2 * kCandidate plus some link text. Following old-stuff would add big.bin
  // again and reach the limit of 3 * kCandidate.
  EXPECT_LT(downloads->sizeBytes, 3 * kCandidate) << "the linked Documents is not added";
}

}  // namespace
}  // namespace velk::care
