/*
 * Converts between UTF-8 text and filesystem paths, and answers lexical questions about paths
 * without touching the disk. The folder tests share one walk that matches a folder's components
 * against the start of a path; its flag says whether they matched, and its iterator where the
 * remainder begins.
 */
#include "velk/base/paths.h"

#include "velk/base/text.h"

namespace velk {

std::filesystem::path utf8_path(std::string_view utf8) {
  if (!is_valid_utf8(utf8)) return std::filesystem::path(utf8);
  return std::filesystem::path(std::u8string_view(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

std::string path_utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// The name is cut at its first dot and upper-cased, so `nul.tar.gz` counts. COM and LPT need
// exactly one digit from 1 to 9, so `COM10` does not.
bool is_windows_device_name(std::string_view file_name) {
  std::string stem(file_name.substr(0, file_name.find('.')));
  for (char& c : stem) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL" || stem == "CONIN$" || stem == "CONOUT$") {
    return true;
  }
  return stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '1' && stem[3] <= '9';
}

// Comparing by component keeps a folder's contents together: `a/b` comes before `a-b`, although
// `-` is a smaller byte than `/`. A path that is a prefix of the other comes first.
bool path_components_less(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto ia = a.begin(), ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    const int c = path_utf8(*ia).compare(path_utf8(*ib));
    if (c != 0) return c < 0;
  }
  return ia == a.end() && ib != b.end();
}

namespace {

// The first component of `path` after `folder`'s, or end() when `path`
// does not lie under `folder`.
std::filesystem::path::iterator after_folder(const std::filesystem::path& path, const std::filesystem::path& folder,
                                             bool& under) {
  auto f = folder.begin();
  auto p = path.begin();
  for (; f != folder.end(); ++f, ++p) {
    if (f->empty() && std::next(f) == folder.end()) break;  // a trailing separator
    if (p == path.end() || *f != *p) {
      under = false;
      return path.end();
    }
  }
  under = true;
  return p;
}

}  // namespace

bool path_lies_under(const std::filesystem::path& path, const std::filesystem::path& folder) {
  bool under = false;
  (void)after_folder(path, folder, under);
  return under;
}

// `/a/b/c` below `/a` gives `b/c`; the folder itself gives an empty path, and a path outside comes
// back unchanged.
std::filesystem::path path_below(const std::filesystem::path& folder, const std::filesystem::path& path) {
  bool under = false;
  auto p = after_folder(path, folder, under);
  if (!under) return path;
  std::filesystem::path rel;
  for (; p != path.end(); ++p) rel /= *p;
  return rel;
}

std::filesystem::path join_components(std::filesystem::path base, std::string_view relative) {
  while (!relative.empty()) {
    const std::size_t cut = relative.find('\\');
    const std::string_view part = relative.substr(0, cut);
    // Leading, doubled and trailing backslashes yield empty parts; appending one of those would
    // add a separator to the path.
    if (!part.empty()) base /= utf8_path(part);
    if (cut == std::string_view::npos) break;
    relative.remove_prefix(cut + 1);
  }
  return base;
}

}  // namespace velk
