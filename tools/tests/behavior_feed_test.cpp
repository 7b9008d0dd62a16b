// velk-behavior-feed end to end: the built-in pack's ransomware rule fires on
// the tenth rename to a ransom extension, and the environment switch keeps
// every event from being evaluated.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "velk/testing/child_process.h"
#include "velk/testing/temp_dir.h"

namespace {

// Runs the tool on `input` with its resident runtime folder and home inside
// `dir`, so that the mosk runtime never writes outside it.
std::vector<std::string> feed_in(const std::filesystem::path& dir, const std::string& input,
                                 const std::vector<std::string>& extra_env) {
  const auto in = dir / "in.jsonl";
  const auto out = dir / "out.jsonl";
  // The temporary stream is closed at the end of this statement, so the input is complete on disk
  // before the tool starts.
  std::ofstream(in) << input;
  // Settings of the account that runs the test are dropped first; otherwise a switch set there
  // could change the result. The test's own values are added after that.
  std::vector<std::string> env = velk::testing::environment_without(
      {"VELK_BEHAVIOR_DISABLE=", "VELK_MOSK_DISABLE=", "VELK_MOSK_DECOYS=", "VELK_MOSK_OLLAMA_MODEL=",
       "VELK_RESIDENT_RUNTIME=", "HOME=", "USERPROFILE="});
  env.push_back("VELK_RESIDENT_RUNTIME=" + (dir / "runtime").string());
  env.push_back("HOME=" + (dir / "home").string());
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  const pid_t pid = velk::testing::start_child({VELK_BEHAVIOR_FEED_PATH, {}, env, in, out, ""});
  // The checks here are EXPECT because ASSERT returns without a value, which a function with a
  // result does not allow. After a failure the lines are still read and returned.
  EXPECT_GT(pid, 0);
  EXPECT_EQ(velk::testing::wait_child(pid, std::chrono::seconds(30)), 0);
  std::ifstream f(out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(f, line);) lines.push_back(line);
  return lines;
}

// For tests that look at the answers alone: the folder and all the tool wrote there are gone on
// return. A test that examines files or runs the tool twice calls feed_in with a folder it keeps.
std::vector<std::string> feed(const std::string& input, const std::vector<std::string>& extra_env) {
  velk::testing::TempDir dir;
  return feed_in(dir.path(), input, extra_env);
}

// A file that cannot be opened gives an empty string, so a missing report shows up as a failed
// search in the calling test.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Ten events of one process, 1 ms apart, each for another file. The doubled backslashes are JSON
// escapes inside a raw string, so the tool reads single ones.
std::string ransom_renames() {
  std::ostringstream s;
  for (int i = 0; i < 10; ++i) {
    s << R"({"kind":"file_rename","ts_ms":)" << 1'700'000'000'000 + i << R"(,"pid":500,"platform":1,)"
      << R"("path":"C:\\Users\\a\\Documents\\file)" << i << R"(.docx.locky"})" << '\n';
  }
  return s.str();
}

TEST(BehaviorFeed, TenthRansomRenameRaisesTheKillAlert) {
  const auto lines = feed(ransom_renames(), {});
  ASSERT_EQ(lines.size(), 10u);
  for (int i = 0; i < 9; ++i) EXPECT_EQ(lines[i], R"({"outcome":"no_alert","drops":0})") << i;
  // The whole line is compared, so the order of the keys and the null path count as well as the
  // values. The process to kill is the pid from the events, 500.
  EXPECT_EQ(lines[9],
            R"({"outcome":"alert","alert":{"rule_id":"ransom-extension-velocity","technique":"T1486",)"
            R"("severity":"high","confidence":"high","explanation":"Many files were renamed or rewritten to a )"
            R"(ransomware extension inside the scoring window.","notes":["quarantine refused: protected os path"],)"
            R"("message":"ransom-extension-velocity T1486 score=90 actor_pid=500 actor= target_pid=0 target=",)"
            R"("quarantine_path":null,"kill_target":500,"score":90,"actor":500,"respond":true},"drops":0})");
}

TEST(BehaviorFeed, DisabledByEnvironmentEvaluatesNothing) {
  // The same input that raises an alert above, so the switch alone makes the difference. Each
  // event still gets its answer line.
  const auto lines = feed(ransom_renames(), {"VELK_BEHAVIOR_DISABLE=1"});
  ASSERT_EQ(lines.size(), 10u);
  for (const auto& l : lines) EXPECT_EQ(l, R"({"outcome":"not_evaluated","drops":0})");
}

// Each input line gets one answer, in order, and a bad line does not end the run: the event after
// two of them is still evaluated, though it has neither time nor path.
TEST(BehaviorFeed, ALineThatIsNotAnEventIsReportedAndSkipped) {
  const auto lines = feed("{\"kind\":\"file_frobnicate\"}\nnot json\n{\"kind\":\"file_write\",\"pid\":7}\n", {});
  ASSERT_EQ(lines.size(), 3u);
  // Searching backwards from position 0 can match only at the start, so this tests a prefix and
  // leaves the rest of the error text open.
  EXPECT_EQ(lines[0].rfind(R"({"error":"unknown variant `file_frobnicate`)", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind(R"({"error":")", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], R"({"outcome":"no_alert","drops":0})");
}

}  // namespace

namespace {

namespace fs = std::filesystem;

TEST(BehaviorFeed, TheMoskRuntimePlantsDecoysAndPublishesItsStatus) {
  velk::testing::TempDir dir;
  const fs::path home = dir / "home";
  // Both folders are made before the tool starts, and the decoys are expected in them: 2 folders
  // with 3 file types each give the 6 in the status.
  fs::create_directories(home / "Documents");
  fs::create_directories(home / "Desktop");
  const std::string event = R"({"kind":"file_write","ts_ms":10000,"pid":4,"path":"/tmp/x.txt"})" "\n";
  const auto lines = feed_in(dir.path(), event, {"VELK_MOSK_DECOYS=1"});
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], R"({"outcome":"no_alert","drops":0})");

  const fs::path mosk = dir / "runtime" / "mosk";
  const std::string decoys = read_text(mosk / "decoys.json");
  std::vector<std::string> order;
  for (const char* root : {"Desktop", "Documents"}) {
    for (const char* ext : {"docx", "pdf", "xlsx"}) {
      const fs::path p = home / root / (std::string(".~velk-host.") + ext);
      EXPECT_EQ(fs::file_size(p), 148u) << p;
      // The loops run in alphabetical order, Desktop before Documents and docx before pdf before
      // xlsx, so this list is already sorted.
      order.push_back(p.string());
    }
  }
  std::size_t at = 0;
  for (const std::string& p : order) {  // sorted by path
    // Each search starts where the last path was found, so a path listed too early is not found.
    // The quotes make it match a whole JSON string.
    const std::size_t found = decoys.find("\"" + p + "\"", at);
    ASSERT_NE(found, std::string::npos) << p << "\n" << decoys;
    at = found;
  }
  std::string status = read_text(mosk / "mosk-status.json");
  // The pieces include line breaks and indentation, so the layout of the status is checked along
  // with its values.
  for (const char* needle :
       {"{\n  \"engine\": \"MOSK Engine\",\n  \"health\": \"ok\",\n  \"events\": 1,\n", "\n  \"decoys\": 6,\n",
        "\n  \"last_anomaly\": null,\n  \"capabilities\": [\n    {\n      \"name\": \"graph_and_tokens\"",
        "\"name\": \"macos_endpoint_security_sensor\",\n      \"state\": \"not_built\"\n    }\n  ]\n}"}) {
    EXPECT_NE(status.find(needle), std::string::npos) << needle << "\n" << status;
  }

  // A deleted decoy: the next start plants nothing, and its event 5,000 ms
  // later reports the damage while the count stays.
  fs::remove(home / "Desktop" / ".~velk-host.pdf");
  // The same folder is used again, so this run starts from the decoy list that the first one left.
  const auto again = feed_in(dir.path(), R"({"kind":"file_write","ts_ms":15000,"pid":4,"path":"/tmp/x.txt"})" "\n",
                             {"VELK_MOSK_DECOYS=1"});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_FALSE(fs::exists(home / "Desktop" / ".~velk-host.pdf"));
  // The list still names the deleted decoy, byte for byte as before, which is why the status goes
  // on counting 6.
  EXPECT_EQ(read_text(mosk / "decoys.json"), decoys);
  status = read_text(mosk / "mosk-status.json");
  EXPECT_NE(status.find("\"health\": \"degraded\""), std::string::npos) << status;
  EXPECT_NE(status.find("\n  \"decoys\": 6,\n"), std::string::npos);
}

TEST(BehaviorFeed, SwitchedOffMoskLeavesNoFolderAndTheRulesAnswer) {
  velk::testing::TempDir dir;
  fs::create_directories(dir / "home" / "Documents");
  // Decoys are asked for and the runtime is switched off in the same call; the checks below show
  // that the off switch wins, while the rename rule still alerts on the tenth event.
  const auto lines = feed_in(dir.path(), ransom_renames(), {"VELK_MOSK_DISABLE=1", "VELK_MOSK_DECOYS=1"});
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0], R"({"outcome":"no_alert","drops":0})");
  EXPECT_NE(lines[9].find(R"("outcome":"alert")"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "runtime" / "mosk"));
  EXPECT_FALSE(fs::exists(dir / "home" / "Documents" / ".~velk-host.docx"));
}

// The whole path on this machine: a process this test started writes a
// decoy; the evaluator confirms it, suspends it through its pidfd, journals
// the response and queues one quarantine hit.
TEST(BehaviorFeed, ADecoyWriteSuspendsTheWriterThisTestStarted) {
  velk::testing::TempDir dir;
  const fs::path home = dir / "home";
  fs::create_directories(home / "Documents");
  fs::create_directories(home / "Downloads");
  // A copy of sleep outside the system folders, whose processes are never acted on.
  const fs::path viewer = home / "Downloads" / "viewer";
  fs::copy_file("/bin/sleep", viewer);
  // The owner needs the right to execute the copy, and the mode is set here without relying on
  // what the copy brought along.
  fs::permissions(viewer, fs::perms::owner_all);
  const pid_t writer = velk::testing::start_child({viewer, {"30"}, velk::testing::environment_without({}), {}, {}, {}});
  ASSERT_GT(writer, 0);
  // The decoy is not there yet. The tool plants it when it starts, before it evaluates the event
  // that names this path.
  const std::string decoy = (home / "Documents" / ".~velk-host.docx").string();
  // The process only sleeps; the write is told by the event. Its pid and image are those of the
  // running copy, so the evaluator has a live process to act on.
  const std::string event = R"({"kind":"file_write","ts_ms":20000,"pid":)" + std::to_string(writer) +
                            R"(,"entropy":2.0,"image":")" + (home / "Downloads" / "viewer").string() +
                            R"(","path":")" + decoy + "\"}\n";
  // The event is sent twice to show that the repeat does not queue a second hit.
  const auto lines = feed_in(dir.path(), event + event, {"VELK_MOSK_DECOYS=1"});
  ASSERT_EQ(lines.size(), 2u);
  std::ifstream stat("/proc/" + std::to_string(writer) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The line reads like "1234 (viewer) T ...". The name in brackets may itself hold spaces or
  // brackets, so the last closing one is looked for. Here it is at 12, and the state letter
  // follows two places on, at 14.
  const std::size_t close = text.rfind(')');
  ASSERT_NE(close, std::string::npos);
  // T is the state of a process stopped by a signal: suspended, but still there.
  EXPECT_EQ(text[close + 2], 'T') << text;
  // The state must be read before this, because stopping the child ends the process.
  velk::testing::stop_child(writer);

  const std::string journal = read_text(dir / "runtime" / "mosk" / "mosk-actions.jsonl");
  // The tree in the detail holds the writer alone, as it started no children.
  EXPECT_NE(journal.find(R"("action":"ransomware_confirmed","pid":)" + std::to_string(writer) + R"(,"detail":"tree=[)" +
                         std::to_string(writer) + "]\""),
            std::string::npos)
      << journal;
  EXPECT_NE(journal.find(R"("action":"suspended","pid":)" + std::to_string(writer)), std::string::npos) << journal;
  const std::string hits = read_text(dir / "runtime" / "resident-pending-hits.json");
  EXPECT_NE(hits.find("process " + std::to_string(writer)), std::string::npos) << hits;
  EXPECT_NE(hits.find("mosk:quarantine"), std::string::npos) << hits;
  // The first and the last match are the same place, so the process is named exactly once in spite
  // of two events.
  EXPECT_EQ(hits.find("process " + std::to_string(writer)), hits.rfind("process " + std::to_string(writer)));
}

}  // namespace
