/*
 * Compares paths by whole components, so /a/bc is not within /a/b, and resolves existing ones
 * through the platform layer.
 */
#include "support/path_within.h"

#include "velk/platform/folder_walk.h"

namespace velk {

bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder) {
  auto f = folder.begin();
  auto p = path.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator of the folder
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
  std::filesystem::path c;
  // A result that tests true means failure here.
  if (platform::canonical(path, c)) return std::nullopt;
  return c;
}

}  // namespace velk
