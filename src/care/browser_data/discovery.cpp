/*
 * Finds browser profiles on this machine and measures the data they hold.
 * discover_browser_profiles drives the work: for each catalogue entry it decides whether the
 * application or a leftover data folder is present, lists the profile folders in the way its
 * engine lays them out, and passes each one to measure. File sizes are taken on every scan, while
 * cache walks and the counts of rows, logins and bookmarks run only on a full one. The helpers
 * keep no state between calls and mostly turn failure into an empty list or zero, so one
 * unreadable profile does not stop the scan, and a zero may mean either "none" or "could not be
 * read".
 */
#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "care/browser_data/browser_data.h"
#include "care/cleanup/cleanup.h"
#include "support/clock.h"
#include "support/env.h"
#include "support/files.h"
#include "velk/base/bytes.h"
#include "velk/base/json/parse.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/platform/build_target.h"
#include "velk/platform/clock.h"
#include "velk/platform/file_ops.h"
#include "velk/platform/folder_walk.h"
#include "velk/platform/folders.h"
#include "velk/platform/process_identity.h"
#include "velk/platform/process_table.h"

namespace velk::care {
namespace {

namespace fs = std::filesystem;
using platform::EntryKind;

constexpr std::size_t kShallowEntries = 500;
// Bounds one profile's whole pass over its cache folders; the two budgets below bound a single
// folder inside that pass.
constexpr auto kChromiumCacheDeadline = std::chrono::seconds(3);
constexpr auto kCacheFolderBudget = std::chrono::seconds(2);
constexpr auto kShortCacheFolderBudget = std::chrono::seconds(1);

EntryKind kind_of(const fs::path& p) {
  EntryKind kind = EntryKind::Missing;
  // A failed query counts as Missing, so callers treat a path they cannot examine the same as one
  // that is absent.
  if (platform::entry_kind(p, kind)) return EntryKind::Missing;
  return kind;
}

bool is_plain_folder(const fs::path& p) { return kind_of(p) == EntryKind::Folder; }

std::string last_component_or(const fs::path& folder, std::string_view fallback) {
  std::string name = path_utf8(folder.filename());
  // A path ending in a separator has an empty filename, so "C:\x\" takes its name "x" from the
  // parent path. A bare root such as "C:\" has no name either way and gets the fallback.
  if (name.empty()) name = path_utf8(folder.parent_path().filename());
  return name.empty() ? std::string(fallback) : name;
}

// A path from the environment, or nothing when it names no absolute local
// folder of this machine (the Windows defaults here).
std::optional<fs::path> program_folder(std::string_view variable, std::string_view fallback) {
  // The fallback stands in only for an unset variable. A value that is set but fails the check
  // below yields nothing; it is not replaced by the default.
  const std::string value = env_text(variable).value_or(std::string(fallback));
  if (!platform::is_local_absolute_path(value)) return std::nullopt;
  return utf8_path(value);
}

// Looks for the entry's application file under both program folders and the per-user "Programs"
// folder. One regular file at any of them is enough; a folder of that name does not count.
bool application_installed(const CatalogueEntry& entry) {
  std::vector<fs::path> bases;
  if (auto p = program_folder("ProgramFiles", "C:\\Program Files")) bases.push_back(*p);
  if (auto p = program_folder("ProgramFiles(x86)", "C:\\Program Files (x86)")) bases.push_back(*p);
  if (const fs::path local = local_appdata_dir(); !local.empty()) bases.push_back(join_components(local, "Programs"));
  return std::any_of(bases.begin(), bases.end(), [&](const fs::path& base) {
    return kind_of(join_components(base, entry.app_relative)) == EntryKind::Regular;
  });
}

// Only a regular file is read (a FIFO in its place is passed over at once);
// one longer than the limit counts as unreadable.
std::optional<std::string> read_foreign_file(const fs::path& path) {
  // Asking for one byte more than the limit tells a file of exactly the limit, which is accepted,
  // from a longer one, which would otherwise come back cut short and look complete.
  auto text = read_regular_file_start(path, kForeignFileLimit + 1);
  if (!text || text->size() > kForeignFileLimit) return std::nullopt;
  return std::move(*text);
}

// Takes the profile list from profiles.ini rather than from the folders on disk, and keeps the
// order of that file. Entries whose folder does not exist are dropped, and an unreadable file
// gives an empty list.
std::vector<fs::path> firefox_profiles(const fs::path& root) {
  std::vector<fs::path> out;
  const auto text = read_foreign_file(root / "profiles.ini");
  if (!text) return out;
  for (const ProfilesIniEntry& e : read_profiles_ini(*text)) {
    // An "absolute" path that names no absolute local folder would be read
    // against the working folder.
    if (!e.relative && !platform::is_local_absolute_path(e.path)) continue;
    const fs::path written = utf8_path(e.path);
    fs::path folder = e.relative ? root / written : written;
    if (is_plain_folder(folder)) out.push_back(std::move(folder));
  }
  return out;
}

// Collects "Default" first and then the "Profile ..." folders in listing order. The listing's
// result is ignored, so whatever was gathered before a failure is still returned.
std::vector<fs::path> chromium_profiles(const fs::path& root) {
  std::vector<fs::path> out;
  if (!is_plain_folder(root)) return out;
  if (is_plain_folder(root / "Default")) out.push_back(root / "Default");
  (void)platform::list_folder(root, platform::ListFolderLink::Refuse, [&](const platform::ListedEntry& entry) {
    const std::string name = path_utf8(entry.name);
    if (name.size() > 7 && name.starts_with("Profile ") && entry.kind == EntryKind::Folder) {
      out.push_back(root / entry.name);
    }
    return true;
  });
  // Some layouts keep the profile files directly in the root. This is tried only when no profile
  // subfolder was found, and a History file is the evidence that the root is itself a profile.
  if (out.empty() && kind_of(root / "History") == EntryKind::Regular) out.push_back(root);
  return out;
}

// Adds up the known cache folders of one profile until the deadline. Folders not reached by then
// are left out, so the result can be lower than the real size.
std::uint64_t chromium_cache_bytes(const fs::path& profile) {
  const auto deadline = platform::clock().monotonic_now() + kChromiumCacheDeadline;
  std::uint64_t total = 0;
  for (std::string_view relative : kChromiumCacheFolders) {
    const auto now = platform::clock().monotonic_now();
    if (now >= deadline) break;
    const fs::path folder = join_components(profile, relative);
    platform::FileInfo info;
    if (platform::stat_path(folder, info)) continue;
    // With less than two seconds left a folder gets the one-second budget. If the first folder
    // uses 2 s, the next sees 1 s left and gets 1 s; one that starts at 2.9 s also gets 1 s, so
    // the pass can end somewhat after the deadline.
    const auto budget = deadline - now < kCacheFolderBudget ? kShortCacheFolderBudget : kCacheFolderBudget;
    total = bin::sat_add(total, timed_tree_size(folder, budget));
  }
  return total;
}

std::uint64_t count_foreign(const fs::path& path, std::uint64_t (*count)(std::string_view)) {
  const auto text = read_foreign_file(path);
  return text ? count(*text) : 0;
}

// Fills in the sizes for one profile folder. The two engines store the same kinds of data under
// different file names and formats, hence the separate branches; a missing file adds zero.
ProfileDataSizes measure(BrowserEngine engine, const fs::path& p, bool full) {
  ProfileDataSizes s;
  if (engine == BrowserEngine::Chromium) {
    s.historyBytes = file_size_or_zero(p / "History");
    // The cookie file may sit in the profile itself or in its Network subfolder. Both are added,
    // since an absent one counts as zero.
    s.cookiesBytes = bin::sat_add(file_size_or_zero(p / "Cookies"), file_size_or_zero(p / "Network" / "Cookies"));
    s.autofillBytes = file_size_or_zero(p / "Web Data");
    if (full) {
      s.cacheBytes = chromium_cache_bytes(p);
      s.downloadHistoryEntries = sqlite_open_readonly(p / "History", "downloads");
      s.passwordEntries = sqlite_open_readonly(p / "Login Data", "logins");
      s.bookmarkEntries = count_foreign(p / "Bookmarks", &count_bookmark_text);
    }
  } else {
    s.historyBytes = file_size_or_zero(p / "places.sqlite");
    s.cookiesBytes = file_size_or_zero(p / "cookies.sqlite");
    s.autofillBytes = file_size_or_zero(p / "formhistory.sqlite");
    if (full) {
      s.cacheBytes = timed_tree_size(p / "cache2", kCacheFolderBudget);
      s.passwordEntries = count_foreign(p / "logins.json", &count_logins_text);
      s.bookmarkEntries = sqlite_open_readonly(p / "places.sqlite", "moz_bookmarks");
    }
  }
  // Passwords and bookmarks are counted but take no part in the clearable total. Sums saturate, so
  // an overflow stays at the maximum instead of wrapping to a small number.
  s.totalClearableBytes = bin::sat_add(bin::sat_add(bin::sat_add(s.historyBytes, s.cookiesBytes), s.cacheBytes), s.autofillBytes);
  return s;
}

}  // namespace

std::string_view engine_word(BrowserEngine engine) { return engine == BrowserEngine::Gecko ? "gecko" : "chromium"; }

// Returns a pointer into the static catalogue, which the caller must not free, or null when no
// entry has this browser index.
const CatalogueEntry* catalogue_entry(std::size_t browser) {
  for (const CatalogueEntry& e : kBrowserCatalogue) {
    if (e.browser == browser) return &e;
  }
  return nullptr;
}

fs::path local_appdata_dir() { return platform::folders().get(platform::KnownFolder::LocalAppData); }
fs::path roaming_appdata_dir() { return platform::folders().get(platform::KnownFolder::AppData); }

// Compares without regard to ASCII case and to a trailing ".exe" on either side, so "Firefox.EXE"
// matches "firefox". Lower-casing has to come first because the suffix test is case-sensitive.
bool process_name_matches(std::string_view process, std::string_view target) {
  std::string a = to_lower_ascii(process);
  std::string b = to_lower_ascii(target);
  if (a == b) return true;
  auto drop_exe = [](std::string& s) {
    if (s.size() >= 4 && s.ends_with(".exe")) s.resize(s.size() - 4);
  };
  drop_exe(a);
  drop_exe(b);
  return a == b;
}

bool is_own_process(const platform::ProcessEntry& p) {
  // A process whose owner is unknown is treated as not belonging to the current user.
  return p.owner && *p.owner == platform::process_identity().user_sid();
}

bool any_process_named(std::span<const std::string_view> names) {
  // With no names nothing can match, so the process table is not read at all.
  if (names.empty()) return false;
  for (const platform::ProcessEntry& p : platform::process_table().snapshot()) {
    if (!is_own_process(p)) continue;
    for (std::string_view n : names) {
      if (process_name_matches(p.name, n)) return true;
    }
  }
  return false;
}

// The returned views point into the catalogue entry's text rather than owning copies. The host
// process name is added only on systems other than Windows.
std::vector<std::string_view> running_names(const CatalogueEntry& entry) {
  std::vector<std::string_view> names(entry.process_names.begin(), entry.process_names.end());
  if (!entry.host_process_name.empty() && platform::build_target().os != "windows") {
    names.push_back(entry.host_process_name);
  }
  return names;
}

bool sqlite_table_exists(sqlite::Connection& connection, std::string_view table) {
  auto stmt = connection.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1 LIMIT 1");
  if (!stmt || !stmt->bind_text(1, table)) return false;
  auto row = stmt->step();
  // A failed step and a step that finds no row both mean "no such table".
  return row && *row;
}

// Opens the database read-only and returns the number of rows in the table. Zero covers an empty
// table, a missing one, and a database that cannot be opened or queried.
std::uint64_t sqlite_open_readonly(const fs::path& path, std::string_view table) {
  auto connection = sqlite::Connection::open(path, sqlite::OpenMode::ReadOnly);
  if (!connection || !sqlite_table_exists(*connection, table)) return 0;
  // A table name cannot be a bound parameter in SQL, so it is quoted as an identifier and joined
  // into the text.
  const auto n = sqlite::query_int64(*connection, "SELECT COUNT(*) FROM " + sqlite::quote_identifier(table));
  return n && *n > 0 ? static_cast<std::uint64_t>(*n) : 0;
}

std::uint64_t file_size_or_zero(const fs::path& path) {
  platform::FileInfo info;
  return platform::stat_path(path, info) ? 0 : info.size;
}

// Sums the regular files directly inside a folder, without descending. At most kShallowEntries
// entries of any kind are looked at, which keeps the cost bounded in huge folders.
std::uint64_t shallow_folder_size(const fs::path& path) {
  std::uint64_t total = 0;
  std::size_t seen = 0;
  const std::error_code ec =
      platform::list_folder(path, platform::ListFolderLink::Follow, [&](const platform::ListedEntry& entry) {
        if (entry.kind == EntryKind::Regular) total = bin::sat_add(total, entry.size);
        // The count rises before the test, so the 500th entry is still added and then the listing
        // stops.
        return ++seen < kShallowEntries;
      });
  // Listing fails when the path is not a folder, for example; its own size is used then.
  if (ec) return file_size_or_zero(path);
  return total;
}

// Sums everything except folders below the path within the time budget. Reaching the deadline
// gives the partial sum so far, so the result is an estimate from below.
std::uint64_t timed_tree_size(const fs::path& path, std::chrono::nanoseconds budget) {
  platform::FileInfo info;
  if (platform::stat_path(path, info)) return 0;
  // A link at the root is followed, none below it; what cannot be listed is
  // passed over; the walk ends at the deadline.
  platform::WalkOptions options;
  options.links = platform::Links::NotFollowed;
  options.root_link = platform::Links::Followed;
  options.errors = platform::WalkErrors::Skip;
  options.deadline = platform::clock().monotonic_now() + budget;
  std::uint64_t total = 0;
  (void)platform::FolderWalk(path, options).run([&](const platform::WalkEntry& entry) {
    if (entry.kind != EntryKind::Folder) total = bin::sat_add(total, entry.size);
    return platform::WalkStep::Continue;
  });
  // A zero may mean that the walk ran out of time or could list nothing, so the direct contents
  // are tried as a second source. That step is limited by entry count, not by the budget.
  return total == 0 ? shallow_folder_size(path) : total;
}

// Visits every nested value and counts the objects whose "type" is "url", so it needs no knowledge
// of how bookmark folders are nested. A folder object holding two url objects and a subfolder with
// one more gives 3.
std::uint64_t count_bookmark_urls(const json::Value& value) {
  std::uint64_t n = 0;
  if (value.is_object()) {
    const json::Value* type = value.find("type");
    if (type != nullptr && type->is_string() && type->as_string() == "url") ++n;
    for (const json::Member& m : value.as_object()) n = bin::sat_add(n, count_bookmark_urls(m.second));
  } else if (value.is_array()) {
    for (const json::Value& v : value.as_array()) n = bin::sat_add(n, count_bookmark_urls(v));
  }
  return n;
}

std::uint64_t count_bookmark_text(std::string_view text) {
  auto parsed = json::parse(text);
  return parsed ? count_bookmark_urls(*parsed) : 0;
}

std::uint64_t count_logins_text(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed) return 0;
  const json::Value* logins = parsed->find("logins");
  return logins != nullptr && logins->is_array() ? logins->as_array().size() : 0;
}

// Reads the sections line by line and emits one entry for each section that has a Path. Path and
// IsRelative may come in either order, because an entry is emitted only when the next section
// starts or the text ends.
std::vector<ProfilesIniEntry> read_profiles_ini(std::string_view text) {
  std::vector<ProfilesIniEntry> out;
  std::optional<std::string> path;
  bool relative = true;
  auto finish = [&] {
    if (path) out.push_back(ProfilesIniEntry{std::move(*path), relative});
    // Moving the string out leaves the optional engaged, so without this reset a following section
    // with no Path would emit a stray entry.
    path.reset();
  };
  for (std::string_view raw : split(text, '\n')) {
    const std::string_view line = trim_white_space(raw);
    if (line.starts_with("[")) {
      finish();
      // Must follow finish(), which still needs the previous section's value. A section without
      // IsRelative counts as relative.
      relative = true;
    } else if (line.size() >= 5 && line.starts_with("Path=")) {
      path = std::string(line.substr(5));
    } else if (line.starts_with("IsRelative=")) {
      const std::string_view v = trim_white_space(line.substr(11));
      // Only an exact "0" marks the path as absolute; any other value leaves it relative.
      relative = !(v.size() == 1 && v[0] == '0');
    }
  }
  finish();
  return out;
}

// Builds the scan in catalogue order. An installed browser is reported only if it has a profile,
// while one that is not installed is reported as a remnant as soon as its data folder exists, even
// with no profiles in it.
BrowserDataScan discover_browser_profiles(bool full) {
  BrowserDataScan scan;
  std::uint64_t clearable = 0;
  for (const CatalogueEntry& entry : kBrowserCatalogue) {
    const fs::path base = entry.base == AppDataBase::Local ? local_appdata_dir() : roaming_appdata_dir();
    const fs::path root = base.empty() ? fs::path() : join_components(base, entry.root_relative);
    const bool installed = application_installed(entry);
    if (!installed && (root.empty() || !is_plain_folder(root))) continue;
    BrowserInstall b;
    // The catalogue's browser number is used directly as an index here, so each entry's number
    // must be a valid position in kBrowserIdentities.
    const BrowserIdentity& who = kBrowserIdentities[entry.browser];
    b.id = std::string(who.id);
    b.engine = std::string(engine_word(entry.engine));
    b.displayName = std::string(who.display_name);
    b.browser = entry.browser;
    b.engine_kind = entry.engine;
    b.remnantOnly = !installed;
    b.version = installed ? Availability{"available", "installed", std::nullopt}
                          : Availability{"unavailable", std::nullopt, std::string(kRemnantReason)};
    b.profileRoot = path_utf8(root);
    // The temporary vector lives until the end of this statement, which is long enough for the
    // span that any_process_named takes.
    b.isRunning = any_process_named(running_names(entry));
    const std::vector<fs::path> folders =
        root.empty() ? std::vector<fs::path>{}
                     : (entry.engine == BrowserEngine::Gecko ? firefox_profiles(root) : chromium_profiles(root));
    for (const fs::path& folder : folders) {
      BrowserProfile p;
      p.name = last_component_or(folder, entry.engine == BrowserEngine::Gecko ? "profile" : "Default");
      p.path = path_utf8(folder);
      p.folder = folder;
      p.dataSizes = measure(entry.engine, folder, full);
      clearable = bin::sat_add(clearable, p.dataSizes.totalClearableBytes);
      b.profiles.push_back(std::move(p));
    }
    // A browser skipped here has no profiles and so has added nothing to clearable; the total
    // still matches the browsers listed.
    if (installed && b.profiles.empty()) continue;
    scan.browsers.push_back(std::move(b));
  }
  const std::size_t n = scan.browsers.size();
  if (n == 0) {
    scan.summary = std::string(kNoBrowserData);
  } else if (full) {
    // Only a full scan has measured the caches, so only it states an amount. The divisor makes
    // 5,242,880 bytes read as 5.0 MB.
    scan.summary = fmt::format("{} browser(s) with profile data \xE2\x80\x94 ~{:.1f} MB clearable (estimate).", n,
                               static_cast<double>(clearable) / 1'048'576.0);
  } else {
    scan.summary = fmt::format("{} browser(s) with profile data.", n);
  }
  scan.ok = true;
  scan.platformNote = std::string(kBrowserPlatformNote);
  scan.scannedAt = now_rfc3339(0, false);
  return scan;
}

}  // namespace velk::care
