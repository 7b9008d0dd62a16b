/*
 * Tests for host isolation and for the sandbox trap command. The isolation half compares the
 * command lists built for each platform, drives the release step with a runner that records
 * commands instead of running them, and then checks the two gates of the runner that starts
 * programs. The trap half calls grell_trap under a fake process identity and a temporary folder,
 * first with a back-end that refuses and then with a double that reports a finished run. Refusals
 * are compared by their exact text, which also pins which check speaks first.
 */
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dravik/isolation.h"
#include "dravik/trap.h"
#include "fake_process_identity.h"
#include "velk/base/scoped_override.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::dravik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records the commands and answers with the chosen outcome; runs nothing.
class RecordingRunner final : public IsolationRunner {
 public:
  // Filled before the outcome is chosen, so its size counts attempts, failed ones included.
  std::vector<IsolationCommand> ran;
  // Can be switched between calls, because the test keeps its own pointer to the runner it put in
  // the record.
  bool fail = false;
  Status run(const IsolationCommand& command) override {
    ran.push_back(command);
    if (fail) return err("nft: refused");
    return {};
  }
};

TEST(HostIsolation, CommandSetsOfEachPlatform) {
  const IsolationCommandSets linux_sets = host_isolation_commands(kIsolationLinux);
  ASSERT_EQ(linux_sets.apply.size(), 1u);
  EXPECT_EQ(linux_sets.apply[0].program, "nft");
  // With "-f -" nft reads its rules from standard input, so the text below is the whole rule set.
  EXPECT_EQ(linux_sets.apply[0].arguments, (std::vector<std::string>{"-f", "-"}));
  // Both chains drop by default, so the two loopback rules are what keeps local traffic working.
  // The order matters: a chain needs its table, and a rule needs its chain.
  EXPECT_EQ(linux_sets.apply[0].standard_input,
            "add table inet velk_isolate\n"
            "add chain inet velk_isolate in { type filter hook input priority -100; policy drop; }\n"
            "add chain inet velk_isolate out { type filter hook output priority -100; policy drop; }\n"
            "add rule inet velk_isolate in iif lo accept\n"
            "add rule inet velk_isolate out oif lo accept\n");
  // Deleting the table removes its chains and rules too, so this one command undoes the whole
  // apply text.
  EXPECT_EQ(linux_sets.release[0],
            (IsolationCommand{.program = "nft", .arguments = {"delete", "table", "inet", "velk_isolate"},
                              .standard_input = std::nullopt}));
  const IsolationCommandSets windows_sets = host_isolation_commands(kIsolationWindows);
  // Release and apply differ in the outbound half alone: inbound stays blocked by the policy in
  // both.
  EXPECT_EQ(windows_sets.release[0].arguments.back(), "blockinbound,allowoutbound");
  EXPECT_EQ(windows_sets.apply[0].arguments.back(), "blockinbound,blockoutbound");
  const IsolationCommandSets mac_sets = host_isolation_commands(7);
  // In this rule language the last matching rule wins unless one is marked quick, so loopback
  // passes although everything is blocked first.
  EXPECT_EQ(mac_sets.apply[0].standard_input, "block drop all\npass quick on lo0 all\n");
  EXPECT_EQ(mac_sets.release[0].arguments, (std::vector<std::string>{"-d"}));
}

// Takes one record through not due, due but failing, and due and working. The deadline is moved by
// hand, so the test never waits.
TEST(HostIsolation, ReleaseRunsOnceAfterTheDeadlineAndRetriesAFailure) {
  auto runner = std::make_shared<RecordingRunner>();
  IsolationRecord record;
  record.runner = runner;
  record.deadline = std::chrono::steady_clock::now() + 1h;
  mosk::ActionJournal journal;
  // A record that is not yet due counts as success, so a caller may poll without handling an
  // error.
  ASSERT_TRUE(expire_isolation(record, journal, 5));
  EXPECT_TRUE(runner->ran.empty());  // not yet due

  record.deadline = std::chrono::steady_clock::now() - 1s;
  runner->fail = true;
  // A failed release leaves no journal entry and keeps the released flag false, and that flag is
  // what lets the next call try again.
  EXPECT_FALSE(expire_isolation(record, journal, 5));
  EXPECT_TRUE(journal.entries().empty());
  EXPECT_FALSE(record.released);

  runner->fail = false;
  ASSERT_TRUE(expire_isolation(record, journal, 6));
  // The record is already released here, so this call succeeds without running a command or adding
  // an entry.
  ASSERT_TRUE(expire_isolation(record, journal, 7));
  // Two attempts: the refused one at time 5 and the good one at time 6. The calls before the
  // deadline and at time 7 add none.
  EXPECT_EQ(runner->ran.size(), 2u);
  ASSERT_EQ(journal.entries().size(), 1u);
  EXPECT_EQ(journal.entries()[0].action, "host_isolation_released");
  EXPECT_EQ(journal.entries()[0].detail, "timeout");
  // The entry carries the time of the call that succeeded, 6, not that of the first attempt, 5.
  EXPECT_EQ(journal.entries()[0].ts_ms, 6u);
}

TEST(HostIsolation, TheProgramRunnerRunsNothingUnlessEnabledAndPrivileged) {
  platform::testing::FakeProcessIdentity identity;
  ScopedOverride<platform::ProcessIdentity> use(identity);
  velk::testing::ScopedEnv env;
  LauncherIsolationRunner runner;
  const IsolationCommand release = host_isolation_commands(kIsolationLinux).release[0];
  // One gate is closed at a time: first privilege without the variable, then the variable without
  // privilege. The error text therefore names the gate that stopped the run, and nft is not
  // started in either case.
  env.unset(kIsolationEnableVariable);
  identity.privileged = true;
  EXPECT_EQ(runner.run(release).error(), "host isolation is not enabled");
  env.set(kIsolationEnableVariable, "1");
  identity.privileged = false;
  EXPECT_EQ(runner.run(release).error(), "host isolation needs administrator privilege");
}

// A sandbox back-end double that reaches the end of the command.
class FinishingSandbox final : public SandboxBackend {
 public:
  // Keeps a copy of each request, so a test can look at what grell_trap passed on.
  std::vector<SandboxRun> runs;
  Status check() override { return {}; }
  Result<SandboxFinished, SandboxError> run(const SandboxRun& run) override {
    runs.push_back(run);
    // The exit code 3 and the two change names come back in the printed report, and the trace
    // folder is echoed from the request.
    return SandboxFinished{.backend = "test box", .exit = SandboxExited{.code = 3}, .changes = {"a", "b"},
                           .trace = run.trace};
  }
};

// The order of the members matters: folder_ is built from dir_ and use_ from identity_.
// Destruction runs the other way, so the override ends before the identity it was given.
class TrapTest : public ::testing::Test {
 protected:
  TrapTest() { identity_.privileged = true; }
  velk::testing::TempDir dir_;
  // Named here but not created, so a test can tell whether the command made anything below it.
  fs::path folder_ = dir_ / "dravik";
  platform::testing::FakeProcessIdentity identity_;
  ScopedOverride<platform::ProcessIdentity> use_{identity_};
  TextOutput out_;
};

TEST_F(TrapTest, RefusalsBeforeAnyFolderIsMade) {
  UnbuiltSandboxBackend unbuilt;
  identity_.privileged = false;
  // Both the privilege and --confirm are missing here, and the answer is about --confirm, so that
  // check comes first.
  EXPECT_EQ(grell_trap(std::vector<std::string>{"--path", "/bin/true"}, folder_, out_, unbuilt).error(),
            "This command changes the system. Re-run with --confirm.");
  EXPECT_EQ(grell_trap(std::vector<std::string>{"--path", "/bin/true", "--confirm"}, folder_, out_, unbuilt).error(),
            "Administrator privilege is required for this command.");
  identity_.privileged = true;
  // --path stands last with no value after it, which is treated like a missing option.
  EXPECT_EQ(grell_trap(std::vector<std::string>{"--confirm", "--path"}, folder_, out_, unbuilt).error(),
            "--path is required");
  EXPECT_EQ(grell_trap(std::vector<std::string>{"--confirm", "--path", (dir_ / "nope").string()}, folder_, out_,
                       unbuilt)
                .error(),
            "No such file or directory");
  // The four refusals above, the missing target among them, come before the traces folder is made.
  EXPECT_FALSE(fs::exists(folder_ / kTracesFolderName));
}

TEST_F(TrapTest, TheUnbuiltBackendRefusesAfterTheScratchFolderIsMade) {
  UnbuiltSandboxBackend unbuilt;
  velk::testing::write_file(dir_ / "sample", "x");
  EXPECT_EQ(grell_trap(std::vector<std::string>{"--confirm", "--path", (dir_ / "sample").string()}, folder_, out_,
                       unbuilt)
                .error(),
            "not built; Windows isolation is not available in this release");
  ASSERT_TRUE(fs::exists(folder_ / kTracesFolderName));
  // The name of the run's folder is not known here, so the first entry is taken; one run in a
  // fresh folder leaves one. The assertion above must come first, since the iterator throws on a
  // missing folder.
  const fs::path trace = fs::directory_iterator(folder_ / kTracesFolderName)->path();
  EXPECT_TRUE(fs::is_directory(trace / "scratch"));
  // The command reports the bare reason, while display() puts the kind of error and the back-end's
  // name before it.
  EXPECT_EQ(unbuilt.run(SandboxRun{}).error().display(),
            "sandbox not available: windows job object + AppContainer: not built; Windows isolation is not "
            "available in this release");
}

TEST_F(TrapTest, AFinishedRunIsReported) {
  FinishingSandbox box;
  velk::testing::write_file(dir_ / "sample", "x");
  ASSERT_TRUE(grell_trap(std::vector<std::string>{"--confirm", "--path", (dir_ / "sample").string()}, folder_, out_,
                         box));
  ASSERT_EQ(box.runs.size(), 1u);
  const SandboxRun& run = box.runs[0];
  // The back-end gets the path with links resolved. The temporary folder may itself lie behind a
  // link, so the expected side is resolved too.
  EXPECT_EQ(run.program, fs::canonical(dir_ / "sample"));
  EXPECT_EQ(run.scratch, run.trace / "scratch");
  // No limit is given on the command line, so this is the default: 2 GiB, or 2 to the power 31.
  EXPECT_EQ(run.limits.memory_bytes, 2'147'483'648u);
  // Exited(3) and the count 2 follow from the double's answer; the count is the size of its change
  // list.
  EXPECT_EQ(out_.text(), "Sandbox: test box (not a virtual machine). Exit: Exited(3). Changes inside the sandbox: 2. "
                         "Trace: " + run.trace.string() + "\n");
  // The double can report a normal exit alone, so the other two endings are formatted directly.
  EXPECT_EQ(sandbox_exit_text(SandboxSignaled{.number = 9}), "Signaled(9)");
  EXPECT_EQ(sandbox_exit_text(SandboxWallTimeout{}), "WallTimeout");
}

}  // namespace
}  // namespace velk::dravik
