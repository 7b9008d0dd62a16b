/*
 * Points the environment variables that name user and product folders into a temporary directory
 * for as long as a ProductFolderTree lives. The constructor creates each folder of the table and
 * sets its variable; deleting the state restores the environment and removes the directory.
 */
#include "velk/testing/product_folders.h"

#include <system_error>

#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::testing {

namespace fs = std::filesystem;

namespace {

// Paths must be relative, since joining an absolute one would replace the temporary directory.
// "runtime" and "resident" are repeated in the constructor and must change together with it.
constexpr ProductFolderVariable kVariables[] = {
    {"HOME", "home"},
    {"USERPROFILE", "home"},
    {"LOCALAPPDATA", "home/AppData/Local"},
    {"APPDATA", "home/AppData/Roaming"},
    {"ProgramData", "programdata"},
    {"PROGRAMDATA", "programdata"},
    {"XDG_DATA_HOME", "home/.local/share"},
    {"XDG_CONFIG_HOME", "home/.config"},
    {"XDG_CACHE_HOME", "home/.cache"},
    {"XDG_STATE_HOME", "home/.local/state"},
    {"XDG_RUNTIME_DIR", "runtime"},
    {"VELK_STATE_DIR", "state"},
    {"VELK_RESIDENT_RUNTIME", "resident"},
    {"OSTEL_QUARANTINE_ROOT", "quarantine"},
};

}  // namespace

// Members are destroyed in reverse order of declaration, so the order of these two must stay.
struct ProductFolderTree::State {
  TempDir dir;    // removed last
  ScopedEnv env;  // put back first
};

ProductFolderTree::ProductFolderTree() : state_(new State) {
  for (const ProductFolderVariable& v : kVariables) {
    const fs::path folder = state_->dir.path() / v.below;
    std::error_code ec;
    fs::create_directories(folder, ec);
    state_->env.set(v.name, folder.string());
  }
  // The runtime and resident folders are this user's alone, as their owners
  // make them.
  std::error_code ec;
  fs::permissions(state_->dir.path() / "runtime", fs::perms::owner_all, ec);
  fs::permissions(state_->dir.path() / "resident", fs::perms::owner_all, ec);
}

ProductFolderTree::~ProductFolderTree() { delete state_; }

const fs::path& ProductFolderTree::path() const { return state_->dir.path(); }

// The table is static, so the span stays valid for the whole run.
std::span<const ProductFolderVariable> product_folder_variables() { return kVariables; }

}  // namespace velk::testing
