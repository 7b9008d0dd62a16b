// Fuzz entry for the pages' file access: the bytes as a path, once as sent
// and once below a fixed tree (Downloads and Desktop, a Documents folder
// beside them, links that lead out and links that stay in, a link at a file,
// one picked file). Nothing may crash, and whatever is admitted lies, with
// every link resolved, inside Downloads or Desktop or is the picked file
// itself, and is no link.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "lib/shell_files.h"
#include "lib/window_permissions.h"
#include "velk/testing/temp_dir.h"

namespace fs = std::filesystem;
using namespace velk::app;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

struct Tree {
  velk::testing::TempDir dir;
  fs::path root;
  ShellFolders folders;
  fs::path picked;
  ShellPermissionTable table = build_shell_permission_table();
  ShellFiles files;

  Tree() {
    root = fs::canonical(dir.path());
    for (const char* d : {"home/Downloads/real", "home/Desktop", "home/Documents/deep"}) fs::create_directories(root / d);
    std::ofstream(root / "home/Documents/secret.txt") << "s";
    std::ofstream(root / "home/Downloads/real/a.txt") << "a";
    fs::create_symlink(root / "home/Documents", root / "home/Downloads/out");
    fs::create_symlink(root / "home/Downloads/real", root / "home/Downloads/in");
    fs::create_symlink(root / "home/Documents/secret.txt", root / "home/Downloads/secret.txt");
    fs::create_symlink("..", root / "home/Desktop/up");
    fs::create_symlink("loop", root / "home/Desktop/loop");
    folders = {root / "home/Downloads", root / "home/Desktop"};
    picked = root / "home/Documents/picked.json";
    files.remember_picked(picked.string());
  }
};

bool inside(const fs::path& p, const fs::path& folder) {
  const fs::path rel = p.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != "..";
}

void judge(Tree& t, std::string_view path) {
  auto admitted = t.files.admit(t.table.scopes.at(kFsScope), path, t.folders);
  if (!admitted) return;
  std::error_code ec;
  check(!fs::is_symlink(fs::symlink_status(*admitted, ec)));
  if (*admitted == t.picked) return;
  const fs::path real = fs::weakly_canonical(admitted->parent_path(), ec) / admitted->filename();
  check(!ec);
  check(inside(real, t.folders.download) || inside(real, t.folders.desktop));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Tree tree;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (size > 4096) return 0;
  judge(tree, bytes);
  judge(tree, (tree.root / "home").string() + "/" + std::string(bytes));
  return 0;
}
