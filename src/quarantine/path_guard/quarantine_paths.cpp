/*
 * Turns untrusted names and destination texts into resolved paths, or into a refusal text when a
 * rule fails. Store names pass a check of each name, then the join with the root is resolved and
 * must still lie inside the canonical root. Restore destinations are judged as text, then by where
 * they really lead, and once more by the real path of the opened folder, since a link can make
 * these three differ. Folder lookups for missing destinations share answers through the thread's
 * JudgementCache when one is active, while open_restore_folder opens afresh each time.
 */
#include "quarantine/path_guard/quarantine_paths.h"

#include <string>
#include <system_error>
#include <vector>

#include <velk/platform/folder_walk.h>

#include "quarantine/path_guard/path_guard.h"
#include "support/path_within.h"
#include "velk/base/paths.h"

namespace velk::quarantine {

namespace fs = std::filesystem;

namespace {

// Works on the text, so "C:" or "c:x" is caught even on a build whose fs::path sees an ordinary
// file name there; "1:" is not a drive.
bool drive_prefix(std::string_view name) {
  if (name.size() < 2 || name[1] != ':') return false;
  const char c = name[0];
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Compares whole components: "a/../b" is caught, "report..pdf" is not. Callers that refuse the
// second form as well search the text themselves.
bool has_parent_component(const fs::path& p) {
  for (const auto& part : p) {
    if (part == "..") return true;
  }
  return false;
}

Result<platform::DirHandle> opened_restore_folder(const fs::path& destination, platform::MissingDirs missing);

// The canonical path of a folder, through the judgement cache.
std::error_code canonical_folder(const fs::path& folder, fs::path& out) {
  // An error is remembered like a success, so a folder that fails to resolve is not asked about
  // again while the cache lives.
  return JudgementCache::through(&JudgementCache::folders, folder, out,
                                 [](const fs::path& p, fs::path& o) { return platform::canonical(p, o); });
}

// The real path of an existing restore folder, opened as a restore opens it
// (no link on the way), through the judgement cache; or the refusal text.
Result<fs::path> real_restore_folder(const fs::path& folder);

std::string outside_root(const fs::path& path, const fs::path& root) {
  return "refused path outside quarantine root: " + path.string() + " (root " + root.string() + ")";
}

}  // namespace

Status check_quarantine_leaf(std::string_view name) {
  if (name.empty()) return err("empty quarantine leaf");
  // The length 3 keeps the NUL in the searched set; without it the literal would end before the
  // NUL. A name like "set..1" is refused too, though it is no parent component.
  if (name.find("..") != std::string_view::npos || name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return err("refused quarantine leaf (traversal): " + std::string(name));
  }
  const fs::path p{utf8_path(name)};
  bool plain = !drive_prefix(name) && !p.has_root_name() && !p.has_root_directory();
  for (const auto& part : p) plain = plain && part != "." && !part.empty();
  if (!plain) return err("refused quarantine leaf (non-normal): " + std::string(name));
  return {};
}

Result<fs::path> resolve_quarantine_path(const fs::path& root, std::string_view batch_id,
                                         std::optional<std::string_view> item) {
  // Each name is checked before its join, because fs::path's "/" drops the left side when the
  // right side is absolute, which would lose the root.
  if (auto st = check_quarantine_leaf(batch_id); !st) return err(st.error());
  fs::path target = root / utf8_path(batch_id);
  if (item) {
    if (auto st = check_quarantine_leaf(*item); !st) return err(st.error());
    target /= utf8_path(*item);
  }
  // Both names are already free of "..", so this catches one that came in with the root.
  if (has_parent_component(target)) return err("refused: path contains ..");

  fs::path canonical_root;
  // A root that cannot be resolved yet is kept as given, so that it can be created below. A failed
  // creation is not reported there; the second canonical call gives the error.
  if (platform::canonical(root, canonical_root)) canonical_root = root;
  if (!platform::exists(canonical_root, platform::Links::Followed)) (void)platform::create_directories(canonical_root);
  if (auto ec = platform::canonical(fs::path(canonical_root), canonical_root)) {
    return err("quarantine root: " + ec.message());
  }

  if (platform::exists(target, platform::Links::Followed)) {
    fs::path canonical;
    if (auto ec = platform::canonical(target, canonical)) return err("canonicalize failed: " + ec.message());
    // With root /q and /q/set a link to /etc, the canonical path is /etc and is refused here,
    // although the joined text starts with the root.
    if (!path_within(canonical, canonical_root)) return err(outside_root(canonical, canonical_root));
    return canonical;
  }

  std::vector<fs::path> missing;  // nearest to the target first
  fs::path current = target;
  // Climbs to the nearest existing ancestor. For /q/b/i with only /q present, missing becomes {i,
  // b} and current ends at /q.
  while (!platform::exists(current, platform::Links::Followed)) {
    const fs::path name = current.filename();
    const fs::path parent = current.parent_path();
    // At a file system root parent_path gives the same path back, so without this stop the loop
    // would not end.
    if (name.empty() || parent.empty() || parent == current) break;
    missing.push_back(name);
    current = parent;
  }
  if (!platform::exists(current, platform::Links::Followed)) {
    return err("refused: cannot resolve path under quarantine root");
  }
  fs::path rebuilt;
  if (auto ec = platform::canonical(current, rebuilt)) return err("canonicalize failed: " + ec.message());
  if (!path_within(rebuilt, canonical_root)) return err(outside_root(rebuilt, canonical_root));
  // Walks the list backwards to restore the order from parent to child: {i, b} gives /q/b/i.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (!check_quarantine_leaf(it->string())) return err("refused: unsafe path component");
    rebuilt /= *it;
  }
  if (!path_within(rebuilt, canonical_root)) return err("refused path outside quarantine root after join");
  return rebuilt;
}

namespace {

// The checks of a destination's text: the path, or the refusal.
Result<fs::path> destination_text_checked(std::string_view text) {
  if (text.empty()) return err("empty restore destination");
  const std::string shown(text);
  const fs::path path(utf8_path(shown));
  // The text search is wider than the component check and also refuses names such as
  // "report..pdf".
  if (has_parent_component(path) || shown.find("..") != std::string::npos) {
    return err("refused restore destination (contains ..): " + shown);
  }
  // Comes before the full-path check, so "C:\Windows\x" is reported as forbidden even where such a
  // text is not an absolute path.
  if (is_protected_path(text)) return err("refused restore destination (forbidden): " + shown);
  // A relative destination would resolve against whatever folder the
  // process happens to work in.
  if (!path.is_absolute()) return err("restore destination is not a full path: " + shown);
  return path;
}

// A destination where nothing is: judged where its deepest existing ancestor
// really is (a link on the way, a dangling one too, counts as existing and
// is resolved), with the missing names joined back below it.
Result<fs::path> destination_where_missing(const fs::path& path) {
  if (path.filename().empty()) return err("missing leaf");
  std::vector<fs::path> missing{path.filename()};  // nearest to the leaf first
  fs::path ancestor = path.parent_path();
  for (;;) {
    platform::EntryInfo entry;
    // Only an entry known to be missing lets the climb go on. The entry itself is examined, not
    // what it leads to, so a dangling link stops the climb and is left to canonical_folder instead
    // of being passed over as a free name.
    if (examined_entry(ancestor, entry) || entry.kind != platform::EntryKind::Missing) break;
    const fs::path up = ancestor.parent_path();
    if (ancestor.filename().empty() || up == ancestor) break;
    missing.push_back(ancestor.filename());
    ancestor = up;
  }
  fs::path resolved;
  if (auto ec = canonical_folder(ancestor, resolved)) return err("canonicalize parent failed: " + ec.message());
  fs::path joined = resolved;
  // If only /home/u exists and it links to /data, the destination /home/u/a/f.txt has missing =
  // {f.txt, a} and becomes /data/a/f.txt.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) joined /= *it;
  // The folder is judged besides the joined path, because a root such as "/" is refused as itself
  // while a path below it, such as /home/user/file, is not.
  if (is_protected_path(joined.string()) || is_protected_path(resolved.string()) || has_parent_component(joined) ||
      joined.string().find("..") != std::string::npos) {
    return err("refused restore destination after parent resolve: " + joined.string());
  }
  return joined;
}

}  // namespace

Result<fs::path> validate_restore_destination(std::string_view text) {
  auto path = destination_text_checked(text);
  if (!path) return path;
  // With links not followed, a dangling link counts as present and goes to canonical, not to the
  // branch for free names.
  if (platform::exists(*path, platform::Links::NotFollowed)) {
    fs::path canonical;
    if (auto ec = platform::canonical(*path, canonical)) {
      return err("canonicalize restore dest failed: " + ec.message());
    }
    if (is_protected_path(canonical.string())) {
      return err("refused restore destination after canonicalize (forbidden): " + canonical.string());
    }
    return canonical;
  }
  return destination_where_missing(*path);
}

// Leaves out the existence test of validate_restore_destination: the item still stands there, and
// resolving it whole would judge the present entry instead of the place it leaves free.
Status check_restorable_after_move(std::string_view text) {
  auto path = destination_text_checked(text);
  if (!path) return err(path.error());
  auto dest = destination_where_missing(*path);
  if (!dest) return err(dest.error());
  // A restore opens the destination's folder from the root without
  // following a link and judges what it opened: so here.
  auto opened = real_restore_folder(dest->parent_path());
  // No folder is created by this check; real_restore_folder opens with MissingDirs::Fail, so a
  // missing folder is a refusal.
  if (!opened) return err(opened.error());
  const fs::path joined = *opened / dest->filename();
  if (is_protected_path(opened->string()) || is_protected_path(joined.string())) {
    return err("refused restore destination after parent resolve: " + joined.string());
  }
  return {};
}

// Missing folders are made while opening, before the real path is judged, so the destination
// should already have passed validate_restore_destination.
Result<platform::DirHandle> open_restore_folder(const fs::path& destination) {
  return opened_restore_folder(destination, platform::MissingDirs::Create);
}

namespace {

// The folder opened, its real path in `real`.
Result<platform::DirHandle> opened_folder(const fs::path& folder, platform::MissingDirs missing, fs::path& real) {
  platform::OpenedDir dir = platform::open_dir_nofollow(folder, missing);
  if (dir.error == std::errc::too_many_symbolic_link_levels) {
    return err("restore refused: link on the destination path: " + folder.string());
  }
  if (!dir.ok()) return err(folder.string() + ": " + dir.error.message());
  // Asks the open descriptor, not the text, so the path judged belongs to the folder that was
  // opened even if its name has since been given to something else.
  if (auto ec = platform::real_path_of(dir.dir.fd(), real)) return err(folder.string() + ": " + ec.message());
  return std::move(dir.dir);
}

// Opens the folder only to learn its real path; the handle does not outlive the lambda. The map
// holds whole Results, refusals included, so JudgementCache::through, which stores an error code
// with a value, does not fit.
Result<fs::path> real_restore_folder(const fs::path& folder) {
  JudgementCache* cache = JudgementCache::active();
  auto open = [&]() -> Result<fs::path> {
    fs::path real;
    auto dir = opened_folder(folder, platform::MissingDirs::Fail, real);
    if (!dir) return err(dir.error());
    return real;
  };
  if (cache == nullptr) return open();
  auto it = cache->restore_folders.find(folder);
  if (it == cache->restore_folders.end()) it = cache->restore_folders.emplace(folder, open()).first;
  return it->second;
}

Result<platform::DirHandle> opened_restore_folder(const fs::path& destination, platform::MissingDirs missing) {
  fs::path real;
  auto dir = opened_folder(destination.parent_path(), missing, real);
  if (!dir) return dir;
  const fs::path joined = real / destination.filename();
  // On a refusal the handle is dropped with dir, so the caller gets a folder to write into only
  // after both paths have passed.
  if (is_protected_path(real.string()) || is_protected_path(joined.string())) {
    return err("refused restore destination after parent resolve: " + joined.string());
  }
  return std::move(*dir);
}

}  // namespace

}  // namespace velk::quarantine
