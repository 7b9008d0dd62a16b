// Browser profiles for tests, with the browsers' own table layouts: the
// Chromium "History", "Cookies", "Web Data" and "Login Data" databases and
// "Bookmarks", the Firefox "places.sqlite" (in WAL mode as Firefox keeps
// it), "cookies.sqlite", "formhistory.sqlite", "logins.json" and
// "profiles.ini", and cache folders. Rows carry padding so that a purge
// visibly shrinks the files.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/sqlite/sqlite.h"
#include "velk/testing/files.h"

namespace velk::care::testing {

namespace fs = std::filesystem;

// The rows 1..n of a recursive counter, for INSERT ... SELECT.
inline std::string counter(int n) {
  // The outer parentheses let the text stand after FROM as a subquery whose one column is x. For n
  // = 3 it starts at 1, adds 2 and 3, and stops because 3 < 3 is false. The first SELECT has no
  // condition, so n = 0 or a negative n still gives one row.
  return "(WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " + std::to_string(n) +
         ") SELECT x FROM c)";
}

// A new database at `path` made by `sql`; WAL mode when asked.
inline void make_database(const fs::path& path, const std::string& sql, bool wal = false) {
  // Lets callers name a file in a folder that does not exist yet, such as "Network/Cookies" in a
  // new profile.
  fs::create_directories(path.parent_path());
  // SQLite takes a file of zero bytes for a valid, empty database, so the open below finds a file
  // to work on and the script starts with no tables.
  velk::testing::write_file(path, "");
  auto c = sqlite::Connection::open(path, sqlite::OpenMode::ReadWrite);
  // A fixture that cannot be built throws, so a test stops here and does not go on to check a
  // half-made profile.
  if (!c) throw std::runtime_error("fixture open " + path.string() + ": " + c.error());
  // Must come before the script and outside a transaction, since SQLite refuses to switch into WAL
  // within one. The mode is stored in the database file, so later connections, the purge's among
  // them, get it without asking. The result is dropped: if the switch is refused, the database is
  // still built, with a rollback journal.
  if (wal) (void)c->exec("PRAGMA journal_mode=WAL");
  // The script holds many statements and begins no transaction of its own, so an error midway can
  // leave the earlier tables and rows in the file.
  if (Status s = c->exec(sql); !s) throw std::runtime_error("fixture " + path.string() + ": " + s.error());
}

// Gives -1 when the database cannot be opened or the count yields no value, as with a missing
// table. A test can thus tell a table that was emptied (0) from one that is gone or unreadable.
inline std::int64_t row_count(const fs::path& db, std::string_view table) {
  auto c = sqlite::Connection::open(db, sqlite::OpenMode::ReadOnly);
  if (!c) return -1;
  return sqlite::query_int64(*c, "SELECT COUNT(*) FROM " + sqlite::quote_identifier(table)).value_or(-1);
}

// The bytes a database occupies: its file and the "-wal" and "-journal"
// files beside it.
inline std::uint64_t footprint(const fs::path& db) {
  // Adds up the same three files as database_footprint in the purge, so a difference of two calls
  // can be set against the bytes a purge reports. The "-shm" file is left out in both.
  std::uint64_t n = 0;
  // The suffix is appended to the whole name and replaces no extension: "places.sqlite" gives
  // "places.sqlite-wal".
  for (const char* suffix : {"", "-wal", "-journal"}) {
    std::error_code ec;
    // With an error code, file_size does not throw for a missing journal but returns the largest
    // value of its type. Adding that would wrap the sum to one less than before, hence the check
    // of ec first.
    const auto size = fs::file_size(fs::path(db.string() + suffix), ec);
    if (!ec) n += size;
  }
  return n;
}

inline constexpr std::string_view kChromiumHistorySchema = R"SQL(
CREATE TABLE meta(key LONGVARCHAR NOT NULL UNIQUE PRIMARY KEY, value LONGVARCHAR);
CREATE TABLE urls(id INTEGER PRIMARY KEY AUTOINCREMENT, url LONGVARCHAR, title LONGVARCHAR,
  visit_count INTEGER DEFAULT 0 NOT NULL, typed_count INTEGER DEFAULT 0 NOT NULL,
  last_visit_time INTEGER NOT NULL, hidden INTEGER DEFAULT 0 NOT NULL);
CREATE TABLE visits(id INTEGER PRIMARY KEY AUTOINCREMENT, url INTEGER NOT NULL, visit_time INTEGER NOT NULL,
  from_visit INTEGER, transition INTEGER DEFAULT 0 NOT NULL, segment_id INTEGER,
  visit_duration INTEGER DEFAULT 0 NOT NULL, incremented_omnibox_typed_score BOOLEAN DEFAULT FALSE NOT NULL);
CREATE TABLE keyword_search_terms(keyword_id INTEGER NOT NULL, url_id INTEGER NOT NULL, term LONGVARCHAR NOT NULL,
  normalized_term LONGVARCHAR NOT NULL);
CREATE TABLE segments(id INTEGER PRIMARY KEY, name VARCHAR, url_id INTEGER NON NULL);
CREATE TABLE segment_usage(id INTEGER PRIMARY KEY, segment_id INTEGER NOT NULL, time_slot INTEGER NOT NULL,
  visit_count INTEGER DEFAULT 0 NOT NULL);
CREATE TABLE downloads(id INTEGER PRIMARY KEY, guid VARCHAR NOT NULL, current_path LONGVARCHAR NOT NULL,
  target_path LONGVARCHAR NOT NULL, start_time INTEGER NOT NULL, received_bytes INTEGER NOT NULL,
  total_bytes INTEGER NOT NULL, state INTEGER NOT NULL, danger_type INTEGER NOT NULL,
  interrupt_reason INTEGER NOT NULL, hash BLOB NOT NULL, end_time INTEGER NOT NULL, opened INTEGER NOT NULL,
  last_access_time INTEGER NOT NULL, transient INTEGER NOT NULL, referrer VARCHAR NOT NULL,
  site_url VARCHAR NOT NULL, tab_url VARCHAR NOT NULL, tab_referrer_url VARCHAR NOT NULL,
  http_method VARCHAR NOT NULL, by_ext_id VARCHAR NOT NULL, by_ext_name VARCHAR NOT NULL, etag VARCHAR NOT NULL,
  last_modified VARCHAR NOT NULL, mime_type VARCHAR(255) NOT NULL, original_mime_type VARCHAR(255) NOT NULL);
CREATE TABLE downloads_url_chains(id INTEGER NOT NULL, chain_index INTEGER NOT NULL, url LONGVARCHAR NOT NULL,
  PRIMARY KEY (id, chain_index));
)SQL";

// The fixture fills cookies by position, without a column list. A column added or moved here needs
// the same change in the INSERT of make_chromium_profile, or the script fails or puts values in
// the wrong columns.
inline constexpr std::string_view kChromiumCookiesSchema = R"SQL(
CREATE TABLE meta(key LONGVARCHAR NOT NULL UNIQUE PRIMARY KEY, value LONGVARCHAR);
CREATE TABLE cookies(creation_utc INTEGER NOT NULL, host_key TEXT NOT NULL, top_frame_site_key TEXT NOT NULL,
  name TEXT NOT NULL, value TEXT NOT NULL, encrypted_value BLOB NOT NULL, path TEXT NOT NULL,
  expires_utc INTEGER NOT NULL, is_secure INTEGER NOT NULL, is_httponly INTEGER NOT NULL,
  last_access_utc INTEGER NOT NULL, has_expires INTEGER NOT NULL, is_persistent INTEGER NOT NULL,
  priority INTEGER NOT NULL, samesite INTEGER NOT NULL, source_scheme INTEGER NOT NULL,
  source_port INTEGER NOT NULL, last_update_utc INTEGER NOT NULL);
)SQL";

// The names, emails and phones tables hang on autofill_profiles by guid alone, with no foreign
// key, so deleting a profile row leaves its details behind unless their tables are cleared too.
// The fixture puts rows in autofill and credit_cards; the address tables stay empty.
inline constexpr std::string_view kChromiumWebDataSchema = R"SQL(
CREATE TABLE autofill(name VARCHAR, value VARCHAR, value_lower VARCHAR, date_created INTEGER DEFAULT 0,
  date_last_used INTEGER DEFAULT 0, count INTEGER DEFAULT 1, PRIMARY KEY (name, value));
CREATE TABLE autofill_profiles(guid VARCHAR PRIMARY KEY, company_name VARCHAR, street_address VARCHAR,
  dependent_locality VARCHAR, city VARCHAR, state VARCHAR, zipcode VARCHAR, sorting_code VARCHAR,
  country_code VARCHAR, date_modified INTEGER NOT NULL DEFAULT 0, origin VARCHAR DEFAULT '',
  language_code VARCHAR, use_count INTEGER NOT NULL DEFAULT 0, use_date INTEGER NOT NULL DEFAULT 0);
CREATE TABLE autofill_profile_names(guid VARCHAR, first_name VARCHAR, middle_name VARCHAR, last_name VARCHAR,
  full_name VARCHAR);
CREATE TABLE autofill_profile_emails(guid VARCHAR, email VARCHAR);
CREATE TABLE autofill_profile_phones(guid VARCHAR, number VARCHAR);
CREATE TABLE credit_cards(guid VARCHAR PRIMARY KEY, name_on_card VARCHAR, expiration_month INTEGER,
  expiration_year INTEGER, card_number_encrypted BLOB, date_modified INTEGER NOT NULL DEFAULT 0,
  origin VARCHAR DEFAULT '', use_count INTEGER NOT NULL DEFAULT 0, use_date INTEGER NOT NULL DEFAULT 0,
  billing_address_id VARCHAR, nickname VARCHAR);
)SQL";

// The five NOT NULL columns without a default (origin_url, signon_realm, date_created,
// blacklisted_by_user, scheme) must be named by an INSERT; the fixture leaves most others NULL,
// password_value included.
inline constexpr std::string_view kChromiumLoginDataSchema = R"SQL(
CREATE TABLE logins(origin_url VARCHAR NOT NULL, action_url VARCHAR, username_element VARCHAR,
  username_value VARCHAR, password_element VARCHAR, password_value BLOB, submit_element VARCHAR,
  signon_realm VARCHAR NOT NULL, date_created INTEGER NOT NULL, blacklisted_by_user INTEGER NOT NULL,
  scheme INTEGER NOT NULL, password_type INTEGER, times_used INTEGER, form_data BLOB, display_name VARCHAR,
  icon_url VARCHAR, federation_url VARCHAR, skip_zero_click INTEGER, generation_upload_status INTEGER,
  possible_username_pairs BLOB, id INTEGER PRIMARY KEY AUTOINCREMENT, date_last_used INTEGER NOT NULL DEFAULT 0,
  moving_blocked_for BLOB, date_password_modified INTEGER NOT NULL DEFAULT 0,
  UNIQUE (origin_url, username_element, username_value, password_element, signon_realm));
CREATE TABLE stats(origin_domain VARCHAR NOT NULL, username_value VARCHAR, dismissal_count INTEGER,
  update_time INTEGER NOT NULL, UNIQUE(origin_domain, username_value));
)SQL";

inline constexpr std::string_view kFirefoxPlacesSchema = R"SQL(
CREATE TABLE moz_origins(id INTEGER PRIMARY KEY, prefix TEXT NOT NULL, host TEXT NOT NULL,
  frecency INTEGER NOT NULL, UNIQUE (prefix, host));
CREATE TABLE moz_places(id INTEGER PRIMARY KEY, url LONGVARCHAR, title LONGVARCHAR, rev_host LONGVARCHAR,
  visit_count INTEGER DEFAULT 0, hidden INTEGER DEFAULT 0 NOT NULL, typed INTEGER DEFAULT 0 NOT NULL,
  frecency INTEGER DEFAULT -1 NOT NULL, last_visit_date INTEGER, guid TEXT, foreign_count INTEGER DEFAULT 0 NOT NULL,
  url_hash INTEGER DEFAULT 0 NOT NULL, description TEXT, preview_image_url TEXT, origin_id INTEGER REFERENCES
  moz_origins(id), site_name TEXT);
CREATE TABLE moz_historyvisits(id INTEGER PRIMARY KEY, from_visit INTEGER, place_id INTEGER, visit_date INTEGER,
  visit_type INTEGER, session INTEGER, source INTEGER DEFAULT 0 NOT NULL, triggeringPlaceId INTEGER);
CREATE TABLE moz_inputhistory(place_id INTEGER NOT NULL, input LONGVARCHAR NOT NULL, use_count INTEGER,
  PRIMARY KEY (place_id, input));
CREATE TABLE moz_bookmarks(id INTEGER PRIMARY KEY, type INTEGER, fk INTEGER DEFAULT NULL, parent INTEGER,
  position INTEGER, title LONGVARCHAR, keyword_id INTEGER, folder_type TEXT, dateAdded INTEGER,
  lastModified INTEGER, guid TEXT, syncStatus INTEGER NOT NULL DEFAULT 0, syncChangeCounter INTEGER NOT NULL DEFAULT 1);
CREATE TABLE moz_anno_attributes(id INTEGER PRIMARY KEY, name VARCHAR(32) UNIQUE NOT NULL);
CREATE TABLE moz_annos(id INTEGER PRIMARY KEY, place_id INTEGER NOT NULL, anno_attribute_id INTEGER,
  content LONGVARCHAR, flags INTEGER DEFAULT 0, expiration INTEGER DEFAULT 0, type INTEGER DEFAULT 0,
  dateAdded INTEGER DEFAULT 0, lastModified INTEGER DEFAULT 0);
)SQL";

// Rows must differ in name, host, path or originAttributes. The last defaults to an empty string,
// not NULL, so two rows that leave it out and agree in the rest do collide.
inline constexpr std::string_view kFirefoxCookiesSchema = R"SQL(
CREATE TABLE moz_cookies(id INTEGER PRIMARY KEY, originAttributes TEXT NOT NULL DEFAULT '', name TEXT,
  value TEXT, host TEXT, path TEXT, expiry INTEGER, lastAccessed INTEGER, creationTime INTEGER, isSecure INTEGER,
  isHttpOnly INTEGER, inBrowserElement INTEGER DEFAULT 0, sameSite INTEGER DEFAULT 0, rawSameSite INTEGER DEFAULT 0,
  schemeMap INTEGER DEFAULT 0, CONSTRAINT moz_uniqueid UNIQUE (name, host, path, originAttributes));
)SQL";

inline constexpr std::string_view kFirefoxFormHistorySchema = R"SQL(
CREATE TABLE moz_formhistory(id INTEGER PRIMARY KEY, fieldname TEXT NOT NULL, value TEXT NOT NULL,
  timesUsed INTEGER, firstUsed INTEGER, lastUsed INTEGER, guid TEXT);
)SQL";

// Three URL bookmarks, two of them in nested folders, beside a folder and a
// separator-like entry that are no URLs.
inline constexpr std::string_view kChromiumBookmarks = R"JSON({
  "checksum": "0",
  "roots": {
    "bookmark_bar": {"children": [
      {"name": "News", "type": "url", "url": "https://news.example/"},
      {"name": "Work", "type": "folder", "children": [
        {"name": "Wiki", "type": "url", "url": "https://wiki.example/"},
        {"name": "Deep", "type": "folder", "children": [
          {"name": "Tracker", "type": "url", "url": "https://tracker.example/"}]}]}],
      "name": "Bookmarks bar", "type": "folder"},
    "other": {"children": [], "name": "Other bookmarks", "type": "folder"},
    "synced": {"children": [], "name": "Mobile bookmarks", "type": "folder"}
  },
  "version": 1
})JSON";

// Each number goes to counter(), so 1 is the least that works as written: a 0 still makes one row.
struct ChromiumRows {
  int urls = 40;
  int downloads = 3;
  int logins = 2;
  // Applies to each of the two cookie databases, so the default makes 30 rows in both.
  int cookies = 30;
};

// A Chromium profile folder with every database, "Bookmarks" and a cache.
inline void make_chromium_profile(const fs::path& p, const ChromiumRows& rows = {}) {
  // SQLite evaluates this anew for each row: 300 random bytes become 600 hex characters. Forty
  // urls thus carry 24,000 characters, which spread over several pages that VACUUM can give back
  // once the rows are deleted.
  const std::string pad = "hex(randomblob(300))";
  // The urls table is new, so its ids run from 1 to rows.urls, and the visits, which use x as
  // their url, each match one. The downloads are inserted by position, 26 values for 26 columns,
  // so a change to that table must be made here as well.
  make_database(p / "History",
                std::string(kChromiumHistorySchema) +
                    "INSERT INTO urls(url, title, last_visit_time) SELECT 'https://site.example/' || x, " + pad +
                    ", x FROM " + counter(rows.urls) + ";" +
                    "INSERT INTO visits(url, visit_time) SELECT x, x FROM " + counter(rows.urls) + ";" +
                    "INSERT INTO keyword_search_terms VALUES (1, 1, 'term', 'term');" +
                    "INSERT INTO segments VALUES (1, 'site', 1); INSERT INTO segment_usage VALUES (1, 1, 1, 1);" +
                    "INSERT INTO downloads SELECT x, 'g' || x, 'C:\\Downloads\\f' || x, 'C:\\Downloads\\f' || x, x, "
                    "10, 10, 1, 0, 0, x'00', x, 0, x, 0, '', '', '', '', 'GET', '', '', '', '', 'text/plain', "
                    "'text/plain' FROM " +
                    counter(rows.downloads) + ";" + "INSERT INTO downloads_url_chains SELECT x, 0, 'https://dl.example/' || x FROM " +
                    counter(rows.downloads) + ";");
  // One script serves both files, but the random padding is drawn when it runs, so the two
  // databases hold equal row counts and different bytes.
  const std::string cookies = std::string(kChromiumCookiesSchema) +
                              "INSERT INTO cookies SELECT x, 'site' || x || '.example', '', 'n', '', " + pad +
                              ", '/', 0, 1, 1, x, 1, 1, 1, 0, 2, 443, x FROM " + counter(rows.cookies) + ";";
  make_database(p / "Cookies", cookies);
  // A second, separate database: clearing one cookie file leaves the other's rows in place, which
  // row_count on each path shows.
  make_database(p / "Network" / "Cookies", cookies);
  // These rows have no padding and fit in the page each table keeps even when empty, so check this
  // purge by row_count, not by a smaller file.
  make_database(p / "Web Data", std::string(kChromiumWebDataSchema) +
                                    "INSERT INTO autofill(name, value, value_lower) VALUES ('email', 'a@b', 'a@b');" +
                                    "INSERT INTO credit_cards(guid, name_on_card) VALUES ('c1', 'A Person');");
  make_database(p / "Login Data", std::string(kChromiumLoginDataSchema) +
                                      "INSERT INTO logins(origin_url, signon_realm, date_created, blacklisted_by_user, "
                                      "scheme, username_value) SELECT 'https://login.example/' || x, "
                                      "'https://login.example/', x, 0, 0, 'user' || x FROM " +
                                      counter(rows.logins) + ";" +
                                      "INSERT INTO stats VALUES ('login.example', 'user1', 0, 1);");
  // A name that is_never_touch_name refuses. The content is the constant itself, so a test can
  // compare the file with it after a purge.
  velk::testing::write_file(p / "Bookmarks", std::string(kChromiumBookmarks));
  // Cache gets a subfolder and a loose file, so clear_cache_path goes through both its tree
  // removal and its single-file removal. The sizes add up to 4096 + 1000 = 5096 bytes, with 2048
  // more in GPUCache.
  velk::testing::write_file(p / "Cache" / "Cache_Data" / "data_0", std::string(4096, 'c'));
  velk::testing::write_file(p / "Cache" / "index", std::string(1000, 'i'));
  velk::testing::write_file(p / "GPUCache" / "data_1", std::string(2048, 'g'));
}

// A Firefox profile folder: places.sqlite (WAL) with `places` places, each
// visited once as a link and, for the first `download_visits`, once more
// as a download; two bookmarks on places 1 and 2.
inline void make_firefox_profile(const fs::path& p, int places = 30, int download_visits = 3) {
  // Download visits get places of their own, numbered from 1001, with no other visit. Keep
  // `places` at 2 or more, so that both bookmarks point to a real place, and at 1000 or less,
  // since id 1001 would be taken twice and the script would fail.
  const std::string pad = "hex(randomblob(300))";
  // With the defaults, a downloads-only purge removes places 1001 to 1003, their three visits of
  // type 7 and their three annotations, and leaves 30 places, 30 visits and the 'kept' annotation,
  // whose attribute name does not start with 'downloads/'. A full history purge empties the visits
  // and the input history and leaves places 1 and 2, held by bookmarks. In both cases the three
  // moz_bookmarks rows must remain, or the purge aborts.
  make_database(
      p / "places.sqlite",
      std::string(kFirefoxPlacesSchema) + "INSERT INTO moz_places(id, url, title, guid) SELECT x, 'https://p.example/' || x, " +
          pad + ", 'g' || x FROM " + counter(places) + ";" +
          "INSERT INTO moz_historyvisits(place_id, visit_date, visit_type) SELECT x, x, 1 FROM " + counter(places) +
          ";" + "INSERT INTO moz_places(id, url, title, guid) SELECT 1000 + x, 'https://dl.example/' || x, " + pad +
          ", 'd' || x FROM " + counter(download_visits) + ";" +
          "INSERT INTO moz_historyvisits(place_id, visit_date, visit_type) SELECT 1000 + x, x, 7 FROM " +
          counter(download_visits) + ";" +
          "INSERT INTO moz_inputhistory VALUES (1, 'p', 1);" +
          "INSERT INTO moz_bookmarks(id, type, fk, parent, title) VALUES (1, 2, NULL, 0, 'root'), "
          "(2, 1, 1, 1, 'one'), (3, 1, 2, 1, 'two');" +
          "INSERT INTO moz_anno_attributes VALUES (1, 'downloads/destinationFileURI'), (2, 'other/keep');" +
          "INSERT INTO moz_annos(place_id, anno_attribute_id, content) SELECT 1000 + x, 1, 'file:///f' FROM " +
          counter(download_visits) + ";" + "INSERT INTO moz_annos(place_id, anno_attribute_id, content) VALUES (1, 2, 'kept');",
      true);
  // All 20 cookies share host and path, so the numbered name is what keeps them apart under the
  // table's UNIQUE rule.
  make_database(p / "cookies.sqlite", std::string(kFirefoxCookiesSchema) +
                                          "INSERT INTO moz_cookies(name, value, host, path) SELECT 'n' || x, " + pad +
                                          ", 'h.example', '/' FROM " + counter(20) + ";");
  // A single row without padding: its removal shows in row_count, not in the file size.
  make_database(p / "formhistory.sqlite",
                std::string(kFirefoxFormHistorySchema) + "INSERT INTO moz_formhistory(fieldname, value) VALUES ('q', 'x');");
  // Two logins, while nextId is 3, so a count taken from the wrong field would show.
  velk::testing::write_file(p / "logins.json", R"({"nextId":3,"logins":[{"id":1},{"id":2}],"version":3})");
  // Filler bytes, not a database: SQLite would reject the file on its first read. It can serve to
  // check whether the file is present or unchanged.
  velk::testing::write_file(p / "key4.db", std::string(512, 'k'));
  // The 3000 bytes lie two folders down, so clearing cache2 has to remove a whole tree and count
  // what was inside it.
  velk::testing::write_file(p / "cache2" / "entries" / "A1", std::string(3000, 'e'));
}

}  // namespace velk::care::testing
