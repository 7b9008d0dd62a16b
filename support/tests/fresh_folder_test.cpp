#include "support/fresh_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fake_random.h"
#include "velk/platform/facility.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using velk::testing::mode_of;
using velk::testing::TempDir;

TEST(FreshPrivateFolder, MakesANewOwnerOnlyFolderWithTheGivenPrefix) {
  TempDir tmp;
  const fs::path parent = tmp.path() / "shared" / "temp";
  auto a = create_fresh_private_folder(parent, "velk-x-7-");
  auto b = create_fresh_private_folder(parent, "velk-x-7-");
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(b) << b.error();
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->parent_path(), parent);
  const std::string name = a->filename().string();
  ASSERT_EQ(name.size(), std::string("velk-x-7-").size() + 16);
  EXPECT_EQ(name.rfind("velk-x-7-", 0), 0u);
  EXPECT_EQ(mode_of(*a) & 0777, 0700u);
  EXPECT_TRUE(fs::is_empty(*a));
}

TEST(FreshPrivateFolder, NeverTakesOverAFolderThatIsAlreadyThere) {
  TempDir tmp;
  // The same "random" digits every time: the first name is planted, so only
  // a later attempt (with other digits) may succeed, and the planted folder
  // is left as it was.
  platform::testing::FakeRandom random(0);
  platform::ScopedOverride<platform::Random> use(random);
  const fs::path planted = tmp.path() / "p-0001020304050607";
  fs::create_directory(planted);
  velk::testing::write_file(planted / "theirs", "x");
  auto made = create_fresh_private_folder(tmp.path(), "p-");
  ASSERT_TRUE(made) << made.error();
  EXPECT_NE(*made, planted);
  EXPECT_TRUE(fs::exists(planted / "theirs"));

  random.set_failing(true);
  EXPECT_FALSE(create_fresh_private_folder(tmp.path(), "p-"));
}

}  // namespace
}  // namespace velk
