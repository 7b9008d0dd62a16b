/*
 * Runs the self-exclusion checks against real files in a temporary tree, with a fake process
 * identity standing in for the running program. A test sets the program's place through run_from,
 * then lays out neighbouring files and asks whether they count as the product's own. The last test
 * needs no identity: it builds a manifest from one folder and compares copies placed elsewhere
 * with it.
 */
#include "scanning/self_exclude/self_exclude.h"

#include <gtest/gtest.h>

#include "fake_process_identity.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using platform::ScopedOverride;
using platform::testing::FakeProcessIdentity;
using velk::testing::TempDir;
using velk::testing::write_file;

// Member order matters. override_ takes identity_ by reference, so identity_ must be built first,
// and reverse destruction ends the override while the fake is still alive.
class SelfExcludeTest : public ::testing::Test {
 protected:
  // Writes the program file as well as naming it, because std::filesystem::canonical fails on a
  // path that does not exist. A second call within one test moves the program.
  void run_from(const fs::path& exe) {
    write_file(exe, "program");
    identity_.executable = exe;
  }
  TempDir tmp_;
  FakeProcessIdentity identity_;
  ScopedOverride<platform::ProcessIdentity> override_{identity_};
};

// The later candidate is created first, so the second expectation shows that an earlier one wins
// once it exists, without a cached answer getting in the way.
TEST_F(SelfExcludeTest, RulesFolderPrefersTheEarlierCandidate) {
  run_from(tmp_ / "a" / "b" / "bin" / "ostel");
  fs::create_directories(tmp_ / "a" / "resources" / "yara-rules");  // candidate 5
  // Path equality compares the elements as written, so the expected value must keep its "../.."
  // instead of the shorter a/resources/yara-rules.
  EXPECT_EQ(rules_folder(), tmp_ / "a" / "b" / "bin" / "../../resources/yara-rules");
  fs::create_directories(tmp_ / "a" / "b" / "bin" / "yara-rules");  // candidate 2
  EXPECT_EQ(rules_folder(), tmp_ / "a" / "b" / "bin" / "yara-rules");
}

TEST_F(SelfExcludeTest, ProgramNamesAndInstallationFolders) {
  EXPECT_TRUE(is_product_program_name("/x/velk-daemon.exe"));
  EXPECT_TRUE(is_product_program_name("VELK"));
  // Capitals in the ending are refused, and the doubled ending further down fails too, so
  // "ostel.exe.exe" does not pass for "ostel.exe".
  EXPECT_FALSE(is_product_program_name("/x/VELK-DAEMON.EXE"));
  EXPECT_FALSE(is_product_program_name("/x/ostel.EXE"));
  EXPECT_FALSE(is_product_program_name("/x/ostel.exe.exe"));

  const fs::path install = tmp_ / "Program Files" / "VELK";
  run_from(install / "ostel.exe");
  write_file(install / "velk-daemon.exe", "d");
  write_file(install / "plugins" / "x.dll", "x");
  write_file(tmp_ / "elsewhere" / "velk-daemon.exe", "d");
  write_file(tmp_ / "elsewhere" / "VELK-DAEMON.EXE", "d");
  EXPECT_TRUE(is_self_path(install / "ostel.exe"));
  EXPECT_TRUE(is_self_path(install / "velk-daemon.exe"));
  EXPECT_TRUE(is_self_path(install / "plugins" / "x.dll"));
  // A product name alone is not enough: the same file name that counts inside the installation
  // folder does not count outside it.
  EXPECT_FALSE(is_self_path(tmp_ / "elsewhere" / "velk-daemon.exe"));
  EXPECT_FALSE(is_self_path(tmp_ / "elsewhere" / "VELK-DAEMON.EXE"));
}

TEST_F(SelfExcludeTest, BundleAndLibFolders) {
  run_from(tmp_ / "Apps" / "velk.APP" / "Contents" / "MacOS" / "VELK");
  write_file(tmp_ / "Apps" / "velk.APP" / "Contents" / "Resources" / "r.yar", "r");
  // The bundle folder is found from a path inside it, and ".APP" in capitals is accepted as its
  // ending.
  EXPECT_EQ(app_bundle_root(tmp_ / "Apps" / "velk.APP" / "Contents"), tmp_ / "Apps" / "velk.APP");
  EXPECT_FALSE(app_bundle_root(tmp_ / "Apps").has_value());
  EXPECT_TRUE(is_self_path(tmp_ / "Apps" / "velk.APP" / "Contents" / "Resources" / "r.yar"));
  EXPECT_FALSE(is_self_path(tmp_ / "Apps" / "other.txt"));

  // Moves the program to usr/bin. The library folder beside it, usr/lib/VELK, now counts as the
  // product's own, while its neighbour usr/lib/other does not.
  run_from(tmp_ / "usr" / "bin" / "ostel");
  write_file(tmp_ / "usr" / "lib" / "VELK" / "yara-rules" / "r.yar", "r");
  write_file(tmp_ / "usr" / "lib" / "other" / "r.yar", "r");
  EXPECT_TRUE(is_self_path(tmp_ / "usr" / "lib" / "VELK" / "yara-rules" / "r.yar"));
  EXPECT_FALSE(is_self_path(tmp_ / "usr" / "lib" / "other" / "r.yar"));
}

TEST_F(SelfExcludeTest, ManifestMatchesShippedFilesByTailSizeAndDigest) {
  const fs::path shipped = tmp_ / "ship" / "yara-rules";
  write_file(shipped / "x.yar", "rule X { condition: true }");
  write_file(shipped / "big" / "exact.yar", std::string(kOwnFileMaxBytes, 'a'));
  write_file(shipped / "big" / "over.yar", std::string(kOwnFileMaxBytes + 1, 'a'));
  write_file(shipped / "empty.yar", "");
  const auto manifest = build_own_manifest({shipped});
  // Only x.yar and big/exact.yar enter the manifest: a file of exactly 4194304 bytes is kept, one
  // byte more is left out, and so is the empty file.
  ASSERT_EQ(manifest.size(), 2u);

  write_file(tmp_ / "copy" / "yara-rules" / "X.YAR", "rule X { condition: true }");
  write_file(tmp_ / "copy" / "x.yar", "rule X { condition: true }");
  // Same length as the shipped rule with one letter changed, so the size agrees and only the
  // digest can tell them apart.
  write_file(tmp_ / "changed" / "x.yar", "rule X { condition: truE }");
  write_file(tmp_ / "copy" / "big" / "exact.yar", std::string(kOwnFileMaxBytes, 'a'));
  write_file(tmp_ / "copy" / "empty.yar", "");
  // The tail is compared without regard to case and relative to the shipped folder, so the parent
  // folder's name plays no part.
  EXPECT_TRUE(manifest_matches(manifest, tmp_ / "copy" / "yara-rules" / "X.YAR"));
  EXPECT_TRUE(manifest_matches(manifest, tmp_ / "copy" / "x.yar"));
  EXPECT_TRUE(manifest_matches(manifest, tmp_ / "copy" / "big" / "exact.yar"));
  EXPECT_FALSE(manifest_matches(manifest, tmp_ / "copy" / "exact.yar"));  // path tail differs
  EXPECT_FALSE(manifest_matches(manifest, tmp_ / "changed" / "x.yar"));
  EXPECT_FALSE(manifest_matches(manifest, tmp_ / "copy" / "empty.yar"));
  EXPECT_FALSE(manifest_matches(manifest, tmp_ / "copy"));
}

}  // namespace
}  // namespace velk
