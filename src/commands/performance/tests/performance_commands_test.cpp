// The performance and reset commands end to end through velk-invoke, with the
// profile folders inside a test folder. PowerShell cannot be started here, so
// the Run key lists nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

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
constexpr std::uintmax_t kMiB = 1'048'576;

// Makes a file of an exact size by creating it empty and then resizing it, so no content has to be
// written. A failed assertion here leaves only this helper; the calling test goes on.
void sized_file(const fs::path& p, std::uintmax_t bytes) {
  ASSERT_TRUE(velk::testing::write_file(p, ""));
  fs::resize_file(p, bytes);
}

class PerformanceCommands : public ::testing::Test {
 protected:
  // Sets the variables before a test starts velk-invoke. Only the temp and local folders are
  // created here; a test that needs startup folders creates them by writing files. The fixed
  // USERNAME is what the process list is later checked against.
  void SetUp() override {
    env_.set("LOCALAPPDATA", local().string());
    env_.set("APPDATA", (home_.path() / "roaming").string());
    env_.set("ProgramData", (home_.path() / "programdata").string());
    env_.set("TEMP", (home_.path() / "temp").string());
    env_.set("USERNAME", "fieldtech");
    fs::create_directories(home_.path() / "temp");
    fs::create_directories(local());
  }
  fs::path local() const { return home_.path() / "local"; }

  std::vector<std::string> session(const std::vector<std::string>& lines) {
    return velk::testing::run_invoke_worded(VELK_INVOKE_PATH, lines, home_.path(), std::chrono::minutes(3));
  }

  velk::testing::TempDir home_;
  velk::testing::ScopedEnv env_;
};

// Builds both startup folders and four cache folders, then checks which entries are listed, and in
// what order.
TEST_F(PerformanceCommands, OverviewListsStartupEntriesAndLargeCacheFolders) {
  const fs::path user = home_.path() / "roaming" / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Startup";
  // This folder is spelled StartUp and the user's is Startup. On a case-sensitive file system the
  // difference counts, so keep both spellings.
  const fs::path common =
      home_.path() / "programdata" / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "StartUp";
  velk::testing::write_file(user / "Slack.lnk", "l");
  // The dot file is missing from the expected labels, while desktop.ini below is listed like a
  // normal entry.
  velk::testing::write_file(user / ".hidden", "h");
  velk::testing::write_file(common / "Agent.lnk", "l");
  velk::testing::write_file(common / "desktop.ini", "i");
  // The four sizes sit on the limits: 1,048,576 bytes is listed and 1,048,575 is not; for the
  // named folders 5,242,880 is listed and 5,242,879 is not.
  sized_file(local() / "D3DSCache" / "x", kMiB);              // a fixed target of 1 MiB
  sized_file(local() / "Temp" / "x", kMiB - 1);               // too small
  // The file lies one folder further down, so the size has to include subfolders to reach the
  // limit.
  sized_file(local() / "GPUCache" / "a" / "b", 5 * kMiB);     // a named folder of 5 MiB
  sized_file(local() / "ShaderCache" / "x", 5 * kMiB - 1);    // too small

  const auto a = session({"performance_overview"});
  ASSERT_EQ(a.size(), 1u);
  ASSERT_THAT(a[0], StartsWith("ok {\"processes\":["));
  const auto parsed = json::parse(a[0].substr(3));
  ASSERT_TRUE(parsed);
  const json::Value& o = *parsed;

  std::vector<std::string> labels, programs;
  for (const json::Value& e : o.find("launchAgents")->as_array()) {
    labels.push_back(e.find("label")->as_string());
    programs.push_back(e.find("program")->as_string());
  }
  // Entries of both folders are merged into one list ordered by label, with capitals before small
  // letters, which puts desktop.ini last.
  EXPECT_EQ(labels, (std::vector<std::string>{"Agent.lnk", "Slack.lnk", "desktop.ini"}));
  EXPECT_EQ(programs, (std::vector<std::string>{"common Startup: Agent.lnk", "user Startup: Slack.lnk",
                                                "common Startup: desktop.ini"}));
  EXPECT_EQ(o.find("launchAgents")->as_array()[1].find("path")->as_string(), (user / "Slack.lnk").string());

  std::vector<std::string> caches;
  for (const json::Value& c : o.find("cacheTargets")->as_array()) caches.push_back(c.find("label")->as_string());
  // Largest first: 5 MiB comes before 1 MiB, although D3DSCache was created earlier.
  EXPECT_EQ(caches, (std::vector<std::string>{"GPUCache", "D3DSCache"}));
  EXPECT_EQ(o.find("cacheTargets")->as_array()[1].find("sizeMb")->as_float(), 1.0);

  EXPECT_TRUE(o.find("loginItems")->as_array().empty());
  // This machine's processes, this program's user on each, none killable.
  const auto& processes = o.find("processes")->as_array();
  ASSERT_FALSE(processes.empty());
  // The list holds at most 25 processes, however many the machine runs.
  EXPECT_LE(processes.size(), 25u);
  for (const json::Value& p : processes) {
    EXPECT_EQ(p.find("user")->as_string(), "fieldtech");
    EXPECT_FALSE(p.find("killable")->as_bool());
  }
  EXPECT_GT(o.find("memTotalGb")->as_float(), 0.0);
  EXPECT_THAT(o.find("scannedAt")->as_string(), ::testing::EndsWith("+00:00"));
}

// Uses a real child process as the target, so a signal sent by the command would show as a change
// in the child's state.
TEST_F(PerformanceCommands, KillProcessDecodesThePidAndSignalsNothing) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child sleeps until a signal arrives. It leaves through _exit so that it never runs the
  // rest of the test or the parent's exit handlers.
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  // The second and third requests fail in decoding: one has no pid, and the other gives it as the
  // string "12", which is not converted to a number.
  const auto a = session({"performance_kill_process {\"pid\":" + std::to_string(child) + "}",
                          "performance_kill_process {}", "performance_kill_process {\"pid\":\"12\"}"});
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0],
            "ok {\"ok\":false,\"summary\":\"Unavailable: process terminate is not wired on Windows in this phase.\","
            "\"detail\":\"Read-only Performance overview is live. Use Task Manager for kills until a gated Windows "
            "terminate command ships \xE2\x80\x94 no silent kill bridge.\",\"command\":\"performance_kill_process\"}");
  EXPECT_THAT(a[1], StartsWith("err \"invalid args `pid` for command `performance_kill_process`: "));
  EXPECT_THAT(a[2], StartsWith("err \"invalid args `pid` for command `performance_kill_process`: "));
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child has not ended, and its pid once it has. The
  // check must come before the test's own SIGKILL; the last wait then reaps the child.
  EXPECT_EQ(::waitpid(child, &status, WNOHANG), 0);  // still running
  ::kill(child, SIGKILL);
  ::waitpid(child, &status, 0);
}

// Shows two ways a purge is stopped: consent false is refused by the command with a record, while
// a missing token already fails in decoding.
TEST_F(PerformanceCommands, FixedAnswersAndThePurgeGate) {
  const auto a = session({"performance_reindex_spotlight", "ostel_reset_status", "ostel_reset_preview",
                          "performance_purge_caches {\"consent\":false,\"confirmationToken\":\"t\"}",
                          "performance_purge_caches {\"consent\":true}"});
  ASSERT_EQ(a.size(), 5u);
  EXPECT_EQ(a[0],
            "ok {\"ok\":false,\"summary\":\"NotApplicable: Spotlight reindex is macOS-only.\",\"detail\":\"Windows "
            "Search indexing is managed in Indexing Options \xE2\x80\x94 VELK does not mutate the indexer in this "
            "phase.\",\"command\":\"performance_reindex_spotlight\"}");
  // The status and the preview must carry the same sentence, so it is written once. A hex escape
  // takes in all hex digits that follow it, so a word starting with A to F directly after the
  // opening quote mark would need a split literal.
  const std::string reset_text =
      "Unavailable: VELK Reset engine is not implemented yet. Display copy is reserved as \xE2\x80\x9CRestore Peak "
      "Performance\xE2\x80\x9D; no time claim until measured on-device after Phase 2.5 and the shared measurement "
      "service.";
  EXPECT_EQ(a[1], "ok {\"internalName\":\"VELK Reset\",\"displayName\":\"Restore Peak Performance\",\"available\":"
                  "false,\"reason\":\"" + reset_text + "\"}");
  EXPECT_EQ(a[2], "ok {\"ok\":false,\"summary\":\"VELK Reset preview unavailable\",\"detail\":\"" + reset_text +
                      "\",\"command\":\"ostel_reset_preview\"}");
  EXPECT_EQ(a[3], "ok {\"ok\":false,\"summary\":\"permanent delete refused: explicit consent is required\","
                  "\"detail\":\"\",\"command\":\"performance_purge_caches\"}");
  EXPECT_THAT(a[4], StartsWith("err \"invalid args `confirmationToken` for command `performance_purge_caches`: "));
}

TEST_F(PerformanceCommands, ScriptedRunKeyAnswersBecomeLoginItems) {
  const fs::path runs = home_.path() / "runs.json";
  // The stdout value is JSON held inside a JSON string, hence its escaped quotes. Its two rows
  // test the clean-up of names: " OneDrive " is trimmed, and the row with only spaces is dropped.
  velk::testing::write_file(runs, R"({"powershell":[{"contains":"CurrentVersion\\Run","stdout":)"
                                  R"("{\"ok\":true,\"Rows\":[{\"Name\":\" OneDrive \",\"Source\":\"HKCU Run\"},{\"Name\":\"  \"}]}"}]})");
  // Has to be set before the session starts, since velk-invoke takes the scripted answers from its
  // environment.
  velk::testing::ScopedEnv use("VELK_INVOKE_SCRIPTED_RUNS", runs.string());
  const auto a = session({"performance_overview"});
  ASSERT_EQ(a.size(), 1u);
  // The bracket right after the first item shows that the blank row produced no entry.
  ASSERT_THAT(a[0], HasSubstr("\"loginItems\":[{\"name\":\"OneDrive\",\"source\":\"HKCU Run\"}],"));
}

// Needs an interactive session: the purge request contains the token from the first answer, so the
// lines cannot all be given in advance.
TEST_F(PerformanceCommands, APurgeTokenOpensTheUnavailableAnswerOnce) {
  velk::testing::InvokeSession invoke(VELK_INVOKE_PATH, home_.path());
  const std::string issued =
      velk::testing::invoke_answer_word(invoke.call("issue_purge_confirmation {\"subject\":\"perf-cache-clear\"}"));
  ASSERT_THAT(issued, StartsWith("ok "));
  const auto token = json::parse(issued.substr(3));
  ASSERT_TRUE(token && token->is_string()) << issued;
  std::string request = "performance_purge_caches {\"consent\":true,\"confirmationToken\":";
  // Writes the token as a quoted and escaped JSON string, so its characters cannot break the
  // request.
  json::append_string(request, token->as_string());
  request += "}";
  // The valid token passes the gate, and the answer behind it is still that purging is
  // unavailable.
  EXPECT_EQ(velk::testing::invoke_answer_word(invoke.call(request)),
            "ok {\"ok\":false,\"summary\":\"Unavailable: cache purge is not wired on Windows in this phase.\","
            "\"detail\":\"Cache sizes are listed read-only. Quarantine reclaim stays in Cleanup / Declutter \xE2\x80\x94 "
            "no bulk Temp wipe this phase.\",\"command\":\"performance_purge_caches\"}");
  // The identical request is now refused: the first use spent the token even though nothing was
  // purged.
  EXPECT_EQ(velk::testing::invoke_answer_word(invoke.call(request)),
            "ok {\"ok\":false,\"summary\":\"permanent delete refused: confirmation token is not valid\",\"detail\":"
            "\"\",\"command\":\"performance_purge_caches\"}");
}

}  // namespace
}  // namespace velk::commands
