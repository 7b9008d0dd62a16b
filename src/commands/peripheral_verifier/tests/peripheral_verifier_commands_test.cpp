// The peripheral verifier's commands end to end through velk-invoke, with the
// verifier's folder under LOCALAPPDATA in a fresh test folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "velk/base/json/parse.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::commands::peripheral_verifier {
namespace {

namespace fs = std::filesystem;
using ::testing::StartsWith;
using velk::json::Value;

// Gives each test an empty store of its own and runs its command lines in one velk-invoke session,
// so later lines see what earlier ones recorded.
class PeripheralVerifierCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("LOCALAPPDATA", (home_.path() / "local").string());
    // Cleared so that a value from the surrounding environment plays no part; evidence() counts on
    // the folder under LOCALAPPDATA.
    env_.unset("OSTEL_PERIPHERAL_VERIFIER_ROOT");
  }
  fs::path evidence() const { return home_.path() / "local" / "OSTEL" / "PeripheralVerifier" / "evidence.json"; }
  std::vector<std::string> session(const std::vector<std::string>& lines) {
    return velk::testing::run_invoke_worded(VELK_INVOKE_PATH, lines, home_.path());
  }
  // Parses what follows the first space: in "ok {...}" the space is at 2, so parsing starts at 3.
  // Without a space, npos + 1 wraps to 0 and the whole text is parsed.
  static Value parsed(const std::string& answer) {
    auto v = json::parse(answer.substr(answer.find(' ') + 1));
    return v ? std::move(*v) : Value();
  }
  // Keeps the order of the rows, so a result can be checked by its place in the checklist;
  // camera_preview is at 0.
  static std::vector<std::string> results(const Value& rows) {
    std::vector<std::string> out;
    for (const Value& r : rows.as_array()) out.push_back(r.find("result")->as_string());
    return out;
  }

  velk::testing::TempDir home_;
  velk::testing::ScopedEnv env_;
};

TEST_F(PeripheralVerifierCommands, RecordingOneResultKeepsTheWholeChecklist) {
  // The catalogue is asked for before and after the recording, to show the change through the
  // command as well as in the file.
  const auto a = session({
      "peripheral_verifier_catalogue",
      R"(peripheral_verifier_set_result {"testId":"camera_preview","result":"PASS","note":"preview ok"})",
      "peripheral_verifier_report",
      "peripheral_verifier_catalogue",
  });
  ASSERT_EQ(a.size(), 4u);
  ASSERT_THAT(a[0], StartsWith(R"(ok [{"testId":"camera_preview","label":"Camera preview","result":"notTested",)"
                               R"("note":"","updatedAt":"","requiresPermission":"camera"},)"));
  const Value catalogue = parsed(a[0]);
  EXPECT_EQ(results(catalogue), std::vector<std::string>(8, "notTested"));

  // "PASS" is accepted and comes back as "pass". The match stops at updatedAt because the time
  // differs on each run.
  ASSERT_THAT(a[1], StartsWith(R"(ok {"testId":"camera_preview","label":"Camera preview","result":"pass",)"
                               R"("note":"preview ok","updatedAt":")"));
  // One result was recorded, yet the file holds all eight rows, the seven untouched ones as
  // notTested.
  const auto stored = json::parse(velk::testing::read_file(evidence()));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(results(*stored), (std::vector<std::string>{"pass", "notTested", "notTested", "notTested", "notTested",
                                                        "notTested", "notTested", "notTested"}));

  ASSERT_THAT(a[2], StartsWith("ok {\"ok\":true,"));
  const Value report = parsed(a[2]);
  // The counts cover the whole checklist: 1 + 0 + 7 = 8 rows.
  EXPECT_EQ(report.find("summary")->as_string(),
            "Evidence store — 1 pass, 0 fail, 7 not tested (inventory Unavailable).");
  EXPECT_EQ(report.find("passCount")->as_uint(), 1u);
  EXPECT_EQ(report.find("failCount")->as_uint(), 0u);
  EXPECT_EQ(report.find("notTestedCount")->as_uint(), 7u);
  // The report's own ok is true although its inventory's is false, so a missing inventory does not
  // fail the report.
  EXPECT_FALSE(report.find("inventory")->find("ok")->as_bool());
  EXPECT_EQ(report.find("evidence")->as_array().size(), 8u);
  EXPECT_EQ(results(parsed(a[3]))[0], "pass");
}

// Covers an unknown id, an unknown result word and a missing argument. Ids are matched with their
// case: "Camera_Preview" is refused although "camera_preview" exists.
TEST_F(PeripheralVerifierCommands, RefusalsAreTheCallsError) {
  const auto a = session({
      R"(peripheral_verifier_set_result {"testId":"Camera_Preview","result":"pass","note":""})",
      R"(peripheral_verifier_set_result {"testId":"camera_preview","result":"passed","note":""})",
      R"(peripheral_verifier_set_result {"testId":"camera_preview","result":"pass"})",
  });
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(a[0], "err \"Unknown test id “Camera_Preview”.\"");
  EXPECT_EQ(a[1], "err \"result must be pass | fail | notTested\"");
  // Leaving out note is not the same as sending it empty, as the first two calls do; it is refused
  // as an argument error.
  EXPECT_THAT(a[2], StartsWith("err \"invalid args `note` for command `peripheral_verifier_set_result`: "));
  // None of the three refused calls may leave a store behind, not even an empty checklist.
  EXPECT_FALSE(fs::exists(evidence()));
}

}  // namespace
}  // namespace velk::commands::peripheral_verifier
