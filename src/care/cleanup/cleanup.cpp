// The cleanup catalogue and the bounded walks behind it.
//
// Every walk goes through folder handles opened without following a link,
// so that a link or junction inside a measured tree is neither counted nor
// followed, and a folder swapped for a link while the walk runs is not
// followed either.
#include "care/cleanup/cleanup.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "shell/process_runner/program_runner.h"
#include "support/clock.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/platform/file_ops.h"
#include "velk/platform/folder_walk.h"
#include "velk/platform/folders.h"

namespace velk::care {

namespace fs = std::filesystem;
using platform::ListedEntry;
using platform::DirHandle;
using platform::EntryKind;

namespace {

// The folder `path` opened for a walk: as written when no step of it is a
// link, else through its canonical path (a link on the way to the folder,
// such as a home folder that is one, is followed; the folder itself was
// already judged as no link by the caller).
platform::OpenedDir open_walk_root(const fs::path& path) {
  fs::path absolute;
  // `absolute` reports an error code, so the negation means success. If it fails, the path is
  // tried just as it was given.
  const bool made_absolute = !platform::absolute(path, absolute);
  platform::OpenedDir opened = platform::open_dir_nofollow(made_absolute ? absolute.lexically_normal() : path);
  // Only the error for a link on the way leads to a second try. A missing or refused folder is
  // returned to the caller with its own error.
  if (opened.ok() || opened.error != std::errc::too_many_symbolic_link_levels) return opened;
  fs::path real;
  // If the path cannot be resolved, the caller gets the first error, not this one.
  if (platform::canonical_path(path, real)) return opened;
  // The resolved path is opened under the same no-link rule, so a link put into it after it was
  // resolved makes the open fail rather than lead the walk elsewhere.
  return platform::open_dir_nofollow(real);
}

// One open folder of a walk and where its walk stands.
struct WalkFrame {
  // Kept open while the folder is on the stack, because subfolders are opened relative to this
  // handle and not by path.
  DirHandle dir;
  // Filled once when the frame is pushed; entries that appear later are not seen.
  std::vector<ListedEntry> entries;
  // Index of the entry to handle next. It equals entries.size() when the folder is finished.
  std::size_t next = 0;
};

// The walk of budgeted_tree_size below an open folder, in listing order,
// depth first, with an explicit stack.
void walk_tree(DirHandle root, std::uint64_t& total, std::uint64_t& count, std::uint64_t budget) {
  // Nesting depth costs heap memory and one open handle per level, not call stack.
  std::vector<WalkFrame> stack;
  // Lists the folder before it goes on the stack, so every frame there has its entries ready.
  auto push = [&stack](DirHandle dir) {
    WalkFrame frame{std::move(dir), {}, 0};
    if (platform::list_dir_at(frame.dir, frame.entries)) return;  // a folder that cannot be listed adds 0
    stack.push_back(std::move(frame));
  };
  push(std::move(root));
  while (!stack.empty()) {
    WalkFrame& frame = stack.back();
    // The budget is tested before every entry. With a budget of 3 and five files in a folder,
    // three are added and the walk ends.
    if (count >= budget || frame.next == frame.entries.size()) {
      // A spent budget ends the whole walk, and the open handles close with the stack; a finished
      // folder only gives way to its parent.
      if (count >= budget) return;
      stack.pop_back();
      continue;
    }
    // The index moves on before the entry is handled, because a push may relocate the frames. It
    // also makes the walk resume at the next sibling once the subfolder is done.
    const ListedEntry& entry = frame.entries[frame.next++];
    switch (entry.kind) {
      case EntryKind::Link:
      case EntryKind::Missing:
        break;
      case EntryKind::Folder: {
        // Opened from the parent's handle without following links, so a folder replaced by a link
        // since the listing fails to open and adds nothing.
        platform::OpenedDir child = platform::open_dir_at_nofollow(frame.dir, entry.name);
        if (child.ok()) push(std::move(child.dir));  // invalidates `frame`
        break;
      }
      case EntryKind::Regular:
      case EntryKind::Other:
        total += entry.size;
        ++count;
        break;
    }
  }
}

// The size of the child `entry` of the open folder `dir` for
// list_large_children, spending at most `budget` files of `count`.
std::uint64_t child_size(const DirHandle& dir, const ListedEntry& entry, std::uint64_t& count,
                         std::uint64_t budget) {
  // Anything but a folder takes its size from the listing, with no further file access.
  if (entry.kind != EntryKind::Folder) {
    if (entry.kind == EntryKind::Regular || entry.kind == EntryKind::Other) ++count;
    return entry.size;  // a link reports 0 and is never kept
  }
  platform::OpenedDir child = platform::open_dir_at_nofollow(dir, entry.name);
  // A folder that cannot be opened has size 0 and so falls below the caller's 1 MiB limit.
  if (!child.ok()) return 0;
  std::uint64_t total = 0;
  walk_tree(std::move(child.dir), total, count, budget);
  return total;
}

// Bytes as MiB with one decimal: 1,572,864 / 1,048,576 gives "1.5".
std::string mb_one_decimal(std::uint64_t bytes) {
  return fmt::format("{:.1f}", static_cast<double>(bytes) / static_cast<double>(kMiB));
}

// The first `limit` readable entries of `folder` that are no folders, whose
// lower-cased name `matches` and whose listed size is at least 1 MiB, in
// listing order.
template <class Match>
std::vector<CleanupItem> listed_files(const fs::path& folder, std::size_t limit, std::string_view category,
                                      Match matches) {
  std::vector<CleanupItem> items;
  platform::OpenedDir opened = open_walk_root(folder);
  if (!opened.ok()) return items;
  std::vector<ListedEntry> entries;
  // The limit goes to the listing, so it bounds the entries looked at before the filters below,
  // not the items kept.
  if (platform::list_dir_at(opened.dir, entries, limit)) return items;
  for (const ListedEntry& entry : entries) {
    if (entry.kind == EntryKind::Folder || entry.size < kMiB) continue;
    const std::string name = path_utf8(entry.name);
    // Lower-casing serves the match alone; the label and path keep the spelling on disk. Matchers
    // must therefore compare with lower-case text.
    if (!matches(to_lower_ascii(name))) continue;
    items.push_back(CleanupItem{path_utf8(folder / entry.name), name, std::string(category), entry.size});
  }
  return items;
}

// The comparison is case-sensitive, so callers pass a lower-cased name and lower-case endings.
bool ends_with_any(std::string_view name, std::initializer_list<std::string_view> endings) {
  return std::any_of(endings.begin(), endings.end(), [&](std::string_view e) { return name.ends_with(e); });
}

// The same byte count appears rounded in the text and exact in sizeBytes. It comes from a capped
// walk, hence the word "estimated".
IrreversibleAction wu_download_action(std::uint64_t bytes) {
  return IrreversibleAction{
      std::string(kPurgeWuDownload), "Purge Windows Update download cache",
      fmt::format("Deletes contents of {} (~{} MB estimated, capped walk). Locked files stay. Not moved to quarantine.",
                  windows_subfolder_text("SoftwareDistribution\\Download"), mb_one_decimal(bytes)),
      bytes, "IRREVERSIBLE \xE2\x80\x94 SoftwareDistribution\\Download purge."};
}

// Only the download purge carries a measured size. The other two are given 0 without being
// measured, so their 0 does not mean that there is nothing to remove.
std::vector<IrreversibleAction> irreversible_actions(std::uint64_t wu_bytes) {
  return {
      IrreversibleAction{std::string(kEmptyRecycleBin), "Empty Recycle Bin",
                         "Permanently empties the Recycle Bin for all drives. Items are not moved to VELK quarantine "
                         "and cannot be restored from VELK.",
                         0, "IRREVERSIBLE \xE2\x80\x94 OS-managed. Not quarantine."},
      IrreversibleAction{std::string(kDismComponentCleanup), "DISM component cleanup",
                         "Runs `DISM /Online /Cleanup-Image /StartComponentCleanup` to reclaim WinSxS superseded "
                         "components. Local-only (not RestoreHealth). Cannot be undone via quarantine.",
                         0, "IRREVERSIBLE \xE2\x80\x94 OS component store. May take several minutes."},
      wu_download_action(wu_bytes),
  };
}

}  // namespace

// Adds to the caller's counters and never resets them, so several calls can share one budget. A
// caller that wants the size of one tree starts both at 0.
void budgeted_tree_size(const fs::path& path, std::uint64_t& total, std::uint64_t& count, std::uint64_t budget) {
  if (count >= budget) return;
  EntryKind kind = EntryKind::Missing;
  // The path itself is judged here, before open_walk_root, which may resolve links on the way. A
  // link, a missing path or an error leaves both counters as they were.
  if (platform::entry_kind(path, kind) || kind == EntryKind::Missing || kind == EntryKind::Link) return;
  if (kind != EntryKind::Folder) {
    platform::FileInfo info;
    if (platform::stat_path(path, info)) return;
    total += info.size;
    ++count;
    return;
  }
  platform::OpenedDir opened = open_walk_root(path);
  if (!opened.ok()) return;
  walk_tree(std::move(opened.dir), total, count, budget);
}

std::string windows_dir() { return windows_root(); }

fs::path join_components(fs::path base, std::string_view relative) {
  for (std::string_view part : split(relative, '\\')) {
    // Empty parts come from doubled, leading or trailing separators and are dropped. Appending
    // part by part lets the path type choose the separator of the platform.
    if (!part.empty()) base /= utf8_path(part);
  }
  return base;
}

std::optional<fs::path> windows_subfolder(std::string_view relative) {
  const std::string base = windows_dir();
  // On a platform where "C:\Windows" is not absolute, it would otherwise be taken as a relative
  // name under the current folder.
  if (!platform::is_local_absolute_path(base)) return std::nullopt;
  return join_components(utf8_path(base), relative);
}

std::string windows_subfolder_text(std::string_view relative) {
  if (auto native = windows_subfolder(relative)) return path_utf8(*native);
  return join_windows_path({windows_dir(), relative});
}

std::vector<CleanupItem> list_large_children(const fs::path& folder, std::string_view category_id,
                                             std::string_view label_prefix, std::size_t item_limit) {
  std::vector<CleanupItem> items;
  platform::OpenedDir opened = open_walk_root(folder);
  if (!opened.ok()) return items;
  std::vector<ListedEntry> entries;
  // Every entry examined spends at least one file of the budget, so no more
  // are worth listing.
  if (platform::list_dir_at(opened.dir, entries, kLargeChildrenBudget)) return items;
  // Budget used so far by all children together; `count` below starts afresh for each child.
  std::uint64_t spent = 0;
  for (const ListedEntry& entry : entries) {
    if (items.size() >= item_limit || spent >= kLargeChildrenBudget) break;
    const std::string name = path_utf8(entry.name);
    // Skipped before it is measured, so it uses none of the budget. The name is compared without
    // regard to case.
    if (name.size() == 5 && equals_ignore_ascii_case(name, "OSTEL")) continue;
    std::uint64_t count = 0;
    // A child gets the smaller of its own cap and what is left: with 195,000 spent it may examine
    // 5,000 files, not 8,000. The loop's check keeps `spent` below the budget here, so the
    // subtraction cannot wrap.
    const std::uint64_t size = child_size(opened.dir, entry, count, std::min(kLargeChildFiles, kLargeChildrenBudget - spent));
    // Links, empty folders and unreadable folders count no files, yet are charged 1. This keeps
    // the number of entries examined within the budget, which the capped listing above relies on.
    spent += std::max<std::uint64_t>(count, 1);
    if (size < kMiB) continue;
    items.push_back(CleanupItem{path_utf8(folder / entry.name), std::string(label_prefix) + name,
                                std::string(category_id), size});
  }
  // Sorting comes after the item limit, so the limit keeps the first large children in listing
  // order and the sort only arranges those. Equal sizes stay in listing order.
  std::stable_sort(items.begin(), items.end(),
                   [](const CleanupItem& a, const CleanupItem& b) { return a.sizeBytes > b.sizeBytes; });
  return items;
}

std::optional<CleanupItem> sized_target_item(std::string_view category_id, std::string_view label, const fs::path& path,
                                             std::uint64_t threshold) {
  EntryKind kind = EntryKind::Missing;
  // This check follows links, while budgeted_tree_size does not. A link to a folder passes as a
  // folder here, is then measured as 0 and gives no item for any threshold above 0.
  if (platform::kind(path, platform::Links::Followed, kind) || kind == EntryKind::Missing) return std::nullopt;
  std::uint64_t size = 0;
  if (kind == EntryKind::Folder) {
    std::uint64_t count = 0;
    // The capped walk gives a lower bound, so a folder with very many tiny files can miss the
    // threshold: 12,000 files of 50 bytes count as 600,000 bytes, below 1 MiB.
    budgeted_tree_size(path, size, count, 12'000);
  } else {
    platform::FileInfo info;
    if (platform::stat_path(path, info)) return std::nullopt;
    size = info.size;
  }
  // A size equal to the threshold is kept.
  if (size < threshold) return std::nullopt;
  return CleanupItem{path_utf8(path), std::string(label), std::string(category_id), size};
}

CleanupCategory make_cleanup_category(std::string_view id, std::string_view label, std::vector<CleanupItem> items,
                                      std::string_view note) {
  // The size starts at 0 and is summed from `c.items`, because the parameter `items` has been
  // moved from by then.
  CleanupCategory c{std::string(id), std::string(label), 0, std::move(items), std::string(note)};
  for (const CleanupItem& item : c.items) c.sizeBytes += item.sizeBytes;
  return c;
}

// A category without items has the sum 0, so this is also what keeps empty categories out of the
// result.
void push_if_nonzero(std::vector<CleanupCategory>& list, CleanupCategory category) {
  if (category.sizeBytes != 0) list.push_back(std::move(category));
}

// Measures one location group after another, keeps those with a size, then sorts and totals them.
// The Windows Update folder is measured last and apart, because it belongs to the irreversible
// actions and must not enter totalBytes.
CleanupScanResult cleanup_catalogue_windows() {
  const platform::Folders& folders = platform::folders();
  const fs::path local = folders.get(platform::KnownFolder::LocalAppData);
  const fs::path roaming = folders.get(platform::KnownFolder::AppData);
  const fs::path profile = folders.get(platform::KnownFolder::UserProfile);
  const fs::path temp = folders.get(platform::KnownFolder::Temp);
  std::vector<CleanupCategory> categories;

  // The note's literal is split before "1 MiB" because a hex escape takes in all hex digits that
  // follow it; unsplit, the 1 would become part of the escape.
  push_if_nonzero(categories, make_cleanup_category("user_temp", "User Temp",
                                                    list_large_children(temp, "user_temp", "Temp \xC2\xB7 ", 40),
                                                    "%TEMP% children \xE2\x89\xA5" "1 MiB. Locked files may refuse quarantine."));

  std::vector<CleanupItem> win_temp;
  // Without a usable Windows folder the list stays empty and the category drops out at the push
  // below.
  if (auto folder = windows_subfolder("Temp")) win_temp = list_large_children(*folder, "windows_temp", "WinTemp \xC2\xB7 ", 30);
  push_if_nonzero(categories, make_cleanup_category("windows_temp", "Windows Temp", std::move(win_temp),
                                                    "C:\\Windows\\Temp children \xE2\x89\xA5" "1 MiB. Some entries need elevation."));

  std::vector<CleanupItem> browser;
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> kBrowserCaches = {{
      {"Microsoft\\Edge\\User Data\\Default\\Cache", "Edge Cache"},
      {"Microsoft\\Edge\\User Data\\Default\\Code Cache", "Edge Code Cache"},
      {"Google\\Chrome\\User Data\\Default\\Cache", "Chrome Cache"},
      {"Google\\Chrome\\User Data\\Default\\Code Cache", "Chrome Code Cache"},
  }};
  // Each cache is sized by itself, so one that is missing or below 1 MiB leaves the others
  // unaffected.
  for (const auto& [where, label] : kBrowserCaches) {
    if (auto item = sized_target_item("browser_caches", label, join_components(local, where), kMiB)) {
      browser.push_back(std::move(*item));
    }
  }
  const fs::path firefox = join_components(local, "Mozilla\\Firefox\\Profiles");
  // A missing Firefox folder fails to open here and simply adds no items.
  if (platform::OpenedDir profiles = open_walk_root(firefox); profiles.ok()) {
    std::vector<ListedEntry> entries;
    // At most 8 entries are taken, which bounds the number of profile walks, each with its own
    // file budget.
    if (!platform::list_dir_at(profiles.dir, entries, 8)) {
      for (const ListedEntry& entry : entries) {
        const std::string label = "Firefox cache2 \xC2\xB7 " + path_utf8(entry.name);
        // The entry's kind needs no check: a plain file has no "cache2" below it and so gives no
        // item.
        if (auto item = sized_target_item("browser_caches", label, firefox / entry.name / "cache2", kMiB)) {
          browser.push_back(std::move(*item));
        }
      }
    }
  }
  push_if_nonzero(categories,
                  make_cleanup_category("browser_caches", "Browser caches", std::move(browser),
                                        "Edge/Chrome Default Cache + Firefox cache2 only \xE2\x80\x94 never bookmarks or "
                                        "passwords."));

  // The two prefixes are lower-case because listed_files matches against the lower-cased name.
  push_if_nonzero(categories,
                  make_cleanup_category(
                      "thumbnail_cache", "Thumbnail / icon caches",
                      listed_files(join_components(local, "Microsoft\\Windows\\Explorer"), 40, "thumbnail_cache",
                                   [](std::string_view n) { return n.starts_with("thumbcache_") || n.starts_with("iconcache_"); }),
                      "Explorer thumbcache_*/iconcache_* under LocalAppData. Windows regenerates."));

  std::vector<CleanupItem> delivery;
  // The places are tried in order and the first that yields an item wins. The second is measured
  // only if the first is missing, unreadable or below 1 MiB.
  for (std::string_view where : {"SoftwareDistribution\\DeliveryOptimization\\Cache",
                                 "ServiceProfiles\\NetworkService\\AppData\\Local\\Microsoft\\Windows\\DeliveryOptimization\\Cache"}) {
    auto folder = windows_subfolder(where);
    if (!folder) continue;
    if (auto item = sized_target_item("delivery_optimization", "Delivery Optimization cache", *folder, kMiB)) {
      delivery.push_back(std::move(*item));
      break;
    }
  }
  push_if_nonzero(categories, make_cleanup_category("delivery_optimization", "Delivery Optimization", std::move(delivery),
                                                    "DO download cache \xE2\x80\x94 re-downloadable. Quarantine when unlocked."));

  std::vector<CleanupItem> npm;
  // Local application data is tried before roaming, and one hit ends the search. The threshold is
  // 5 MiB (5,242,880 bytes), higher than for the other locations.
  for (const fs::path& base : {local, roaming}) {
    if (auto item = sized_target_item("npm_cache", "npm cache", base / "npm-cache", 5 * kMiB)) {
      npm.push_back(std::move(*item));
      break;
    }
  }
  push_if_nonzero(categories, make_cleanup_category("npm_cache", "npm cache", std::move(npm),
                                                    "Dev package cache \xE2\x80\x94 regenerates on install."));

  push_if_nonzero(categories,
                  make_cleanup_category("partial_downloads", "Incomplete downloads",
                                        listed_files(profile / "Downloads", 80, "partial_downloads",
                                                     [](std::string_view n) {
                                                       // A name such as "Film.MP4.PART" matches, since it
                                                       // arrives here as "film.mp4.part".
                                                       return ends_with_any(n, {".crdownload", ".part", ".tmp", ".download"});
                                                     }),
                                        "Incomplete browser/download artefacts in Downloads."));

  // Largest category first; categories of equal size keep the order in which they were pushed
  // above.
  std::stable_sort(categories.begin(), categories.end(),
                   [](const CleanupCategory& a, const CleanupCategory& b) { return a.sizeBytes > b.sizeBytes; });
  CleanupScanResult result;
  // Must run before the move below, which empties `categories`.
  for (const CleanupCategory& c : categories) result.totalBytes += c.sizeBytes;
  result.categories = std::move(categories);

  // Stays 0 when the folder is missing or is itself a link; the purge action is listed all the
  // same, with an estimate of 0.0 MB.
  std::uint64_t wu_bytes = 0;
  if (auto download = windows_subfolder("SoftwareDistribution\\Download")) {
    if (platform::kind(*download, platform::Links::Followed) == EntryKind::Folder) {
      std::uint64_t count = 0;
      budgeted_tree_size(*download, wu_bytes, count, 15'000);
    }
  }
  result.note = std::string(kCleanupNote);
  // Taken after all the walks, so it marks the end of the scan and not its start.
  result.scannedAt = now_rfc3339_exact();
  result.irreversible = irreversible_actions(wu_bytes);
  return result;
}

// Categories, total and irreversible actions stay empty, so the note is what tells a failed scan
// from one that found nothing.
CleanupScanResult cleanup_scan_failure_result() {
  CleanupScanResult result;
  result.note = std::string(kCleanupWorkerFailedNote);
  result.scannedAt = now_rfc3339_exact();
  return result;
}

Result<std::string> serialize_cleanup_categories(const CleanupScanResult& result) { return json::encode(result); }

// The key and its list are written as a pair, so the writer must stand inside an open object where
// a key may come next.
void serialize_reclaim_items(std::string_view key, const std::vector<ReclaimItem>& items, json::Writer& w) {
  w.key(key);
  json::write(w, items);
}

}  // namespace velk::care
