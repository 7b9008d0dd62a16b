// Every test program made by velk_test() points the folders the product
// reads at a temporary tree of the running test's own: nothing a test does
// reaches the real profile of the account that runs it.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <filesystem>
#include <string>
#include <vector>

#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/product_folders.h"
#include "velk/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

fs::path real_home() {
  const passwd* pw = ::getpwuid(::getuid());
  return pw != nullptr && pw->pw_dir != nullptr ? fs::path(pw->pw_dir) : fs::path();
}

bool below(const fs::path& path, const fs::path& base) {
  const fs::path rel = path.lexically_normal().lexically_relative(base.lexically_normal());
  return !rel.empty() && *rel.begin() != "..";
}

const std::vector<std::string>& product_variables() {
  static const std::vector<std::string> names = {
      "HOME",          "USERPROFILE",     "LOCALAPPDATA",   "APPDATA",         "ProgramData",
      "PROGRAMDATA",   "XDG_DATA_HOME",   "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME",
      "XDG_RUNTIME_DIR", "VELK_STATE_DIR", "VELK_RESIDENT_RUNTIME", "OSTEL_QUARANTINE_ROOT"};
  return names;
}

// The tree the variables share: the parent of HOME's folder.
fs::path tree_now() {
  const char* home = std::getenv("HOME");
  return home != nullptr ? fs::path(home).parent_path() : fs::path();
}

TEST(ProductFolders, EveryProductFolderIsInATreeOfTheTestsOwn) {
  const fs::path home = real_home();
  ASSERT_FALSE(home.empty());
  const fs::path tree = tree_now();
  ASSERT_FALSE(tree.empty());
  EXPECT_TRUE(fs::is_directory(tree));
  EXPECT_FALSE(below(tree, home)) << tree;
  for (const std::string& name : product_variables()) {
    const char* value = std::getenv(name.c_str());
    ASSERT_NE(value, nullptr) << name;
    EXPECT_TRUE(below(value, tree)) << name << "=" << value;
    EXPECT_FALSE(below(value, home)) << name << "=" << value;
    EXPECT_TRUE(fs::is_directory(value)) << name << "=" << value;
  }
  EXPECT_EQ(tree, velk::testing::product_folder_tree());
  EXPECT_EQ(velk::testing::product_folder_variables().size(), product_variables().size());
  for (const auto& v : velk::testing::product_folder_variables()) {
    EXPECT_EQ(std::getenv(v.name), (tree / v.below).string()) << v.name;
  }
}

// Run in a program of their own (below): each notes the tree it was given.
constexpr const char* kNotes = "VELK_PRODUCT_FOLDERS_NOTES";
void note_tree() {
  const char* notes = std::getenv(kNotes);
  if (notes == nullptr) GTEST_SKIP() << "run by EachTestHasAFreshTreeRemovedAfterIt";
  std::ofstream(notes, std::ios::app) << velk::testing::product_folder_tree().string() << "\n";
}
TEST(ProductFolders, NotesItsTreeOne) { note_tree(); }
TEST(ProductFolders, NotesItsTreeTwo) { note_tree(); }

// Two tests of one program: two trees, neither left behind once the program ended.
TEST(ProductFolders, EachTestHasAFreshTreeRemovedAfterIt) {
  velk::testing::TempDir dir;
  velk::testing::ChildStart start;
  start.program = fs::read_symlink("/proc/self/exe");
  start.args = {"--gtest_filter=ProductFolders.NotesItsTree*"};
  start.env = velk::testing::environment_without({kNotes});
  start.env.push_back(std::string(kNotes) + "=" + (dir.path() / "notes").string());
  start.out = dir.path() / "out";
  start.err = dir.path() / "err";
  const pid_t pid = velk::testing::start_child(start);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(velk::testing::wait_child(pid, std::chrono::seconds(60)), 0) << velk::testing::read_file(start.out);
  std::vector<fs::path> trees;
  std::istringstream lines(velk::testing::read_file(dir.path() / "notes"));
  for (std::string line; std::getline(lines, line);) trees.emplace_back(line);
  ASSERT_EQ(trees.size(), 2u);
  EXPECT_NE(trees[0], trees[1]);
  for (const fs::path& t : trees) {
    EXPECT_FALSE(t.empty());
    EXPECT_FALSE(fs::exists(t)) << t;
    EXPECT_NE(t, velk::testing::product_folder_tree());
  }
}

}  // namespace
