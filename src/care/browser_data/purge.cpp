#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "care/browser_data/browser_data.h"
#include "care/cleanup/cleanup.h"
#include "quarantine/path_guard/path_guard.h"
#include "velk/base/paths.h"
#include "velk/platform/file_ops.h"

namespace velk::care {
namespace {

namespace fs = std::filesystem;
using platform::EntryKind;

constexpr std::uint64_t kRemovedTreeFileBudget = 1'000'000;

constexpr std::array<std::string_view, 5> kChromiumHistoryTables = {"urls", "visits", "keyword_search_terms",
                                                                    "segments", "segment_usage"};
constexpr std::array<std::string_view, 2> kChromiumDownloadTables = {"downloads", "downloads_url_chains"};
constexpr std::array<std::string_view, 6> kChromiumAutofillTables = {
    "autofill",       "autofill_profiles",       "autofill_profile_names", "autofill_profile_emails",
    "autofill_profile_phones", "autofill_profile_addresses"};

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

bool present(const fs::path& p) {
  platform::FileInfo info;
  return !platform::stat_path(p, info);
}

bool is_link(const fs::path& p) {
  EntryKind kind = EntryKind::Missing;
  return !platform::entry_kind(p, kind) && kind == EntryKind::Link;
}

// The database file and the journals beside it.
std::uint64_t database_footprint(const fs::path& db) {
  fs::path wal = db;
  wal += "-wal";
  fs::path journal = db;
  journal += "-journal";
  return size_sum(size_sum(file_size_or_zero(db), file_size_or_zero(wal)), file_size_or_zero(journal));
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

// One database target: opened, purged by `work`, closed, and its decrease
// measured once the connection is gone.
template <class F>
Result<std::uint64_t> purge_database(const fs::path& path, F&& work) {
  const std::uint64_t before = database_footprint(path);
  {
    auto connection = open_browser_db_rw(path);
    if (!connection) return err(connection.error());
    if (Status s = work(*connection); !s) return err(s.error());
  }
  return freed(before, database_footprint(path));
}

Status purge_tables(const fs::path& path, std::span<const std::string_view> tables, std::uint64_t& bytes) {
  auto done = purge_database(path, [&](sqlite::Connection& c) { return sqlite_vacuum(c, tables); });
  if (!done) return err(done.error());
  bytes = *done;
  return {};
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

Status firefox_history_in(sqlite::Connection& c, bool downloads_only) {
  if (!sqlite_table_exists(c, "moz_places") || !sqlite_table_exists(c, "moz_historyvisits")) {
    return err("places.sqlite missing expected tables");
  }
  auto tx = sqlite::Transaction::begin(c);
  if (!tx) return err("firefox history purge: " + tx.error());
  const std::int64_t before = bookmark_count(c);
  if (Status s = run_history_statements(c, downloads_only); !s) return err("firefox history purge: " + s.error());
  if (bookmark_count(c) != before) {
    tx->rollback();
    return err("BookmarkSafetyAbort: moz_bookmarks count changed");
  }
  if (Status s = tx->commit(); !s) return err("firefox history purge: " + s.error());
  (void)c.exec("VACUUM;");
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
  return firefox_history_in(*connection, downloads_only);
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
      removed = size_sum(removed, ec ? freed(before, tree_size(full)) : before);
    } else if (!platform::remove_at(dir.dir, entry.name)) {
      removed = size_sum(removed, entry.size);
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

Result<ProfileOutcome> purge_profile(BrowserEngine engine, std::string_view browser, const fs::path& profile,
                                     std::span<const PurgeCategory> categories, bool confirmed) {
  if (Status s = reject_path_outside_profile(profile); !s) return err(s.error());
  auto wants = [&](PurgeCategory c) { return std::find(categories.begin(), categories.end(), c) != categories.end(); };
  const bool history = wants(PurgeCategory::History);
  const bool downloads = wants(PurgeCategory::DownloadHistory);
  ProfileRun run;
  std::vector<std::string>& cleared = run.out.cleared;

  // A database target: the tables purged in one transaction.
  auto tables_target = [&](const fs::path& db, std::span<const std::string_view> tables,
                           std::initializer_list<std::string_view> records, auto classify) {
    if (!present(db)) return;
    if (confirmed) {
      std::uint64_t bytes = 0;
      if (Status s = purge_tables(db, tables, bytes); !s) {
        classify(s.error());
        return;
      }
      run.out.bytes = size_sum(run.out.bytes, bytes);
    }
    for (std::string_view r : records) record(cleared, r);
  };
  auto other_issue = [&](const std::string& detail) { run.issue(PurgeIssueKind::Other, std::nullopt, detail); };
  auto cache_target = [&](const fs::path& folder) {
    if (!present(folder) && !is_link(folder)) return;
    if (confirmed) {
      auto done = clear_cache_path(folder);
      if (!done) {
        other_issue(done.error());
        return;
      }
      run.out.bytes = size_sum(run.out.bytes, *done);
    }
    record(cleared, "cache");
  };

  if (engine == BrowserEngine::Chromium) {
    if (history || downloads) {
      std::vector<std::string_view> tables;
      if (history) tables.insert(tables.end(), kChromiumHistoryTables.begin(), kChromiumHistoryTables.end());
      if (downloads) tables.insert(tables.end(), kChromiumDownloadTables.begin(), kChromiumDownloadTables.end());
      std::initializer_list<std::string_view> both = {"history", "downloadHistory"};
      std::initializer_list<std::string_view> only = {"history"};
      tables_target(profile / "History", tables, downloads ? both : only, [&](const std::string& e) {
        const bool running = contains_any(e, {"locked", "busy", "unable to open"});
        run.issue(running ? PurgeIssueKind::BrowserStillRunning : PurgeIssueKind::Other, std::nullopt, e);
      });
    }
    if (wants(PurgeCategory::Cookies)) {
      static constexpr std::array<std::string_view, 1> kCookies = {"cookies"};
      for (const fs::path& db : {profile / "Cookies", profile / "Network" / "Cookies"}) {
        tables_target(db, kCookies, {"cookies"}, [&](const std::string& e) {
          const bool running = contains_any(e, {"locked", "busy"});
          run.issue(running ? PurgeIssueKind::BrowserStillRunning : PurgeIssueKind::Other, std::nullopt, e);
        });
      }
    }
    if (wants(PurgeCategory::Autofill)) {
      std::vector<std::string_view> tables(kChromiumAutofillTables.begin(), kChromiumAutofillTables.end());
      if (wants(PurgeCategory::Passwords)) tables.push_back("credit_cards");
      tables_target(profile / "Web Data", tables, {"autofill"}, other_issue);
    }
    if (wants(PurgeCategory::Passwords)) {
      static constexpr std::array<std::string_view, 2> kLogins = {"logins", "stats"};
      tables_target(profile / "Login Data", kLogins, {"passwords"}, other_issue);
    }
    if (wants(PurgeCategory::Cache)) {
      for (std::string_view relative : kChromiumCacheFolders) cache_target(join_components(profile, relative));
    }
  } else {
    const fs::path places = profile / "places.sqlite";
    if ((history || downloads) && exists(places)) {
      bool ok = true;
      if (confirmed) {
        auto done = purge_database(places, [&](sqlite::Connection& c) { return firefox_history_in(c, !history); });
        if (!done) {
          ok = false;
          const bool abort = done.error().find("BookmarkSafetyAbort") != std::string::npos;
          run.issue(abort ? PurgeIssueKind::BookmarkSafetyAbort : PurgeIssueKind::Other, std::string(browser),
                    done.error());
        } else {
          run.out.bytes = size_sum(run.out.bytes, *done);
        }
      }
      if (ok) record(cleared, history ? "history" : "downloadHistory");
    }
    if (wants(PurgeCategory::Cookies)) {
      static constexpr std::array<std::string_view, 1> kMozCookies = {"moz_cookies"};
      tables_target(profile / "cookies.sqlite", kMozCookies, {"cookies"}, other_issue);
    }
    if (wants(PurgeCategory::Autofill)) {
      static constexpr std::array<std::string_view, 1> kForms = {"moz_formhistory"};
      tables_target(profile / "formhistory.sqlite", kForms, {"autofill"}, other_issue);
    }
    if (wants(PurgeCategory::Cache)) cache_target(profile / "cache2");
    if (wants(PurgeCategory::Passwords)) {
      for (const fs::path& file : {profile / "logins.json", profile / "key4.db"}) {
        if (!present(file)) continue;
        if (confirmed) {
          const std::uint64_t size = file_size_or_zero(file);
          if (std::error_code ec = platform::remove_file(file)) {
            other_issue(ec.message());
            continue;
          }
          run.out.bytes = size_sum(run.out.bytes, size);
        }
        record(cleared, "passwords");
      }
    }
  }
  std::sort(cleared.begin(), cleared.end());
  cleared.erase(std::unique(cleared.begin(), cleared.end()), cleared.end());
  return std::move(run.out);
}

}  // namespace velk::care
