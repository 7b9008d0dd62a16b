#include <algorithm>
#include <deque>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "care/browser_data/browser_data.h"
#include "care/cleanup/cleanup.h"
#include "quarantine/path_guard/path_guard.h"
#include "velk/base/bytes.h"
#include "velk/base/paths.h"
#include "velk/platform/build_target.h"
#include "velk/platform/file_ops.h"
#include "velk/platform/folder_walk.h"

namespace velk::care {
namespace {

namespace fs = std::filesystem;
using platform::EntryKind;

constexpr std::uint64_t kRemovedTreeFileBudget = 1'000'000;

constexpr std::string_view kBookmarkCount = "SELECT COUNT(*) FROM moz_bookmarks";

bool has_dot_dot(const fs::path& p) {
  return std::any_of(p.begin(), p.end(), [](const fs::path& part) { return part == ".."; });
}

// Component by component: `path` lies at or below `root`.
bool begins_with(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// The root as the guard compares it; nothing when it is empty or relative,
// for such a root would be a prefix of every path.
std::optional<fs::path> guard_root(const fs::path& root) {
  if (root.empty() || !platform::is_local_absolute_path(path_utf8(root))) return std::nullopt;
  fs::path canonical;
  if (platform::canonical_path(root, canonical)) return root;
  return canonical;
}

// The database file and the journals beside it.
std::uint64_t database_footprint(const fs::path& db) {
  fs::path wal = db;
  wal += "-wal";
  fs::path journal = db;
  journal += "-journal";
  return bin::sat_add(bin::sat_add(file_size_or_zero(db), file_size_or_zero(wal)), file_size_or_zero(journal));
}

std::uint64_t freed(std::uint64_t before, std::uint64_t after) { return before > after ? before - after : 0; }

std::uint64_t tree_size(const fs::path& p) {
  std::uint64_t total = 0;
  std::uint64_t count = 0;
  budgeted_tree_size(p, total, count, kRemovedTreeFileBudget);
  return total;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

std::int64_t bookmark_count(sqlite::Connection& c) { return sqlite::query_int64(c, kBookmarkCount).value_or(0); }

Status run_history_statements(sqlite::Connection& c, bool downloads_only) {
  if (downloads_only) {
    // Places that only downloads visited and no bookmark keeps go with
    // those visits; a place with any other visit stays.
    if (Status s = c.exec("DELETE FROM moz_places WHERE id IN (SELECT place_id FROM moz_historyvisits "
                          "WHERE visit_type = 7 AND place_id IS NOT NULL) "
                          "AND id NOT IN (SELECT place_id FROM moz_historyvisits "
                          "WHERE visit_type <> 7 AND place_id IS NOT NULL) "
                          "AND id NOT IN (SELECT fk FROM moz_bookmarks WHERE fk IS NOT NULL)");
        !s) {
      return s;
    }
    if (Status s = c.exec("DELETE FROM moz_historyvisits WHERE visit_type = 7"); !s) return s;
    if (sqlite_table_exists(c, "moz_annos") && sqlite_table_exists(c, "moz_anno_attributes")) {
      return c.exec("DELETE FROM moz_annos WHERE anno_attribute_id IN (SELECT id FROM moz_anno_attributes "
                    "WHERE substr(name, 1, 10) = 'downloads/')");
    }
    return {};
  }
  if (Status s = c.exec("DELETE FROM moz_historyvisits"); !s) return s;
  if (sqlite_table_exists(c, "moz_inputhistory")) {
    if (Status s = c.exec("DELETE FROM moz_inputhistory"); !s) return s;
  }
  return c.exec("DELETE FROM moz_places WHERE id NOT IN (SELECT fk FROM moz_bookmarks WHERE fk IS NOT NULL)");
}

// The Firefox history purge inside a transaction the caller holds, which it
// rolls back on an error.
Status firefox_history_in(sqlite::Connection& c, bool downloads_only) {
  if (!sqlite_table_exists(c, "moz_places") || !sqlite_table_exists(c, "moz_historyvisits")) {
    return err("places.sqlite missing expected tables");
  }
  const std::int64_t before = bookmark_count(c);
  if (Status s = run_history_statements(c, downloads_only); !s) return err("firefox history purge: " + s.error());
  if (bookmark_count(c) != before) return err("BookmarkSafetyAbort: moz_bookmarks count changed");
  return {};
}

void record(std::vector<std::string>& cleared, std::string_view category) { cleared.emplace_back(category); }

struct ProfileRun {
  ProfileOutcome out;

  void issue(PurgeIssueKind kind, std::optional<std::string> who, std::string detail) {
    out.issues.push_back(PurgeIssue{kind, std::move(who), std::move(detail)});
  }
};

}  // namespace

bool is_never_touch_name(const fs::path& path) {
  const std::string name = path_utf8(path.filename());
  return name == "Bookmarks" || name == "Bookmarks.bak" || name == "Bookmarks.plist" || name == "Extensions";
}

Status reject_path_outside_profile(const fs::path& path) {
  const std::string shown = path_utf8(path);
  if (has_dot_dot(path)) return err("PathRejected: traversal in " + shown);
  if (quarantine::is_protected_path(shown)) return err("PathRejected: forbidden " + shown);
  if (is_never_touch_name(path)) return err("PathRejected: never-touch " + shown);
  fs::path canonical;
  if (platform::canonical_path(path, canonical)) canonical = path;
  if (has_dot_dot(canonical) || quarantine::is_protected_path(path_utf8(canonical))) {
    return err("PathRejected: forbidden after canonicalize " + path_utf8(canonical));
  }
  for (const fs::path& root : {local_appdata_dir(), roaming_appdata_dir()}) {
    if (auto r = guard_root(root); r && begins_with(canonical, *r)) return {};
  }
  return err("PathRejected: outside LOCALAPPDATA/APPDATA " + shown);
}

Result<sqlite::Connection> open_browser_db_rw(const fs::path& path) {
  if (is_never_touch_name(path)) return err("refused: never-touch file " + path_utf8(path));
  auto c = sqlite::Connection::open(path, sqlite::OpenMode::ReadWrite);
  if (!c) return err("open " + path_utf8(path) + ": " + c.error());
  return std::move(*c);
}

Status sqlite_vacuum(sqlite::Connection& connection, std::span<const std::string_view> tables) {
  {
    auto tx = sqlite::Transaction::begin(connection);
    if (!tx) return err("BEGIN IMMEDIATE: " + tx.error());
    for (std::string_view table : tables) {
      if (!sqlite_table_exists(connection, table)) continue;
      if (Status s = connection.exec("DELETE FROM " + sqlite::quote_identifier(table)); !s) {
        return err("DELETE " + std::string(table) + ": " + s.error());
      }
    }
    if (Status s = tx->commit(); !s) return err("COMMIT: " + s.error());
  }
  (void)connection.exec("VACUUM;");
  return {};
}

Status firefox_history_purge(const fs::path& places, bool downloads_only) {
  auto connection = open_browser_db_rw(places);
  if (!connection) return err(connection.error());
  auto tx = sqlite::Transaction::begin(*connection);
  if (!tx) return err("firefox history purge: " + tx.error());
  if (Status s = firefox_history_in(*connection, downloads_only); !s) return s;
  if (Status s = tx->commit(); !s) return err("firefox history purge: " + s.error());
  (void)connection->exec("VACUUM;");
  return {};
}

Result<std::uint64_t> clear_cache_path(const fs::path& path) {
  EntryKind kind = EntryKind::Missing;
  if (platform::entry_kind(path, kind) || kind == EntryKind::Missing) return std::uint64_t{0};
  const fs::path name = path.filename();
  if (kind == EntryKind::Link || kind == EntryKind::Regular || kind == EntryKind::Other) {
    // A link in place of the cache goes itself; nothing below what it
    // names is touched.
    if (is_never_touch_name(path)) return err("PathRejected: never-touch " + path_utf8(path));
    if (Status s = reject_path_outside_profile(path.parent_path()); !s) return err(s.error());
    fs::path parent;
    if (platform::canonical_path(path.parent_path(), parent)) parent = path.parent_path();
    platform::OpenedDir dir = platform::open_dir_nofollow(parent);
    if (!dir.ok()) return err(dir.error.message());
    const std::uint64_t size = kind == EntryKind::Link ? 0 : file_size_or_zero(path);
    if (std::error_code ec = platform::remove_at(dir.dir, name)) return err(ec.message());
    return size;
  }
  if (Status s = reject_path_outside_profile(path); !s) return err(s.error());
  fs::path folder;
  if (platform::canonical_path(path, folder)) folder = path;
  platform::OpenedDir dir = platform::open_dir_nofollow(folder);
  if (!dir.ok()) return err(dir.error.message());
  std::vector<platform::ListedEntry> entries;
  if (std::error_code ec = platform::list_dir_at(dir.dir, entries)) return err(ec.message());
  std::uint64_t removed = 0;
  for (const platform::ListedEntry& entry : entries) {
    const fs::path full = folder / entry.name;
    if (is_never_touch_name(entry.name)) continue;
    if (entry.kind == EntryKind::Link) {
      (void)platform::remove_at(dir.dir, entry.name);
      continue;
    }
    if (!reject_path_outside_profile(full)) continue;
    if (entry.kind == EntryKind::Folder) {
      const std::uint64_t before = tree_size(full);
      const std::error_code ec = platform::remove_tree_at(dir.dir, entry.name);
      removed = bin::sat_add(removed, ec ? freed(before, tree_size(full)) : before);
    } else if (!platform::remove_at(dir.dir, entry.name)) {
      removed = bin::sat_add(removed, entry.size);
    }
  }
  return removed;
}

std::vector<std::string> category_names(std::span<const PurgeCategory> categories) {
  std::vector<std::string> out;
  out.reserve(categories.size());
  for (PurgeCategory c : categories) out.emplace_back(kCategoryWords[static_cast<std::size_t>(c)]);
  return out;
}

bool category_not_cleared(std::span<const std::string> cleared, PurgeCategory category) {
  const std::string_view word = kCategoryWords[static_cast<std::size_t>(category)];
  return std::find(cleared.begin(), cleared.end(), word) == cleared.end();
}

namespace {

// The targets of one engine.
std::span<const PurgeTarget> targets_of(BrowserEngine engine) {
  if (engine == BrowserEngine::Gecko) return kFirefoxPurgeTargets;
  return kChromiumPurgeTargets;
}

// Whether the real location `real` of an open file lies below the folder
// `folder`. On Windows the two come in different forms (the canonical path
// in its "\\?\" form, the open file's without it) and names match in any
// case, so there they are compared as the path guard compares them.
bool lies_below(const fs::path& real, const fs::path& folder) {
  if (platform::build_target().os == "windows") {
    const std::string r = quarantine::normalize_guard_path(path_utf8(real));
    std::string f = quarantine::normalize_guard_path(path_utf8(folder));
    if (!f.ends_with('\\')) f += '\\';
    return r.size() > f.size() && r.starts_with(f);
  }
  return begins_with(real, folder) && real != folder;
}

bool is_database(TargetKind kind) { return kind == TargetKind::Table || kind == TargetKind::Places; }

// A failure of a database that another program holds: its lock, or (on
// Windows) a file that cannot be opened while the browser has it open.
bool held_by_another(std::string_view error) { return contains_any(error, {"locked", "busy", "unable to open"}); }

// One database of the profile, held for the purge: opened for writing and
// locked so that nobody else can read or write it until it is committed.
struct HeldDatabase {
  fs::path path;
  std::string_view file;
  std::optional<sqlite::Connection> connection;
  std::optional<sqlite::Transaction> transaction;
  std::uint64_t before = 0;
  bool failed = false;
};

}  // namespace

Status own_database(const fs::path& profile, const fs::path& db) {
  const std::string shown = path_utf8(db);
  const std::string refused = "refused: " + shown + " is a link";
  platform::OpenedFile f = platform::open_regular_for_read(db, platform::LinkAtPath::Refuse);
  if (f.error == std::errc::too_many_symbolic_link_levels) return err(refused);
  if (!f.ok()) return err("open " + shown + ": " + f.error.message());
  platform::FileInfo info;
  if (std::error_code ec = platform::stat_fd(f.fd.get(), info)) return err("open " + shown + ": " + ec.message());
  if (info.links > 1) return err(refused);
  fs::path real;
  fs::path folder;
  if (platform::real_path_of(f.fd.get(), real) || platform::canonical_path(profile, folder)) return err(refused);
  if (!lies_below(real, folder)) return err(refused);
  return {};
}

Result<ProfileOutcome> purge_profile(BrowserEngine engine, std::string_view browser, const fs::path& profile,
                                     std::span<const PurgeCategory> categories, bool confirmed) {
  if (Status s = reject_path_outside_profile(profile); !s) return err(s.error());
  auto wants = [&](PurgeCategory c) { return std::find(categories.begin(), categories.end(), c) != categories.end(); };
  const bool history = wants(PurgeCategory::History);
  const bool passwords = wants(PurgeCategory::Passwords);
  // Issues of Firefox's places.sqlite name the browser; all others none.
  auto who_of = [&](std::string_view file) -> std::optional<std::string> {
    if (engine == BrowserEngine::Gecko && file == "places.sqlite") return std::string(browser);
    return std::nullopt;
  };
  ProfileRun run;

  // The targets this request reaches, in the order of the engine's list.
  std::vector<const PurgeTarget*> chosen;
  for (const PurgeTarget& t : targets_of(engine)) {
    if (!wants(t.category) || (t.with_passwords && !passwords)) continue;
    // One Firefox history purge covers the downloads as well.
    if (t.kind == TargetKind::Places && t.category == PurgeCategory::DownloadHistory && history) continue;
    const fs::path path = join_components(profile, t.file);
    // A database counts when it leads somewhere; any other target when
    // anything is at its path, a dangling link too.
    const bool there =
        platform::exists(path, is_database(t.kind) ? platform::Links::Followed : platform::Links::NotFollowed);
    if (there) chosen.push_back(&t);
  }
  // A category is cleared when every one of its targets was.
  std::vector<PurgeCategory> reached;
  std::vector<PurgeCategory> failed;
  for (const PurgeTarget* t : chosen) reached.push_back(t->category);
  auto fail = [&](PurgeCategory c) { failed.push_back(c); };
  auto finish = [&] {
    for (PurgeCategory c : reached) {
      if (std::find(failed.begin(), failed.end(), c) == failed.end()) {
        record(run.out.cleared, kCategoryWords[static_cast<std::size_t>(c)]);
      }
    }
    std::sort(run.out.cleared.begin(), run.out.cleared.end());
    run.out.cleared.erase(std::unique(run.out.cleared.begin(), run.out.cleared.end()), run.out.cleared.end());
    return std::move(run.out);
  };
  auto fail_file = [&](std::string_view file) {
    for (const PurgeTarget* t : chosen) {
      if (is_database(t->kind) && t->file == file) fail(t->category);
    }
  };
  if (!confirmed) return finish();

  // 1. Every database first: each must be the profile's own file, and each
  // is opened and locked. A database that another program holds means the
  // browser is still at work on this profile: nothing of it is changed.
  // A deque: each transaction keeps the address of its connection.
  std::deque<HeldDatabase> held;
  for (const PurgeTarget* t : chosen) {
    if (!is_database(t->kind)) continue;
    if (std::any_of(held.begin(), held.end(), [&](const HeldDatabase& h) { return h.file == t->file; })) continue;
    HeldDatabase& h = held.emplace_back();
    h.file = t->file;
    h.path = join_components(profile, t->file);
    if (Status s = own_database(profile, h.path); !s) {
      h.failed = true;
      run.issue(s.error().starts_with("refused: ") ? PurgeIssueKind::PathRejected : PurgeIssueKind::Other,
                who_of(h.file), s.error());
      fail_file(h.file);
      continue;
    }
    h.before = database_footprint(h.path);
    auto c = open_browser_db_rw(h.path);
    std::string problem;
    if (c) {
      h.connection.emplace(std::move(*c));
      auto tx = sqlite::Transaction::begin_exclusive(*h.connection);
      if (tx) {
        h.transaction.emplace(std::move(*tx));
        continue;
      }
      problem = path_utf8(h.path) + ": " + tx.error();
    } else {
      problem = c.error();
    }
    if (held_by_another(problem)) {
      ProfileOutcome busy;
      busy.issues = std::move(run.out.issues);
      busy.issues.push_back(PurgeIssue{PurgeIssueKind::BrowserStillRunning, who_of(h.file),
                                       "browser still running: " + problem + " (nothing of this profile was changed)"});
      return busy;
    }
    h.failed = true;
    run.issue(PurgeIssueKind::Other, who_of(h.file), problem);
    fail_file(h.file);
  }

  // 2. The rows, each database inside its own transaction.
  auto holder = [&](std::string_view file) -> HeldDatabase* {
    for (HeldDatabase& h : held) {
      if (h.file == file && !h.failed) return &h;
    }
    return nullptr;
  };
  for (const PurgeTarget* t : chosen) {
    if (!is_database(t->kind)) continue;
    HeldDatabase* h = holder(t->file);
    if (h == nullptr) continue;
    Status s;
    if (t->kind == TargetKind::Places) {
      s = firefox_history_in(*h->connection, t->category == PurgeCategory::DownloadHistory);
    } else if (sqlite_table_exists(*h->connection, t->table)) {
      std::string sql = "DELETE FROM " + sqlite::quote_identifier(t->table);
      if (!t->keep.empty()) sql += " WHERE NOT (" + std::string(t->keep) + ")";
      if (Status d = h->connection->exec(sql); !d) s = err("DELETE " + std::string(t->table) + ": " + d.error());
    }
    if (s) continue;
    h->transaction.reset();  // rolled back
    h->failed = true;
    const bool abort = s.error().find("BookmarkSafetyAbort") != std::string::npos;
    run.issue(abort ? PurgeIssueKind::BookmarkSafetyAbort : PurgeIssueKind::Other, who_of(t->file), s.error());
    fail_file(t->file);
  }
  for (HeldDatabase& h : held) {
    if (h.failed) continue;
    if (Status s = h.transaction->commit(); !s) {
      h.failed = true;
      run.issue(PurgeIssueKind::Other, who_of(h.file), "COMMIT " + path_utf8(h.path) + ": " + s.error());
      fail_file(h.file);
      continue;
    }
    (void)h.connection->exec("VACUUM;");
    h.connection.reset();
    run.out.bytes = bin::sat_add(run.out.bytes, freed(h.before, database_footprint(h.path)));
  }
  held.clear();

  // 3. The folders and files.
  for (const PurgeTarget* t : chosen) {
    if (is_database(t->kind)) continue;
    auto done = clear_cache_path(join_components(profile, t->file));
    if (!done) {
      run.issue(PurgeIssueKind::Other, std::nullopt, done.error());
      fail(t->category);
      continue;
    }
    run.out.bytes = bin::sat_add(run.out.bytes, *done);
  }
  return finish();
}

}  // namespace velk::care
