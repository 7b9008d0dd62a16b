// Shared pieces of the removal library's tests: a private state folder and
// data-protection key per test, and views of items that see through sealing.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "velk/removal/seal.h"
#include "velk/removal/seal_tree.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::removal::test {

namespace fs = std::filesystem;

// Each test gets its own removal state folder (and so its own sealing key)
// and its own data-protection key below LOCALAPPDATA, under umask 022.
class RemovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_umask_ = ::umask(022);
    env_.set("VELK_REMOVAL_STATE", (dir_ / "state").string());
    env_.set("LOCALAPPDATA", (dir_ / "local").string());
  }
  void TearDown() override { ::umask(old_umask_); }
  fs::path state() const { return dir_ / "state"; }

  velk::testing::TempDir dir_;
  velk::testing::ScopedEnv env_;
  mode_t old_umask_ = 0;
};

// The content of a file as its user sees it: opened when it is sealed, bound
// to any folder it lies below ("<unopenable>" when that fails).
inline std::string plain_content(const fs::path& p) {
  const std::string raw = velk::testing::read_file(p);
  if (!is_sealed_payload(p)) return raw;
  const std::span content(reinterpret_cast<const std::uint8_t*>(raw.data()), raw.size());
  auto plain = open_sealed_bytes(content, item_seal_binding(p));
  for (fs::path anchor = p.parent_path().parent_path(); !plain && anchor.has_relative_path();
       anchor = anchor.parent_path()) {
    if (auto below = open_sealed_bytes(content, seal_binding(anchor, p))) plain = std::move(below);
  }
  if (!plain) return "<unopenable: " + plain.error() + ">";
  return std::string(plain->begin(), plain->end());
}

struct Node {
  bool folder = false;
  std::string content;  // files: as the user sees it
  unsigned mode = 0;
  bool sealed = false;
  bool operator==(const Node& o) const { return folder == o.folder && content == o.content && mode == o.mode; }
};
using Tree = std::map<std::string, Node>;  // "" is the item itself

// The item at `root` and everything below it.
inline Tree snapshot(const fs::path& root) {
  Tree out;
  auto add = [&](const fs::path& p, const std::string& rel) {
    Node n;
    n.folder = fs::is_directory(fs::symlink_status(p));
    n.mode = velk::testing::mode_of(p);
    if (!n.folder) {
      n.content = plain_content(p);
      n.sealed = is_sealed_payload(p);
    }
    out[rel] = n;
  };
  if (!fs::exists(fs::symlink_status(root))) return out;
  add(root, "");
  if (fs::is_directory(fs::symlink_status(root))) {
    for (const auto& e : fs::recursive_directory_iterator(root)) add(e.path(), fs::relative(e.path(), root).string());
  }
  return out;
}

// Whether no file of the item is left unsealed (control files, which are
// never sealed, aside) / no file of it is sealed.
inline bool all_sealed(const Tree& t) {
  for (const auto& [rel, n] : t)
    if (!n.folder && !n.sealed && !is_control_file(fs::path(rel).filename().string())) return false;
  return true;
}
inline bool none_sealed(const Tree& t) {
  for (const auto& [rel, n] : t)
    if (!n.folder && n.sealed) return false;
  return true;
}

inline std::span<const std::uint8_t> span_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace velk::removal::test
