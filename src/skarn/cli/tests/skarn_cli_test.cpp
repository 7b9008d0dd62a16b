// The skarn command line in this process: its sub-commands and their texts,
// the status lines, the confirmation, the soak's budget and its folder.
#include "skarn/cli/skarn_cli.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <velk/platform/process_identity.h>

#include "fake_clock.h"
#include "fake_console_input.h"
#include "fake_folders.h"
#include "skarn/enigma/stop_latch.h"
#include "velk/base/scoped_override.h"
#include "velk/testing/files.h"
#include "velk/testing/product_folders.h"
#include "velk/testing/scoped_env.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using platform::testing::FakeClock;
using platform::testing::FakeConsoleInput;

struct CliRun {
  int code = -1;
  std::string out, err;
};

// Runs the command inside the test process, so it sees the environment, fakes and files the test
// has set up. Both captures end here, because gtest allows one capture per stream at a time.
CliRun run(std::vector<std::string> args) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  CliRun r;
  r.code = run_skarn_cli(args);
  std::fflush(stdout);
  std::fflush(stderr);
  r.out = ::testing::internal::GetCapturedStdout();
  r.err = ::testing::internal::GetCapturedStderr();
  return r;
}

const std::string kUsage = std::string(kSkarnUsage) + "\n";

// Each case exits with 2, puts the usage on stderr and leaves stdout empty. Words are matched by
// case and position: "Status" is not "status", and an option in front is not skipped to find the
// sub-command.
TEST(SkarnCli, UnknownWordsAndTheHiddenSoakGiveTheUsage) {
  velk::testing::ScopedEnv env;
  env.unset("VELK_SKARN_SOAK");
  const std::vector<std::vector<std::string>> cases = {
      {}, {"Status"}, {"--confirm", "emergency-stop"}, {"soak-run"}, {"help"}};
  for (const auto& args : cases) {
    const CliRun r = run(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.out, "");
  }
  // The variable must hold the right value, not just exist: "true" keeps soak-run hidden, while
  // the folder test below gets past the usage with "1".
  env.set("VELK_SKARN_SOAK", "true");
  EXPECT_EQ(run({"soak-run"}).err, kUsage);
  EXPECT_FALSE(fs::exists(skarn::stop_latch_path()));
}

TEST(SkarnCli, StopsNeedConfirmAndAreWrittenToTheLatch) {
  CliRun r = run({"emergency-stop"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "skarn emergency-stop: refused. Re-run with --confirm.\n");
  EXPECT_FALSE(fs::exists(skarn::stop_latch_path()));

  // The command also answers to this second name, but reports itself as disable-removal.
  r = run({"disable-executioner", "--confirm"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out,
            "skarn disable-removal: Process removal is turned off for this user until the stop is cleared. VELK's "
            "advanced protection for this user checks this stop setting before it acts. No running program was "
            "contacted directly.\n");
  skarn::LatchReading latch = skarn::read_stop_latch();
  EXPECT_TRUE(latch.executioner_disabled);
  EXPECT_FALSE(latch.emergency_stop);

  r = run({"emergency-stop", "--confirm"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.substr(0, 60), "skarn emergency-stop: Emergency stop set for this user. VELK");
  latch = skarn::read_stop_latch();
  EXPECT_TRUE(latch.emergency_stop);
  EXPECT_FALSE(latch.error);

  // The weaker stop comes after the stronger one here and must not replace it in the latch.
  r = run({"disable-removal", "--confirm"});
  EXPECT_TRUE(skarn::read_stop_latch().emergency_stop) << "a set emergency stop stays set";

  // A latch that cannot be saved: its folder is a file.
  fs::remove_all(skarn::enigma_dir());
  velk::testing::write_file(skarn::enigma_dir(), "in the way");
  r = run({"emergency-stop", "--confirm"});
  EXPECT_EQ(r.code, 1);
  // The text inside the brackets is left open; only the fixed wording on both sides of it is
  // compared.
  const std::string head = "skarn emergency-stop: failed. The stop setting could not be saved (";
  const std::string tail = "). Nothing was changed.\n";
  EXPECT_EQ(r.err.substr(0, head.size()), head);
  EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
}

// Takes clear-stop through its cases in order: no stop set, no terminal to ask, a wrong answer,
// the right answer, and a damaged latch cleared with --confirm. The refusals must leave the latch
// in place for the next step.
TEST(SkarnCli, ClearStopAsksATerminalAndRefusesAnythingElse) {
  FakeConsoleInput console(false);
  ScopedOverride<platform::ConsoleInput> use_console(console);
  // With no stop set there is nothing to confirm, so the answer is success even though the console
  // is no terminal.
  for (const char* confirm : {"", "--confirm"}) {
    std::vector<std::string> args = {"clear-stop"};
    if (*confirm) args.emplace_back(confirm);
    const CliRun r = run(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, "skarn clear-stop: No stop is set. Nothing was changed.\n");
  }
  EXPECT_FALSE(fs::exists(skarn::enigma_dir())) << "no file was touched";

  // True stores the emergency stop, as the prompt below shows; false, used further down, stores
  // the stop that turns process removal off.
  ASSERT_TRUE(skarn::write_stop_latch(true));
  CliRun r = run({"clear-stop"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, "skarn clear-stop: refused. Nothing was changed. Confirm with yes, or re-run with --confirm.\n");
  EXPECT_EQ(console.reads(), 0) << "standard input that is no terminal is not read";
  EXPECT_TRUE(fs::exists(skarn::stop_latch_path()));

  // The prompt goes to stderr without a line break at its end, so a refusal follows it directly,
  // and stdout carries only the result.
  const std::string prompt =
      "skarn clear-stop: an emergency stop is set. Clearing the stop lets advanced protection run again the next time "
      "it starts, if it is turned on and approved. Type yes to continue: ";
  console.set_terminal(true);
  console.type_line("YES");
  r = run({"clear-stop"});
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.err, prompt + "skarn clear-stop: refused. Nothing was changed. Confirm with yes, or re-run with "
                            "--confirm.\n");
  // Blanks and tabs around the word are ignored, but its case is not: "YES" was refused above.
  console.type_line("  yes \t");
  r = run({"clear-stop"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, prompt);
  EXPECT_EQ(r.out,
            "skarn clear-stop: Stop cleared. Protection that already read the stop request stays stopped until it "
            "restarts.\n");
  EXPECT_FALSE(fs::exists(skarn::stop_latch_path()));

  // A damaged latch is offered for clearing as well.
  ASSERT_TRUE(skarn::write_stop_latch(false));
  // Valid JSON that lacks the latch's content counts as damaged, not as no stop, so there is still
  // something to clear.
  velk::testing::write_file(skarn::stop_latch_path(), "{}");
  r = run({"clear-stop", "--confirm"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out.substr(0, 36), "skarn clear-stop: Stop cleared. Prot");
}

// Builds a status whose values differ from those of an idle process. The 2 finished and 1 fallback
// removals add up to the 3 that status prints, and the error text must not reach the output.
skarn::EnigmaStatus resident_status(std::uint64_t updated) {
  skarn::EnigmaStatus s;
  s.suspicion = 0.5;
  s.active_noise = 3;
  s.atavism_enabled = true;
  s.interrogations_in_flight = 1;
  s.interrogations_blocked = 4;
  s.max_concurrent_interrogations = 2;
  s.dissolutions_succeeded_last_hour = 2;
  s.dissolutions_fallback_last_hour = 1;
  s.soc_override_set = true;
  s.running = true;
  s.updated_ms = updated;
  s.sandbox_backend = "platform_stub";
  s.sandbox_support = skarn::SandboxSupport::Mock;
  s.last_error = "secret detail";
  return s;
}

TEST(SkarnCli, StatusShowsAFreshResidentFileAndElseThisProcess) {
  FakeClock clock;
  ScopedOverride<platform::Clock> use_clock(clock);
  const std::uint64_t now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count());
  // Aged exactly 30000 ms, the oldest a status file may be and still be shown.
  skarn::write_enigma_status(resident_status(now - 30'000));
  ASSERT_TRUE(skarn::write_stop_latch(false));

  CliRun r = run({"status"});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.err, "note: this shows advanced protection as reported while VELK is running.\n");
  // The figures come from the status file, but the stop line comes from the latch. The level of
  // 0.5 prints with two decimals here and with three from the suspicion sub-command.
  EXPECT_EQ(r.out,
            "Advanced protection: running\n"
            "Stop setting: process removal is turned off\n"
            "Alert level: 0.50\n"
            "Check items active: 3\n"
            "Program environment: on\n"
            "Program environment setting: not set\n"
            "Program checks: test mode only\n"
            "Checks running: 1 / 2\n"
            "Checks not started because the limit was reached: 4\n"
            "Process removal: off\n"
            "Process removal approved: yes\n"
            "Process removals, last hour: 3 (finished 2, other 1)\n"
            "A problem was recorded during the last run.\n");
  r = run({"suspicion"});
  EXPECT_EQ(r.out, "0.500\n");

  clock.advance(std::chrono::milliseconds(1));  // now 30001 ms old
  r = run({"status"});
  EXPECT_EQ(r.err,
            "note: this shows advanced protection as set up inside this command, not the state of VELK while it is "
            "running.\n");
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "Advanced protection: idle");
  // The file's Mock support would print "test mode only", so this line shows that the file was
  // left aside.
  EXPECT_NE(r.out.find("Program checks: not available in this release\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("secret detail"), std::string::npos);

  // The running flag is still true in this status, so the test also shows that halted wins over
  // it. At 1 ms old the file is fresh again.
  skarn::EnigmaStatus halted = resident_status(now);
  halted.halted = true;
  halted.atavism_profile = "quiet";
  skarn::write_enigma_status(halted);
  // An unreadable latch counts as a stop: process removal stays off until the latch is cleared.
  velk::testing::write_file(skarn::stop_latch_path(), "not json");
  r = run({"status"});
  EXPECT_NE(r.out.find("Advanced protection: stopped\nStop setting: the stop setting is damaged or can't be "
                       "trusted, so process removal stays off until it is cleared with `skarn clear-stop`\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Program environment setting: quiet\n"), std::string::npos);
}

TEST(SkarnCli, TheSoakBudgetIsReadClampedAndDefaulted) {
  struct Case {
    std::vector<std::string> args;
    std::uint64_t secs;
  };
  // The budget stays within 5 to 300 seconds and defaults to 60. A whole number outside the range
  // is clamped (1 gives 5, 9999 gives 300), while a minus sign, trailing letters or a number too
  // big for 64 bits give the default. The first --seconds wins, so 40 stands and 9 is ignored.
  const Case cases[] = {
      {{"soak-run", "--seconds", "1"}, 5},     {{"soak-run", "--seconds", "9999"}, 300},
      {{"soak-run", "--seconds", "-3"}, 60},   {{"soak-run", "--seconds", "+7"}, 7},
      {{"soak-run", "--seconds", "+"}, 60},    {{"soak-run", "--seconds", ""}, 60},
      {{"soak-run", "--seconds"}, 60},         {{"soak-run"}, 60},
      {{"soak-run", "--seconds", "12x"}, 60},  {{"soak-run", "--seconds", "99999999999999999999"}, 60},
      {{"soak-run", "--seconds", "40", "--seconds", "9"}, 40},
      {{"--seconds", "soak-run", "8"}, 60},  // searched after the sub-command
  };
  for (const Case& c : cases) EXPECT_EQ(soak_budget_secs(c.args), c.secs) << fmt::format("{}", fmt::join(c.args, " "));
}

TEST(SkarnCli, TheSoakFolderIsMadeExclusivelyOrNotAtAll) {
  velk::testing::ScopedEnv env;
  env.set("VELK_SKARN_SOAK", "1");
  // The variable has to be set before this test begins; its value is compared again after both
  // failed runs.
  const std::string runtime_before = *velk::testing::ScopedEnv::current("VELK_RESIDENT_RUNTIME");
  platform::testing::FakeFolders folders(velk::testing::product_folder_tree() / "folders");
  ScopedOverride<platform::Folders> use_folders(folders);
  FakeClock clock;
  ScopedOverride<platform::Clock> use_clock(clock);

  // The temporary folder itself is missing: nothing is made.
  CliRun r = run({"soak-run"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "soak: could not prepare settings (a folder it needs is missing)\n");
  EXPECT_FALSE(fs::exists(folders.get(platform::KnownFolder::Temp)));

  // A folder of that name is already there: it is neither used nor deleted.
  const std::uint64_t now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(clock.wall_now().time_since_epoch()).count());
  // The fake clock stands still, so the command works out this same name from the process id and
  // the time. If time moved on between the two, the planted folder would not be in the way.
  const fs::path planted = folders.get(platform::KnownFolder::Temp) /
                           fmt::format("velk-skarn-soak-{}-{}", platform::process_identity().pid(), now);
  fs::create_directories(planted);
  velk::testing::write_file(planted / "keep", "theirs");
  r = run({"soak-run"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "soak: could not prepare settings (a leftover file is in the way)\n");
  EXPECT_EQ(velk::testing::read_file(planted / "keep"), "theirs");
  // A default-constructed iterator marks the end, so this says the folder still has an entry.
  EXPECT_EQ(fs::directory_iterator(planted) == fs::directory_iterator(), false);
  EXPECT_EQ(*velk::testing::ScopedEnv::current("VELK_RESIDENT_RUNTIME"), runtime_before) << "the runtime was not moved";
}

}  // namespace
}  // namespace velk
