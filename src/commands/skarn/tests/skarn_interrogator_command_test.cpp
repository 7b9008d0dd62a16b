// skarn_interrogator_status end to end through velk-invoke in the test's own
// profile: a fresh process has no checks, holds or verdicts, and the switch
// in the environment only marks the checks as enabled.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/invoke_fixture.h"
#include "velk/testing/temp_dir.h"

namespace {

// Each call starts a child process of its own, so the three cases in the test cannot pass state to
// each other.
class SkarnInterrogatorCommand : public velk::testing::InvokeTest {
 protected:
  // Drops the switch from the inherited environment; otherwise a value set in the shell that runs
  // the tests would reach the case that expects it absent.
  std::vector<std::string> child_environment() const override {
    return velk::testing::environment_without({"VELK_SKARN_INTERROGATOR="});
  }
  std::string invoke_interrogator_status(const std::vector<std::string>& extra_env) const {
    velk::testing::ChildStart start = invoke_start({"skarn_interrogator_status", "{}"});
    // Goes after the entries invoke_start prepared and touches only this child's environment, not
    // that of the test process.
    start.env.insert(start.env.end(), extra_env.begin(), extra_env.end());
    return run(start);
  }
};

TEST_F(SkarnInterrogatorCommand, AnswersTheFixedStatusOfAFreshProcess) {
  // Everything after the enabled flag is shared by the three expectations, so that flag is the
  // only part allowed to differ. Its last two braces close the status and the outer object.
  const std::string tail =
      R"("backend":"this device","backendSupport":"stub","activeSessions":0,"concurrencyLimit":4,)"
      R"("verdictsLastHour":0,"averageDurationMs":0,"heldProcesses":0,"killEnabled":false,)"
      R"("enforcement":"Not available in this release: no program is paused or checked.","needsAttention":0,)"
      R"("attention":null,"notConfidentLine":"VELK is not sure enough that the program is harmful, so no action )"
      R"(was taken."}})";
  EXPECT_EQ(invoke_interrogator_status({}), R"({"resolved": {"enabled":false,)" + tail + "\n");
  EXPECT_EQ(invoke_interrogator_status({"VELK_SKARN_INTERROGATOR=1"}), R"({"resolved": {"enabled":true,)" + tail + "\n");
  // A value of "yes" leaves the flag false, just as an absent switch does.
  EXPECT_EQ(invoke_interrogator_status({"VELK_SKARN_INTERROGATOR=yes"}),
            R"({"resolved": {"enabled":false,)" + tail + "\n");
}

}  // namespace
