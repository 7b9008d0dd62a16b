/*
 * Collects the paths a scan will look at into one list, bounded by a file count, a folder depth
 * and a deadline. A quick run first takes the programs named by persistence entries; then each
 * root is added directly if it is a file, or walked if it is a folder. The list and the incomplete
 * flag are shared by these steps: the flag is only ever raised, so a limit hit or a folder error
 * in one root stays visible in the final result.
 */
#include <algorithm>
#include <array>
#include <system_error>

#include "scanning/scan_ext/archive/archive_kinds.h"
#include "scanning/scan_ext/scan_ext.h"
#include "scanning/threat_scan/threat_scan.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/platform/folder_walk.h"

namespace velk::threat_scan {

namespace fs = std::filesystem;

namespace {

// Asks about the target of a link, not the link itself.
bool info_readable(const fs::path& p) {
  return platform::exists(p, platform::Links::Followed);
}

bool is_regular(const fs::path& p) {
  return platform::kind(p, platform::Links::Followed) == platform::EntryKind::Regular;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The kinds the quick check takes from its folders: Windows programs,
// libraries, drivers, shortcuts, scripts, installers and disk images, and the
// macOS kinds, beside the archives, scripts and macro documents the content
// scan reads. A folder the user chose is read whole (every regular file).
constexpr std::array<std::string_view, 34> kQuickExtensions = {
    "exe",  "dll",  "com", "scr",  "sys",    "cpl",     "ocx",        "msi", "msp", "lnk", "hta", "vbs",
    "vbe",  "wsf",  "wsh", "jar",  "bat",    "cmd",     "ps1",        "psm1", "reg", "iso", "img", "appx",
    "msix", "sh",   "py",  "pkg",  "dmg",    "scpt",    "plist",      "dylib", "command", "applescript"};

// Compares exactly, so the word has to be lower case and without a dot, like the entries. If the
// array's size were larger than its number of entries, the spare ones would be empty and match an
// empty word.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// With a max_files of 0 the list is full from the start and nothing is collected.
bool full(const Candidates& list, std::size_t max_files) { return list.size() >= max_files; }

}  // namespace

// Matches whole names in lower case only; walk_scan_folder lowers the name before asking. "Caches"
// is found after lowering, while "caches2" is not on the list.
bool is_protected_user_library(std::string_view n) {
  static constexpr std::string_view kNames[] = {
      ".hg",       "tmp",        ".git",       ".svn",       "logs",         "temp",         "mail",
      "zoom",      "cache",      "trash",      "music",      "xcode",        "steam",        "slack",
      "caches",    ".trash",     "itunes",     "movies",     "google",       "discord",      "firefox",
      "spotify",   "dropbox",    "gpucache",   "messages",   "pictures",     "homebrew",     "chromium",
      "onedrive",  "developer",  "cocoapods",  "microsoft",  "cacheddata",   "code cache",   "containers",
      "epic games", "deriveddata", "node_modules", "cloudstorage", "icloud drive", "brave-browser",
      "group containers", "mobile documents", "photos library.photoslibrary"};
  return std::find(std::begin(kNames), std::end(kNames), n) != std::end(kNames);
}

bool is_content_scan_extension(std::string_view e) {
  return scan_ext::is_archive_extension(e) || scan_ext::is_script_extension(e) || scan_ext::is_macro_extension(e);
}

// Drops a path that does not exist or is already listed, without telling the caller. It does not
// look at max_files, so callers check full() first. The search is linear in the length of the
// list.
void push_unique_candidate(Candidates& list, const fs::path& path) {
  if (!info_readable(path)) return;
  // fs::path equality compares component by component, case-sensitively here.
  if (std::find(list.begin(), list.end(), path) != list.end()) return;
  list.push_back(path);
}

void walk_scan_folder(const fs::path& folder, std::size_t max_files, std::uint32_t max_depth, std::uint32_t depth,
                      Candidates& list, Deadline deadline, bool quick, bool& incomplete) {
  if (full(list, max_files) || deadline_passed(deadline)) {
    incomplete = true;
    return;
  }
  // A missing folder or one below the depth limit is not counted as incomplete. This test must
  // also come before the subtraction below, which would wrap around if depth exceeded max_depth.
  if (!info_readable(folder) || depth > max_depth) return;
  // Depth first down to the depth limit; links are never followed (a link
  // at the folder itself is); a folder that cannot be listed leaves the
  // list incomplete.
  platform::WalkOptions options;
  options.root_link = platform::Links::Followed;
  options.links = platform::Links::NotFollowed;
  // Widened before adding 1 so that the largest 32-bit depth does not wrap to 0 where size_t is 64
  // bits. With max_depth and depth both 0 this gives 1, the folder's direct entries.
  options.max_depth = std::size_t{max_depth - depth} + 1;
  options.errors = platform::WalkErrors::Count;
  const platform::WalkResult walked = platform::FolderWalk(folder, options).run([&](const platform::WalkEntry& entry) {
    // Checked before each entry is examined: once max_files is reached, the next entry of whatever
    // kind stops the walk and marks the list incomplete.
    if (full(list, max_files) || deadline_passed(deadline)) {
      incomplete = true;
      return platform::WalkStep::Stop;
    }
    const std::string raw = entry.path.filename().string();
    // A name that is not valid UTF-8 becomes empty, which matches neither the protected names nor
    // ".app", so the entry is treated like an ordinary one.
    const std::string name = is_valid_utf8(raw) ? to_lower_ascii(raw) : std::string();
    // Comes before the kind is looked at, so it holds for files as well as folders.
    if (is_protected_user_library(name)) return platform::WalkStep::SkipFolder;
    if (entry.kind == platform::EntryKind::Folder) {
      if (!ends_with(name, ".app")) return platform::WalkStep::Continue;
      if (quick) return platform::WalkStep::SkipFolder;
      // Of an application bundle only the programs in Contents/MacOS.
      platform::WalkOptions programs;
      programs.root_link = platform::Links::Followed;
      programs.links = platform::Links::NotFollowed;
      programs.max_depth = 1;
      programs.errors = platform::WalkErrors::Count;
      const platform::WalkResult inner =
          platform::FolderWalk(entry.path / "Contents" / "MacOS", programs).run([&](const platform::WalkEntry& e) {
            if (full(list, max_files)) {
              incomplete = true;
              return platform::WalkStep::Stop;
            }
            if (e.kind == platform::EntryKind::Regular) list.push_back(e.path);
            return platform::WalkStep::Continue;
          });
      // A failure inside one bundle marks the result but does not end the outer walk.
      if (inner.error || inner.failures > 0) incomplete = true;
      return platform::WalkStep::SkipFolder;
    }
    if (entry.kind != platform::EntryKind::Regular) return platform::WalkStep::Continue;
    if (quick) {
      const std::string ext = file_extension_lower(entry.path);
      // Files without an extension are left out of a quick run; a full run takes them.
      if (ext.empty() || !(listed(kQuickExtensions, ext) || is_content_scan_extension(ext))) {
        return platform::WalkStep::Continue;
      }
    }
    list.push_back(entry.path);
    return platform::WalkStep::Continue;
  });
  if (walked.error || walked.failures > 0) incomplete = true;
}

Collected collect_scan_candidates(const std::vector<fs::path>& roots, std::size_t max_files, std::uint32_t max_depth,
                                  Deadline deadline, bool quick) {
  Collected c;
  if (quick) {
    // Only local files: a server's share or a name looked up in a working
    // folder is never opened.
    for (const PersistenceItem& row : posture::persistence_audit_windows()) {
      // The flag is not set here: a full list or a passed deadline still holds when the loop over
      // the roots starts, and its first round raises it.
      if (full(c.candidates, max_files) || deadline_passed(deadline)) break;
      if (posture::is_persistence_sentinel(row)) continue;
      // The text of the path is judged before push_unique_candidate, which already touches the
      // disk to see whether the file exists.
      if (posture::executable_is_examinable(row.path)) push_unique_candidate(c.candidates, utf8_path(row.path));
      const std::string exe = row.program ? posture::executable_from_command(*row.program).value_or("") : "";
      // The order matters: is_regular queries the file system, so it runs last, after the path has
      // been found examinable. The list is checked again because row.path may just have taken the
      // last place.
      if (!exe.empty() && posture::executable_is_examinable(exe) && !full(c.candidates, max_files) &&
          is_regular(utf8_path(exe)))
        push_unique_candidate(c.candidates, utf8_path(exe));
    }
  }
  for (const fs::path& root : roots) {
    if (deadline_passed(deadline) || full(c.candidates, max_files)) {
      c.incomplete = true;
      break;
    }
    // A root that is a file is taken whatever its extension, even in a quick run.
    if (is_regular(root)) {
      push_unique_candidate(c.candidates, root);
      continue;
    }
    // A depth of 0 keeps a quick run to the files directly in Downloads. The name must match
    // exactly, including case.
    const std::uint32_t depth_limit = quick && root.filename() == "Downloads" ? 0 : max_depth;
    walk_scan_folder(root, max_files, depth_limit, 0, c.candidates, deadline, quick, c.incomplete);
  }
  return c;
}

}  // namespace velk::threat_scan
