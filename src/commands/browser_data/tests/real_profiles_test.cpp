// The browser-data purge end to end through velk-invoke, on profiles that
// the real browsers made: Debian's chromium (placed where Vivaldi keeps its
// data, as no Vivaldi runs on a test machine) and firefox-esr browse a
// loopback site (tests/browser_profiles/build_profile.mjs); every category
// is purged with its token; then no page of the site may be named in any
// file of the profile, bookmarks stay as they were, every database passes
// SQLite's integrity check, and a start of the browser on the purged
// profile brings nothing back. A browser that is not installed skips its
// test with one line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "care/browser_data/browser_data.h"
#include "care/browser_data/testing/browser_profiles.h"
#include "velk/base/json/parse.h"
#include "velk/base/json/writer.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::commands {
namespace {

namespace fs = std::filesystem;
using ::testing::IsEmpty;
using care::testing::row_count;

// What names a page of the test site, and the saved address's town.
const std::vector<std::string> kSiteTraces = {"velk-visit-one", "velk-visit-two", "velk-sent", "velk-download",
                                              "Velkton"};
constexpr auto kBrowserRunLimit = std::chrono::minutes(2);

bool is_sqlite(const fs::path& p) {
  const std::string head = velk::testing::read_file(p).substr(0, 16);
  return head == std::string("SQLite format 3\0", 16);
}

class RealProfiles : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.unset("ProgramFiles");
    env_.unset("ProgramFiles(x86)");
    fs::create_directories(downloads());
  }
  fs::path downloads() const { return tmp_.path() / "downloads"; }

  // Runs the profile builder; the site's origin, or empty on a failure.
  std::string build(const std::string& engine, const fs::path& dir, const std::string& mode) {
    const velk::testing::ChildStart start{VELK_NODE_PATH,
                                          {VELK_PROFILE_BUILDER, engine, dir.string(), downloads().string(), mode},
                                          velk::testing::environment_without({}),
                                          {},
                                          tmp_.path() / ("builder-" + mode + ".out"),
                                          tmp_.path() / ("builder-" + mode + ".err")};
    const auto out = velk::testing::run_child_output(start, kBrowserRunLimit);
    EXPECT_TRUE(out) << engine << " " << mode << " did not finish: "
                     << velk::testing::read_file(tmp_.path() / ("builder-" + mode + ".err"));
    auto v = json::parse(out.value_or("null"));
    const json::Value* origin = v ? v->find("origin") : nullptr;
    EXPECT_TRUE(origin && origin->is_string()) << out.value_or("") << velk::testing::read_file(start.err);
    return origin && origin->is_string() ? origin->as_string() : std::string();
  }

  // Every category of `browser`, confirmed with its token.
  json::Value purge_all(const std::string& browser) {
    velk::testing::InvokeSession invoke(VELK_INVOKE_PATH, tmp_.path());
    const std::string t = velk::testing::invoke_answer_word(
        invoke.call(R"(issue_purge_confirmation {"subject":"browser-purge"})"));
    auto token = json::parse(t.size() > 3 ? t.substr(3) : "null");
    EXPECT_TRUE(token && token->is_string()) << t;
    std::string line = R"(browser_data_purge {"request":{"browsers":[")" + browser +
                       R"("],"categories":["history","cache","cookies","downloadHistory","autofill","passwords"],)"
                       R"("confirmed":true,"passwordEscalation":true,"forceQuit":false,"confirmationToken":)";
    json::append_string(line, token && token->is_string() ? token->as_string() : "");
    line += "}}";
    const std::string a = velk::testing::invoke_answer_word(invoke.call(line));
    auto r = json::parse(a.size() > 3 ? a.substr(3) : "null");
    EXPECT_TRUE(a.starts_with("ok ") && r) << a;
    return r ? *r : json::Value();
  }

  // The files of `profile` that still name a page of the site (or hold the
  // saved address), each with what it names.
  static std::vector<std::string> traces(const fs::path& profile) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(profile)) {
      if (!e.is_regular_file() || e.is_symlink()) continue;
      const std::string bytes = velk::testing::read_file(e.path());
      for (const std::string& t : kSiteTraces) {
        if (bytes.find(t) != std::string::npos) found.push_back(fs::relative(e.path(), profile).string() + ": " + t);
      }
    }
    return found;
  }

  // The databases of `profile` that fail SQLite's integrity check.
  static std::vector<std::string> damaged(const fs::path& profile) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(profile)) {
      if (!e.is_regular_file() || !is_sqlite(e.path())) continue;
      auto c = sqlite::Connection::open(e.path(), sqlite::OpenMode::ReadOnly);
      auto stmt = c ? c->prepare("PRAGMA integrity_check") : Result<sqlite::Statement>(err("open"));
      auto row = stmt ? stmt->step() : Result<bool>(err("prepare"));
      if (!row || !*row || stmt->column_text(0) != "ok") out.push_back(e.path().string());
    }
    return out;
  }

  // One row without issues that clears `cleared` (as JSON text).
  static void expect_cleared(const json::Value& r, std::string_view cleared) {
    EXPECT_TRUE(r.find("ok")->as_bool()) << json::encode(r);
    ASSERT_EQ(r.find("results")->as_array().size(), 1u) << json::encode(r);
    const json::Value& row = r.find("results")->as_array()[0];
    EXPECT_EQ(json::encode(*row.find("errors")), "[]");
    EXPECT_EQ(json::encode(*row.find("categoriesCleared")), cleared) << json::encode(row);
  }

  velk::testing::TempDir tmp_;
  velk::testing::ScopedEnv env_;
};

TEST_F(RealProfiles, AChromiumProfileKeepsNothingOfTheSiteAndItsBookmarks) {
  if (!fs::exists("/usr/bin/chromium") || !fs::exists(VELK_PLAYWRIGHT_PATH)) {
    GTEST_SKIP() << "Debian's chromium (or the browser tests' playwright-core) is not installed";
  }
  const fs::path user_data = care::local_appdata_dir() / "Vivaldi" / "User Data";
  const fs::path profile = user_data / "Default";
  // Bookmarks the browser takes over at its start and keeps.
  velk::testing::write_file(profile / "Bookmarks", std::string(care::testing::kChromiumBookmarks));
  ASSERT_FALSE(build("chromium", user_data, "browse").empty());
  ASSERT_THAT(traces(profile), ::testing::Not(IsEmpty()));
  EXPECT_GT(row_count(profile / "History", "downloads"), 0);
  // A saved address and a saved password, in the tables the browser made
  // (its windows that offer to save them cannot be answered headless).
  {
    auto web = sqlite::Connection::open(profile / "Web Data", sqlite::OpenMode::ReadWrite);
    ASSERT_TRUE(web && web->exec("INSERT INTO addresses(guid) VALUES ('velk-address');"
                                 "INSERT INTO address_type_tokens(guid, type, value) VALUES ('velk-address', 33, 'Velkton')"));
    for (const char* db : {"Login Data", "Login Data For Account"}) {
      auto logins = sqlite::Connection::open(profile / db, sqlite::OpenMode::ReadWrite);
      ASSERT_TRUE(logins && logins->exec("INSERT INTO logins(origin_url, signon_realm, date_created, "
                                         "blacklisted_by_user, scheme, username_value) VALUES "
                                         "('http://127.0.0.1/velk-visit-two.html', 'http://127.0.0.1/', 1, 0, 0, 'u')"));
    }
  }
  const std::string bookmarks = velk::testing::read_file(profile / "Bookmarks");
  ASSERT_EQ(care::count_bookmark_text(bookmarks), 3u);

  expect_cleared(purge_all("vivaldi"), R"(["autofill","cache","cookies","downloadHistory","history","passwords"])");
  EXPECT_THAT(traces(profile), IsEmpty());
  EXPECT_THAT(damaged(profile), IsEmpty());
  EXPECT_EQ(velk::testing::read_file(profile / "Bookmarks"), bookmarks);

  // The browser starts on the purged profile and restores nothing.
  ASSERT_FALSE(build("chromium", user_data, "start").empty());
  EXPECT_THAT(traces(profile), IsEmpty());
  EXPECT_EQ(row_count(profile / "History", "downloads"), 0);
  EXPECT_EQ(row_count(profile / "History", "urls"), 0);
  EXPECT_THAT(damaged(profile), IsEmpty());
  EXPECT_EQ(care::count_bookmark_text(velk::testing::read_file(profile / "Bookmarks")), 3u);
}

TEST_F(RealProfiles, AFirefoxProfileKeepsNothingOfTheSiteAndItsBookmarks) {
  if (!fs::exists("/usr/bin/firefox-esr")) GTEST_SKIP() << "firefox-esr is not installed";
  const fs::path root = care::roaming_appdata_dir() / "Mozilla" / "Firefox";
  const fs::path profile = root / "Profiles" / "velk.default";
  fs::create_directories(profile);
  velk::testing::write_file(root / "profiles.ini", "[Profile0]\nName=velk\nIsRelative=1\nPath=Profiles/velk.default\n");
  ASSERT_FALSE(build("firefox", profile, "browse").empty());
  ASSERT_THAT(traces(profile), ::testing::Not(IsEmpty()));
  const std::string kBookmarks =
      "SELECT b.id, b.type, b.parent, b.position, b.title, b.guid, p.url FROM moz_bookmarks b "
      "LEFT JOIN moz_places p ON p.id = b.fk ORDER BY b.id";
  auto rows = [&] {
    std::vector<std::string> out;
    auto c = sqlite::Connection::open(profile / "places.sqlite", sqlite::OpenMode::ReadOnly);
    auto stmt = c ? c->prepare(kBookmarks) : Result<sqlite::Statement>(err("open"));
    while (stmt) {
      auto row = stmt->step();
      if (!row || !*row) break;
      std::string line;
      for (int i = 0; i < 7; ++i) line += stmt->column_text(i) + "|";
      out.push_back(line);
    }
    return out;
  };
  const std::vector<std::string> bookmarks = rows();
  ASSERT_THAT(bookmarks, ::testing::Not(IsEmpty()));

  // One history purge covers the downloads; a headless Firefox keeps no
  // form entries of values that no one typed, so there is no autofill.
  expect_cleared(purge_all("firefox"), R"(["cache","cookies","history","passwords"])");
  EXPECT_THAT(traces(profile), IsEmpty());
  EXPECT_THAT(damaged(profile), IsEmpty());
  EXPECT_EQ(rows(), bookmarks);

  ASSERT_FALSE(build("firefox", profile, "start").empty());
  EXPECT_THAT(traces(profile), IsEmpty());
  EXPECT_EQ(row_count(profile / "places.sqlite", "moz_historyvisits"), 0);
  EXPECT_THAT(damaged(profile), IsEmpty());
  EXPECT_EQ(rows(), bookmarks);
}

}  // namespace
}  // namespace velk::commands
