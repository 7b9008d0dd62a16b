// The scan-mode commands end to end through velk-invoke, one call per child
// process.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "velk/base/json/parse.h"
#include "velk/base/json/value.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/invoke_fixture.h"
#include "velk/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using velk::json::Value;

// Matched to the letter: the extensive-start test sends the same text in lower case and is asked
// to confirm again.
constexpr const char* kAck = "TNRJSTZEW_MBUEVCVO_RKFDQFB";

class ScanModeCommands : public velk::testing::InvokeTest {
 protected:
  // Every call with a home and LOCALAPPDATA of its own.
  std::vector<std::string> child_environment() const override {
    // Inherited entries are removed before the new ones are added, so no name appears twice.
    // APPDATA and VELK_RESIDENT_PREFS are removed and not set again.
    std::vector<std::string> env = velk::testing::environment_without(
        {"LOCALAPPDATA=", "APPDATA=", "HOME=", "USERPROFILE=", "VELK_RESIDENT_RUNTIME=", "VELK_RESIDENT_PREFS="});
    env.push_back("HOME=" + (tmp.path() / "home").string());
    env.push_back("USERPROFILE=" + (tmp.path() / "home").string());
    env.push_back("LOCALAPPDATA=" + (tmp.path() / "local").string());
    env.push_back("VELK_RESIDENT_RUNTIME=" + (tmp.path() / "resident").string());
    return env;
  }
  // Built on the LOCALAPPDATA that child_environment() sets; the two must change together.
  fs::path schedule_file() const { return tmp.path() / "local" / "VELK" / "scan-modes" / "scan-mode-schedule.json"; }
};

TEST_F(ScanModeCommands, StatusBeforeAnyJobHasElevenKeys) {
  // Compares the whole printed line, so key order, the space after "resolved": and the final
  // newline count too.
  EXPECT_EQ(invoke({"scan_mode_job_status"}),
            R"({"resolved": {"mode":"none","phase":"idle","messageCode":"idle","filesScanned":0,"bytesStreamed":0,)"
            R"("filesSkipped":0,"archiveRefusals":0,"skipLines":[],"hits":[],"running":false,"checkpointFiles":0}})"
            "\n");
}

TEST_F(ScanModeCommands, ExtensiveStartWithoutTheExactAcknowledgement) {
  // A wrong acknowledgement is still a well-formed call: it resolves to a normal eleven-key status
  // that asks for confirmation.
  const Value r = resolved({"scan_mode_extensive_start",
                            R"({"confirmed":true,"acknowledgement":"tnrjstzew_mbuevcvo_rkfdqfb","resume":false})"});
  EXPECT_EQ(r.find("mode")->as_string(), "extensive");
  EXPECT_EQ(r.find("phase")->as_string(), "confirmation_required");
  EXPECT_EQ(r.find("messageCode")->as_string(), "confirm_required");
  EXPECT_EQ(r.as_object().size(), 11u);

  // Leaving the key out is different: the call fails without a "resolved" answer, and the message
  // names the missing argument.
  const std::string refused = invoke({"scan_mode_extensive_start", R"({"confirmed":true,"resume":false})"});
  EXPECT_EQ(refused.find("\"resolved\""), std::string::npos) << refused;
  EXPECT_NE(refused.find("acknowledgement"), std::string::npos) << refused;
}

TEST_F(ScanModeCommands, ScheduleSetRefusesHour24AndSavesBothOff) {
  // 24 fits the std::uint8_t of the hour argument, so the call gets through to the schedule code,
  // which refuses it. The answer then shows hour 2, not the 24 that was sent.
  const std::string set = std::string(R"({"nightlyEnabled":true,"hour":24,"minute":0,"whenIdle":false,)") +
                          R"("confirmed":true,"acknowledgement":")" + kAck + "\"}";
  Value r = resolved({"scan_mode_schedule_set", set});
  EXPECT_EQ(r.find("messageCode")->as_string(), "failed");
  EXPECT_EQ(r.find("hour")->as_uint(), 2u);
  // A refused schedule must leave nothing on disk.
  EXPECT_FALSE(fs::exists(schedule_file()));

  // With both triggers off, confirmed may be false: the schedule is saved and the warning stays
  // unacknowledged.
  r = resolved({"scan_mode_schedule_set", R"({"nightlyEnabled":false,"hour":5,"minute":15,"whenIdle":false,)"
                                          R"("confirmed":false,"acknowledgement":""})"});
  EXPECT_EQ(r.find("messageCode")->as_string(), "schedule_saved");
  EXPECT_FALSE(r.find("resourceWarningAcknowledged")->as_bool());
  ASSERT_TRUE(fs::exists(schedule_file()));
  // This call is a new process, so 5:15 can come back only from what the previous one stored. The
  // "schedule_saved" code belongs to the set call alone; a read answers "idle".
  r = resolved({"scan_mode_schedule_get"});
  EXPECT_EQ(r.find("hour")->as_uint(), 5u);
  EXPECT_EQ(r.find("minute")->as_uint(), 15u);
  EXPECT_EQ(r.find("messageCode")->as_string(), "idle");

  // 300 does not fit std::uint8_t, so the call is rejected as a whole, unlike the hour 24 above,
  // which resolves with a "failed" code.
  const std::string bad = invoke({"scan_mode_schedule_set", R"({"nightlyEnabled":false,"hour":300,"minute":0,)"
                                                            R"("whenIdle":false,"confirmed":false,"acknowledgement":""})"});
  EXPECT_NE(bad.find("\"rejected\""), std::string::npos) << bad;
}

TEST_F(ScanModeCommands, IdleSampleOnAHeadlessHost) {
  EXPECT_EQ(invoke({"scan_mode_idle_sample"}),
            R"({"resolved": {"idle":null,"source":"unavailable","detailCode":"last_input_unavailable"}})"
            "\n");
}

TEST_F(ScanModeCommands, QuickScanRunsToItsEnd) {
  // Gives the child's home a Downloads folder with one small text file.
  velk::testing::write_file(tmp.path() / "home" / "Downloads" / "notes.txt", "nothing here");
  const Value r = resolved({"scan_mode_quick"});
  EXPECT_EQ(r.find("mode")->as_string(), "quick");
  EXPECT_FALSE(r.find("running")->as_bool());
  EXPECT_EQ(r.as_object().size(), 11u);
  // The end phase is left open; the test asks only that the scan is no longer running when the
  // command answers.
  EXPECT_NE(r.find("phase")->as_string(), "running");
}

}  // namespace
