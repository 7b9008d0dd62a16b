// The folders the product reads, pointed at a temporary tree of each test's
// own. Every test program made by velk_test() links this fixture: before
// each test it makes a fresh tree and sets the variables below to folders in
// it, and after the test it puts the variables back and removes the tree, so
// that nothing a test does (or a child it starts with the inherited
// environment) reaches the profile of the account that runs the tests.
// Between tests, and while the program starts and ends, the variables name
// a tree of the program's own. A test that sets one of them itself (through
// ScopedEnv) gets its own value back when it ends, as before.
#pragma once

#include <filesystem>
#include <span>

namespace velk::testing {

struct ProductFolderVariable {
  const char* name;   // the environment variable
  const char* below;  // its folder, relative to the tree
};

// HOME, USERPROFILE, LOCALAPPDATA, APPDATA, ProgramData and PROGRAMDATA,
// the XDG data, config, cache, state and runtime folders, and the product's
// state, resident runtime and quarantine roots.
std::span<const ProductFolderVariable> product_folder_variables();

// The tree of the test that is running (of the program between tests).
std::filesystem::path product_folder_tree();

// One such tree: a fresh temporary folder with every folder of
// product_folder_variables() made in it and the variables set to them. When
// it ends the variables are put back, then the tree is removed. The fixture
// makes one per test; a test program that is no GoogleTest program (the
// fuzz corpus replays) makes one for its whole run.
class ProductFolderTree {
 public:
  ProductFolderTree();
  ~ProductFolderTree();
  ProductFolderTree(const ProductFolderTree&) = delete;
  ProductFolderTree& operator=(const ProductFolderTree&) = delete;
  const std::filesystem::path& path() const;

 private:
  struct State;
  State* state_;
};

}  // namespace velk::testing
