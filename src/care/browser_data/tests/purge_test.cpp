// The purge inside real Chromium and Firefox profiles in the test's own
// LOCALAPPDATA and APPDATA: transactions, the bookmark check, the download
// history, measured bytes, the path guard, cache folders with links, and the
// worker's request checks and force quit.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "care/browser_data/browser_data.h"
#include "care/browser_data/testing/browser_profiles.h"
#include "fake_folders.h"
#include "fake_process_identity.h"
#include "fake_process_table.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"

namespace velk::care {
namespace {

namespace fs = std::filesystem;
using testing::make_chromium_profile;
using testing::make_database;
using testing::make_firefox_profile;
using testing::row_count;
using testing::footprint;
using C = PurgeCategory;

// Scripts the processes and the user's identity for one test; the fakes stand before the overrides
// so that they outlive them. Here chrome() and firefox() name a single profile folder, the path
// purge_profile takes, not the root above the profiles.
struct Account {
  platform::testing::FakeProcessTable processes;
  platform::testing::FakeProcessIdentity me;
  ScopedOverride<platform::ProcessTable> p{processes};
  ScopedOverride<platform::ProcessIdentity> i{me};
  velk::testing::ScopedEnv env;
  Account() {
    env.unset("ProgramFiles");
    env.unset("ProgramFiles(x86)");
  }
  fs::path chrome() const { return local_appdata_dir() / "Google" / "Chrome" / "User Data" / "Default"; }
  fs::path firefox() const { return roaming_appdata_dir() / "Mozilla" / "Firefox" / "Profiles" / "abc.default"; }
  void firefox_ini() const {
    velk::testing::write_file(roaming_appdata_dir() / "Mozilla" / "Firefox" / "profiles.ini",
                              "[Profile0]\nIsRelative=1\nPath=Profiles/abc.default\n");
  }
  void run(std::uint32_t pid, std::string name, std::string owner) {
    platform::ProcessEntry e;
    e.pid = pid;
    e.name = std::move(name);
    e.owner = std::move(owner);
    processes.put(e);
  }
};

// Directory iteration has no fixed order, so the names are sorted before they are compared. Links
// appear under their own names, and subfolders are not entered.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(PurgeGuard, ConfinesPathsToTheAccountsAppDataFolders) {
  Account a;
  const fs::path local = local_appdata_dir();
  // This is a folder, not a bookmarks file, which shows that the name alone is enough for the
  // guard to refuse a path.
  fs::create_directories(local / "p" / "Bookmarks");
  fs::create_directories(local / "outside-target");
  const fs::path outside = fs::temp_directory_path() / ("velk-guard-outside-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  fs::create_directories(outside);
  // By its spelling this path lies inside LOCALAPPDATA and only its target is outside, so a guard
  // that compared text without resolving links would let it through.
  fs::create_directory_symlink(outside, local / "escape");
  struct Case {
    fs::path path;
    std::string want;
  };
  // An empty text stands for an accepted path. The first case leads back to a folder that is
  // allowed, yet any step upwards is refused. The last path is accepted although this test never
  // creates it, so the guard does not demand that a path exists.
  const std::vector<Case> cases = {
      {local / "p" / ".." / "p", "PathRejected: traversal in " + (local / "p" / ".." / "p").string()},
      {local / "p" / "Bookmarks", "PathRejected: never-touch " + (local / "p" / "Bookmarks").string()},
      {local / "escape", "PathRejected: outside LOCALAPPDATA/APPDATA " + (local / "escape").string()},
      {outside, "PathRejected: outside LOCALAPPDATA/APPDATA " + outside.string()},
      {local / "p", ""},
      {roaming_appdata_dir() / "Mozilla", ""},
  };
  for (const Case& c : cases) {
    const Status s = reject_path_outside_profile(c.path);
    // Only a refusal carries an error text, so error() is read only when the status is false.
    EXPECT_EQ(s ? std::string() : s.error(), c.want) << c.path;
  }
  // This folder is not under the account's own folders, so the test has to remove it itself.
  fs::remove_all(outside);
}

TEST(PurgeGuard, AnEmptyOrRelativeRootAdmitsNothing) {
  Account a;
  // Built before the roots are replaced, so it is a real folder that the account's proper roots
  // would admit. Any refusal below therefore comes from the roots.
  const fs::path inside = local_appdata_dir() / "p";
  fs::create_directories(inside);
  // An empty root is a prefix of every path, and a relative one would depend on the working
  // directory. Both have to confine everything, not admit everything.
  for (const fs::path& root : {fs::path(), fs::path("relative")}) {
    // The override ends with each round, before the folders it refers to, so the next round again
    // starts from the account's real LOCALAPPDATA.
    platform::testing::FakeFolders folders(local_appdata_dir().parent_path());
    folders.set(platform::KnownFolder::LocalAppData, root);
    folders.set(platform::KnownFolder::AppData, root);
    ScopedOverride<platform::Folders> f{folders};
    const Status s = reject_path_outside_profile(inside);
    ASSERT_FALSE(s) << root;
    EXPECT_EQ(s.error(), "PathRejected: outside LOCALAPPDATA/APPDATA " + inside.string());
  }
}

TEST(ProfilePurge, ADryRunRecordsWhatWouldGoAndOpensNothing) {
  Account a;
  make_chromium_profile(a.chrome());
  // Leaves one of the two cookie databases missing; an absent target must not turn into an issue.
  fs::remove_all(a.chrome() / "Network");
  const std::vector<std::string> before = listing(a.chrome());
  const std::uint64_t history = fs::file_size(a.chrome() / "History");
  // History is asked for twice but reported once: the list of cleared categories is sorted and
  // free of duplicates.
  const std::vector<C> asked = {C::History, C::Cookies, C::History};
  // The last argument says whether to carry the purge out. With false, the cleared list means what
  // would go.
  auto out = purge_profile(BrowserEngine::Chromium, "chrome", a.chrome(), asked, false);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->cleared, (std::vector<std::string>{"cookies", "history"}));
  EXPECT_TRUE(out->issues.empty());
  // A dry run gives no estimate; the figure holds only bytes that were really freed.
  EXPECT_EQ(out->bytes, 0u);
  // SQLite may leave journal files beside a database it opens, so an unchanged listing also speaks
  // for the databases having been left closed.
  EXPECT_EQ(listing(a.chrome()), before);
  EXPECT_EQ(fs::file_size(a.chrome() / "History"), history);
  EXPECT_EQ(row_count(a.chrome() / "History", "urls"), 40);
}

TEST(ProfilePurge, ChromiumHistoryAndCookiesEmptyTheirTablesAndCountTheMeasuredDecrease) {
  Account a;
  make_chromium_profile(a.chrome());
  // Kept as text so that the file can be compared byte for byte after the purge.
  const std::string bookmarks = velk::testing::read_file(a.chrome() / "Bookmarks");
  // All three databases behind the two categories are measured, since the reported figure has to
  // equal their joint decrease exactly.
  const std::uint64_t before = footprint(a.chrome() / "History") + footprint(a.chrome() / "Cookies") +
                               footprint(a.chrome() / "Network" / "Cookies");
  const std::vector<C> asked = {C::History, C::Cookies};
  auto out = purge_profile(BrowserEngine::Chromium, "chrome", a.chrome(), asked, true);
  ASSERT_TRUE(out) << out.error();
  // The streamed part is evaluated only when the check fails, and then the list has a first
  // element to show.
  EXPECT_TRUE(out->issues.empty()) << out->issues[0].detail;
  EXPECT_EQ(out->cleared, (std::vector<std::string>{"cookies", "history"}));
  for (const char* t : {"urls", "visits", "keyword_search_terms", "segments", "segment_usage"}) {
    EXPECT_EQ(row_count(a.chrome() / "History", t), 0) << t;
  }
  // Downloads live in the same file as the visits, so the categories are kept apart by table.
  // Deleting the file as a whole would break this.
  EXPECT_EQ(row_count(a.chrome() / "History", "downloads"), 3);
  EXPECT_EQ(row_count(a.chrome() / "Cookies", "cookies"), 0);
  EXPECT_EQ(row_count(a.chrome() / "Network" / "Cookies", "cookies"), 0);
  const std::uint64_t after = footprint(a.chrome() / "History") + footprint(a.chrome() / "Cookies") +
                              footprint(a.chrome() / "Network" / "Cookies");
  EXPECT_LT(after, before);
  // An exact match, not an estimate: the purge has to measure the same files before and after its
  // work.
  EXPECT_EQ(out->bytes, before - after);
  EXPECT_EQ(velk::testing::read_file(a.chrome() / "Bookmarks"), bookmarks);
}

// The counterpart of the history purge: within the one History database only the two download
// tables are emptied, and all 40 addresses and visits stay.
TEST(ProfilePurge, ChromiumDownloadHistoryAloneKeepsTheVisits) {
  Account a;
  make_chromium_profile(a.chrome());
  const std::vector<C> asked = {C::DownloadHistory};
  auto out = purge_profile(BrowserEngine::Chromium, "chrome", a.chrome(), asked, true);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->cleared, std::vector<std::string>{"downloadHistory"});
  EXPECT_EQ(row_count(a.chrome() / "History", "downloads"), 0);
  EXPECT_EQ(row_count(a.chrome() / "History", "downloads_url_chains"), 0);
  EXPECT_EQ(row_count(a.chrome() / "History", "urls"), 40);
  EXPECT_EQ(row_count(a.chrome() / "History", "visits"), 40);
}

TEST(ProfilePurge, CreditCardsGoOnlyWithPasswords) {
  Account a;
  make_chromium_profile(a.chrome());
  std::vector<C> asked = {C::Autofill};
  ASSERT_TRUE(purge_profile(BrowserEngine::Chromium, "chrome", a.chrome(), asked, true));
  EXPECT_EQ(row_count(a.chrome() / "Web Data", "autofill"), 0);
  // The card table lies in the same database as the autofill data but does not go with that
  // category alone.
  EXPECT_EQ(row_count(a.chrome() / "Web Data", "credit_cards"), 1);
  // The second run works on the profile the first one left. Autofill is already empty and is still
  // reported as cleared, while the card now goes because passwords are asked for as well.
  asked = {C::Autofill, C::Passwords};
  auto out = purge_profile(BrowserEngine::Chromium, "chrome", a.chrome(), asked, true);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->cleared, (std::vector<std::string>{"autofill", "passwords"}));
  EXPECT_EQ(row_count(a.chrome() / "Web Data", "credit_cards"), 0);
  EXPECT_EQ(row_count(a.chrome() / "Login Data", "logins"), 0);
  EXPECT_EQ(row_count(a.chrome() / "Login Data", "stats"), 0);
}

TEST(ProfilePurge, AFailedDeleteRollsBackTheTablesBeforeIt) {
  Account a;
  make_chromium_profile(a.chrome());
  {
    auto c = sqlite::Connection::open(a.chrome() / "History", sqlite::OpenMode::ReadWrite);
    // SQLite triggers run once per row, so the refusal depends on the prepared profile having at
    // least one row in this table. The block closes the connection before the purge opens the same
    // file.
    ASSERT_TRUE(c && c->exec("CREATE TRIGGER refuse BEFORE DELETE ON keyword_search_terms "
                             "BEGIN SELECT RAISE(ABORT, 'kept by policy'); END"));
  }
  const std::vector<C> asked = {C::History};
  auto out = purge_profile(BrowserEngine::Chromium, "chrome", a.chrome(), asked, true);
  ASSERT_TRUE(out);
  // One failed statement is enough for the category not to be reported as cleared, even though
  // other deletes had worked before it.
  EXPECT_TRUE(out->cleared.empty());
  ASSERT_EQ(out->issues.size(), 1u);
  // The detail joins the failing statement with SQLite's own message, here the text given to
  // RAISE.
  EXPECT_EQ(out->issues[0], (PurgeIssue{PurgeIssueKind::Other, std::nullopt, "DELETE keyword_search_terms: kept by policy"}));
  // All 40 rows are back because the deletes share one transaction. With a commit per table,
  // whatever ran before the failure would be lost.
  EXPECT_EQ(row_count(a.chrome() / "History", "urls"), 40);
  EXPECT_EQ(row_count(a.chrome() / "History", "visits"), 40);
  EXPECT_EQ(out->bytes, 0u);
}

TEST(ProfilePurge, MissingTablesAreSkippedWithoutAnIssue) {
  Account a;
  // The file has one of the history tables and none for downloads. Browser versions differ in
  // their tables, so a missing one is passed over and those present are still emptied.
  make_database(a.chrome() / "History", "CREATE TABLE urls(id INTEGER); INSERT INTO urls VALUES (1)");
  const std::vector<C> asked = {C::History, C::DownloadHistory};
  auto out = purge_profile(BrowserEngine::Chromium, "chrome", a.chrome(), asked, true);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->issues.empty());
  EXPECT_EQ(row_count(a.chrome() / "History", "urls"), 0);
}

TEST(ProfilePurge, FirefoxHistoryKeepsBookmarkedPlacesAndNeedsNoInputHistoryTable) {
  Account a;
  make_firefox_profile(a.firefox());
  const fs::path places = a.firefox() / "places.sqlite";
  const std::uint64_t before = footprint(places);
  const std::vector<C> asked = {C::History, C::DownloadHistory};
  auto out = purge_profile(BrowserEngine::Gecko, "firefox", a.firefox(), asked, true);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->issues.empty());
  // When both are asked for, the history purge covers the downloads in Firefox, and only history
  // is reported.
  EXPECT_EQ(out->cleared, std::vector<std::string>{"history"});
  EXPECT_EQ(row_count(places, "moz_historyvisits"), 0);
  EXPECT_EQ(row_count(places, "moz_inputhistory"), 0);
  // Addresses that a bookmark refers to have to survive, or the bookmark would point at nothing.
  // Two of the prepared places are such addresses, and all three bookmark rows stay.
  EXPECT_EQ(row_count(places, "moz_places"), 2);
  EXPECT_EQ(row_count(places, "moz_bookmarks"), 3);
  EXPECT_EQ(out->bytes, before - footprint(places));
  EXPECT_GT(out->bytes, 0u);

  make_firefox_profile(a.firefox() / ".." / "second");
  // The same folder spelled without the step upwards, because the path guard refuses any path that
  // contains one.
  const fs::path second = roaming_appdata_dir() / "Mozilla" / "Firefox" / "Profiles" / "second";
  {
    auto c = sqlite::Connection::open(second / "places.sqlite", sqlite::OpenMode::ReadWrite);
    // This table is optional: without it the purge still empties the visits and raises no issue.
    // The visits table is not optional, as a later test shows.
    ASSERT_TRUE(c && c->exec("DROP TABLE moz_inputhistory"));
  }
  out = purge_profile(BrowserEngine::Gecko, "firefox", second, asked, true);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->issues.empty());
  EXPECT_EQ(row_count(second / "places.sqlite", "moz_historyvisits"), 0);
}

TEST(ProfilePurge, FirefoxDownloadHistoryAloneTakesOnlyTheDownloads) {
  Account a;
  make_firefox_profile(a.firefox());
  const fs::path places = a.firefox() / "places.sqlite";
  const std::vector<C> asked = {C::DownloadHistory};
  auto out = purge_profile(BrowserEngine::Gecko, "firefox", a.firefox(), asked, true);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->issues.empty());
  EXPECT_EQ(out->cleared, std::vector<std::string>{"downloadHistory"});
  // The prepared profile has 33 visits to 33 places, three of them downloads, so 30 of each
  // remain.
  EXPECT_EQ(row_count(places, "moz_historyvisits"), 30);
  EXPECT_EQ(row_count(places, "moz_places"), 30);
  // An annotation that does not belong to a download stays, and so does the typed input history.
  EXPECT_EQ(row_count(places, "moz_annos"), 1);
  EXPECT_EQ(row_count(places, "moz_inputhistory"), 1);
}

TEST(ProfilePurge, ABookmarkChangeDuringTheFirefoxPurgeKeepsEveryVisit) {
  Account a;
  make_firefox_profile(a.firefox());
  const fs::path places = a.firefox() / "places.sqlite";
  {
    // Another writer's bookmark, arriving while the visits are deleted.
    auto c = sqlite::Connection::open(places, sqlite::OpenMode::ReadWrite);
    // Runs inside the purge's own transaction: deleting visit 1 adds a bookmark, and the count
    // goes from 3 to 4 between the check before and the check after the deletes.
    ASSERT_TRUE(c && c->exec("CREATE TRIGGER late_bookmark AFTER DELETE ON moz_historyvisits WHEN old.id = 1 "
                             "BEGIN INSERT INTO moz_bookmarks(type, fk, parent, title) VALUES (1, 3, 1, 'new'); END"));
  }
  const std::vector<C> asked = {C::History};
  auto out = purge_profile(BrowserEngine::Gecko, "firefox", a.firefox(), asked, true);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->cleared.empty());
  ASSERT_EQ(out->issues.size(), 1u);
  // A changed bookmark count has a kind of its own, so callers can tell it from an ordinary SQL
  // failure.
  EXPECT_EQ(out->issues[0], (PurgeIssue{PurgeIssueKind::BookmarkSafetyAbort, std::string("firefox"),
                                        "BookmarkSafetyAbort: moz_bookmarks count changed"}));
  // The rollback brings all visits and places back. It also takes away the bookmark the trigger
  // wrote, because that was part of the same transaction, which is why the count below is 3 and
  // not 4.
  EXPECT_EQ(row_count(places, "moz_historyvisits"), 33);
  EXPECT_EQ(row_count(places, "moz_places"), 33);
  EXPECT_EQ(row_count(places, "moz_bookmarks"), 3);
}

TEST(ProfilePurge, APlacesFileWithoutVisitsTableIsAnIssueOfItsOwn) {
  Account a;
  // Unlike a missing table in Chromium's databases, a places file without moz_historyvisits is
  // reported: without its central table the history cannot be called cleared.
  make_database(a.firefox() / "places.sqlite", "CREATE TABLE moz_places(id INTEGER PRIMARY KEY)");
  const std::vector<C> asked = {C::History};
  auto out = purge_profile(BrowserEngine::Gecko, "firefox", a.firefox(), asked, true);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->cleared.empty());
  ASSERT_EQ(out->issues.size(), 1u);
  EXPECT_EQ(out->issues[0],
            (PurgeIssue{PurgeIssueKind::Other, std::string("firefox"), "places.sqlite missing expected tables"}));
}

TEST(ProfilePurge, ADatabaseReachedThroughALinkIsNotOpened) {
  Account a;
  // The target lies inside LOCALAPPDATA, so the check for paths outside the account would not stop
  // it. The refusal comes from the file being a link at all.
  make_database(local_appdata_dir() / "real-cookies", std::string(testing::kChromiumCookiesSchema));
  fs::create_directories(a.chrome());
  fs::create_symlink(local_appdata_dir() / "real-cookies", a.chrome() / "Cookies");
  const std::vector<C> asked = {C::Cookies};
  auto out = purge_profile(BrowserEngine::Chromium, "chrome", a.chrome(), asked, true);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->issues.size(), 1u);
  EXPECT_EQ(out->issues[0], (PurgeIssue{PurgeIssueKind::PathRejected, std::nullopt,
                                        "refused: " + (a.chrome() / "Cookies").string() + " is a link"}));
  EXPECT_TRUE(out->cleared.empty());
}

// A database with a second name (a hard link, which may lie anywhere), one
// reached through a linked folder, and a FIFO in place of a database are
// never opened for the purge; the other targets still are.
TEST(ProfilePurge, HardLinksLinkedFoldersAndFifosAreRefusedAndNeverWaitedOn) {
  Account a;
  make_chromium_profile(a.chrome());
  const fs::path elsewhere = local_appdata_dir() / "elsewhere";
  fs::create_directories(elsewhere);
  // Both names now belong to one file with a link count of 2. Neither is a symbolic link, so only
  // the count gives it away.
  fs::create_hard_link(a.chrome() / "History", elsewhere / "History");
  fs::rename(a.chrome() / "Network", elsewhere / "Network");
  // The cookie file inside is an ordinary file and only its parent folder is a link, so looking at
  // the last part of the path alone would miss it.
  fs::create_directory_symlink(elsewhere / "Network", a.chrome() / "Network");
  fs::remove(a.chrome() / "Web Data");
  // A plain open of a FIFO for reading waits until someone writes to it, so a purge that opened it
  // without a check would hang here. The old file had to go first because mkfifo fails on an
  // existing name.
  ASSERT_EQ(::mkfifo((a.chrome() / "Web Data").c_str(), 0600), 0);
  const std::vector<C> asked = {C::History, C::Cookies, C::Autofill};
  auto out = purge_profile(BrowserEngine::Chromium, "chrome", a.chrome(), asked, true);
  ASSERT_TRUE(out) << out.error();
  const std::string web = (a.chrome() / "Web Data").string();
  // The issues come in the order of the categories asked for, one for each refused target. The
  // FIFO is not a link and is reported as a failed open.
  EXPECT_EQ(out->issues,
            (std::vector<PurgeIssue>{
                {PurgeIssueKind::PathRejected, std::nullopt, "refused: " + (a.chrome() / "History").string() + " is a link"},
                {PurgeIssueKind::PathRejected, std::nullopt,
                 "refused: " + (a.chrome() / "Network" / "Cookies").string() + " is a link"},
                {PurgeIssueKind::Other, std::nullopt, "open " + web + ": " + std::make_error_code(std::errc::invalid_argument).message()}}));
  EXPECT_TRUE(out->cleared.empty());  // "Cookies" went, "Network/Cookies" did not
  // The second name still leads to all 40 rows, so the refusal came before any delete.
  EXPECT_EQ(row_count(elsewhere / "History", "urls"), 40);
  EXPECT_EQ(row_count(elsewhere / "Network" / "Cookies", "cookies"), 30);
  // Targets are handled one by one: this database was emptied, but a category counts as cleared
  // only when none of its targets was refused.
  EXPECT_EQ(row_count(a.chrome() / "Cookies", "cookies"), 0);

  // Discovery counts nothing in a FIFO and does not wait on it either.
  fs::remove(a.chrome() / "Login Data");
  fs::remove(a.chrome() / "Bookmarks");
  ASSERT_EQ(::mkfifo((a.chrome() / "Login Data").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((a.chrome() / "Bookmarks").c_str(), 0600), 0);
  // Full mode is needed here, since quick mode does not look into these files for counts.
  const BrowserDataScan scan = discover_browser_profiles(true);
  ASSERT_EQ(scan.browsers.size(), 1u);
  EXPECT_EQ(scan.browsers[0].profiles[0].dataSizes.passwordEntries, 0u);
  EXPECT_EQ(scan.browsers[0].profiles[0].dataSizes.bookmarkEntries, 0u);
}

// A database the browser holds leaves the whole profile as it was: no
// cookie, cache or history goes, and the lock is said as such.
TEST(ProfilePurge, ADatabaseInUseLeavesTheWholeProfileAlone) {
  Account a;
  make_chromium_profile(a.chrome());
  auto holder = sqlite::Connection::open(a.chrome() / "Web Data", sqlite::OpenMode::ReadWrite);
  // The exclusive transaction stays open on this connection, so another connection to the file
  // gets SQLite's busy error until holder is closed.
  ASSERT_TRUE(holder && holder->exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; SELECT 1 FROM autofill;"));
  const std::vector<C> asked = {C::History, C::Cookies, C::Autofill, C::Cache};
  auto out = purge_profile(BrowserEngine::Chromium, "chrome", a.chrome(), asked, true);
  ASSERT_TRUE(out);
  // The locked database belongs to the third of four categories, yet the two before it are not
  // cleared either. One lock decides for the whole profile.
  EXPECT_TRUE(out->cleared.empty());
  EXPECT_EQ(out->bytes, 0u);
  ASSERT_EQ(out->issues.size(), 1u);
  EXPECT_EQ(out->issues[0].kind, PurgeIssueKind::BrowserStillRunning);
  // The detail names the file that is held and says that nothing was changed, so a user knows the
  // purge can simply be run again once the browser is closed.
  EXPECT_EQ(out->issues[0].detail, "browser still running: " + (a.chrome() / "Web Data").string() +
                                       ": database is locked (nothing of this profile was changed)");
  holder->close();
  EXPECT_EQ(row_count(a.chrome() / "History", "urls"), 40);
  EXPECT_EQ(row_count(a.chrome() / "Cookies", "cookies"), 30);
  // Removed files cannot be rolled back as rows can, so the lock has to be noticed before the
  // cache is touched.
  EXPECT_TRUE(fs::exists(a.chrome() / "Cache" / "index"));

  // Firefox: a held places.sqlite is a lock, never "missing expected tables".
  make_firefox_profile(a.firefox());
  auto places = sqlite::Connection::open(a.firefox() / "places.sqlite", sqlite::OpenMode::ReadWrite);
  // Under this lock even the list of tables cannot be read. A check for the visits table that took
  // a failed read for an absent table would give the wrong issue.
  ASSERT_TRUE(places && places->exec("PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; SELECT 1 FROM moz_places;"));
  const std::vector<C> ff = {C::History, C::Cookies};
  out = purge_profile(BrowserEngine::Gecko, "firefox", a.firefox(), ff, true);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->issues.size(), 1u);
  EXPECT_EQ(out->issues[0].kind, PurgeIssueKind::BrowserStillRunning);
  EXPECT_EQ(out->issues[0].browser, std::optional<std::string>("firefox"));
  EXPECT_NE(out->issues[0].detail.find("database is locked"), std::string::npos) << out->issues[0].detail;
  places->close();
  // The cookies are in another file that nobody holds, and they stay all the same.
  EXPECT_EQ(row_count(a.firefox() / "cookies.sqlite", "moz_cookies"), 20);
}

// The places today's browsers keep each category in, beside those of older
// versions: every listed table that exists is emptied, in every database.
TEST(ProfilePurge, TodaysTablesAndFilesAreClearedWithTheirCategories) {
  Account a;
  make_chromium_profile(a.chrome());
  make_database(a.chrome() / "History", "CREATE TABLE clusters_and_visits(cluster_id, visit_id);"
                                        "CREATE TABLE visited_links(id, link_url_id);"
                                        "CREATE TABLE context_annotations(visit_id);"
                                        "INSERT INTO clusters_and_visits VALUES (1, 1); INSERT INTO visited_links VALUES (1, 1);"
                                        "INSERT INTO context_annotations VALUES (1);");
  // Favicons and Top Sites hold page addresses in files of their own, so emptying History alone
  // would leave traces of the visits behind.
  make_database(a.chrome() / "Favicons", "CREATE TABLE icon_mapping(page_url); INSERT INTO icon_mapping VALUES ('u');");
  make_database(a.chrome() / "Top Sites", "CREATE TABLE top_sites(url); INSERT INTO top_sites VALUES ('u');");
  make_database(a.chrome() / "Web Data", "CREATE TABLE addresses(guid); CREATE TABLE address_type_tokens(guid, value);"
                                         "INSERT INTO addresses VALUES ('g'); INSERT INTO address_type_tokens VALUES ('g', 'Town');");
  // A second login database beside Login Data. It gets one row, so that the zero checked below
  // shows a real delete.
  make_database(a.chrome() / "Login Data For Account", std::string(testing::kChromiumLoginDataSchema) +
                                                           "INSERT INTO logins(origin_url, signon_realm, date_created, "
                                                           "blacklisted_by_user, scheme) VALUES ('u', 'r', 1, 0, 0);");
  // Sessions goes with history and shared_proto_db with download history. They are folders of
  // files, not tables, and are emptied by removing what is in them.
  velk::testing::write_file(a.chrome() / "Sessions" / "Session_1", "tabs");
  velk::testing::write_file(a.chrome() / "shared_proto_db" / "000003.log", "download entry");
  const std::vector<C> asked = {C::History, C::DownloadHistory, C::Autofill, C::Passwords};
  auto out = purge_profile(BrowserEngine::Chromium, "chrome", a.chrome(), asked, true);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->issues.empty()) << out->issues[0].detail;
  EXPECT_EQ(out->cleared, (std::vector<std::string>{"autofill", "downloadHistory", "history", "passwords"}));
  // Each of these tables was given one row above, so a table that the purge does not know shows up
  // as a count of 1, with its name in the message.
  for (const auto& [db, table] : std::vector<std::pair<std::string, std::string>>{
           {"History", "clusters_and_visits"}, {"History", "visited_links"}, {"History", "context_annotations"},
           {"Favicons", "icon_mapping"}, {"Top Sites", "top_sites"}, {"Web Data", "addresses"},
           {"Web Data", "address_type_tokens"}, {"Login Data For Account", "logins"}}) {
    EXPECT_EQ(row_count(a.chrome() / db, table), 0) << db << " " << table;
  }
  // The folder itself has to remain: is_empty throws for a path that does not exist.
  EXPECT_TRUE(fs::is_empty(a.chrome() / "Sessions"));
  EXPECT_TRUE(fs::is_empty(a.chrome() / "shared_proto_db"));

  make_firefox_profile(a.firefox());
  const fs::path places = a.firefox() / "places.sqlite";
  {
    auto c = sqlite::Connection::open(places, sqlite::OpenMode::ReadWrite);
    // Place 1 is bookmarked and gets origin 1, place 3 is not and gets origin 2. Once place 3 is
    // gone nothing refers to origin 2, and its host name has to go as well.
    ASSERT_TRUE(c && c->exec("CREATE TABLE moz_places_metadata(id INTEGER PRIMARY KEY, place_id);"
                             "INSERT INTO moz_places_metadata(place_id) VALUES (3);"
                             "INSERT INTO moz_origins VALUES (1, 'https://', 'p.example', 1), (2, 'https://', 'gone.example', 1);"
                             "UPDATE moz_places SET origin_id = 1 WHERE id = 1; UPDATE moz_places SET origin_id = 2 WHERE id = 3;"));
  }
  velk::testing::write_file(a.firefox() / "logins.db", "logins");
  const std::vector<C> ff = {C::History, C::Passwords};
  out = purge_profile(BrowserEngine::Gecko, "firefox", a.firefox(), ff, true);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->issues.empty()) << out->issues[0].detail;
  // This table refers to visited places, so its row goes with the history.
  EXPECT_EQ(row_count(places, "moz_places_metadata"), 0);
  EXPECT_EQ(row_count(places, "moz_origins"), 1);  // the bookmarked place's host
  EXPECT_EQ(row_count(places, "moz_bookmarks"), 3);
  // For Firefox passwords the files themselves are removed, not emptied, including key4.db, which
  // holds the keys for the stored logins.
  EXPECT_FALSE(fs::exists(a.firefox() / "logins.db"));
  EXPECT_FALSE(fs::exists(a.firefox() / "key4.db"));
}

TEST(CacheClearing, EntriesGoLinksAsLinksAndExtensionsStay) {
  Account a;
  const fs::path cache = a.chrome() / "Cache";
  const fs::path kept = local_appdata_dir() / "kept";
  velk::testing::write_file(kept / "precious", std::string(777, 'p'));
  velk::testing::write_file(cache / "a" / "b" / "deep", std::string(1500, 'd'));
  velk::testing::write_file(cache / "top", std::string(600, 't'));
  velk::testing::write_file(cache / "Extensions" / "ext", std::string(50, 'x'));
  // A link to a folder has to be removed as a link. Walking into it would delete the file in kept
  // and count its 777 bytes.
  fs::create_directory_symlink(kept, cache / "link-to-kept");
  auto bytes = clear_cache_path(cache);
  ASSERT_TRUE(bytes) << bytes.error();
  // 1500 bytes from the deep file and 600 from the top one. Neither the 50 bytes under Extensions
  // nor the 777 behind the link are in the sum.
  EXPECT_EQ(*bytes, 2100u);
  // Even an entry named Extensions directly inside a cache folder is spared, while the nested
  // folders are gone with their content.
  EXPECT_EQ(listing(cache), std::vector<std::string>{"Extensions"});
  EXPECT_EQ(velk::testing::read_file(kept / "precious"), std::string(777, 'p'));

  // A cache folder that is itself a link: the link goes, its target stays.
  fs::create_directories(a.chrome());
  fs::create_directory_symlink(kept, a.chrome() / "GPUCache");
  const std::vector<C> asked = {C::Cache};
  auto out = purge_profile(BrowserEngine::Chromium, "chrome", a.chrome(), asked, true);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->issues.empty());
  // Removing a link frees none of its target's bytes. The Cache folder is gone through again too,
  // but holds only the spared Extensions.
  EXPECT_EQ(out->bytes, 0u);
  // Asks about the link itself; a plain exists follows the link and would answer for the target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(a.chrome() / "GPUCache")));
  EXPECT_EQ(velk::testing::read_file(kept / "precious"), std::string(777, 'p'));
}

TEST(ProfilePurge, AProfileFolderNamedBookmarksIsRefused) {
  Account a;
  fs::create_directories(local_appdata_dir() / "Bookmarks");
  const std::vector<C> asked = {C::History};
  auto out = purge_profile(BrowserEngine::Chromium, "chrome", local_appdata_dir() / "Bookmarks", asked, true);
  // The guard looks at the profile folder before any category, so the call as a whole fails
  // instead of returning a result with an issue in it.
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "PathRejected: never-touch " + (local_appdata_dir() / "Bookmarks").string());
}

TEST(PurgeRequestChecks, RefuseTheFirstBadEntryInOrder) {
  struct Case {
    PurgeRequest request;
    std::string summary;
    std::string detail;
  };
  auto req = [](std::vector<std::string> b, std::vector<std::string> c, bool confirmed, bool escalation) {
    PurgeRequest r;
    r.browsers = std::move(b);
    r.categories = std::move(c);
    r.confirmed = confirmed;
    r.passwordEscalation = escalation;
    return r;
  };
  // The entries run in the order of the checks: no browser, a bad browser, no category, a bad
  // category, then passwords without escalation. The netscape request has no category either, yet
  // the browser is named first. Browser names are trimmed and matched in any case, but HISTORY is
  // refused while History is accepted. An unknown name is repeated as it was given, with its
  // space.
  const std::vector<Case> cases = {
      {req({}, {"history"}, true, false), "Select at least one browser.", "Select at least one browser."},
      {req({" Safari "}, {"history"}, false, false), "Safari is NotApplicable on Windows.",
       "Safari is NotApplicable on Windows."},
      {req({"netscape "}, {}, false, false), "Unknown browser id: netscape ", "Unknown browser id: netscape "},
      {req({"chrome"}, {}, false, false), "Select at least one category.", "Select at least one category."},
      {req({"  CHROME "}, {"HISTORY"}, false, false), "Unknown category: HISTORY", "Unknown category: HISTORY"},
      {req({"Google Chrome"}, {"History", "download_history", "passwords"}, true, false),
       "Password purge requires escalated confirmation.",
       "password_escalation must be true when passwords category is selected."},
  };
  for (const Case& c : cases) {
    auto r = reject_purge_request(c.request);
    // A value here is the refusal to hand back; an empty result means the request may go on.
    ASSERT_TRUE(r) << c.summary;
    EXPECT_EQ(r->summary, c.summary);
    EXPECT_EQ(r->detail, c.detail);
    // A refusal still says whether it answers a dry run, which is the case exactly when the
    // request was not confirmed.
    EXPECT_EQ(r->dryRun, !c.request.confirmed);
    EXPECT_FALSE(r->ok);
  }
  // Passwords without escalation pass here because the request is not confirmed: only a run that
  // really deletes needs the second consent. Spaces around a category are ignored.
  EXPECT_FALSE(reject_purge_request(req({"Mozilla Firefox", "arc"}, {" passwords ", "DownloadHistory"}, false, false)));
}

// Builds a request that really deletes. It leaves passwordEscalation at its default, so a test
// that purges passwords has to set that field itself.
PurgeRequest confirmed(std::vector<std::string> browsers, std::vector<std::string> categories, bool force_quit) {
  PurgeRequest r;
  r.browsers = std::move(browsers);
  r.categories = std::move(categories);
  r.confirmed = true;
  r.forceQuit = force_quit;
  return r;
}

TEST(PurgeWorker, ARunningBrowserIsLeftAloneWithoutForceQuit) {
  Account a;
  make_chromium_profile(a.chrome());
  a.run(50, "chrome.exe", a.me.sid);
  const BrowserPurgeResult r = browser_purge_windows(confirmed({"chrome"}, {"history", "history"}, false));
  ASSERT_EQ(r.results.size(), 1u);
  const BrowserPurgeRow& row = r.results[0];
  // A running browser gives one row for the browser as a whole; the empty profile name says that
  // no profile was looked at.
  EXPECT_EQ(row.profile, "");
  // The categories come back just as they were asked for, the repeated one included. Only the
  // cleared list drops duplicates.
  EXPECT_EQ(row.categoriesPreserved, (std::vector<std::string>{"history", "history"}));
  ASSERT_EQ(row.errors.size(), 1u);
  EXPECT_EQ(row.errors[0], (PurgeIssue{PurgeIssueKind::BrowserStillRunning, std::string("chrome"),
                                       "Google Chrome is running. Close it (or confirm force quit) so profile "
                                       "databases unlock."}));
  // A browser that is still running makes the whole result not ok, unlike the ordinary issues in
  // the last test.
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(row_count(a.chrome() / "History", "urls"), 40);
  EXPECT_TRUE(a.processes.terminated().empty());
}

TEST(PurgeWorker, ForceQuitEndsOnlyThisUsersProcessesThroughTheirHold) {
  Account a;
  make_chromium_profile(a.chrome());
  a.run(60, "chrome.exe", "S-1-22-1-2000");  // another user's: neither running here nor ended
  const BrowserPurgeResult other = browser_purge_windows(confirmed({"chrome"}, {"history"}, true));
  ASSERT_EQ(other.results.size(), 1u);
  // Force quit was allowed, but the only process belongs to someone else, so the purge goes ahead
  // as if Chrome were closed.
  EXPECT_TRUE(other.results[0].errors.empty());
  EXPECT_EQ(other.results[0].categoriesCleared, std::vector<std::string>{"history"});
  EXPECT_TRUE(other.browsersClosed.empty());
  EXPECT_TRUE(a.processes.terminated().empty());
  // The first run emptied the history, so the profile is filled again for the second.
  make_chromium_profile(a.chrome());

  a.processes.remove(60);
  // The name without .exe has to be matched as well. The notepad process of the same user is there
  // to show that nothing else is ended.
  a.run(61, "chrome", a.me.sid);
  a.run(62, "notepad.exe", a.me.sid);
  const BrowserPurgeResult r = browser_purge_windows(confirmed({"chrome"}, {"history"}, true));
  EXPECT_EQ(a.processes.terminated(), std::vector<std::uint32_t>{61});
  const std::vector<std::string> events = a.processes.events();
  // A process number can be given to a new process once the old one has ended. Taking hold of the
  // process first ties the ending to the one that was checked.
  EXPECT_NE(std::find(events.begin(), events.end(), "hold 61"), events.end());
  EXPECT_EQ(r.browsersClosed, std::vector<std::string>{"chrome"});
  // A browser that was ended by force appears in both lists, as closed and as force quit.
  EXPECT_EQ(r.browsersForceQuit, std::vector<std::string>{"chrome"});
  ASSERT_EQ(r.results.size(), 1u);
  EXPECT_EQ(r.results[0].categoriesCleared, std::vector<std::string>{"history"});
  EXPECT_TRUE(r.ok);
}

TEST(PurgeWorker, AConfirmedRunWithOnlyOtherIssuesIsStillOk) {
  Account a;
  // The trigger fires once per row, so the one inserted row is what makes the delete fail. The
  // database is well formed and not locked, which leaves an issue of the kind Other.
  make_database(a.chrome() / "History", "CREATE TABLE urls(id INTEGER);"
                                        "CREATE TRIGGER no BEFORE DELETE ON urls BEGIN SELECT RAISE(ABORT, 'no'); END;"
                                        "INSERT INTO urls VALUES (1)");
  BrowserPurgeResult r = browser_purge_windows(confirmed({"chrome", "arc"}, {"history"}, false));
  ASSERT_EQ(r.results.size(), 2u);
  // Rows follow the order of the request, so the second is arc, which has no profile folder and
  // still gets a row that says so.
  EXPECT_EQ(r.results[1].errors[0], (PurgeIssue{PurgeIssueKind::Other, std::string("arc"),
                                                "Browser profile not found on this account."}));
  // Ok means that the run went through, not that something was cleared; the summary below tells
  // that nothing was.
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.summary, "Browser purge finished with no successful clears \xE2\x80\x94 see per-browser errors.");

  PurgeRequest dry = confirmed({"chrome", "arc"}, {"history"}, false);
  dry.confirmed = false;
  r = browser_purge_windows(dry);
  EXPECT_TRUE(r.ok);
  // The number counts the browsers selected, not the profiles found: arc is included although it
  // has none.
  EXPECT_EQ(r.summary, "Dry-run: would clear selected categories across 2 browser selection(s). No files changed.");
  // The real run above failed on this very table. A dry run opens no database, so it cannot
  // foresee the refusal and lists history as clearable.
  EXPECT_EQ(r.results[0].categoriesCleared, std::vector<std::string>{"history"});
  // The five categories that were not asked for, in a fixed order of their own: unlike the cleared
  // list it is not alphabetical, since autofill comes after downloadHistory.
  EXPECT_EQ(r.results[0].categoriesPreserved,
            (std::vector<std::string>{"cache", "cookies", "downloadHistory", "autofill", "passwords"}));
}

}  // namespace
}  // namespace velk::care
