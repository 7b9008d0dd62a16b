// The storage-cleanup commands end to end through velk-invoke, with the
// profile, temporary and quarantine folders inside a test folder. Here
// PowerShell and DISM cannot be started and the Windows folder is no native
// folder, so the irreversible cleanups answer their start failures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "velk/base/json/parse.h"
#include "velk/base/json/writer.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"
#include "velk/testing/invoke_answers.h"

namespace velk::commands::cleanup {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string js(const std::string& s) { return velk::testing::json_quoted(s); }

// An ASSERT needs a void function and returns only from this helper, so a failed write marks the
// test as failed but lets its body run on.
void sized_file(const fs::path& p, std::uint64_t size) { ASSERT_TRUE(velk::testing::write_sized_file(p, size)); }

class CleanupCommands : public ::testing::Test {
 protected:
  // Each test creates its InvokeSession after this has run, so the folder variables already point
  // below home_ when the first command is called. The temp folder is created here because the
  // tests put files straight into it.
  void SetUp() override {
    fs::create_directories(temp());
    env_.set("LOCALAPPDATA", (home() / "local").string());
    env_.set("APPDATA", (home() / "roaming").string());
    env_.set("USERPROFILE", (home() / "profile").string());
    env_.set("OSTEL_QUARANTINE_ROOT", (home() / "quarantine").string());
    env_.set("TEMP", temp().string());
    env_.set("TMPDIR", temp().string());
  }
  // canonical throws for a path that does not exist, so this relies on home_ being on disk
  // already. It also resolves symbolic links, which temp() does not do.
  fs::path home() const { return fs::canonical(home_.path()); }
  fs::path temp() const { return home_.path() / "temp"; }

  // The answer of one call: "ok " or "err " and the JSON.
  std::string call(velk::testing::InvokeSession& s, const std::string& line) {
    return velk::testing::invoke_answer_word(s.call(line));
  }
  static json::Value parsed(const std::string& answer) { return velk::testing::worded_json(answer); }

  velk::testing::TempDir home_;
  velk::testing::ScopedEnv env_;
};

TEST_F(CleanupCommands, AnEmptyProfileAnswersNoCategoriesAndTheThreeActions) {
  velk::testing::InvokeSession s(VELK_INVOKE_PATH, home());
  const std::string a = call(s, "cleanup_scan");
  // Matching the start of the raw text also fixes the field order, with categories before
  // totalBytes, which the parsed value would not show.
  ASSERT_THAT(a, StartsWith("ok {\"categories\":[],\"totalBytes\":0,"));
  const json::Value r = parsed(a);
  const auto& actions = r.find("irreversible")->as_array();
  // This has to stop the test on a mismatch, because actions[2] is read next.
  ASSERT_EQ(actions.size(), 3u);
  EXPECT_EQ(actions[2].find("id")->as_string(), "purge_wu_download");
  EXPECT_THAT(actions[2].find("detail")->as_string(), HasSubstr("(~0.0 MB estimated, capped walk)"));
}

TEST_F(CleanupCommands, ALargeTempChildIsListedAndReclaimedIntoAQuarantineSet) {
  // Three children around the listing limit: "big" has exactly 1,048,576 bytes and is listed,
  // "small" is one byte short and is not, and "Ostel" holds four times the limit yet is left out
  // as well. The expected total is therefore the size of "big" alone.
  sized_file(temp() / "big", 1'048'576);
  sized_file(temp() / "small", 1'048'575);
  sized_file(temp() / "Ostel" / "state", 4'194'304);
  velk::testing::InvokeSession s(VELK_INVOKE_PATH, home());
  const json::Value scan = parsed(call(s, "cleanup_scan"));
  const auto& categories = scan.find("categories")->as_array();
  ASSERT_EQ(categories.size(), 1u);
  EXPECT_EQ(categories[0].find("id")->as_string(), "user_temp");
  const auto& items = categories[0].find("items")->as_array();
  ASSERT_EQ(items.size(), 1u);
  // The two escaped bytes are the UTF-8 form of the middle dot. The space after them also ends the
  // hex escape; a "b" directly behind it would be read as another hex digit.
  EXPECT_EQ(items[0].find("label")->as_string(), "Temp \xC2\xB7 big");
  EXPECT_EQ(scan.find("totalBytes")->as_uint(), 1'048'576u);
  // The reclaim is given the path exactly as the scan reported it, so the test also shows that the
  // scan's output is usable as the reclaim's input.
  const std::string path = items[0].find("path")->as_string();

  const std::string a = call(s, "cleanup_reclaim {\"paths\":[" + js(path) + "]}");
  ASSERT_THAT(a, StartsWith("ok "));
  const json::Value reclaim = parsed(a);
  EXPECT_TRUE(reclaim.find("ok")->as_bool());
  EXPECT_EQ(reclaim.find("bytesMoved")->as_uint(), 1'048'576u);
  EXPECT_THAT(reclaim.find("ledgerEntryId")->as_string(), StartsWith("le"));
  EXPECT_THAT(reclaim.find("comparisonId")->as_string(), StartsWith("cmp"));
  // The item must be gone from its old place, which tells a move from a copy.
  EXPECT_FALSE(fs::exists(path));
}

TEST_F(CleanupCommands, TheIrreversibleRunNeedsConsentAndATokenForItsOwnActionOnce) {
  velk::testing::InvokeSession s(VELK_INVOKE_PATH, home());
  // The token is issued for one subject, the prefix plus "empty_recycle_bin", and the same token
  // is used in all the runs below.
  const std::string issued =
      call(s, R"(issue_purge_confirmation {"subject":"cleanup-irreversible:empty_recycle_bin"})");
  ASSERT_THAT(issued, StartsWith("ok \""));
  const std::string token = parsed(issued).as_string();
  const auto run = [&](const std::string& action, bool consent) {
    return parsed(call(s, "cleanup_irreversible_run {\"actionId\":" + js(action) +
                              ",\"consent\":" + (consent ? "true" : "false") + ",\"confirmationToken\":" + js(token) + "}"));
  };

  // The order of the four runs matters. The runs without consent and for another action are
  // refused but leave the token usable, the third run spends it, and the fourth finds it no longer
  // valid.
  json::Value r = run("empty_recycle_bin", false);
  EXPECT_FALSE(r.find("ok")->as_bool());
  EXPECT_EQ(r.find("summary")->as_string(), "permanent delete refused: explicit consent is required");
  EXPECT_EQ(r.find("command")->as_string(), "cleanup_irreversible_run");
  // A refusal fills in only summary and command, so detail stays empty.
  EXPECT_EQ(r.find("detail")->as_string(), "");
  EXPECT_EQ(run("purge_wu_download", true).find("summary")->as_string(),
            "permanent delete refused: confirmation token does not match this item");

  // This run passes the gate, and its failure comes from the action itself, as the different
  // summary and command show. The token is spent although nothing was emptied, so another try
  // needs a new one.
  r = run("empty_recycle_bin", true);
  EXPECT_FALSE(r.find("ok")->as_bool());
  EXPECT_EQ(r.find("summary")->as_string(), "IRREVERSIBLE: Recycle Bin empty failed.");
  EXPECT_THAT(r.find("detail")->as_string(), StartsWith("failed to execute "));
  EXPECT_EQ(r.find("command")->as_string(), "Clear-RecycleBin -Force -ErrorAction SilentlyContinue");
  EXPECT_EQ(run("empty_recycle_bin", true).find("summary")->as_string(),
            "permanent delete refused: confirmation token is not valid");

  // Every argument is required.
  EXPECT_THAT(call(s, R"(cleanup_irreversible_run {"actionId":"empty_recycle_bin","consent":true})"),
              StartsWith("err \"invalid args `confirmationToken` for command `cleanup_irreversible_run`"));
}

}  // namespace
}  // namespace velk::commands::cleanup
