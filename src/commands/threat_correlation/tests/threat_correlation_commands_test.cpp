// The correlation commands end to end through velk-invoke, on this machine
// (no PowerShell, no Defender).
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "velk/base/json/codec.h"
#include "velk/base/json/parse.h"
#include "velk/base/json/value.h"
#include "velk/testing/child_process.h"
#include "velk/testing/invoke_fixture.h"
#include "velk/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using velk::json::Value;

// Gives the invoked process a home and a local data folder inside the test's temporary folder, so
// the commands do not depend on what the user's own folders hold.
class CorrelationCommands : public velk::testing::InvokeTest {
 protected:
  std::vector<std::string> child_environment() const override {
    // The inherited entries are taken out before the new ones are added. Otherwise the block would
    // hold two entries for one name, and which of them counts would be up to the reader.
    std::vector<std::string> env = velk::testing::environment_without({"LOCALAPPDATA=", "HOME="});
    env.push_back("HOME=" + tmp.path().string());
    env.push_back("LOCALAPPDATA=" + (tmp.path() / "local").string());
    return env;
  }
};

TEST_F(CorrelationCommands, CorrelateThenScoreOneYaraSignal) {
  const Value report = resolved(
      {"threat_correlate", R"({"input":{"yara":[{"path":"C:\\a.exe","detail":"hit"}],"defenderDetections":[],)"
                           R"("hostContext":[]}})"});
  const auto& objects = report.find("objects")->as_array();
  ASSERT_EQ(objects.size(), 1u);
  const Value& o = objects[0];
  EXPECT_EQ(o.find("objectKey")->as_string(), "C:\\a.exe");
  EXPECT_EQ(o.find("note")->as_string(), "Single-channel or host-only context; no multi-signal link yet.");
  const auto& signals = o.find("signals")->as_array();
  ASSERT_EQ(signals.size(), 4u);
  // Absent and unknown are different answers: with one YARA hit and an empty detections list, the
  // first signal is present, the second absent, and the last two, for which no input was given,
  // unknown.
  const char* presence[] = {"present", "absent", "unknown", "unknown"};
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(signals[i].find("presence")->as_string(), presence[i]);
  EXPECT_TRUE(signals[1].find("sourceId")->is_null());

  // The correlated object is encoded and sent back as it came, so this also holds the output of
  // the first command to a form that the scorer can read.
  const Value scored = resolved({"threat_score_correlation", "{\"result\":" + velk::json::encode(o) + "}"});
  // One present signal is enough for a critical verdict at 46, even though the evidence counts as
  // partial.
  EXPECT_EQ(scored.find("score")->as_uint(), 46u);
  EXPECT_EQ(scored.find("verdict")->as_string(), "critical");
  EXPECT_EQ(scored.find("evidenceCompleteness")->as_string(), "partial");
  EXPECT_TRUE(scored.find("remediationEligible")->as_bool());
  EXPECT_EQ(scored.find("usedWeight")->as_uint(), 65u);

  // The report in its positional form, with one all-unknown object.
  const Value whole = resolved(
      {"threat_score_correlation_report",
       R"({"report":[[["k",["k"],[["yara","unknown","u",null]],""]],[["gatekeeperHost","present","g"]],"t","m"]})"});
  // Records here are arrays in field order instead of named objects. The object's single signal is
  // unknown, so its score must be null, not 0, which would read as a measured result.
  const Value& only = whole.find("objects")->as_array().at(0);
  EXPECT_TRUE(only.find("score")->is_null());
  EXPECT_EQ(only.find("verdict")->as_string(), "not_assessed");
  EXPECT_TRUE(whole.find("hostContextNote")->as_string().starts_with("1 host_context signal(s)"));
  // A null pointer means that the key is missing, which differs from a key holding null. The
  // report's "t" is accepted as input but not echoed under this name.
  EXPECT_EQ(whole.find("correlatedAt"), nullptr);
}

TEST_F(CorrelationCommands, UnreadableArgumentsAreRefused) {
  // `defenderDetections` is left out as well, yet the refusal names `hostContext` alone. The whole
  // output is compared, final newline included.
  EXPECT_EQ(invoke({"threat_correlate", R"({"input":{"yara":[]}})"}),
            "{\"rejected\": \"invalid args `input` for command `threat_correlate`: missing field `hostContext`\"}\n");
  const std::string bad = invoke({"threat_score_correlation_report", R"({"report":{"objects":[],"correlatedAt":"t",)"
                                                                     R"("methodology":"m"}})"});
  EXPECT_NE(bad.find("invalid args `report`"), std::string::npos) << bad;
}

TEST_F(CorrelationCommands, SnapshotWithoutPowerShell) {
  const Value r = resolved({"threat_correlate_snapshot"});
  // Without a source of detections the snapshot has no objects to join, but it still answers with
  // its three host rows instead of failing.
  EXPECT_TRUE(r.find("objects")->as_array().empty());
  const auto& host = r.find("hostContext")->as_array();
  ASSERT_EQ(host.size(), 3u);
  EXPECT_EQ(host[0].find("kind")->as_string(), "defenderHost");
  EXPECT_EQ(host[2].find("kind")->as_string(), "xprotectHost");
  // The count must equal the length of the literal, 24 characters, or the comparison fails.
  EXPECT_EQ(r.find("methodology")->as_string().substr(0, 24), "Path-keyed join of suppl");
}

}  // namespace
