// velk-behavior-feed end to end: the built-in pack's ransomware rule fires on
// the tenth rename to a ransom extension, and the environment switch keeps
// every event from being evaluated.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "velk/testing/child_process.h"
#include "velk/testing/temp_dir.h"

namespace {

std::vector<std::string> feed(const std::string& input, const std::vector<std::string>& extra_env) {
  velk::testing::TempDir dir;
  const auto in = dir.path() / "in.jsonl";
  const auto out = dir.path() / "out.jsonl";
  std::ofstream(in) << input;
  std::vector<std::string> env = velk::testing::environment_without({"VELK_BEHAVIOR_DISABLE="});
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  const pid_t pid = velk::testing::start_child({VELK_BEHAVIOR_FEED_PATH, {}, env, in, out, ""});
  EXPECT_GT(pid, 0);
  EXPECT_EQ(velk::testing::wait_child(pid, std::chrono::seconds(30)), 0);
  std::ifstream f(out);
  std::vector<std::string> lines;
  for (std::string line; std::getline(f, line);) lines.push_back(line);
  return lines;
}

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
  EXPECT_EQ(lines[9],
            R"({"outcome":"alert","alert":{"rule_id":"ransom-extension-velocity","technique":"T1486",)"
            R"("severity":"high","confidence":"high","explanation":"Many files were renamed or rewritten to a )"
            R"(ransomware extension inside the scoring window.","notes":["quarantine refused: protected os path"],)"
            R"("message":"ransom-extension-velocity T1486 score=90 actor_pid=500 actor= target_pid=0 target=",)"
            R"("quarantine_path":null,"kill_target":500,"score":90,"actor":500,"respond":true},"drops":0})");
}

TEST(BehaviorFeed, DisabledByEnvironmentEvaluatesNothing) {
  const auto lines = feed(ransom_renames(), {"VELK_BEHAVIOR_DISABLE=1"});
  ASSERT_EQ(lines.size(), 10u);
  for (const auto& l : lines) EXPECT_EQ(l, R"({"outcome":"not_evaluated","drops":0})");
}

TEST(BehaviorFeed, ALineThatIsNotAnEventIsReportedAndSkipped) {
  const auto lines = feed("{\"kind\":\"file_frobnicate\"}\nnot json\n{\"kind\":\"file_write\",\"pid\":7}\n", {});
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind(R"({"error":"unknown variant `file_frobnicate`)", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind(R"({"error":")", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], R"({"outcome":"no_alert","drops":0})");
}

}  // namespace
