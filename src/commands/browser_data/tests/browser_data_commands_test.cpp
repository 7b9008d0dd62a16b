// The browser-data commands end to end through velk-invoke, over real
// Chromium and Firefox profiles in the test's own LOCALAPPDATA and APPDATA.
// Vivaldi and Firefox stand for the Chromium family in the purges, as no
// process of either runs on the test machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "care/browser_data/browser_data.h"
#include "care/browser_data/testing/browser_profiles.h"
#include "maintenance/value_ledger/value_ledger.h"
#include "velk/base/json/parse.h"
#include "velk/base/json/writer.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::commands {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using care::testing::row_count;
using care::testing::footprint;

// Holds the temporary home, the environment changes and the helpers that build request lines and
// unpack answers. A test lays out its profiles first, then starts an InvokeSession and reads both
// the answer and the files left on disk.
class BrowserDataCommands : public ::testing::Test {
 protected:
  // Without these variables a browser installed on the test machine cannot be found through them,
  // so the Chrome test can count on its profile being reported as a remnant.
  void SetUp() override {
    env_.unset("ProgramFiles");
    env_.unset("ProgramFiles(x86)");
  }
  // Asks the same care functions that name the account's directories, so that the profiles are
  // written where those functions point rather than at a path spelled out a second time here.
  fs::path local() const { return care::local_appdata_dir(); }
  fs::path roaming() const { return care::roaming_appdata_dir(); }
  fs::path vivaldi() const { return local() / "Vivaldi" / "User Data" / "Default"; }
  fs::path firefox() const { return roaming() / "Mozilla" / "Firefox" / "Profiles" / "abc.default"; }
  // Firefox profiles are listed in profiles.ini. IsRelative=1 makes Path relative to the directory
  // of that file, so Profiles/abc.default is the directory that firefox() returns.
  void firefox_profile() const {
    care::testing::make_firefox_profile(firefox());
    velk::testing::write_file(roaming() / "Mozilla" / "Firefox" / "profiles.ini",
                              "[Profile0]\nIsRelative=1\nPath=Profiles/abc.default\n");
  }

  // Sends one line and returns the JSON object after the "ok " word. A wrong answer fails the test
  // but does not stop it, and what comes back then may be a null value.
  json::Value answer(velk::testing::InvokeSession& invoke, const std::string& line) {
    const std::string a = velk::testing::invoke_answer_word(invoke.call(line));
    EXPECT_THAT(a, StartsWith("ok {")) << a;
    // Skips the three characters of "ok "; an answer too short to hold more is parsed as null
    // instead.
    auto parsed = json::parse(a.size() > 3 ? a.substr(3) : std::string("null"));
    EXPECT_TRUE(parsed) << a;
    return parsed ? *parsed : json::Value();
  }
  // Asks for a confirmation token for the browser-purge subject; the answer is a bare JSON string,
  // not an object. The tests take the token from the same session that then runs the purge.
  std::string token(velk::testing::InvokeSession& invoke) {
    const std::string a =
        velk::testing::invoke_answer_word(invoke.call("issue_purge_confirmation {\"subject\":\"browser-purge\"}"));
    auto parsed = json::parse(a.substr(3));
    EXPECT_TRUE(parsed && parsed->is_string()) << a;
    return parsed && parsed->is_string() ? parsed->as_string() : std::string();
  }
  static std::string purge(std::string_view body) { return "browser_data_purge {\"request\":" + std::string(body) + "}"; }
  // Adds the token as the last key of a request. The body must be a non-empty JSON object that
  // ends in its closing brace: {"a":1} loses the brace, gains ,"confirmationToken": and the quoted
  // token, and is closed again.
  static std::string with_token(std::string body, const std::string& t) {
    body.pop_back();
    body += ",\"confirmationToken\":";
    // append_string writes the token as a quoted JSON string, so no quotes are added by hand.
    json::append_string(body, t);
    return body + "}";
  }

  // Every file of the account with its bytes.
  std::map<std::string, std::string> account_files() const {
    std::map<std::string, std::string> out;
    // Keyed by full path over both roots, so comparing two of these maps shows a file that was
    // added, removed or rewritten. Both roots must exist, as the directory iterator throws on a
    // missing one.
    for (const fs::path& root : {local(), roaming()}) {
      for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) out[e.path().string()] = velk::testing::read_file(e.path());
      }
    }
    return out;
  }

  velk::testing::TempDir home_;
  velk::testing::ScopedEnv env_;
};

TEST_F(BrowserDataCommands, AScanOfAnEmptyAccountFindsNothing) {
  velk::testing::InvokeSession invoke(VELK_INVOKE_PATH, home_.path());
  const json::Value s = answer(invoke, "browser_data_scan");
  EXPECT_TRUE(s.find("ok")->as_bool());
  EXPECT_TRUE(s.find("browsers")->as_array().empty());
  EXPECT_EQ(s.find("summary")->as_string(), "No Chromium/Firefox profile data found under LOCALAPPDATA / APPDATA.");
}

TEST_F(BrowserDataCommands, AScanListsAChromeRemnantWithItsCounts) {
  // Only the profile data is created, with no program beside it, which is what makes the scan set
  // remnantOnly and give a reason in place of a version.
  care::testing::make_chromium_profile(local() / "Google" / "Chrome" / "User Data" / "Default");
  velk::testing::InvokeSession invoke(VELK_INVOKE_PATH, home_.path());
  const json::Value s = answer(invoke, "browser_data_scan");
  ASSERT_EQ(s.find("browsers")->as_array().size(), 1u);
  const json::Value& chrome = s.find("browsers")->as_array()[0];
  EXPECT_EQ(chrome.find("id")->as_string(), "chrome");
  EXPECT_TRUE(chrome.find("remnantOnly")->as_bool());
  EXPECT_EQ(json::encode(*chrome.find("version")),
            "{\"state\":\"unavailable\",\"reason\":\"Remnant profile data \xE2\x80\x94 browser app not found under "
            "Program Files\"}");
  const json::Value& sizes = *chrome.find("profiles")->as_array()[0].find("dataSizes");
  EXPECT_EQ(sizes.find("downloadHistoryEntries")->as_uint(), 3u);
  EXPECT_EQ(sizes.find("passwordEntries")->as_uint(), 2u);
  EXPECT_EQ(sizes.find("bookmarkEntries")->as_uint(), 3u);
  EXPECT_THAT(s.find("summary")->as_string(), StartsWith("1 browser(s) with profile data \xE2\x80\x94 ~"));
}

TEST_F(BrowserDataCommands, AConfirmedPurgeClearsHistoryAndCookiesAndRecordsTheMeasuredBytes) {
  care::testing::make_chromium_profile(vivaldi());
  // Kept from before the purge to show below that the bookmarks file is the same byte for byte.
  const std::string bookmarks = velk::testing::read_file(vivaldi() / "Bookmarks");
  // The profile has two cookie databases, one directly in it and one under Network; both have to
  // be emptied and both count towards the reclaimed bytes.
  const std::vector<fs::path> dbs = {vivaldi() / "History", vivaldi() / "Cookies", vivaldi() / "Network" / "Cookies"};
  std::uint64_t before = 0;
  for (const fs::path& db : dbs) before += footprint(db);

  velk::testing::InvokeSession invoke(VELK_INVOKE_PATH, home_.path());
  // The name is written with a capital here and in lower case in the other tests; both spellings
  // are accepted.
  const std::string body = R"({"browsers":["Vivaldi"],"categories":["history","cookies"],"confirmed":true,)"
                           R"("passwordEscalation":false,"forceQuit":false})";
  const json::Value r = answer(invoke, purge(with_token(body, token(invoke))));
  EXPECT_TRUE(r.find("ok")->as_bool());
  EXPECT_FALSE(r.find("dryRun")->as_bool());
  EXPECT_THAT(r.find("summary")->as_string(), StartsWith("Browsing footprint cleared across 1 browser profile(s). "));
  EXPECT_THAT(r.find("summary")->as_string(), HasSubstr(" MB reclaimed (measured)."));

  std::uint64_t after = 0;
  for (const fs::path& db : dbs) after += footprint(db);
  // Has to hold before the next line: both sums are unsigned, so before - after would wrap to a
  // huge number if the files had grown.
  ASSERT_LT(after, before);
  EXPECT_EQ(r.find("bytesReclaimed")->as_uint(), before - after);
  EXPECT_EQ(row_count(vivaldi() / "History", "urls"), 0);
  EXPECT_EQ(row_count(vivaldi() / "History", "visits"), 0);
  // Downloads share the History database with urls and visits but belong to the downloadHistory
  // category, which was not asked for, so the three rows stay.
  EXPECT_EQ(row_count(vivaldi() / "History", "downloads"), 3);
  EXPECT_EQ(row_count(vivaldi() / "Cookies", "cookies"), 0);
  EXPECT_EQ(row_count(vivaldi() / "Network" / "Cookies", "cookies"), 0);
  EXPECT_EQ(velk::testing::read_file(vivaldi() / "Bookmarks"), bookmarks);

  ASSERT_TRUE(r.find("ledgerEntryId")->is_string());
  ASSERT_TRUE(r.find("comparisonId")->is_string());
  const std::string ledger = velk::testing::read_file(value_ledger::entries_path());
  // The ledger keeps one entry per line, so a single newline means that the whole purge, three
  // databases included, made one entry.
  EXPECT_EQ(std::count(ledger.begin(), ledger.end(), '\n'), 1);
  EXPECT_THAT(ledger, HasSubstr(r.find("ledgerEntryId")->as_string()));
  EXPECT_THAT(ledger, HasSubstr("m25.browser_data.reclaimed_bytes.measured"));
  EXPECT_THAT(ledger, HasSubstr(std::to_string(before - after) + " bytes measured reclaim."));
}

TEST_F(BrowserDataCommands, ABookmarkChangeDuringTheFirefoxPurgeKeepsEveryVisit) {
  firefox_profile();
  const fs::path places = firefox() / "places.sqlite";
  {
    auto c = sqlite::Connection::open(places, sqlite::OpenMode::ReadWrite);
    // Fires inside the purge itself: deleting visit 1 inserts a bookmark, so the moz_bookmarks
    // count after the deletes is one higher than before them. The enclosing block closes this
    // connection before velk-invoke starts.
    ASSERT_TRUE(c && c->exec("CREATE TRIGGER late_bookmark AFTER DELETE ON moz_historyvisits WHEN old.id = 1 "
                             "BEGIN INSERT INTO moz_bookmarks(type, fk, parent, title) VALUES (1, 3, 1, 'new'); END"));
  }
  velk::testing::InvokeSession invoke(VELK_INVOKE_PATH, home_.path());
  const std::string body = R"({"browsers":["firefox"],"categories":["history"],"confirmed":true,)"
                           R"("passwordEscalation":false,"forceQuit":false})";
  const json::Value r = answer(invoke, purge(with_token(body, token(invoke))));
  EXPECT_FALSE(r.find("ok")->as_bool());
  ASSERT_EQ(r.find("results")->as_array().size(), 1u);
  EXPECT_EQ(json::encode(*r.find("results")->as_array()[0].find("errors")),
            R"([{"kind":"bookmarkSafetyAbort","browser":"firefox","detail":"BookmarkSafetyAbort: moz_bookmarks count changed"}])");
  // All 33 visits are still there, visit 1 among them, so the deletes were undone as a whole and
  // not just stopped at the point of the change.
  EXPECT_EQ(row_count(places, "moz_historyvisits"), 33);
  // A purge that was undone gets no ledger entry.
  EXPECT_TRUE(r.find("ledgerEntryId")->is_null());
}

TEST_F(BrowserDataCommands, ADryRunOpensNoDatabaseAndChangesNoFile) {
  care::testing::make_chromium_profile(vivaldi());
  firefox_profile();
  // Taken before the session starts, so a file that the session itself left in either root would
  // also break the comparison below.
  const auto before = account_files();
  velk::testing::InvokeSession invoke(VELK_INVOKE_PATH, home_.path());
  // The array form, the token left out.
  const json::Value r =
      answer(invoke, purge(R"([["vivaldi","firefox"],["history","cache","cookies","passwords"],false,false,false])"));
  EXPECT_TRUE(r.find("ok")->as_bool());
  EXPECT_TRUE(r.find("dryRun")->as_bool());
  EXPECT_EQ(r.find("bytesReclaimed")->as_uint(), 0u);
  EXPECT_EQ(r.find("summary")->as_string(),
            "Dry-run: would clear selected categories across 2 browser selection(s). No files changed.");
  ASSERT_EQ(r.find("results")->as_array().size(), 2u);
  // The categories come back in alphabetical order, not in the order of the request, which began
  // with history.
  EXPECT_EQ(json::encode(*r.find("results")->as_array()[0].find("categoriesCleared")),
            R"(["cache","cookies","history","passwords"])");
  EXPECT_EQ(account_files(), before);
  EXPECT_TRUE(r.find("ledgerEntryId")->is_null());
}

TEST_F(BrowserDataCommands, ARefusedRequestLeavesTheTokenUnused) {
  care::testing::make_chromium_profile(vivaldi());
  velk::testing::InvokeSession invoke(VELK_INVOKE_PATH, home_.path());
  // One token for both purges below: the second can only succeed if the refused first one did not
  // use it up.
  const std::string t = token(invoke);
  const json::Value refused = answer(
      invoke, purge(with_token(R"({"browsers":["vivaldi"],"categories":["passwords"],"confirmed":true,)"
                               R"("passwordEscalation":false,"forceQuit":false})",
                               t)));
  EXPECT_EQ(refused.find("summary")->as_string(), "Password purge requires escalated confirmation.");
  EXPECT_EQ(refused.find("detail")->as_string(), "password_escalation must be true when passwords category is selected.");
  // The refusal came before any delete, so both saved logins are still there.
  EXPECT_EQ(row_count(vivaldi() / "Login Data", "logins"), 2);

  // The same request and token, with only passwordEscalation changed to true.
  const json::Value done = answer(
      invoke, purge(with_token(R"({"browsers":["vivaldi"],"categories":["passwords"],"confirmed":true,)"
                               R"("passwordEscalation":true,"forceQuit":false})",
                               t)));
  EXPECT_TRUE(done.find("ok")->as_bool()) << json::encode(done);
  EXPECT_EQ(row_count(vivaldi() / "Login Data", "logins"), 0);

  // Confirmed but without a token. The answer is a refusal with dryRun true, no results and null
  // ids, and it comes as an ok line with ok false inside, not as a dispatcher error.
  const json::Value missing = answer(invoke, purge(R"({"browsers":["vivaldi"],"categories":["cache"],)"
                                                   R"("confirmed":true,"passwordEscalation":false,"forceQuit":false})"));
  EXPECT_EQ(json::encode(missing),
            R"({"ok":false,"summary":"permanent delete refused: confirmation token is required","detail":"",)"
            R"("command":"browser_data_purge","dryRun":true,"results":[],"browsersClosed":[],"browsersForceQuit":[],)"
            R"("bytesReclaimed":0,"ledgerEntryId":null,"comparisonId":null})");
}

TEST_F(BrowserDataCommands, ARequestMissingAKeyIsRefusedByTheDispatcher) {
  velk::testing::InvokeSession invoke(VELK_INVOKE_PATH, home_.path());
  // forceQuit is the only key missing that matters: confirmationToken is left out too, yet the
  // error does not name it, as the dry run above also goes through without one.
  const std::string a = velk::testing::invoke_answer_word(
      invoke.call(purge(R"({"browsers":["vivaldi"],"categories":["cache"],"confirmed":false,"passwordEscalation":false})")));
  // The error names the command's argument, request, and then the field missing inside it.
  EXPECT_THAT(a, StartsWith("err \"invalid args `request` for command `browser_data_purge`: missing field `forceQuit`"));
}

}  // namespace
}  // namespace velk::commands
