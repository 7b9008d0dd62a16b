// `ostel skarn` end to end: the built program as a child process, with its
// runtime and temporary folders in the test's own folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "skarn/enigma/stop_latch.h"
#include "velk/testing/child_process.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using velk::testing::read_file;

// The code stays -1 when the wait yields no exit code, so it can't be mistaken for 0, 1 or 2.
struct ChildRun {
  int code = -1;
  std::string out, err;
};

// Gives each test its own runtime and temporary folder, so a stop latch written by one child is
// seen by the next child of the same test but not by other tests or by the user's own programs.
class OstelSkarn : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(runtime());
    fs::create_directories(tmp());
  }
  fs::path runtime() const { return root_ / "runtime"; }
  fs::path tmp() const { return root_ / "tmp"; }

  // Runs one command to its end. The variables that steer the program are first taken out of the
  // inherited environment, then the test's folders are set and the extra entries added, so the
  // developer's own settings can't change a result.
  ChildRun run(std::vector<std::string> args, std::vector<std::string> extra_env = {}, fs::path in = {}) {
    args.insert(args.begin(), "skarn");
    std::vector<std::string> env = velk::testing::environment_without(
        {"VELK_RESIDENT_RUNTIME=", "TMPDIR=", "VELK_SKARN_SOAK=", "VELK_NOISE_ENABLE="});
    env.push_back("VELK_RESIDENT_RUNTIME=" + runtime().string());
    env.push_back("TMPDIR=" + tmp().string());
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    const fs::path out = root_ / "stdout", err = root_ / "stderr";
    const pid_t pid = velk::testing::start_child({VELK_OSTEL_PATH, std::move(args), std::move(env), in, out, err});
    ChildRun r;
    // The output files are read only after this wait, when the child has finished writing them.
    r.code = velk::testing::wait_child(pid, std::chrono::minutes(2)).value_or(-1);
    r.out = read_file(out);
    r.err = read_file(err);
    return r;
  }

  // Must stay declared before root_, which is initialised from it; members are built in order of
  // declaration.
  velk::testing::TempDir dir_;
  const fs::path root_ = dir_.path();
};

TEST_F(OstelSkarn, TheUsageLineAndExitTwo) {
  const ChildRun r = run({});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err,
            "usage: skarn <status | suspicion | disable-removal --confirm | emergency-stop --confirm | clear-stop "
            "[--confirm]>\n");
  EXPECT_EQ(r.out, "");
}

// Takes one latch file through its life: written by the first child, read by the second, kept by a
// refused clear, removed by a confirmed one.
TEST_F(OstelSkarn, EmergencyStopThenStatusThenClearStop) {
  ChildRun r = run({"emergency-stop", "--confirm"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "skarn emergency-stop: Emergency stop set for this user. VELK's advanced protection stops, any programs it "
            "paused carry on, and it stays off until the stop is cleared. VELK's advanced protection for this user "
            "checks this stop setting before it acts. No running program was contacted directly.\n");
  // The loader of the controller trusts what the command line wrote.
  const fs::path latch = runtime() / "skarn-enigma" / "stop-latch.json";
  // Loaded by this process, not the child, to show that the file passes the loader's own checks.
  const velk::skarn::LatchReading reading = velk::skarn::load_stop_latch(latch);
  EXPECT_FALSE(reading.error) << *reading.error;
  EXPECT_TRUE(reading.emergency_stop);

  // No resident has written a status file here, so the child reports its own state, and that must
  // already reflect the latch.
  r = run({"status"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find("Alert level")),
            "Advanced protection: stopped\nStop setting: an emergency stop is set\n");
  EXPECT_EQ(r.err,
            "note: this shows advanced protection as set up inside this command, not the state of VELK while it is "
            "running.\n");

  const fs::path answers = root_ / "answers.txt";
  velk::testing::write_file(answers, "yes\n");
  // Standard input is a file and not a terminal, so the "yes" in it is never read and the latch
  // has to survive.
  r = run({"clear-stop"}, {}, answers);
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "skarn clear-stop: refused. Nothing was changed. Confirm with yes, or re-run with --confirm.\n");
  EXPECT_TRUE(fs::exists(latch));

  r = run({"clear-stop", "--confirm"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "skarn clear-stop: Stop cleared. Protection that already read the stop request stays stopped until it "
            "restarts.\n");
  EXPECT_FALSE(fs::exists(latch));
  r = run({"status"});
  EXPECT_EQ(r.out.substr(0, r.out.find("Alert level")), "Advanced protection: idle\nStop setting: no stop is set\n");
}

TEST_F(OstelSkarn, TheSoakRunPassesAndLeavesNoFolderBehind) {
  const ChildRun r = run({"soak-run", "--seconds", "1"}, {"VELK_SKARN_SOAK=1"});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  // The 1 second asked for is raised to the lower bound of 5.
  EXPECT_NE(r.out.find("\nsoak budget_secs=5\n"), std::string::npos) << r.out;
  // The child is a new process, so its counters start at 0 and one probe takes each to 1.
  EXPECT_NE(r.out.find("  signal_hits 0 -> 1\n  checks_run 0 -> 1\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 5), "PASS\n") << r.out;
  EXPECT_TRUE(fs::is_empty(tmp())) << "no soak folder is left";
  EXPECT_TRUE(fs::is_empty(runtime())) << "the real runtime folder was not touched";
}

}  // namespace
