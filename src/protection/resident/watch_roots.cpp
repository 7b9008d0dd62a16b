/*
 * Decides whether a folder may be watched or marked, working mainly on its text so that Windows
 * paths can be judged on another platform. Two forms carry the checks: folder_key yields one
 * folded string for equality and prefix tests, and split_path yields components for the root, home
 * and containment tests. Around these, the checks ask whether the folder exists, resolve it with
 * canonical_path or consult the quarantine path guard. Nothing is kept between calls, and
 * process_exists likewise looks at a new process snapshot.
 */
#include "protection/resident/watch_roots.h"

#include <array>
#include <string_view>
#include <system_error>
#include <vector>

#include <velk/platform/process_table.h>

#include "protection/resident/resident_runtime.h"
#include "quarantine/path_guard/path_guard.h"
#include "support/path_within.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/platform/folder_walk.h"

namespace velk {
namespace {

namespace fs = std::filesystem;

// Entries must be in the form folder_key returns (lower case, backslashes, no trailing separator),
// or they can never match.
constexpr std::array<std::string_view, 4> kSystemFolderKeys = {"c:\\windows", "c:\\windows\\system32",
                                                               "c:\\program files", "c:\\program files (x86)"};
// The trailing backslash keeps "c:\windows2" from matching; the bare folders themselves are caught
// by kSystemFolderKeys.
constexpr std::array<std::string_view, 3> kSystemFolderPrefixes = {"c:\\windows\\", "c:\\program files\\",
                                                                   "c:\\program files (x86)\\"};
// These are split into components before use, so they keep their normal spelling. Entries with a
// drive match in any case, the others only in the case written here.
constexpr std::array<std::string_view, 14> kProtectedForMarking = {
    "/usr",        "/bin",           "/sbin",          "/etc",           "/root",
    "/System",     "/Library",       "/Applications",  "/Windows",       "/Program Files",
    "/Program Files (x86)", "C:\\Windows", "C:\\Program Files", "C:\\Program Files (x86)"};

constexpr std::string_view kExtendedPrefix = "\\\\?\\";

// A path split the Windows way: its prefix ("c:", "\\server\share"), whether
// it has a root, and its normal components ("." and ".." left out).
struct PathParts {
  std::string prefix;
  bool root = false;
  std::vector<std::string> normal;
};

std::string slashes_to_backslashes(std::string text) {
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

// For example, "\\?\UNC\srv\share\Data" gives the prefix "\\srv\share", a root and the component
// "Data", while "C:Data" gives the prefix "C:", no root and "Data".
PathParts split_path(std::string_view raw) {
  const std::string text = slashes_to_backslashes(std::string(raw));
  // A view into the local text, so whatever goes into the result has to be copied out of it.
  std::string_view rest(text);
  PathParts parts;
  if (rest.starts_with(kExtendedPrefix)) {
    rest.remove_prefix(kExtendedPrefix.size());
    if (starts_with_ignore_ascii_case(rest, "UNC\\")) {
      rest.remove_prefix(4);
      parts.prefix = "\\\\";
    }
  } else if (rest.starts_with("\\\\")) {
    rest.remove_prefix(2);
    parts.prefix = "\\\\";
  }
  if (parts.prefix == "\\\\") {
    // server and share belong to the prefix
    for (int piece = 0; piece < 2; ++piece) {
      // Without a further separator the piece takes all that remains and the rest becomes empty:
      // "\\srv" ends with the prefix "\\srv\" and an empty share.
      const std::size_t cut = rest.find('\\');
      parts.prefix += std::string(rest.substr(0, cut));
      if (piece == 0) parts.prefix += "\\";
      rest = cut == std::string_view::npos ? std::string_view{} : rest.substr(cut + 1);
    }
    // Set here because the loop has consumed the separator after the share, so the test for a
    // leading backslash below would miss it.
    parts.root = true;
  } else if (rest.size() >= 2 && is_ascii_alpha(rest[0]) && rest[1] == ':') {
    parts.prefix = std::string(rest.substr(0, 2));
    rest.remove_prefix(2);
  }
  if (rest.starts_with('\\')) parts.root = true;
  for (std::string_view piece : split(rest, '\\')) {
    // Dots are dropped, not resolved: "C:\a\..\b" yields "a" and "b". Callers that need the real
    // folder canonicalize the path first.
    if (piece.empty() || piece == "." || piece == "..") continue;
    parts.normal.emplace_back(piece);
  }
  return parts;
}

std::string path_text(const fs::path& path) { return utf8_lossy(path.string()); }

// Windows names compare without regard to case; the rest exactly.
bool same_part(const std::string& a, const std::string& b, bool fold) {
  return fold ? to_lower_full(a) == to_lower_full(b) : a == b;
}

// `path` equals `base` or lies under it, component by component.
bool is_at_or_under(const PathParts& path, const PathParts& base) {
  // One side with a drive or share is enough to ignore case. Two paths without a prefix, such as
  // "/usr" and "/USR", stay different.
  const bool fold = !path.prefix.empty() || !base.prefix.empty();
  if (!same_part(path.prefix, base.prefix, fold) || path.root != base.root) return false;
  // A path shorter than the base cannot lie under it; this also keeps the index below in range.
  if (path.normal.size() < base.normal.size()) return false;
  for (std::size_t i = 0; i < base.normal.size(); ++i) {
    if (!same_part(path.normal[i], base.normal[i], fold)) return false;
  }
  return true;
}

// Case counts here even for drive paths, unlike in is_at_or_under.
bool same_components(const PathParts& a, const PathParts& b) {
  return a.prefix == b.prefix && a.root == b.root && a.normal == b.normal;
}

bool is_existing_directory(const fs::path& path) {
  // Following links makes a link to a folder count as a folder.
  return platform::kind(path, platform::Links::Followed) == platform::EntryKind::Folder;
}

bool guard_refuses(const fs::path& path) { return quarantine::is_protected_path(path_text(path)); }

}  // namespace

std::string folder_key(const fs::path& path) {
  // Slashes are turned before the prefix is looked for, so "//?/C:/" becomes "\\?\c:\" and ends as
  // "c:".
  std::string key = to_lower_full(slashes_to_backslashes(path_text(path)));
  std::string_view view(key);
  while (view.starts_with(kExtendedPrefix)) view.remove_prefix(kExtendedPrefix.size());
  while (view.ends_with('\\')) view.remove_suffix(1);
  return std::string(view);
}

bool is_drive_root(const fs::path& path) { return split_path(path_text(path)).normal.empty(); }

bool is_acceptable_drive_root(const fs::path& path) {
  const std::string key = folder_key(path);
  return key.size() == 2 && key[1] == ':' && key != "c:";
}

bool is_home_folder(const fs::path& path) {
  const fs::path home = user_home_dir();
  if (home.empty()) return false;
  const fs::path a = canonical_path(path).value_or(path);
  const fs::path b = canonical_path(home).value_or(home);
  return same_components(split_path(path_text(a)), split_path(path_text(b)));
}

bool is_markable_watch_root(const fs::path& path) {
  if (!is_existing_directory(path)) return false;
  // Home is settled before the root and system folder tests, so for it the guard alone decides.
  if (is_home_folder(path)) return !guard_refuses(path);
  // A drive root gets its answer here and does not reach the guard: "D:\" passes, "C:\" and "/" do
  // not.
  if (is_drive_root(path)) return is_acceptable_drive_root(path);
  const std::string key = folder_key(path);
  for (std::string_view k : kSystemFolderKeys) {
    if (key == k) return false;
  }
  for (std::string_view p : kSystemFolderPrefixes) {
    if (key.starts_with(p)) return false;
  }
  return !guard_refuses(path);
}

// Stricter than is_markable_watch_root on two points: no drive root passes, not even "D:\", and
// the home folder itself is refused, though folders inside it can pass.
bool is_safe_resident_root(const fs::path& path) {
  if (!is_existing_directory(path)) return false;
  if (is_drive_root(path)) return false;
  if (guard_refuses(path)) return false;
  if (is_home_folder(path)) return false;
  const std::string key = folder_key(path);
  for (std::string_view k : kSystemFolderKeys) {
    if (key == k) return false;
  }
  return true;
}

bool is_safe_to_mark(const fs::path& path) {
  // Resolving first means that a link is judged by the folder it leads to; a path that cannot be
  // resolved is judged as given.
  std::string text = path_text(canonical_path(path).value_or(path));
  if (std::string_view(slashes_to_backslashes(text)).starts_with(kExtendedPrefix)) {
    text.erase(0, kExtendedPrefix.size());
  }
  const PathParts parts = split_path(text);
  if (parts.normal.empty()) return false;
  for (std::string_view location : kProtectedForMarking) {
    if (is_at_or_under(parts, split_path(location))) return false;
  }
  return true;
}

bool process_exists(std::uint32_t pid) {
  if (pid == 0) return false;
  for (const platform::ProcessEntry& e : platform::process_table().snapshot()) {
    if (e.pid == pid) return true;
  }
  return false;
}

}  // namespace velk
