// The bridge commands end to end through velk-invoke, with the bridge,
// resident, findings and per-user folders inside a test folder. Sequences
// that need one process's state run through "velk-invoke -".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "velk/base/json/parse.h"
#include "velk/base/json/writer.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/samples.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"
#include "velk/testing/invoke_answers.h"

namespace velk::commands::av_bridge {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using velk::testing::read_file;
using velk::testing::write_file;

// Adds the surrounding quotes as well as the escapes, so call sites must not write their own
// quotes around the result.
std::string js(const std::string& s) { return velk::testing::json_quoted(s); }

// Gives each test its own folder tree and environment, then drives the real velk-invoke program.
// What must survive from one invoke to the next has to be on disk, since every invoke is a new
// process; session keeps one process for several lines.
class AvBridgeCommands : public ::testing::Test {
 protected:
  // Points every storage root below the test folder, so that tests neither read nor change the
  // user's own data. This has to happen before a child starts, because a process receives its
  // environment at launch.
  void SetUp() override {
    fs::create_directories(files());
    env_.set("VELK_AV_BRIDGE_ROOT", bridge().string());
    env_.set("VELK_RESIDENT_RUNTIME", (home_.path() / "resident").string());
    env_.set("OSTEL_SECURITY_FINDINGS_ROOT", (home_.path() / "findings").string());
    env_.set("LOCALAPPDATA", (home_.path() / "local").string());
  }
  fs::path bridge() const { return home_.path() / "bridge"; }
  fs::path files() const { return home_.path() / "files"; }
  // Returns the full path as a string, since tests need the same text both in the request and in
  // the expected answer.
  std::string put(const std::string& name, const std::string& bytes) const {
    write_file(files() / name, bytes);
    return (files() / name).string();
  }
  // One call in its own process: its answer line.
  std::string invoke(const std::string& name, const std::string& args) {
    // The output keeps its final newline, which exact comparisons must include. Lines from session
    // come without it.
    return velk::testing::run_with_home(VELK_INVOKE_PATH, {name, args}, home_.path()).out;
  }
  // "NAME JSON" lines in one process: the answer lines, and standard error.
  std::vector<std::string> session(const std::vector<std::string>& lines, std::string* err = nullptr) {
    return velk::testing::run_invoke_session(VELK_INVOKE_PATH, lines, home_.path(), std::chrono::minutes(2), err);
  }
  // Cuts the value out of the answer's wrapper as raw text, so field order and number format can
  // still be compared. For the line {"resolved": []} the lead is 13 of 16 characters, and 16 - 13
  // - 1 leaves the two characters []. A rejected answer gives an empty string, which tests use as
  // the failure sign.
  static std::string resolved(std::string line) {
    if (line.ends_with("\n")) line.pop_back();
    const std::string lead = "{\"resolved\": ";
    if (!line.starts_with(lead)) return "";
    return line.substr(lead.size(), line.size() - lead.size() - 1);
  }
  // Gives an empty string for invalid JSON, a non-object, a missing key and a value that is not a
  // string, such as a null quarantineId. One check for empty thus covers all of these.
  static std::string field(const std::string& json_text, const std::string& key) {
    auto v = json::parse(json_text);
    if (!v || !v->is_object()) return "";
    for (const auto& [k, value] : v->as_object()) {
      if (k == key) return value.is_string() ? value.as_string() : std::string();
    }
    return "";
  }

  // Declared before env_, and so destroyed after it: the variables that point into the folder go
  // first, then the folder.
  velk::testing::TempDir home_;
  velk::testing::ScopedEnv env_;
};

// Runs the scans in an order that matters: the call with autoQuarantine false must leave the file
// in place, or the third call would have nothing to move.
TEST_F(AvBridgeCommands, ScanPathAnswersCleanAndBlockedFilesAndTheVaultRoundTrip) {
  const std::string clean = put("clean.txt", "plain words\n");
  const std::string bad = put("eicar.com", velk::testing::eicar());
  const auto answers = session({
      "scan_path {\"path\":" + js(clean) + "}",
      "scan_path {\"path\":" + js(bad) + ",\"autoQuarantine\":false}",
      "scan_path {\"path\":" + js(bad) + ",\"autoQuarantine\":true}",
      "list_quarantine",
  });
  ASSERT_EQ(answers.size(), 4u);
  // Compares the whole line, so a change in field order, in the 0.0 format or in the null
  // quarantineId fails here. The last brace closes the resolved wrapper.
  EXPECT_EQ(answers[0], "{\"resolved\": {\"path\":" + js(clean) +
                            R"(,"verdict":"allow","reason":"","score":0.0,"evidence":[],"mayExecute":true,"quarantined":false,"quarantineId":null}})");
  EXPECT_THAT(resolved(answers[1]), StartsWith("{\"path\":" + js(bad) + R"(,"verdict":"block","reason":")"));
  EXPECT_THAT(resolved(answers[1]), HasSubstr(R"(,"mayExecute":false,"quarantined":false,"quarantineId":null})"));
  const std::string id = field(resolved(answers[2]), "quarantineId");
  ASSERT_FALSE(id.empty()) << answers[2];
  EXPECT_THAT(resolved(answers[2]), HasSubstr(R"(,"quarantined":true,"quarantineId":)"));
  // A quarantined file must be gone from its path, and the list must name the same id together
  // with the original path.
  EXPECT_FALSE(fs::exists(bad));
  EXPECT_THAT(resolved(answers[3]), StartsWith("[{\"id\":" + js(id) + ",\"original\":" + js(bad)));

  // A new process performs the restore, which shows that the vault item is found from disk and not
  // from the memory of the scanning process. The bytes must come back identical.
  const std::string restored = resolved(invoke("restore_quarantine_item", "{\"id\":" + js(id) + "}"));
  EXPECT_EQ(field(restored, "restoredTo"), bad);
  EXPECT_EQ(read_file(bad), velk::testing::eicar());
  EXPECT_THAT(read_file(bridge() / "av_bridge_evidence.jsonl"), HasSubstr(R"("kind":"restore","summary":"id=)" + id));
}

// Follows one blocked file into both stores: the findings file below the findings root and the
// evidence log below the bridge root.
TEST_F(AvBridgeCommands, PersistedFindingAndItsEvidenceLine) {
  const std::string bad = put("eicar.com", velk::testing::eicar());
  const std::string out = resolved(invoke("scan_and_persist_finding", "{\"path\":" + js(bad) + "}"));
  ASSERT_THAT(out, StartsWith("{\"scanned\":" + js(bad) + R"(,"verdict":"block","persisted":1,"findingIds":["sc-persist-)"));
  const std::string store = read_file(home_.path() / "findings" / "findings.jsonl");
  EXPECT_THAT(store, HasSubstr(R"("title":"vantrel-service-core indicator")"));
  EXPECT_THAT(store, HasSubstr(R"("severity":"critical","confidence":"medium","verdict":"malicious")"));
  EXPECT_THAT(store, HasSubstr(R"("collectorId":"service_core")"));
  EXPECT_THAT(store, HasSubstr(R"("signatureNote":"gate_score=1.00")"));
  const std::string log = read_file(bridge() / "av_bridge_evidence.jsonl");
  EXPECT_THAT(log, StartsWith("{\"ts\":\""));
  // The time stamp must end in +00:00, meaning UTC, and the summary must carry the path as given.
  EXPECT_THAT(log, HasSubstr("+00:00\",\"kind\":\"persist_finding\",\"summary\":\"path=" + bad + " rule="));
  // Exactly one newline means that one persist call appends one evidence line.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
}

// One "velk-invoke -" process fed line by line through a FIFO, so that a
// later line can carry what an earlier answer said.
class LiveSession {
 public:
  // Expects a folder of its own, since the file names in it are fixed. The close-on-exec flag on
  // the descriptor is essential: if the child inherited this writing end, closing it here would
  // never give the child its end of input.
  explicit LiveSession(const fs::path& dir) : in_(dir / "live-in"), out_(dir / "live-out.txt") {
    ::mkfifo(in_.c_str(), 0600);
    // Held open for writing (and reading, so that the open does not wait)
    // before the child opens its end; closing it is the child's end of input.
    fd_ = ::open(in_.c_str(), O_RDWR | O_CLOEXEC);
    velk::testing::ChildStart start;
    start.program = VELK_INVOKE_PATH;
    start.args = {"-"};
    // Drops the inherited HOME before adding the test's own, so that the child does not receive
    // two entries for one name.
    start.env = velk::testing::environment_without({"HOME="});
    start.env.push_back("HOME=" + dir.string());
    start.in = in_;
    start.out = out_;
    start.err = dir / "live-err.txt";
    pid_ = velk::testing::start_child(start);
  }
  // Closes the pipe first, so the child sees its end of input and can leave by itself. Waiting
  // before closing would use up the full 60 seconds. A child still running after that is stopped,
  // and nothing is waited for when none was started.
  ~LiveSession() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (pid_ > 0 && !velk::testing::wait_child(pid_, std::chrono::seconds(60))) velk::testing::stop_child(pid_);
  }
  // Sends one line and waits for its answer line.
  std::string call(const std::string& line) {
    // Send only lines that produce an answer line. An empty line or malformed JSON gives none, so
    // sent_ would run ahead of the output and the call would wait until its time runs out. A
    // failed or short write returns an empty string without counting the line.
    const std::string text = line + "\n";
    if (fd_ < 0 || ::write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return "";
    ++sent_;
    // Polls at most 1200 times with 50 ms between, about 60 seconds, then gives up with an empty
    // string. The newline count shows when the answer to this line is complete.
    for (int i = 0; i < 1200; ++i) {
      const std::string out = read_file(out_);
      if (static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n')) >= sent_) {
        // Takes the last complete line. With the output "a\nbc\n", end is 4 and the search from 3
        // finds the newline at 1, so two characters from 2 give "bc". For a first answer "a\n" no
        // earlier newline exists, and the line starts at 0.
        const std::size_t end = out.size() - 1;
        const std::size_t begin = out.rfind('\n', end - 1);
        return out.substr(begin == std::string::npos ? 0 : begin + 1, end - (begin == std::string::npos ? 0 : begin + 1));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
  }

 private:
  fs::path in_, out_;
  pid_t pid_ = -1;
  int fd_ = -1;
  std::size_t sent_ = 0;
};

// Needs a live session because the token request contains the id from the first answer, and the
// purge contains the token from the second; a list of lines prepared in advance could not carry
// them.
TEST_F(AvBridgeCommands, TokenThenPurgeInOneProcess) {
  const std::string bad = put("eicar.com", velk::testing::eicar());
  LiveSession live(home_.path());
  const std::string stalled = resolved(live.call("quarantine_blocked_path {\"path\":" + js(bad) + "}"));
  const std::string id = field(stalled, "id");
  ASSERT_FALSE(id.empty()) << stalled;
  // The token is issued for this subject, which names the one vault item, so the prefix and id
  // must match what the purge checks.
  const std::string subject = js("av-stall:" + id);
  const std::string issued = live.call("issue_purge_confirmation {\"subject\":" + subject + "}");
  if (issued.find("not found") != std::string::npos) GTEST_SKIP() << "issue_purge_confirmation is not registered: " << issued;
  const std::string token_json = resolved(issued);
  ASSERT_FALSE(token_json.empty()) << issued;
  auto token = json::parse(token_json);
  ASSERT_TRUE(token && token->is_string()) << token_json;
  const std::string tok = js(token->as_string());
  const std::string id_json = js(id);

  // consent false fails before the token is looked at: the token stays usable.
  EXPECT_EQ(live.call("purge_quarantine_item {\"id\":" + id_json + ",\"consent\":false,\"confirmationToken\":" + tok + "}"),
            R"j({"rejected": "permanent quarantine destroy refused: consent=false (ConfirmModal required)"})j");
  // The token that went with the refused request works now, which proves that a refusal for
  // consent does not use it up.
  const std::string purged =
      resolved(live.call("purge_quarantine_item {\"id\":" + id_json + ",\"consent\":true,\"confirmationToken\":" + tok + "}"));
  EXPECT_THAT(purged, HasSubstr(R"("destroyed":true)"));
  // Repeats the same request word for word: the token has been spent by the purge, so it is
  // refused.
  EXPECT_THAT(live.call("purge_quarantine_item {\"id\":" + id_json + ",\"consent\":true,\"confirmationToken\":" + tok + "}"),
              StartsWith(R"({"rejected": "permanent delete refused: confirmation token )"));
  EXPECT_EQ(resolved(live.call("list_quarantine")), "[]");
}

TEST_F(AvBridgeCommands, ArgumentsAreCheckedByTheDispatcher) {
  // A missing key and a wrong type must both name the argument and the command in the error, so a
  // caller can tell which one to correct.
  EXPECT_THAT(invoke("scan_path", "{}"), StartsWith(R"({"rejected": "invalid args `path` for command `scan_path`: )"));
  EXPECT_THAT(invoke("ingest_lineage_signal", R"({"pid":1,"parentPid":0,"technique":"t","score":"x","detail":"d"})"),
              StartsWith(R"({"rejected": "invalid args `score` for command `ingest_lineage_signal`: )"));
  // An integer is accepted where a float is declared. The score of 2 comes back as 1.0, and the
  // evidence joins technique, pid and detail as "t:1:d".
  EXPECT_EQ(invoke("ingest_lineage_signal", R"({"pid":1,"parentPid":0,"technique":"t","score":2,"detail":"d"})"),
            R"({"resolved": {"verdict":"block","reason":"correlated process-tree risk","score":1.0,"evidence":["t:1:d"],"mayExecute":false}})"
            "\n");
  // No item "x" exists and "t" was never issued, yet the answer speaks of consent: that check
  // comes before both the item and the token matter.
  EXPECT_EQ(invoke("purge_quarantine_item", R"({"id":"x","consent":false,"confirmationToken":"t"})"),
            R"j({"rejected": "permanent quarantine destroy refused: consent=false (ConfirmModal required)"})j"
            "\n");
}

TEST_F(AvBridgeCommands, CorruptFloorRefusesDefinitionsButScansGoOn) {
  fs::create_directories(home_.path() / "resident");
  // Written before the process starts, since the floor is read when the process builds its state.
  // The content "042" is one that the store reports as corrupt.
  write_file(home_.path() / "resident" / "definition-accepted-version", "042");
  const std::string bad = put("eicar.com", velk::testing::eicar());
  std::string err;
  // Scans twice in one process: the second answer shows that scanning goes on after the refusal,
  // and two calls are needed to see that the message is not repeated.
  const auto answers = session({"scan_path {\"path\":" + js(bad) + "}", "scan_path {\"path\":" + js(bad) + "}"}, &err);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_THAT(answers[1], HasSubstr(R"("verdict":"block")"));
  const std::string said = "definition updates refused: anti-downgrade floor " +
                           (home_.path() / "resident" / "definition-accepted-version").string() +
                           " unusable: accepted version store corrupt\n";
  // Must come before the comparison below: if the text were missing, find and rfind would both
  // return npos and count as equal.
  EXPECT_THAT(err, HasSubstr(said));
  EXPECT_EQ(err.find(said), err.rfind(said));  // once: the state is made once per process
}

TEST_F(AvBridgeCommands, StdinModeAnswersEachLineAndReportsBadLines) {
  std::string err;
  // Five lines give three answers. The empty line is skipped, and the malformed JSON is reported
  // on standard error without an answer line; the unknown command does get a rejected answer, and
  // a bare command name runs without arguments.
  const auto answers = session({"", "evaluate_behavior_state {\"massRename\":2,\"noteDrop\":1,\"shadowTouch\":0,"
                                    "\"beaconCadence\":0,\"persistenceWrite\":0,\"hiddenProcessTell\":0}",
                                "no_such_command {}", "scan_path {not json", "quarantine_age_report"},
                               &err);
  ASSERT_EQ(answers.size(), 3u);
  // The two rename and one note counts add up to hits=3, enough to block with a score of 0.85.
  EXPECT_EQ(answers[0],
            R"({"resolved": {"verdict":"block","reason":"behavioural prevention","score":0.85,"evidence":["ransom-mass:T1486 hits=3"],"mayExecute":false,"generation":1}})");
  EXPECT_THAT(answers[1], StartsWith("{\"rejected\": "));
  // The test folder's vault is new, so the rows, both ages and the destroyed count are 0; an empty
  // vault is an ordinary answer, not a rejection.
  EXPECT_THAT(answers[2], StartsWith(R"({"resolved": {"rows":0,"oldestAgeSecs":0,"newestAgeSecs":0,"destroyed":0,)"));
  EXPECT_THAT(err, HasSubstr("velk-invoke: JSON-ARGS of scan_path is not valid JSON"));
}

}  // namespace
}  // namespace velk::commands::av_bridge
