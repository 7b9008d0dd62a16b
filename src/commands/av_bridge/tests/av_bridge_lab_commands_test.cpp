// The local lab commands end to end through velk-invoke, with the bridge,
// resident and temporary folders inside a test folder. Sequences that need
// one process's bridge state run through "velk-invoke -".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/hash.h"
#include "velk/base/json/parse.h"
#include "velk/base/json/writer.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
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

// Every path the child processes use is steered into one temporary folder through environment
// variables, so tests start with no log, export or pack. A session runs a list of commands in one
// process and returns one worded answer per line; the tests then compare those answers with the
// files left on disk.
class AvBridgeLabCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the temp folder is made in advance. The bridge folder is left absent so that a missing
    // log can be tested.
    fs::create_directories(home_.path() / "temp");
    env_.set("VELK_AV_BRIDGE_ROOT", bridge().string());
    env_.set("VELK_RESIDENT_RUNTIME", (home_.path() / "resident").string());
    env_.set("OSTEL_SECURITY_FINDINGS_ROOT", (home_.path() / "findings").string());
    env_.set("LOCALAPPDATA", (home_.path() / "local").string());
    env_.set("TEMP", (home_.path() / "temp").string());
    // Windows programs look at TEMP and POSIX ones at TMPDIR, so both name the same folder.
    env_.set("TMPDIR", (home_.path() / "temp").string());
    // Values from the developer's own machine would otherwise be inherited by the child processes.
    for (const char* v : {"USERPROFILE", "VELK_ES_STATUS_PATH"}) env_.unset(v);
  }
  fs::path bridge() const { return home_.path() / "bridge"; }
  fs::path log() const { return bridge() / "av_bridge_evidence.jsonl"; }

  // "NAME JSON" lines in one process: "ok " + JSON or "err " + JSON each.
  std::vector<std::string> session(const std::vector<std::string>& lines) {
    auto answers = velk::testing::run_invoke_session(VELK_INVOKE_PATH, lines, home_.path(), std::chrono::minutes(3));
    for (auto& a : answers) a = velk::testing::invoke_answer_word(a);
    return answers;
  }
  static json::Value parsed(const std::string& answer) { return velk::testing::worded_json(answer); }
  // A missing member, a wrong type or a non-object all give the largest 64-bit value instead of 0,
  // so an expected count of 0 cannot pass by accident. The "+ 2" style comparisons fail too when
  // the member is absent from both answers, because the sum wraps round to 1.
  static std::uint64_t number(const json::Value& v, const std::string& key) {
    const json::Value* f = v.is_object() ? v.find(key) : nullptr;
    return f != nullptr && f->is_uint() ? f->as_uint() : ~std::uint64_t{0};
  }
  // Newlines are counted, so a last line without its ending does not count, and a log that was
  // never created counts as 0.
  std::size_t log_lines() const {
    if (!fs::exists(log())) return 0;
    const std::string t = read_file(log());
    return static_cast<std::size_t>(std::count(t.begin(), t.end(), '\n'));
  }

  // Members are destroyed in reverse order, so this folder outlives the environment values that
  // point into it.
  velk::testing::TempDir home_;
  velk::testing::ScopedEnv env_;
};

TEST_F(AvBridgeLabCommands, SoakCountsFollowTheIterationCount) {
  const auto a = session({
      R"(deny_decision_soak {"n":0})",
      R"(deny_decision_soak {"n":2})",
      R"(deny_decision_soak {"n":60000})",
      R"(deny_decision_soak {"n":null})",
      R"(deny_decision_soak {"n":-3})",
  });
  ASSERT_EQ(a.size(), 5u);
  struct Want {
    std::uint64_t n, allow, deny, bypass;
  };
  // The count is held between 1 and 50000, and null means the default of 2000. Allows are half of
  // n rounded up, denies half rounded down, and bypasses a quarter rounded up: n=1 gives 1, 0 and
  // 1, while n=50000 gives 25000, 25000 and 12500.
  const Want want[] = {{1, 1, 0, 1}, {2, 1, 1, 1}, {50000, 25000, 25000, 12500}, {2000, 1000, 1000, 500}};
  // The loop stops before the fifth answer, which is an error and has no counts to read.
  for (std::size_t i = 0; i < 4; ++i) {
    const json::Value v = parsed(a[i]);
    EXPECT_EQ(number(v, "n"), want[i].n) << a[i];
    EXPECT_EQ(number(v, "allowCount"), want[i].allow);
    EXPECT_EQ(number(v, "denyCount"), want[i].deny);
    EXPECT_EQ(number(v, "selfBypassAllows"), want[i].bypass);
    EXPECT_FALSE(v.find("claimsLiveKernelLoop")->as_bool());
    EXPECT_THAT(v.find("statement")->as_string(), StartsWith("Decision-path soak n=" + std::to_string(want[i].n) + ":"));
  }
  // A negative count is refused while the arguments are decoded, unlike 0, which is raised to 1.
  EXPECT_THAT(a[4], StartsWith("err \"invalid args `n` for command `deny_decision_soak`: "));
}

TEST_F(AvBridgeLabCommands, EmptyExportAndDigestOfAMissingLog) {
  // The same digest command runs on both sides of the export, showing the log first absent and
  // then holding one line.
  const auto a = session({"evidence_export_digest", "export_amtso_lab_counters", "evidence_export_digest"});
  ASSERT_EQ(a.size(), 3u);
  // A log that does not exist is answered as zero bytes and zero appends, not as a failure.
  EXPECT_EQ(a[0], "ok {\"path\":\"" + log().string() +
                      "\",\"bytes\":0,\"sha256Hex\":\"e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855\","
                      "\"appends\":0,\"statement\":\"Local evidence digest only \u2014 MUST-4: nothing leaves the device.\"}");
  const json::Value e = parsed(a[1]);
  const std::string export_path = (bridge() / "amtso-lab-export.jsonl").string();
  EXPECT_EQ(e.find("path")->as_string(), export_path);
  EXPECT_EQ(number(e, "events"), 0u);
  EXPECT_EQ(number(e, "blocks"), 0u);
  EXPECT_EQ(number(e, "allows"), 0u);
  // Only the length is checked: 36 characters, the size of a UUID in text form.
  EXPECT_EQ(e.find("testRunId")->as_string().size(), 36u);
  EXPECT_EQ(read_file(export_path), "");
  // The log is read after the process has ended, yet must match the last digest taken inside it.
  // That holds only while taking a digest adds no line of its own.
  const std::string text = read_file(log());
  EXPECT_THAT(text, HasSubstr("\"kind\":\"amtso_export\",\"summary\":\"events=0 path=" + export_path + "\"}\n"));
  const json::Value d = parsed(a[2]);
  EXPECT_EQ(number(d, "bytes"), text.size());
  EXPECT_EQ(d.find("sha256Hex")->as_string(), sha256_hex(text));
  EXPECT_EQ(number(d, "appends"), 1u);
}

TEST_F(AvBridgeLabCommands, PackMatchesItsAnswerAndAddsTwoEvidenceLines) {
  // Telemetry is read before and after in one process, so the pack's own effect shows as a
  // difference and the starting counts do not matter.
  const auto a = session({"get_engine_telemetry", "export_lab_evidence_pack", "get_engine_telemetry"});
  ASSERT_EQ(a.size(), 3u);
  ASSERT_THAT(a[1], StartsWith("ok {\"path\":"));
  const json::Value r = parsed(a[1]);
  const std::string path = r.find("path")->as_string();
  EXPECT_EQ(path, (bridge() / "lab-evidence-pack.json").string());
  const std::string pack = read_file(path);
  EXPECT_EQ(number(r, "bytes"), pack.size());
  EXPECT_EQ(r.find("sha256Hex")->as_string(), sha256_hex(pack));
  EXPECT_EQ(r.find("statement")->as_string(), "Local lab evidence pack only \u2014 MUST-4: nothing leaves the device.");
  // One line comes from the export that the pack makes on the way, the other from the pack itself.
  EXPECT_EQ(number(parsed(a[2]), "evidenceAppends"), number(parsed(a[0]), "evidenceAppends") + 2);
  EXPECT_EQ(number(parsed(a[2]), "scans"), number(parsed(a[0]), "scans") + 3);
  EXPECT_EQ(log_lines(), 2u);

  // The parsing helper expects an answer with a leading word, so a dummy "x" stands in front of
  // the bare file text.
  const json::Value doc = parsed("x " + pack);
  const auto& files = r.find("files")->as_array();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].as_string(), path);
  EXPECT_EQ(files[1].as_string(), doc.find("amtso")->find("path")->as_string());
  EXPECT_EQ(files[2].as_string(), doc.find("evidenceDigest")->find("path")->as_string());
  // The digest inside the pack is taken after the export's line but before the pack's own, so it
  // reports one append although the log ends with two.
  EXPECT_EQ(number(*doc.find("evidenceDigest"), "appends"), 1u);
  EXPECT_FALSE(doc.find("protectionMatrix")->find("anyPreExec")->as_bool());
  const json::Value& honesty = *doc.find("honesty");
  for (const char* k : {"claimsLiveKernelLoop", "helperInstalled", "must4DefaultOutbound", "releaseReady"})
    EXPECT_FALSE(honesty.find(k)->as_bool()) << k;

  // A second pack replaces the first, with a time of its own.
  const auto again = session({"export_lab_evidence_pack"});
  ASSERT_EQ(again.size(), 1u);
  // The first document was parsed before the file was overwritten, so it still holds the earlier
  // time.
  EXPECT_NE(parsed("x " + read_file(path)).find("generatedAt")->as_string(), doc.find("generatedAt")->as_string());
}

TEST_F(AvBridgeLabCommands, ABlockedCleanFixtureFailsThePackButKeepsTheExport) {
  // This is the exact text of the clean-a.txt fixture, so enrolling its digest forces a block on a
  // sample labelled clean.
  const std::string enrol =
      "enrol_known_bad_digest {\"sha256Hex\":\"" + sha256_hex("hello velk labeled clean") + "\"}";
  // The planted text shows whether a failing pack command touches the file from an earlier run.
  write_file(bridge() / "lab-evidence-pack.json", "earlier pack");
  const auto a = session({enrol, "lab_clean_fp_matrix", "export_lab_evidence_pack"});
  ASSERT_EQ(a.size(), 3u);
  EXPECT_THAT(a[0], StartsWith("ok "));
  EXPECT_EQ(a[1], "err \"lab clean FP failure: 1 Block on labeled-clean samples\"");
  // The pack runs the same clean-sample check and passes its error on unchanged.
  EXPECT_EQ(a[2], "err \"lab clean FP failure: 1 Block on labeled-clean samples\"");
  EXPECT_EQ(read_file(bridge() / "lab-evidence-pack.json"), "earlier pack");
  // The export comes before the clean-sample check, so its file and evidence line remain after the
  // failure, while no pack line is logged.
  EXPECT_TRUE(fs::exists(bridge() / "amtso-lab-export.jsonl"));
  EXPECT_EQ(read_file(bridge() / "lab-clean" / "clean-a.txt"), "hello velk labeled clean");
  EXPECT_THAT(read_file(log()), HasSubstr("\"kind\":\"amtso_export\""));
  EXPECT_THAT(read_file(log()), ::testing::Not(HasSubstr("lab_evidence_pack")));
}

}  // namespace
}  // namespace velk::commands::av_bridge
