// Browser data of this Windows account: the Chromium-family browsers and
// Firefox, their profiles and what each data category occupies, and the
// purge of chosen categories inside the browsers' own SQLite databases and
// cache folders.
//
// Discovery only reads: databases are opened read-only, rows are counted,
// and no password, cookie value or history entry is ever read. The purge
// changes each database inside one transaction, never opens or deletes a
// bookmark file, and keeps every target inside LOCALAPPDATA or APPDATA.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/sqlite/sqlite.h"
#include "velk/base/json/codec.h"
#include "velk/base/json/value.h"
#include "velk/base/result.h"
#include "velk/platform/process_table.h"

namespace velk::care {

// ---- Catalogue --------------------------------------------------------------

enum class BrowserEngine : std::uint8_t { Chromium, Gecko };

std::string_view engine_word(BrowserEngine engine);

struct BrowserIdentity {
  std::string_view id;
  std::string_view display_name;
};

// The eight browsers the system knows, in their fixed order.
inline constexpr std::array<BrowserIdentity, 8> kBrowserIdentities = {{{"chrome", "Google Chrome"},
                                                                       {"edge", "Microsoft Edge"},
                                                                       {"firefox", "Mozilla Firefox"},
                                                                       {"safari", "Safari"},
                                                                       {"brave", "Brave"},
                                                                       {"opera", "Opera"},
                                                                       {"arc", "Arc"},
                                                                       {"vivaldi", "Vivaldi"}}};

enum class AppDataBase : std::uint8_t { Local, Roaming };

// One browser that has a Windows location. Relative paths are "\"-separated.
struct CatalogueEntry {
  std::size_t browser;  // index into kBrowserIdentities
  BrowserEngine engine;
  AppDataBase base;
  std::string_view root_relative;
  std::string_view app_relative;
  std::array<std::string_view, 2> process_names;
  // The name of its program on this host when the build is not for Windows
  // (Debian's packages), else empty.
  std::string_view host_process_name = {};
};

inline constexpr std::array<CatalogueEntry, 6> kBrowserCatalogue = {{
    {0, BrowserEngine::Chromium, AppDataBase::Local, "Google\\Chrome\\User Data", "Google\\Chrome\\Application\\chrome.exe",
     {"chrome.exe", "chrome"}, "chromium"},
    {1, BrowserEngine::Chromium, AppDataBase::Local, "Microsoft\\Edge\\User Data",
     "Microsoft\\Edge\\Application\\msedge.exe", {"msedge.exe", "msedge"}},
    {2, BrowserEngine::Gecko, AppDataBase::Roaming, "Mozilla\\Firefox", "Mozilla Firefox\\firefox.exe",
     {"firefox.exe", "firefox"}, "firefox-esr"},
    {4, BrowserEngine::Chromium, AppDataBase::Local, "BraveSoftware\\Brave-Browser\\User Data",
     "BraveSoftware\\Brave-Browser\\Application\\brave.exe", {"brave.exe", "brave"}},
    {5, BrowserEngine::Chromium, AppDataBase::Roaming, "Opera Software\\Opera Stable", "Opera\\opera.exe",
     {"opera.exe", "opera"}},
    {7, BrowserEngine::Chromium, AppDataBase::Local, "Vivaldi\\User Data", "Vivaldi\\Application\\vivaldi.exe",
     {"vivaldi.exe", "vivaldi"}},
}};

// The cache folders of a Chromium profile, in the order they are sized and
// emptied ("\"-separated).
inline constexpr std::array<std::string_view, 6> kChromiumCacheFolders = {
    "Cache", "Code Cache", "GPUCache", "Service Worker\\CacheStorage", "GCM Store", "blob_storage"};

// The catalogue entry of a browser, by its index; nothing for Safari and Arc.
const CatalogueEntry* catalogue_entry(std::size_t browser);

// ---- Records ----------------------------------------------------------------

// A three-state text value: "available" with `value`, else `reason`.
struct Availability {
  std::string state;
  std::optional<std::string> value;
  std::optional<std::string> reason;
  bool operator==(const Availability&) const = default;
};

struct ProfileDataSizes {
  std::uint64_t historyBytes = 0;
  std::uint64_t cookiesBytes = 0;
  std::uint64_t cacheBytes = 0;
  std::uint64_t downloadHistoryEntries = 0;
  std::uint64_t autofillBytes = 0;
  std::uint64_t passwordEntries = 0;
  std::uint64_t bookmarkEntries = 0;
  std::uint64_t totalClearableBytes = 0;
  bool operator==(const ProfileDataSizes&) const = default;
};

struct BrowserProfile {
  std::string name;
  std::string path;  // display form of `folder`
  ProfileDataSizes dataSizes;
  std::filesystem::path folder;
};

struct BrowserInstall {
  std::string id;
  std::string engine;
  std::string displayName;
  Availability version;
  std::string profileRoot;
  std::vector<BrowserProfile> profiles;
  bool isRunning = false;
  bool remnantOnly = false;
  bool passwordsStructurallySafe = false;
  std::size_t browser = 0;  // index into kBrowserIdentities
  BrowserEngine engine_kind = BrowserEngine::Chromium;
};

struct BrowserDataScan {
  bool ok = true;
  std::string summary;
  std::string platformNote;
  std::vector<BrowserInstall> browsers;
  std::string scannedAt;
};

inline constexpr std::string_view kBrowserPlatformNote =
    "Windows: Chromium/Firefox selective purge (ConfirmModal). Passwords counted never read; bookmarks never "
    "cleared. Safari NotApplicable.";
inline constexpr std::string_view kNoBrowserData = "No Chromium/Firefox profile data found under LOCALAPPDATA / APPDATA.";
inline constexpr std::string_view kRemnantReason = "Remnant profile data \xE2\x80\x94 browser app not found under Program Files";

// ---- Discovery --------------------------------------------------------------

// LOCALAPPDATA and APPDATA from the folders facility.
std::filesystem::path local_appdata_dir();
std::filesystem::path roaming_appdata_dir();

// Full mode also sizes cache folders and counts downloads, logins and
// bookmarks; quick mode measures single files only. Never fails.
BrowserDataScan discover_browser_profiles(bool full);

// Whether a process name matches a target: equal after ASCII lower-casing,
// or equal once a trailing ".exe" is dropped from whichever ends with it.
bool process_name_matches(std::string_view process, std::string_view target);
// Whether a running process of this user (the process table's owner is
// the user this process runs as) matches one of `names`. Other users'
// browsers neither block this user's purge nor can be ended by it.
bool any_process_named(std::span<const std::string_view> names);
// The process names a browser runs under on this build: its two catalogue
// names, and where the build is not for Windows its host name as well.
std::vector<std::string_view> running_names(const CatalogueEntry& entry);
// Whether `p` is a process of the user this process runs as.
bool is_own_process(const platform::ProcessEntry& p);

bool sqlite_table_exists(sqlite::Connection& connection, std::string_view table);
// The row count of `table` in the database at `path`, opened read-only; 0
// when the database cannot be opened or read or lacks the table.
std::uint64_t sqlite_open_readonly(const std::filesystem::path& path, std::string_view table);

std::uint64_t file_size_or_zero(const std::filesystem::path& path);
// The size of a folder tree walked until `budget` runs out (links not
// followed); the shallow size when the walk summed nothing.
std::uint64_t timed_tree_size(const std::filesystem::path& path, std::chrono::nanoseconds budget);
// The plain files among the first 500 entries of a folder.
std::uint64_t shallow_folder_size(const std::filesystem::path& path);

// The objects at any depth with "type": "url".
std::uint64_t count_bookmark_urls(const json::Value& value);
// count_bookmark_urls over a "Bookmarks" text; 0 when it does not parse.
std::uint64_t count_bookmark_text(std::string_view text);
// The length of the top-level "logins" array of a "logins.json" text; 0
// when there is none or the text does not parse.
std::uint64_t count_logins_text(std::string_view text);

// One profile section of a profiles.ini text, in file order.
struct ProfilesIniEntry {
  std::string path;
  bool relative = true;
  bool operator==(const ProfilesIniEntry&) const = default;
};
std::vector<ProfilesIniEntry> read_profiles_ini(std::string_view text);

// The bounded read of another program's file (64 MiB at most).
inline constexpr std::uint64_t kForeignFileLimit = 64ull * 1024 * 1024;

// ---- Purge operations -------------------------------------------------------

enum class PurgeCategory : std::uint8_t { History, Cache, Cookies, DownloadHistory, Autofill, Passwords };
inline constexpr std::array<std::string_view, 6> kCategoryWords = {"history",         "cache",    "cookies",
                                                                   "downloadHistory", "autofill", "passwords"};

// What a purge does to one target of a category.
enum class TargetKind : std::uint8_t {
  Table,   // deletes every row of `table` in the database `file`, when the table exists
  Places,  // the Firefox history purge of "places.sqlite" (bookmarked places stay)
  Folder,  // empties the folder `file`; the folder itself stays
  File,    // deletes the file `file`
};

// One target of a category, below the profile folder ("\"-separated). A
// target that does not exist is skipped, so that profiles of older and newer
// browser versions are purged alike.
struct PurgeTarget {
  PurgeCategory category;
  TargetKind kind;
  std::string_view file;
  std::string_view table;      // Table targets only
  // Table targets: the rows that stay, as an SQL condition of this table
  // ("" when every row goes). Fixed text of this list, never from a file.
  std::string_view keep;
  bool with_passwords = false; // only when passwords are requested as well
  std::string_view why;
};

// Where today's Chromium-family browsers (Chrome, Edge, Brave, Opera,
// Vivaldi, Chromium) keep each category, in the order they are handled.
inline constexpr PurgeTarget kChromiumPurgeTargets[] = {
    {PurgeCategory::History, TargetKind::Table, "History", "urls", "", false, "every visited address"},
    {PurgeCategory::History, TargetKind::Table, "History", "visits", "", false, "each visit of an address"},
    {PurgeCategory::History, TargetKind::Table, "History", "visit_source", "", false, "where each visit came from"},
    {PurgeCategory::History, TargetKind::Table, "History", "keyword_search_terms", "", false, "searches typed"},
    {PurgeCategory::History, TargetKind::Table, "History", "segments", "", false, "most-visited groupings of addresses"},
    {PurgeCategory::History, TargetKind::Table, "History", "segment_usage", "", false, "visit counts of those groupings"},
    {PurgeCategory::History, TargetKind::Table, "History", "visited_links", "", false, "links shown as visited"},
    {PurgeCategory::History, TargetKind::Table, "History", "clusters", "", false, "visits grouped into journeys"},
    {PurgeCategory::History, TargetKind::Table, "History", "clusters_and_visits", "", false, "the visits of each journey"},
    {PurgeCategory::History, TargetKind::Table, "History", "cluster_keywords", "", false, "words of each journey"},
    {PurgeCategory::History, TargetKind::Table, "History", "cluster_visit_duplicates", "", false, "repeated visits of a journey"},
    {PurgeCategory::History, TargetKind::Table, "History", "content_annotations", "", false, "what each visited page held"},
    {PurgeCategory::History, TargetKind::Table, "History", "context_annotations", "", false, "how each page was visited"},
    {PurgeCategory::History, TargetKind::Table, "History", "journeys", "", false, "journeys of visits"},
    {PurgeCategory::History, TargetKind::Table, "History", "journey_history_entries", "", false, "the visits of each journey"},
    {PurgeCategory::History, TargetKind::Table, "History", "journey_continuation_queries", "", false, "searches of journeys"},
    {PurgeCategory::History, TargetKind::Table, "Favicons", "icon_mapping", "", false, "the address of each page with an icon"},
    {PurgeCategory::History, TargetKind::Table, "Favicons", "favicons", "", false, "the icons' own addresses"},
    {PurgeCategory::History, TargetKind::Table, "Favicons", "favicon_bitmaps", "", false, "the icons of visited pages"},
    {PurgeCategory::History, TargetKind::Table, "Top Sites", "top_sites", "", false, "the most visited addresses"},
    {PurgeCategory::History, TargetKind::Table, "Shortcuts", "omni_box_shortcuts", "", false, "addresses chosen in the address bar"},
    {PurgeCategory::History, TargetKind::Table, "Network Action Predictor", "network_action_predictor", "", false,
     "addresses typed in the address bar"},
    {PurgeCategory::History, TargetKind::Table, "Network Action Predictor", "resource_prefetch_predictor_host_redirect",
     "", false, "hosts visited"},
    {PurgeCategory::History, TargetKind::Table, "Network Action Predictor", "resource_prefetch_predictor_origin", "", false,
     "origins visited"},
    {PurgeCategory::History, TargetKind::Table, "Network Action Predictor", "lcp_critical_path_predictor", "", false,
     "pages visited"},
    {PurgeCategory::History, TargetKind::Folder, "Sessions", "", "", false, "the open and recently closed tabs"},
    {PurgeCategory::History, TargetKind::Folder, "Sessions_Encrypted", "", "", false, "the same tabs, encrypted"},
    {PurgeCategory::History, TargetKind::File, "Current Session", "", "", false, "the tabs (older versions)"},
    {PurgeCategory::History, TargetKind::File, "Current Tabs", "", "", false, "the tabs (older versions)"},
    {PurgeCategory::History, TargetKind::File, "Last Session", "", "", false, "the tabs (older versions)"},
    {PurgeCategory::History, TargetKind::File, "Last Tabs", "", "", false, "the tabs (older versions)"},
    {PurgeCategory::DownloadHistory, TargetKind::Table, "History", "downloads", "", false, "each download"},
    {PurgeCategory::DownloadHistory, TargetKind::Table, "History", "downloads_url_chains", "", false,
     "the addresses of each download"},
    {PurgeCategory::DownloadHistory, TargetKind::Table, "History", "downloads_slices", "", false, "parts of downloads"},
    {PurgeCategory::DownloadHistory, TargetKind::Folder, "shared_proto_db", "", "", false,
     "the browser's second copy of the downloads, from which it restores them (a store it rebuilds; its other "
     "entries are shopping and feature hints drawn from browsing)"},
    {PurgeCategory::Cookies, TargetKind::Table, "Cookies", "cookies", "", false, "cookies (older versions)"},
    {PurgeCategory::Cookies, TargetKind::Table, "Network\\Cookies", "cookies", "", false, "cookies"},
    {PurgeCategory::Autofill, TargetKind::Table, "Web Data", "autofill", "", false, "form entries"},
    {PurgeCategory::Autofill, TargetKind::Table, "Web Data", "autocomplete", "", false, "form entries (newer versions)"},
    {PurgeCategory::Autofill, TargetKind::Table, "Web Data", "addresses", "", false, "saved addresses"},
    {PurgeCategory::Autofill, TargetKind::Table, "Web Data", "address_type_tokens", "", false,
     "the parts of saved addresses: name, e-mail, street, town"},
    {PurgeCategory::Autofill, TargetKind::Table, "Web Data", "local_addresses", "", false, "saved addresses"},
    {PurgeCategory::Autofill, TargetKind::Table, "Web Data", "local_addresses_type_tokens", "", false,
     "the parts of saved addresses"},
    {PurgeCategory::Autofill, TargetKind::Table, "Web Data", "contact_info", "", false, "saved contact details"},
    {PurgeCategory::Autofill, TargetKind::Table, "Web Data", "contact_info_type_tokens", "", false,
     "the parts of saved contact details"},
    {PurgeCategory::Autofill, TargetKind::Table, "Web Data", "autofill_profiles", "", false, "saved addresses (older versions)"},
    {PurgeCategory::Autofill, TargetKind::Table, "Web Data", "autofill_profile_names", "", false, "names (older versions)"},
    {PurgeCategory::Autofill, TargetKind::Table, "Web Data", "autofill_profile_emails", "", false, "e-mails (older versions)"},
    {PurgeCategory::Autofill, TargetKind::Table, "Web Data", "autofill_profile_phones", "", false, "phones (older versions)"},
    {PurgeCategory::Autofill, TargetKind::Table, "Web Data", "autofill_profile_addresses", "", false,
     "addresses (older versions)"},
    {PurgeCategory::Autofill, TargetKind::Table, "Web Data", "autofill_ai_entities", "", false,
     "saved personal details (documents, vehicles)"},
    {PurgeCategory::Autofill, TargetKind::Table, "Web Data", "autofill_ai_attributes", "", false,
     "the parts of those details"},
    {PurgeCategory::Autofill, TargetKind::Table, "Web Data", "credit_cards", "", true, "saved payment cards"},
    {PurgeCategory::Autofill, TargetKind::Table, "Web Data", "local_ibans", "", true, "saved bank accounts"},
    {PurgeCategory::Autofill, TargetKind::Table, "Web Data", "local_stored_cvc", "", true, "saved card codes"},
    {PurgeCategory::Passwords, TargetKind::Table, "Login Data", "logins", "", false, "saved passwords"},
    {PurgeCategory::Passwords, TargetKind::Table, "Login Data", "stats", "", false, "offers to save a password"},
    {PurgeCategory::Passwords, TargetKind::Table, "Login Data", "insecure_credentials", "", false, "weak or leaked passwords"},
    {PurgeCategory::Passwords, TargetKind::Table, "Login Data", "password_notes", "", false, "notes of saved passwords"},
    {PurgeCategory::Passwords, TargetKind::Table, "Login Data For Account", "logins", "", false,
     "passwords saved to the account"},
    {PurgeCategory::Passwords, TargetKind::Table, "Login Data For Account", "stats", "", false, "offers to save a password"},
    {PurgeCategory::Passwords, TargetKind::Table, "Login Data For Account", "insecure_credentials", "", false,
     "weak or leaked passwords"},
    {PurgeCategory::Passwords, TargetKind::Table, "Login Data For Account", "password_notes", "", false,
     "notes of saved passwords"},
    {PurgeCategory::Cache, TargetKind::Folder, "Cache", "", "", false, "the page cache"},
    {PurgeCategory::Cache, TargetKind::Folder, "Code Cache", "", "", false, "compiled scripts"},
    {PurgeCategory::Cache, TargetKind::Folder, "GPUCache", "", "", false, "compiled shaders"},
    {PurgeCategory::Cache, TargetKind::Folder, "Service Worker\\CacheStorage", "", "", false, "sites' own caches"},
    {PurgeCategory::Cache, TargetKind::Folder, "GCM Store", "", "", false, "push messages"},
    {PurgeCategory::Cache, TargetKind::Folder, "blob_storage", "", "", false, "pages' stored data blobs"},
};

// Where today's Firefox keeps each category, in the order they are handled.
inline constexpr PurgeTarget kFirefoxPurgeTargets[] = {
    {PurgeCategory::History, TargetKind::Places, "places.sqlite", "", "", false,
     "visits, typed input and every place no bookmark keeps"},
    {PurgeCategory::History, TargetKind::Table, "places.sqlite", "moz_historyvisits_extra", "", false,
     "further data of each visit"},
    {PurgeCategory::History, TargetKind::Table, "places.sqlite", "moz_places_extra", "place_id IN (SELECT id FROM moz_places)",
     false, "further data of places that are gone; those of bookmarks stay"},
    {PurgeCategory::History, TargetKind::Table, "places.sqlite", "moz_places_metadata", "", false,
     "how long each page was viewed"},
    {PurgeCategory::History, TargetKind::Table, "places.sqlite", "moz_places_metadata_search_queries", "", false,
     "searches that led to pages"},
    {PurgeCategory::History, TargetKind::Table, "places.sqlite", "moz_origins",
     "id IN (SELECT origin_id FROM moz_places WHERE origin_id IS NOT NULL)", false,
     "visited hosts; the hosts of bookmarks stay"},
    {PurgeCategory::History, TargetKind::Table, "places.sqlite", "moz_annos", "place_id IN (SELECT id FROM moz_places)",
     false, "notes on pages that are gone; those of bookmarks stay"},
    {PurgeCategory::History, TargetKind::Table, "favicons.sqlite", "moz_pages_w_icons", "", false,
     "the address of each page with an icon"},
    {PurgeCategory::History, TargetKind::Table, "favicons.sqlite", "moz_icons_to_pages", "", false, "icons of those pages"},
    {PurgeCategory::History, TargetKind::Table, "favicons.sqlite", "moz_icons", "", false, "the icons' own addresses"},
    {PurgeCategory::History, TargetKind::File, "sessionstore.jsonlz4", "", "", false, "the open tabs"},
    {PurgeCategory::History, TargetKind::Folder, "sessionstore-backups", "", "", false, "earlier copies of the open tabs"},
    {PurgeCategory::DownloadHistory, TargetKind::Places, "places.sqlite", "", "", false,
     "download visits and their annotations"},
    {PurgeCategory::Cookies, TargetKind::Table, "cookies.sqlite", "moz_cookies", "", false, "cookies"},
    {PurgeCategory::Autofill, TargetKind::Table, "formhistory.sqlite", "moz_formhistory", "", false, "form entries"},
    {PurgeCategory::Autofill, TargetKind::Table, "formhistory.sqlite", "moz_sources", "", false,
     "where form entries came from"},
    {PurgeCategory::Autofill, TargetKind::Table, "formhistory.sqlite", "moz_history_to_sources", "", false,
     "where form entries came from"},
    {PurgeCategory::Autofill, TargetKind::File, "autofill-profiles.json", "", "", true,
     "saved addresses and payment cards"},
    {PurgeCategory::Cache, TargetKind::Folder, "cache2", "", "", false, "the page cache"},
    {PurgeCategory::Passwords, TargetKind::File, "logins.json", "", "", false, "saved passwords"},
    {PurgeCategory::Passwords, TargetKind::File, "logins-backup.json", "", "", false, "the copy of the saved passwords"},
    // A database's journals go before it, so that none is ever left to be
    // read into a new database of the same name.
    {PurgeCategory::Passwords, TargetKind::File, "logins.db-wal", "", "", false, "changes to the saved passwords"},
    {PurgeCategory::Passwords, TargetKind::File, "logins.db-shm", "", "", false, "the index of those changes"},
    {PurgeCategory::Passwords, TargetKind::File, "logins.db-journal", "", "", false, "changes to the saved passwords"},
    {PurgeCategory::Passwords, TargetKind::File, "logins.db", "", "", false, "saved passwords (newer versions)"},
    {PurgeCategory::Passwords, TargetKind::File, "key4.db-journal", "", "", false, "changes to the key"},
    {PurgeCategory::Passwords, TargetKind::File, "key4.db", "", "", false, "the key of the saved passwords"},
};

enum class PurgeIssueKind : std::uint8_t {
  BrowserStillRunning,
  PermissionDenied,
  DatabaseCorruption,
  TccRestriction,
  BookmarkSafetyAbort,
  PathRejected,
  NotConfirmed,
  PasswordEscalationRequired,
  Other,
};

struct PurgeIssue {
  PurgeIssueKind kind = PurgeIssueKind::Other;
  std::optional<std::string> browser;
  std::string detail;
  bool operator==(const PurgeIssue&) const = default;
};

// Whether the last component of `path` is "Bookmarks", "Bookmarks.bak",
// "Bookmarks.plist" or "Extensions".
bool is_never_touch_name(const std::filesystem::path& path);
// Nothing when the path lies inside LOCALAPPDATA or APPDATA and passes the
// quarantine's guard, else the "PathRejected: ..." text.
Status reject_path_outside_profile(const std::filesystem::path& path);
Result<sqlite::Connection> open_browser_db_rw(const std::filesystem::path& path);
// Nothing when the database `db` is the profile's own file: a regular file
// (a FIFO never waits the check out) with no other name, that lies inside
// `profile` by its real location. Else "refused: <db> is a link" (a link,
// a hard link, or a path through a linked folder), or "open <db>: <reason>".
Status own_database(const std::filesystem::path& profile, const std::filesystem::path& db);
// Deletes every row of the tables that exist, in order, in one transaction,
// then compacts the database.
Status sqlite_vacuum(sqlite::Connection& connection, std::span<const std::string_view> tables);
// The history purge of a Firefox "places.sqlite": everything, or with
// `downloads_only` just the download visits, their annotations and the
// places left with no visit and no bookmark. Rolled back when the bookmark
// count changes meanwhile.
Status firefox_history_purge(const std::filesystem::path& places, bool downloads_only);
// Empties a cache folder (or deletes a cache file, or a link in its place);
// the bytes actually removed.
Result<std::uint64_t> clear_cache_path(const std::filesystem::path& path);

struct ProfileOutcome {
  std::vector<std::string> cleared;
  std::vector<PurgeIssue> issues;
  std::uint64_t bytes = 0;
};
Result<ProfileOutcome> purge_profile(BrowserEngine engine, std::string_view browser,
                                     const std::filesystem::path& profile,
                                     std::span<const PurgeCategory> categories, bool confirmed);

std::vector<std::string> category_names(std::span<const PurgeCategory> categories);
bool category_not_cleared(std::span<const std::string> cleared, PurgeCategory category);

// ---- The purge command's worker ---------------------------------------------

struct PurgeRequest {
  std::vector<std::string> browsers;
  std::vector<std::string> categories;
  bool confirmed = false;
  bool passwordEscalation = false;
  bool forceQuit = false;
  std::optional<std::string> confirmationToken;
};

struct BrowserPurgeRow {
  std::string browser;
  std::string profile;
  std::vector<std::string> categoriesCleared;
  std::vector<std::string> categoriesPreserved;
  std::uint64_t bytesReclaimed = 0;
  std::vector<PurgeIssue> errors;
  bool dryRun = false;
};

struct BrowserPurgeResult {
  bool ok = false;
  std::string summary;
  std::string detail;
  std::string command = "browser_data_purge";
  bool dryRun = true;
  std::vector<BrowserPurgeRow> results;
  std::vector<std::string> browsersClosed;
  std::vector<std::string> browsersForceQuit;
  std::uint64_t bytesReclaimed = 0;
  std::optional<std::string> ledgerEntryId;
  std::optional<std::string> comparisonId;
};

inline constexpr std::string_view kBrowserPurgeSubject = "browser-purge";
inline constexpr std::string_view kBrowserDataMetricKey = "m25.browser_data.reclaimed_bytes.measured";

// The request's checks, in order: browsers, categories, the password
// escalation. The rejection answer of the first that fails.
std::optional<BrowserPurgeResult> reject_purge_request(const PurgeRequest& request);
// The blocking worker; never fails.
BrowserPurgeResult browser_purge_windows(const PurgeRequest& request);

// The commands' bodies: the checks, the token, then the worker on the
// blocking pool.
BrowserDataScan browser_data_scan_task();
BrowserPurgeResult browser_data_purge_task(const PurgeRequest& request);

}  // namespace velk::care

// ---- Shapes -----------------------------------------------------------------

template <>
struct velk::json::RecordShape<velk::care::Availability> {
  using T = velk::care::Availability;
  static constexpr std::string_view name = "Availability";
  static constexpr auto fields = std::tuple{field("state", &T::state), optional_field("value", &T::value),
                                            optional_field("reason", &T::reason)};
};

template <>
struct velk::json::RecordShape<velk::care::ProfileDataSizes> {
  using T = velk::care::ProfileDataSizes;
  static constexpr std::string_view name = "ProfileDataSizes";
  static constexpr auto fields = std::tuple{field("historyBytes", &T::historyBytes),
                                            field("cookiesBytes", &T::cookiesBytes),
                                            field("cacheBytes", &T::cacheBytes),
                                            field("downloadHistoryEntries", &T::downloadHistoryEntries),
                                            field("autofillBytes", &T::autofillBytes),
                                            field("passwordEntries", &T::passwordEntries),
                                            field("bookmarkEntries", &T::bookmarkEntries),
                                            field("totalClearableBytes", &T::totalClearableBytes)};
};

template <>
struct velk::json::RecordShape<velk::care::BrowserProfile> {
  using T = velk::care::BrowserProfile;
  static constexpr std::string_view name = "BrowserProfile";
  static constexpr auto fields =
      std::tuple{field("name", &T::name), field("path", &T::path), field("dataSizes", &T::dataSizes)};
};

template <>
struct velk::json::RecordShape<velk::care::BrowserInstall> {
  using T = velk::care::BrowserInstall;
  static constexpr std::string_view name = "BrowserInstall";
  static constexpr auto fields = std::tuple{field("id", &T::id),
                                            field("engine", &T::engine),
                                            field("displayName", &T::displayName),
                                            field("version", &T::version),
                                            field("profileRoot", &T::profileRoot),
                                            field("profiles", &T::profiles),
                                            field("isRunning", &T::isRunning),
                                            field("remnantOnly", &T::remnantOnly),
                                            field("passwordsStructurallySafe", &T::passwordsStructurallySafe)};
};

template <>
struct velk::json::RecordShape<velk::care::BrowserDataScan> {
  using T = velk::care::BrowserDataScan;
  static constexpr std::string_view name = "BrowserDataScan";
  static constexpr auto fields = std::tuple{field("ok", &T::ok), field("summary", &T::summary),
                                            field("platformNote", &T::platformNote), field("browsers", &T::browsers),
                                            field("scannedAt", &T::scannedAt)};
};

template <>
struct velk::json::EnumWords<velk::care::PurgeIssueKind> {
  using K = velk::care::PurgeIssueKind;
  static constexpr std::string_view name = "PurgeIssueKind";
  static constexpr std::array words = {std::pair{K::BrowserStillRunning, std::string_view{"browserStillRunning"}},
                                       std::pair{K::PermissionDenied, std::string_view{"permissionDenied"}},
                                       std::pair{K::DatabaseCorruption, std::string_view{"databaseCorruption"}},
                                       std::pair{K::TccRestriction, std::string_view{"tccRestriction"}},
                                       std::pair{K::BookmarkSafetyAbort, std::string_view{"bookmarkSafetyAbort"}},
                                       std::pair{K::PathRejected, std::string_view{"pathRejected"}},
                                       std::pair{K::NotConfirmed, std::string_view{"notConfirmed"}},
                                       std::pair{K::PasswordEscalationRequired,
                                                 std::string_view{"passwordEscalationRequired"}},
                                       std::pair{K::Other, std::string_view{"other"}}};
};

template <>
struct velk::json::RecordShape<velk::care::PurgeIssue> {
  using T = velk::care::PurgeIssue;
  static constexpr std::string_view name = "PurgeIssue";
  static constexpr auto fields =
      std::tuple{field("kind", &T::kind), nullable_field("browser", &T::browser), field("detail", &T::detail)};
};

template <>
struct velk::json::RecordShape<velk::care::PurgeRequest> {
  using T = velk::care::PurgeRequest;
  static constexpr std::string_view name = "PurgeRequest";
  static constexpr bool accepts_array = true;
  static constexpr auto fields =
      std::tuple{field("browsers", &T::browsers),         field("categories", &T::categories),
                 field("confirmed", &T::confirmed),       field("passwordEscalation", &T::passwordEscalation),
                 field("forceQuit", &T::forceQuit),       nullable_field("confirmationToken", &T::confirmationToken)};
};

template <>
struct velk::json::RecordShape<velk::care::BrowserPurgeRow> {
  using T = velk::care::BrowserPurgeRow;
  static constexpr std::string_view name = "BrowserPurgeRow";
  static constexpr auto fields = std::tuple{field("browser", &T::browser),
                                            field("profile", &T::profile),
                                            field("categoriesCleared", &T::categoriesCleared),
                                            field("categoriesPreserved", &T::categoriesPreserved),
                                            field("bytesReclaimed", &T::bytesReclaimed),
                                            field("errors", &T::errors),
                                            field("dryRun", &T::dryRun)};
};

template <>
struct velk::json::RecordShape<velk::care::BrowserPurgeResult> {
  using T = velk::care::BrowserPurgeResult;
  static constexpr std::string_view name = "BrowserPurgeResult";
  static constexpr auto fields = std::tuple{field("ok", &T::ok),
                                            field("summary", &T::summary),
                                            field("detail", &T::detail),
                                            field("command", &T::command),
                                            field("dryRun", &T::dryRun),
                                            field("results", &T::results),
                                            field("browsersClosed", &T::browsersClosed),
                                            field("browsersForceQuit", &T::browsersForceQuit),
                                            field("bytesReclaimed", &T::bytesReclaimed),
                                            nullable_field("ledgerEntryId", &T::ledgerEntryId),
                                            nullable_field("comparisonId", &T::comparisonId)};
};
