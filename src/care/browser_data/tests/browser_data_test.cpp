// Discovery of browser profiles over real Chromium and Firefox profile
// folders in the test's own LOCALAPPDATA and APPDATA, with a scripted
// process table.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "care/browser_data/browser_data.h"
#include "care/browser_data/testing/browser_profiles.h"
#include "fake_process_identity.h"
#include "fake_process_table.h"
#include "velk/platform/build_target.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"

namespace velk::care {
namespace {

namespace fs = std::filesystem;
using testing::make_chromium_profile;
using testing::make_firefox_profile;

// Puts a scripted process table and identity in place of the real ones for as long as a test holds
// the object. The order of members matters: the fakes are declared before the overrides that refer
// to them, so they are built first and destroyed last.
struct Account {
  platform::testing::FakeProcessTable processes;
  platform::testing::FakeProcessIdentity me;
  ScopedOverride<platform::ProcessTable> p{processes};
  ScopedOverride<platform::ProcessIdentity> i{me};
  velk::testing::ScopedEnv env;
  Account() {
    // With both variables gone, a browser installed on the test machine cannot turn a remnant into
    // an installed browser. A test that wants an installed one sets ProgramFiles again itself.
    env.unset("ProgramFiles");
    env.unset("ProgramFiles(x86)");
  }
  fs::path chrome() const { return local_appdata_dir() / "Google" / "Chrome" / "User Data"; }
  fs::path firefox() const { return roaming_appdata_dir() / "Mozilla" / "Firefox"; }
  // Without an owner the process belongs to the fake identity's sid, which is what makes it count
  // as this user's. Pass another sid to script someone else's process.
  void run(std::uint32_t pid, std::string name, std::optional<std::string> owner = std::nullopt) {
    platform::ProcessEntry e;
    e.pid = pid;
    e.name = std::move(name);
    e.owner = owner ? *owner : me.sid;
    processes.put(e);
  }
};

// The result points into the scan's own vector, so the scan has to be a named object that outlives
// the pointer. Null means the browser was not listed.
const BrowserInstall* find(const BrowserDataScan& s, std::string_view id) {
  for (const BrowserInstall& b : s.browsers) {
    if (b.id == id) return &b;
  }
  return nullptr;
}

// Keeps the order of the scan, so comparing with a literal list also checks the order in which
// profiles are reported.
std::vector<std::string> names(const BrowserInstall& b) {
  std::vector<std::string> out;
  for (const BrowserProfile& p : b.profiles) out.push_back(p.name);
  return out;
}

TEST(ProfilesIni, SectionsGivePathsAndTheirRelativeFlag) {
  struct Case {
    std::string text;
    std::vector<ProfilesIniEntry> want;
  };
  // The cases fix these rules: only the exact value 0 makes a path absolute, so 00, an empty
  // value, 7 and a missing key all stay relative. A repeated Path keeps the last value, an empty
  // Path still gives an entry, and a section without a Path gives none. A Path ahead of any
  // section counts as an entry too.
  const std::vector<Case> cases = {
      {"[Profile0]\nName=default\nIsRelative=1\nPath=Profiles/abc.default\n", {{"Profiles/abc.default", true}}},
      {"[Profile0]\r\nIsRelative=0\r\nPath=C:\\Elsewhere\\p\r\n", {{"C:\\Elsewhere\\p", false}}},
      {"[Profile0]\nPath=first\nPath=second\n", {{"second", true}}},
      {"[General]\nStartWithLastProfile=1\n[Profile0]\nPath=a\n[Profile1]\nIsRelative=0\nPath=/b\n",
       {{"a", true}, {"/b", false}}},
      {"[P]\nIsRelative=00\nPath=x\n[Q]\nIsRelative=\nPath=y\n[R]\nIsRelative=7\nPath=z\n",
       {{"x", true}, {"y", true}, {"z", true}}},
      {"[P]\nPath=\n", {{"", true}}},
      {"Path=before-any-section\n[P]\n", {{"before-any-section", true}}},
      {"[P]\nIsRelative=0\n", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_profiles_ini(c.text), c.want) << c.text;
}

// One trailing .exe is dropped from either side before the whole names are compared. So
// chrome.exe.exe becomes chrome.exe, which differs from chrome, while a bare .exe becomes the
// empty name and equals an empty target. A shared beginning, as in chromium and chrome, is not
// enough.
TEST(ProcessNames, MatchIgnoringCaseAndATrailingExe) {
  struct Case {
    std::string_view process, target;
    bool match;
  };
  const std::vector<Case> cases = {{"CHROME.EXE", "chrome.exe", true}, {"chrome", "chrome.exe", true},
                                   {"Chrome.exe", "chrome", true},     {"chrome.exe.exe", "chrome.exe", false},
                                   {"chromium", "chrome", false},      {".exe", "", true}};
  for (const Case& c : cases) EXPECT_EQ(process_name_matches(c.process, c.target), c.match) << c.process;
}

TEST(BookmarkCounts, UrlObjectsAtAnyDepthAndLoginsOfTheTopArray) {
  EXPECT_EQ(count_bookmark_text(testing::kChromiumBookmarks), 3u);
  // The three are the first object, the one inside the nested array, and the object under its key
  // x. The upper-case URL does not count, so the type is compared exactly.
  EXPECT_EQ(count_bookmark_text(R"([{"type":"url"},[{"type":"url","x":{"type":"url"}}],{"type":"URL"}])"), 3u);
  // Text that breaks off in the middle counts as nothing instead of failing.
  EXPECT_EQ(count_bookmark_text("{\"roots\": {"), 0u);
  EXPECT_EQ(count_logins_text(R"({"logins":[{},{},{}]})"), 3u);
  // Only an array directly under the top object's logins key is counted: an object there gives
  // zero, and so does an array one level further down.
  EXPECT_EQ(count_logins_text(R"({"logins":{"a":1}})"), 0u);
  EXPECT_EQ(count_logins_text(R"({"other":{"logins":[1]}})"), 0u);
}

TEST(BrowserDiscovery, AnEmptyAccountListsNothing) {
  Account a;
  const BrowserDataScan s = discover_browser_profiles(true);
  // Finding nothing is a successful scan with its own summary, not an error.
  EXPECT_TRUE(s.ok);
  EXPECT_TRUE(s.browsers.empty());
  EXPECT_EQ(s.summary, "No Chromium/Firefox profile data found under LOCALAPPDATA / APPDATA.");
  // Pins only the length of the note, so any edit that changes its length has to change this
  // number too.
  EXPECT_EQ(s.platformNote.size(), 134u);
}

TEST(BrowserDiscovery, AChromeRemnantIsCountedInFullModeAndOnlySizedInQuickMode) {
  Account a;
  make_chromium_profile(a.chrome() / "Default");
  // The upper-case name shows that discovery itself compares process names without regard to case.
  a.run(40, "CHROME.EXE");

  const BrowserDataScan full = discover_browser_profiles(true);
  const BrowserInstall* chrome = find(full, "chrome");
  ASSERT_NE(chrome, nullptr);
  EXPECT_TRUE(chrome->remnantOnly);
  EXPECT_TRUE(chrome->isRunning);
  // The fields are state, value and reason. A remnant has no value, and the encoded form below
  // leaves that key out instead of writing null.
  EXPECT_EQ(chrome->version, (Availability{"unavailable", std::nullopt, std::string(kRemnantReason)}));
  EXPECT_EQ(json::encode(chrome->version),
            "{\"state\":\"unavailable\",\"reason\":\"Remnant profile data \xE2\x80\x94 browser app not found under "
            "Program Files\"}");
  ASSERT_EQ(names(*chrome), std::vector<std::string>{"Default"});
  const fs::path p = a.chrome() / "Default";
  const ProfileDataSizes& d = chrome->profiles[0].dataSizes;
  EXPECT_EQ(d.downloadHistoryEntries, 3u);
  EXPECT_EQ(d.passwordEntries, 2u);
  EXPECT_EQ(d.bookmarkEntries, 3u);
  EXPECT_EQ(d.historyBytes, fs::file_size(p / "History"));
  // The profile holds two cookie databases, one in its own folder and one under Network, and the
  // figure is the sum of both.
  EXPECT_EQ(d.cookiesBytes, fs::file_size(p / "Cookies") + fs::file_size(p / "Network" / "Cookies"));
  EXPECT_EQ(d.autofillBytes, fs::file_size(p / "Web Data"));
  // Three cache pieces of the prepared profile add up to 7144 bytes, so a cache folder that the
  // scan skips shows up as a smaller sum.
  EXPECT_EQ(d.cacheBytes, 4096u + 1000u + 2048u);
  // Only the four byte figures make up the total; the entry counts are numbers of rows and stay
  // out of it.
  EXPECT_EQ(d.totalClearableBytes, d.historyBytes + d.cookiesBytes + d.autofillBytes + d.cacheBytes);

  const BrowserDataScan quick = discover_browser_profiles(false);
  const ProfileDataSizes& q = find(quick, "chrome")->profiles[0].dataSizes;
  // Quick mode neither walks the cache nor opens databases for counts, so one zero sum stands for
  // all four figures.
  EXPECT_EQ(q.cacheBytes + q.downloadHistoryEntries + q.passwordEntries + q.bookmarkEntries, 0u);
  // File sizes are still taken in quick mode, so the total falls short of the full one by exactly
  // the cache bytes.
  EXPECT_EQ(q.totalClearableBytes, d.historyBytes + d.cookiesBytes + d.autofillBytes);
  EXPECT_EQ(quick.summary, "1 browser(s) with profile data.");
}

// Only this user's processes make a browser running, under the names it
// has on this build: another user's browser is no reason to hold back.
TEST(BrowserDiscovery, OnlyThisUsersProcessesUnderTheBuildsNamesMakeABrowserRunning) {
  Account a;
  make_chromium_profile(a.chrome() / "Default");
  make_firefox_profile(a.firefox() / "Profiles" / "p");
  velk::testing::write_file(a.firefox() / "profiles.ini", "[Profile0]\nPath=Profiles/p\n");
  // The names chromium and firefox-esr count only on builds for other systems than Windows, so
  // their expected values depend on the build target.
  const bool windows = platform::build_target().os == "windows";
  struct Case {
    std::string name;
    std::optional<std::string> owner;
    bool chrome;
    bool firefox;
  };
  const std::vector<Case> cases = {
      {"chrome.exe", "S-1-22-1-2000", false, false},
      {"firefox", std::nullopt, false, true},
      {"firefox.exe", "S-1-22-1-2000", false, false},
      {"chromium", std::nullopt, !windows, false},
      {"firefox-esr", std::nullopt, false, !windows},
  };
  for (const Case& c : cases) {
    // Each case starts without the process of the case before it; otherwise a browser found
    // running earlier could hide a name that does not match.
    a.processes.remove(70);
    a.run(70, c.name, c.owner);
    const BrowserDataScan s = discover_browser_profiles(false);
    // Both browsers have to be listed in each round, since a browser that is missing from the scan
    // has no running flag to look at.
    ASSERT_TRUE(find(s, "chrome") && find(s, "firefox"));
    EXPECT_EQ(find(s, "chrome")->isRunning, c.chrome) << c.name;
    EXPECT_EQ(find(s, "firefox")->isRunning, c.firefox) << c.name;
  }
}

TEST(BrowserDiscovery, ChromiumProfilesAreDefaultAndProfileFoldersOnly) {
  Account a;
  // The folders are empty, so a matching folder name alone makes a profile. The System and Guest
  // folders are there to be left out although their names contain the word Profile.
  for (const char* n : {"Default", "Profile 1", "System Profile", "Guest Profile"}) {
    fs::create_directories(a.chrome() / n);
  }
  fs::create_directories(local_appdata_dir() / "elsewhere");
  // The name would qualify and the target is a real folder, so the only ground for leaving Profile
  // 2 out is that it is a link.
  fs::create_directory_symlink(local_appdata_dir() / "elsewhere", a.chrome() / "Profile 2");
  const BrowserDataScan s = discover_browser_profiles(false);
  ASSERT_NE(find(s, "chrome"), nullptr);
  EXPECT_EQ(names(*find(s, "chrome")), (std::vector<std::string>{"Default", "Profile 1"}));
}

TEST(BrowserDiscovery, ARootWithOnlyAHistoryFileIsItsOwnProfile) {
  Account a;
  const fs::path root = roaming_appdata_dir() / "Opera Software" / "Opera Stable";
  // A History file directly in the browser's root makes the root itself the profile, which then
  // takes the name of the root folder. Its 2 MiB are the first part of the total in the summary.
  velk::testing::write_file(root / "History", std::string(2 * 1024 * 1024, 'h'));
  make_firefox_profile(a.firefox() / "Profiles" / "abc.default");
  fs::resize_file(a.firefox() / "Profiles" / "abc.default" / "places.sqlite", 0);
  velk::testing::write_file(a.firefox() / "profiles.ini", "[Profile0]\nIsRelative=1\nPath=Profiles/abc.default\n");
  // Cookies, form history and the cache make up the rest of 3 MiB.
  const fs::path ff = a.firefox() / "Profiles" / "abc.default";
  // 3000 is the size of the prepared Firefox cache. The sum has to stay below 1 MiB, because the
  // subtraction that follows is unsigned and would wrap round.
  const std::uintmax_t other = fs::file_size(ff / "cookies.sqlite") + fs::file_size(ff / "formhistory.sqlite") + 3000;
  // Firefox now comes to exactly 1 MiB, and with Opera to 3145728 bytes. The summary says 3.0 MB,
  // so its MB is 1024 * 1024 bytes; counted in millions it would read 3.1.
  fs::resize_file(ff / "places.sqlite", 1024 * 1024 - other);

  const BrowserDataScan s = discover_browser_profiles(true);
  const BrowserInstall* opera = find(s, "opera");
  ASSERT_NE(opera, nullptr);
  EXPECT_EQ(names(*opera), std::vector<std::string>{"Opera Stable"});
  ASSERT_NE(find(s, "firefox"), nullptr);
  EXPECT_EQ(s.summary, "2 browser(s) with profile data \xE2\x80\x94 ~3.0 MB clearable (estimate).");
}

TEST(BrowserDiscovery, FirefoxProfilesComeFromProfilesIniAndMustExist) {
  Account a;
  // Lies outside Mozilla's folder, so it can be found only through the absolute path in
  // profiles.ini.
  const fs::path absolute = roaming_appdata_dir() / "Custom" / "ff";
  make_firefox_profile(a.firefox() / "Profiles" / "abc.default");
  make_firefox_profile(absolute);
  velk::testing::write_file(a.firefox() / "profiles.ini",
                            "[Profile0]\nIsRelative=1\nPath=Profiles/abc.default\n"
                            "[Profile1]\nIsRelative=0\nPath=" + absolute.string() + "\n"
                            "[Profile2]\nPath=Profiles/missing\n");
  const BrowserDataScan s = discover_browser_profiles(true);
  const BrowserInstall* ff = find(s, "firefox");
  ASSERT_NE(ff, nullptr);
  // The order is that of the ini file, and each name is the last part of the path. Profile2 has no
  // folder behind it and drops out without spoiling the other two.
  EXPECT_EQ(names(*ff), (std::vector<std::string>{"abc.default", "ff"}));
  EXPECT_EQ(ff->engine, "gecko");
  const ProfileDataSizes& d = ff->profiles[0].dataSizes;
  EXPECT_EQ(d.passwordEntries, 2u);
  EXPECT_EQ(d.bookmarkEntries, 3u);
  EXPECT_EQ(d.cacheBytes, 3000u);
  // The scan gives no download figure for this Firefox profile, although a purge of download
  // history does remove rows from one like it.
  EXPECT_EQ(d.downloadHistoryEntries, 0u);
}

TEST(BrowserDiscovery, DamagedFilesAndMissingTablesCountZero) {
  Account a;
  const fs::path p = a.chrome() / "Default";
  // A sound database without a downloads table, a file that is no database and JSON that breaks
  // off must each count as zero, and none of them may stop the scan.
  testing::make_database(p / "History", "CREATE TABLE urls(id INTEGER)");
  velk::testing::write_file(p / "Login Data", "not a database at all, just text");
  velk::testing::write_file(p / "Bookmarks", "{\"roots\": [");
  const BrowserDataScan s = discover_browser_profiles(true);
  const ProfileDataSizes& d = find(s, "chrome")->profiles[0].dataSizes;
  EXPECT_EQ(d.downloadHistoryEntries + d.passwordEntries + d.bookmarkEntries, 0u);
}

// An application without profiles is not listed, while a data folder without its application is
// listed as a remnant even when it holds no profile.
TEST(BrowserDiscovery, AnInstalledBrowserIsListedOnlyWithProfiles) {
  Account a;
  // Edge sits in the per-user Programs folder. Had that place not been searched, its bare User
  // Data folder would have been listed as a remnant, as Brave's is below.
  velk::testing::write_file(local_appdata_dir() / "Programs" / "Microsoft" / "Edge" / "Application" / "msedge.exe", "");
  fs::create_directories(local_appdata_dir() / "Microsoft" / "Edge" / "User Data");
  const fs::path programs = local_appdata_dir() / "pf";
  a.env.set("ProgramFiles", programs.string());
  velk::testing::write_file(programs / "Vivaldi" / "Application" / "vivaldi.exe", "");
  fs::create_directories(local_appdata_dir() / "Vivaldi" / "User Data" / "Default");
  // A folder in place of the application file does not count.
  fs::create_directories(programs / "BraveSoftware" / "Brave-Browser" / "Application" / "brave.exe");
  fs::create_directories(local_appdata_dir() / "BraveSoftware" / "Brave-Browser" / "User Data");

  const BrowserDataScan s = discover_browser_profiles(false);
  EXPECT_EQ(find(s, "edge"), nullptr);
  const BrowserInstall* vivaldi = find(s, "vivaldi");
  ASSERT_NE(vivaldi, nullptr);
  EXPECT_FALSE(vivaldi->remnantOnly);
  // The value is the plain word installed, not a version number.
  EXPECT_EQ(json::encode(vivaldi->version), "{\"state\":\"available\",\"value\":\"installed\"}");
  const BrowserInstall* brave = find(s, "brave");
  ASSERT_NE(brave, nullptr);
  EXPECT_TRUE(brave->remnantOnly);
  EXPECT_TRUE(brave->profiles.empty());
}

}  // namespace
}  // namespace velk::care
