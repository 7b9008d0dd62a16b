// Resolving set and item names under a root, and checking restore
// destinations.
#include "quarantine/path_guard/quarantine_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace velk::quarantine;

// Each text is compared whole, so a case pins both the rule that answered and the name repeated in
// it. The expected order is empty, then traversal, then non-normal: ".." is a dot name like ".",
// yet it must be reported as traversal.
TEST(QuarantineLeaf, RefusalsInTheirOrder) {
  // The name holding a NUL is built with an explicit length of 3, because a string made from the
  // bare literal would stop at the NUL and test just "a".
  const std::pair<std::string, std::string> cases[] = {
      {"", "empty quarantine leaf"},
      {"a/b", "refused quarantine leaf (traversal): a/b"},
      {"a\\b", "refused quarantine leaf (traversal): a\\b"},
      {"word..word", "refused quarantine leaf (traversal): word..word"},
      {"..", "refused quarantine leaf (traversal): .."},
      {std::string("a\0b", 3), "refused quarantine leaf (traversal): " + std::string("a\0b", 3)},
      {".", "refused quarantine leaf (non-normal): ."},
      {"C:", "refused quarantine leaf (non-normal): C:"},
      {"z:item", "refused quarantine leaf (non-normal): z:item"},
  };
  for (const auto& [name, text] : cases) EXPECT_EQ(check_quarantine_leaf(name).error(), text) << name;
  // A leading dot and a single inner dot are fine; it is two dots in a row that the cases above
  // refuse.
  for (const char* ok : {"opt-20260101T000000-1-1", "001_a.txt", ".hidden", "a.b"}) {
    EXPECT_TRUE(check_quarantine_leaf(ok)) << ok;
  }
}

class ResolveQuarantinePath : public ::testing::Test {
 protected:
  // The temporary folder is canonicalized first because the answers are canonical and are compared
  // as paths. "Quarantine" is added afterwards, since fs::canonical fails on a path that does not
  // exist and a test may need the root missing.
  fs::path root() const { return fs::canonical(tmp.path()) / "Quarantine"; }
  velk::testing::TempDir tmp;
};

TEST_F(ResolveQuarantinePath, CreatesAMissingRootAndResolvesSetsAndItemsInsideIt) {
  auto set = resolve_quarantine_path(root(), "opt-1");
  ASSERT_TRUE(set) << set.error();
  // Nothing in the test has made the root up to here, so it was the resolving call that created
  // it.
  EXPECT_TRUE(fs::is_directory(root()));
  EXPECT_EQ(*set, root() / "opt-1");  // a set that does not exist yet
  fs::create_directories(root() / "opt-1");
  velk::testing::write_file(root() / "opt-1" / "001_a", "x");
  EXPECT_EQ(*resolve_quarantine_path(root(), "opt-1", "001_a"), root() / "opt-1" / "001_a");
  // A missing item is no error: the answer is the path it would have, so callers must test for
  // existence themselves.
  EXPECT_EQ(*resolve_quarantine_path(root(), "opt-1", "002_gone"), root() / "opt-1" / "002_gone");
  // Through a root given by way of a link, the answer is canonical.
  fs::create_directory_symlink(root(), tmp.path() / "via");
  EXPECT_EQ(*resolve_quarantine_path(tmp.path() / "via", "opt-1", "001_a"), root() / "opt-1" / "001_a");
}

TEST_F(ResolveQuarantinePath, NamesAndLinksThatLeaveTheRootAreRefused) {
  fs::create_directories(root());
  fs::create_directories(tmp.path() / "outside" / "inner");
  EXPECT_EQ(resolve_quarantine_path(root(), "..").error(), "refused quarantine leaf (traversal): ..");
  EXPECT_EQ(resolve_quarantine_path(root(), "opt-1", "../x").error(), "refused quarantine leaf (traversal): ../x");
  EXPECT_EQ(resolve_quarantine_path(root(), "C:").error(), "refused quarantine leaf (non-normal): C:");
  // "linked" is an acceptable leaf, so the name check lets it pass and the refusal has to come
  // from where the link leads.
  fs::create_directory_symlink(tmp.path() / "outside", root() / "linked");
  const std::string outside = fs::canonical(tmp.path() / "outside").string();
  EXPECT_EQ(resolve_quarantine_path(root(), "linked").error(),
            "refused path outside quarantine root: " + outside + " (root " + root().string() + ")");
  // A missing item under a set that links outside names the outside ancestor.
  EXPECT_EQ(resolve_quarantine_path(root(), "linked", "missing").error(),
            "refused path outside quarantine root: " + outside + " (root " + root().string() + ")");
}

// Covers both halves of the check: the text as given, and the location it resolves to once links
// are followed.
TEST(RestoreDestination, RefusalsAndResolvedForms) {
  velk::testing::TempDir tmp;
  const fs::path base = fs::canonical(tmp.path());
  EXPECT_EQ(validate_restore_destination("").error(), "empty restore destination");
  // "a..b" is an ordinary file name that climbs nowhere, but two dots in a row are refused
  // wherever they stand in the text.
  EXPECT_EQ(validate_restore_destination((base / "a..b").string()).error(),
            "refused restore destination (contains ..): " + (base / "a..b").string());
  // Where full paths start with "/", this text is not a full path. The expected "forbidden" shows
  // that protected folders are matched on the text before that rule is applied.
  EXPECT_EQ(validate_restore_destination("C:\\Windows\\System32\\x.dll").error(),
            "refused restore destination (forbidden): C:\\Windows\\System32\\x.dll");
  EXPECT_EQ(validate_restore_destination("/etc/passwd").error(), "refused restore destination (forbidden): /etc/passwd");

  fs::create_directories(base / "real");
  fs::create_directory_symlink(base / "real", base / "link");
  // The file does not exist yet, so its parent is resolved through the link and the name is put
  // back on the end: link/new.txt becomes real/new.txt.
  EXPECT_EQ(*validate_restore_destination((base / "link" / "new.txt").string()), base / "real" / "new.txt");
  velk::testing::write_file(base / "real" / "old.txt", "x");
  EXPECT_EQ(*validate_restore_destination((base / "link" / "old.txt").string()), base / "real" / "old.txt");
  // Neither the folder nor the file exists here, and the path comes back unchanged because base is
  // already canonical.
  EXPECT_EQ(*validate_restore_destination((base / "nowhere" / "f").string()), base / "nowhere" / "f");
  // A link that leads into a protected folder is refused once resolved.
  fs::create_directory_symlink("/etc", base / "etc-link");
  EXPECT_EQ(validate_restore_destination((base / "etc-link" / "new").string()).error(),
            "refused restore destination after parent resolve: /etc/new");
  // Here the link itself is the destination. It exists, so it is judged as a whole, and the text
  // names the path as it was given instead of the resolved one.
  EXPECT_EQ(validate_restore_destination((base / "etc-link").string()).error(),
            "refused restore destination (forbidden): " + (base / "etc-link").string());
  // A dangling link at the destination is not written through.
  fs::create_symlink(base / "absent" / "target", base / "dangling");
  // A rfind from position 0 that answers 0 means the text starts with the prefix; what follows the
  // prefix is left uncompared.
  EXPECT_EQ(validate_restore_destination((base / "dangling").string()).error().rfind("canonicalize restore dest failed: ", 0),
            0u);
  // A missing destination must end in a name.
  EXPECT_EQ(validate_restore_destination((base / "nowhere").string() + "/").error(), "missing leaf");
  // An existing folder comes back in its canonical form.
  EXPECT_EQ(*validate_restore_destination((base / "link").string() + "/"), base / "real");
}

// A set restored after its original folder was replaced by a link: the
// missing part of the destination is judged where the link really leads.
class RestoreThroughALink : public ::testing::Test {
 protected:
  // Both variables point into the temporary folder, so the protected places are ones the test can
  // create and link to. They have to be set before the first destination is validated.
  void SetUp() override {
    env_.set("PROGRAMDATA", (base() / "ProgramData").string());
    env_.set("OSTEL_QUARANTINE_ROOT", (base() / "Quarantine").string());
    fs::create_directories(base() / "ProgramData");
    fs::create_directories(base() / "Quarantine" / "opt-1");
    fs::create_directories(base() / "home" / "real");
  }
  fs::path base() const { return fs::canonical(tmp_.path()); }
  fs::path home() const { return base() / "home"; }

  // Declared before env_, so it is destroyed after it, and the folders still exist while the
  // environment overrides go away.
  velk::testing::TempDir tmp_;
  velk::testing::ScopedEnv env_;
};

TEST_F(RestoreThroughALink, AMissingParentIsJudgedByItsDeepestExistingAncestor) {
  fs::create_directory_symlink(base() / "ProgramData", home() / "docs");
  fs::create_directory_symlink(base() / "Quarantine", home() / "q");
  // The target "new" is never created, so this link exists while what it leads to does not.
  fs::create_directory_symlink(base() / "ProgramData" / "new", home() / "dangling");
  // "sub" is missing, so home/docs is the deepest ancestor that exists. It resolves to
  // ProgramData, the missing sub/f.txt is added again, and the result is refused as protected.
  EXPECT_EQ(validate_restore_destination((home() / "docs" / "sub" / "f.txt").string()).error(),
            "refused restore destination after parent resolve: " + (base() / "ProgramData" / "sub" / "f.txt").string());
  EXPECT_EQ(validate_restore_destination((home() / "q" / "opt-1" / "new" / "f.txt").string()).error(),
            "refused restore destination after parent resolve: " +
                (base() / "Quarantine" / "opt-1" / "new" / "f.txt").string());
  // A dangling link must not pass for a missing folder that can be climbed over; otherwise home
  // would be taken as the ancestor and the path accepted.
  EXPECT_EQ(validate_restore_destination((home() / "dangling" / "sub" / "f.txt").string()).error().rfind(
                "canonicalize parent failed: ", 0),
            0u);
  // An ordinary missing folder resolves to its canonical form.
  EXPECT_EQ(*validate_restore_destination((home() / "real" / "a" / "b" / "f.txt").string()),
            home() / "real" / "a" / "b" / "f.txt");
  // Validating creates nothing, not even for paths that lead through a link.
  EXPECT_TRUE(fs::is_empty(base() / "ProgramData"));
}

TEST_F(RestoreThroughALink, MissingFoldersAreMadeOneByOneWithoutFollowingALink) {
  const fs::path dest = home() / "real" / "a" / "b" / "f.txt";
  auto opened = open_restore_folder(*validate_restore_destination(dest.string()));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(fs::is_directory(home() / "real" / "a" / "b"));
  fs::path real;
  // The call answers with an error, so false means success. The path is asked of the opened
  // folder's descriptor, which shows where the handle really points.
  ASSERT_FALSE(velk::platform::real_path_of(opened->fd(), real));
  EXPECT_EQ(real, home() / "real" / "a" / "b");

  // A link planted after the check, where a folder is still to be made.
  const fs::path later = home() / "real" / "c" / "d" / "f.txt";
  // "c" does not exist yet, so the check passes; the link put there next makes that answer out of
  // date.
  auto checked = validate_restore_destination(later.string());
  ASSERT_TRUE(checked) << checked.error();
  fs::create_directory_symlink(base() / "ProgramData", home() / "real" / "c");
  EXPECT_EQ(open_restore_folder(*checked).error(),
            "restore refused: link on the destination path: " + (home() / "real" / "c" / "d").string());
  // The refusal has to come before any folder is made, or "d" would now exist inside ProgramData.
  EXPECT_TRUE(fs::is_empty(base() / "ProgramData"));
}

// A relative path would depend on the process's current folder, so it is refused instead of being
// completed, with or without a leading "./".
TEST(RestoreDestination, OnlyFullPathsAreAccepted) {
  for (const char* relative : {"rel-planted.bin", "sub/rel.bin", "./here.bin"}) {
    EXPECT_EQ(validate_restore_destination(relative).error(),
              std::string("restore destination is not a full path: ") + relative);
  }
}

}  // namespace
