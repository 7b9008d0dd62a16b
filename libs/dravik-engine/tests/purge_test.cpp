/*
 * Tests the purge command, which freezes a process with its descendants, kills them if asked, and
 * resumes them when the time is up. A process tree on paper records the suspend, resume and kill
 * calls, so their order can be compared with the printed text and the action journal. A purge
 * checks its options, refuses a protected root, records what it will freeze on disk, and then
 * suspends; a watchdog thread shares the freeze registry and resumes. Shutdown and the next caller
 * are tested as the other ways out of a freeze. The last test stops a real child and needs root.
 */
#include "dravik/purge.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_process_identity.h"
#include "fake_process_table.h"
#include "velk/base/scoped_override.h"
#include "velk/mosk/protected_process.h"
#include "velk/testing/child_process.h"
#include "velk/testing/process_probe.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::dravik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A process tree on paper: children and images by pid, and every call.
class PaperProcesses final : public mosk::ProcessControl {
 public:
  // A pid without an entry has no children. Cycles and repeats are allowed, and a test uses both.
  std::map<std::uint32_t, std::vector<std::uint32_t>> children;
  std::map<std::uint32_t, std::string> images;
  // Fails every suspend while set; the attempt is still recorded.
  bool suspend_fails = false;
  bool kill_works = true;
  // The watchdog thread adds to this while a test is reading, so tests go through taken() and not
  // to the member.
  std::vector<std::string> calls;

  std::vector<std::uint32_t> child_processes(std::uint32_t pid) override {
    auto it = children.find(pid);
    return it == children.end() ? std::vector<std::uint32_t>{} : it->second;
  }
  std::function<void()> on_suspend;  // called before each suspend
  // The hook runs before the call is recorded or answered, so it sees the disk as it is just
  // before the process would stop.
  mosk::ProcessControlResult suspend_process(std::uint32_t pid) override {
    if (on_suspend) on_suspend();
    record("suspend", pid);
    if (suspend_fails) return Err{mosk::ProcessControlError::unsupported(std::string(mosk::kProcessSuspendNotBuilt))};
    return mosk::process_control_done();
  }
  mosk::ProcessControlResult resume_process(std::uint32_t pid) override {
    record("resume", pid);
    return mosk::process_control_done();
  }
  mosk::ProcessControlResult kill_process(std::uint32_t pid) override {
    record("kill", pid);
    if (!kill_works) return Err{mosk::ProcessControlError::failed("no")};
    return mosk::process_control_done();
  }
  std::uint64_t suspended_count() override { return 0; }
  // An unlisted pid gets a path that does not count as a system image, so tests need to list the
  // protected ones alone.
  std::optional<std::string> process_image(std::uint32_t pid) override {
    auto it = images.find(pid);
    if (it == images.end()) return std::string("/opt/tool/worker");
    return it->second;
  }
  // Returns a copy made under the lock, which stays valid while the watchdog goes on recording.
  std::vector<std::string> taken() {
    std::lock_guard g(lock_);
    return calls;
  }

 private:
  // One text per call, such as "kill 100", so whole sequences compare as lists of strings.
  void record(const char* what, std::uint32_t pid) {
    std::lock_guard g(lock_);
    calls.push_back(std::string(what) + " " + std::to_string(pid));
  }
  std::mutex lock_;
};

class PurgeTest : public ::testing::Test {
 protected:
  PurgeTest() { identity_.privileged = true; }

  // Adds --confirm to every call, so these tests start past that check. The output is replaced
  // each time and shows the latest purge alone, while the journal in the folder goes on growing.
  Status purge(std::vector<std::string> args) {
    args.emplace_back("--confirm");
    out_ = TextOutput();
    // With the unsupported blocker no purge touches the network, and the journal gets a
    // network_block_unavailable line instead.
    return dravik_purge(args, folder_, out_,
                        PurgeBackends{.control = control_, .blocker = std::make_shared<UnsupportedNetworkBlocker>()});
  }
  // Gives each record as "action pid detail". An empty detail leaves a space at the end, as in
  // "killed 100 ". Lines that do not decode are passed over, and a missing journal gives an empty
  // list.
  std::vector<std::string> journal_actions() const {
    std::vector<std::string> out;
    std::ifstream in(folder_ / kActionJournalName);
    for (std::string line; std::getline(in, line);) {
      Result<mosk::ActionRecord> r = json::decode_text<mosk::ActionRecord>(line);
      if (r) out.push_back(r->action + " " + std::to_string(r->pid) + " " + r->detail);
    }
    return out;
  }

  velk::testing::TempDir dir_;
  fs::path folder_ = dir_ / "dravik";
  platform::testing::FakeProcessIdentity identity_;
  ScopedOverride<platform::ProcessIdentity> use_identity_{identity_};
  std::shared_ptr<PaperProcesses> control_ = std::make_shared<PaperProcesses>();
  TextOutput out_;
};

TEST_F(PurgeTest, OptionsAndTheGate) {
  identity_.privileged = false;
  EXPECT_EQ(purge({"--pid", "5"}).error(), "Administrator privilege is required for this command.");
  identity_.privileged = true;
  // An empty value is treated as a missing option and not as a bad number.
  EXPECT_EQ(purge({"--pid", ""}).error(), "--pid is required");
  EXPECT_EQ(purge({"--timeout", "1"}).error(), "--pid is required");
  // A value that names no process says so: 0, a value past 32 bits, a sign
  // or anything that is not a plain number. Nothing is journalled or printed.
  for (const char* bad : {"0", "+0", "abc", "-1", "4294967296", "1 "}) {
    EXPECT_EQ(purge({"--pid", bad}).error(), "--pid must be a process id") << bad;
  }
  EXPECT_EQ(out_.text(), "");
  EXPECT_TRUE(control_->taken().empty());
}

// A protected root (init, this program, a system image) is refused before
// its tree is walked: none of its descendants is frozen or killed.
TEST_F(PurgeTest, AProtectedRootIsRefusedBeforeAnythingIsFrozen) {
  const std::string refusal = "disruption detected in a protected system process; no action taken";
  // Each root is given a child, so a purge that walked the tree before checking the root would
  // leave suspend calls behind.
  control_->children[1] = {2, 3};
  control_->children[identity_.pid_value] = {5};
  control_->children[40] = {41};
  // Pid 40 is protected by its image path alone, whereas 1 is protected by its number and the
  // third root by being this program.
  control_->images[40] = "/usr/bin/bash";
  for (const std::uint32_t root : {1u, identity_.pid_value, 40u}) {
    // The journal would otherwise still hold the lines of the root before, and the comparison
    // below expects exactly one.
    fs::remove_all(folder_);
    // Neither --kill nor a zero timeout gets a purge past the refusal.
    const Status r = purge({"--pid", std::to_string(root), "--kill", "--timeout", "0"});
    ASSERT_FALSE(r) << root;
    EXPECT_EQ(r.error(), refusal) << root;
    EXPECT_EQ(out_.text(), "  Protected system processes were left untouched: [" + std::to_string(root) + "]\n");
    EXPECT_EQ(journal_actions(), std::vector<std::string>{"skipped_protected_process " + std::to_string(root) + " "});
  }
  EXPECT_TRUE(control_->taken().empty());
}

TEST_F(PurgeTest, ATreeIsFrozenDepthFirstOnceEachAndResumedWhenTheTimeIsUp) {
  // The walk takes the last child first: 100, then 102 before 101. Below 102 it meets 103, which
  // is protected, and 100 and 101 again, so three processes remain.
  control_->children[100] = {101, 102};
  control_->children[102] = {103, 100, 101};  // a cycle and a repeat
  // A protected process below the root is left out and reported, and the purge goes on with the
  // others. At the root the same image would refuse the whole purge.
  control_->images[103] = "/usr/bin/bash";
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(purge({"--pid", "100", "--timeout", "0", "--kill"}));
  // A timeout of 0 must be taken as given and not as a request for the default of 60 s.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_EQ(out_.text(),
            "  froze 3 process(es) for up to 0s\n  disruption: analyst purge\n"
            "  Protected system processes were left untouched: [103]\n"
            "Processes are suspended for up to 0s and then resumed automatically.\n");
  // The watchdog resumes outside the registry lock: give it a moment.
  for (int i = 0; i < 100 && control_->taken().size() < 9; ++i) std::this_thread::sleep_for(20ms);
  const std::vector<std::string> calls = control_->taken();
  // Nine calls make the full set: three suspends, three kills and three resumes. The loop above
  // waits at most 100 times 20 ms, so about 2 s, and this assertion stops the test if they have
  // not all arrived.
  ASSERT_GE(calls.size(), 9u);
  // The first three places are fixed, because the suspends are finished before any kill or resume
  // starts.
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 3),
            (std::vector<std::string>{"suspend 100", "suspend 102", "suspend 101"}));
  // With no time at all the watchdog may resume before the kills: each kind
  // keeps the target order.
  auto of_kind = [&](std::string_view kind) {
    std::vector<std::string> out;
    for (const std::string& c : calls) {
      if (c.starts_with(kind)) out.push_back(c);
    }
    return out;
  };
  EXPECT_EQ(of_kind("kill"), (std::vector<std::string>{"kill 100", "kill 102", "kill 101"}));
  EXPECT_EQ(of_kind("resume"), (std::vector<std::string>{"resume 100", "resume 102", "resume 101"}));
  // With three targets the journal runs in blocks: the skipped process at 0, freezes at 1 to 3,
  // network blocks at 4 to 6, kills at 7 to 9, and the resume last. The indexes below pick the
  // first line of each block.
  const std::vector<std::string> lines = journal_actions();
  const std::string blocked =
      "network_block_unavailable 100 unsupported: per-process network blocking is not built for this platform";
  EXPECT_EQ(lines.front(), "skipped_protected_process 103 ");
  EXPECT_EQ(lines[1], "frozen 100 freeze=0");
  EXPECT_EQ(lines[4], blocked);
  EXPECT_EQ(lines[7], "killed 100 ");
  // This line stands for the whole freeze, so its pid is 0; the detail gives the freeze's number
  // and how many processes it held.
  EXPECT_EQ(lines.back(), "freeze_timeout_resumed 0 freeze=0 pids=3");
}

TEST_F(PurgeTest, WithEverySuspendFailedNothingIsAwaitedAndTheFailureIsTheOutcome) {
  control_->suspend_fails = true;
  control_->children[7] = {8};
  const auto began = std::chrono::steady_clock::now();
  // No --timeout is given, so the default of 60 s applies, and the short bound below shows that
  // nobody waits for it.
  Status r = purge({"--pid", "7"});
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);  // no 60 s wait
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "unsupported: process suspend is not built for this platform");
  // The count is of processes actually suspended, so two targets that both failed give 0.
  EXPECT_EQ(out_.text(), "  froze 0 process(es) for up to 60s\n  disruption: analyst purge\n");
  const std::vector<std::string> lines = journal_actions();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "freeze_failed 7 unsupported: process suspend is not built for this platform");
  // The child is still tried after the root has failed, so one refusal does not end the freeze.
  EXPECT_EQ(lines[1], "freeze_failed 8 unsupported: process suspend is not built for this platform");
  EXPECT_EQ(lines[4], "kept_suspended_uncertain 7 freeze=0");
  // The freeze is closed in the journal even though it holds nothing, hence pids=0.
  EXPECT_EQ(lines[5], "freeze_released 0 freeze=0 pids=0");
}

TEST_F(PurgeTest, AHugeTimeoutIsClampedToTheClock) {
  const auto now = std::chrono::steady_clock::now();
  // The clock counts in units much finer than a second in a signed number, so adding this many
  // seconds unclamped would overflow.
  const std::uint64_t clamped = clamp_freeze_secs(UINT64_MAX, now);
  EXPECT_LT(clamped, UINT64_MAX);
  EXPECT_NO_THROW((void)(now + std::chrono::seconds(clamped)));
  // An overflow would show as an end that lies before the start.
  EXPECT_GE(now + std::chrono::seconds(clamped), now);
  // A value the clock can hold comes back unchanged.
  EXPECT_EQ(clamp_freeze_secs(60, now), 60u);
}

TEST_F(PurgeTest, ShutdownResumesWhatIsStillFrozenOnce) {
  // Built by hand without a purge, so the test decides what is frozen and until when.
  PurgeEngine engine{.journal = mosk::ActionJournal(), .control = control_,
                     .blocker = std::make_shared<UnsupportedNetworkBlocker>(),
                     .registry = std::make_shared<FreezeRegistry>(), .cache = {}, .isolation = nullptr,
                     .freeze_ledger = {}};
  // The deadline is an hour away, so any resume seen below comes from the shutdown and not from
  // the time running out.
  engine.registry->records.emplace(
      0, FreezeRecord{.pids = {5, 6}, .deadline = std::chrono::steady_clock::now() + 1h, .reported = false,
                      .state = FreezeState::Frozen});
  std::thread watchdog(freeze_watchdog, engine.registry, engine.control, 0);
  purge_engine_shutdown(engine);
  // The join returns because the shutdown wakes the watchdog; a watchdog that slept on would hold
  // the test for the hour.
  watchdog.join();
  // The second shutdown finds the freeze already ended and must not resume the processes again.
  // One resume per pid in the list below proves it.
  purge_engine_shutdown(engine);
  EXPECT_EQ(control_->taken(), (std::vector<std::string>{"resume 5", "resume 6"}));
  // Here the ended freeze gets its journal line. The second call must add nothing, which the
  // reported flag in the record keeps track of.
  release_expired(engine, 9);
  release_expired(engine, 9);
  ASSERT_EQ(engine.journal.entries().size(), 1u);
  EXPECT_EQ(engine.journal.entries()[0].action, "freeze_released");
  EXPECT_EQ(engine.journal.entries()[0].detail, "freeze=0 pids=2");
}

// What a purge freezes is on record before the first suspend and gone once
// the purge has resumed it; a record left by a purge that no longer runs is
// released by the next caller: its processes resumed (unless their ids now
// name other processes), the record removed.
TEST_F(PurgeTest, AKilledPurgesFrozenProcessesAreReleasedByTheNextCaller) {
  platform::testing::FakeProcessTable table;
  ScopedOverride<platform::ProcessTable> use_table{table};
  // The start time matters as much as the pid: the system reuses ids, and the two together tell a
  // process from a later one with the same number.
  auto entry = [](std::uint32_t pid, std::uint64_t start) {
    platform::ProcessEntry e;
    e.pid = pid;
    e.name = "p" + std::to_string(pid);
    e.start_time = start;
    return e;
  };
  // The running purge needs an entry too, since the record names the purge by its pid and start
  // time.
  table.put(entry(identity_.pid_value, 500));
  // Gives pid 20 the start time 120 and pid 21 the start time 121.
  for (std::uint32_t pid : {20u, 21u}) table.put(entry(pid, 100 + pid));

  // During the purge the record names what it is about to freeze.
  control_->children[20] = {21};
  std::vector<std::string> seen_at_suspend;
  // Reads the record from disk before each suspend, while the purge is under way.
  control_->on_suspend = [&] {
    for (const auto& e : fs::directory_iterator(folder_ / kFreezeLedgerFolder)) {
      seen_at_suspend.push_back(velk::testing::read_file(e.path()));
    }
  };
  ASSERT_TRUE(purge({"--pid", "20", "--timeout", "0"}));
  ASSERT_FALSE(seen_at_suspend.empty());
  // The first reading comes before any process has stopped and already names 21, the child frozen
  // second. The record is therefore written whole before the first suspend, and a purge killed
  // halfway leaves nothing unlisted.
  EXPECT_NE(seen_at_suspend.front().find("\"pid\":21"), std::string::npos) << seen_at_suspend.front();
  EXPECT_TRUE(fs::is_empty(folder_ / kFreezeLedgerFolder));

  // A record of a purge that still runs is left alone.
  const auto record = [&](std::uint32_t purge_pid, std::uint64_t purge_start) {
    // Against the table, 20 matches with 120, 21 does not because it started at 121 and not at
    // 999, and 22 has no entry there.
    FreezeLedger ledger{.purgePid = purge_pid, .purgeStart = purge_start,
                        .processes = {{.pid = 20, .start = 120}, {.pid = 21, .start = 999}, {.pid = 22, .start = std::nullopt}}};
    ASSERT_TRUE(write_freeze_ledger(folder_, ledger));
  };
  table.put(entry(77, 700));
  // The recorded start of 700 equals the one in the table, so purge 77 still counts as running.
  record(77, 700);
  // A separate control, so the calls of the purge above do not mix with those of the release.
  auto fresh = std::make_shared<PaperProcesses>();
  EXPECT_TRUE(release_abandoned_freezes(folder_, *fresh).empty());
  EXPECT_TRUE(fresh->taken().empty());

  // Once it is gone (or its id names a later process), its processes are
  // resumed: 21 now names another process and 22 has ended.
  table.put(entry(77, 701));
  // Pid 77 is listed again with start 701, which makes it another process and the record an
  // abandoned one. Of the three processes, 20 alone still has its recorded start; resuming 21
  // could wake a process somebody else had stopped.
  EXPECT_EQ(release_abandoned_freezes(folder_, *fresh), std::vector<std::uint32_t>{20});
  EXPECT_EQ(fresh->taken(), std::vector<std::string>{"resume 20"});
  EXPECT_TRUE(fs::is_empty(folder_ / kFreezeLedgerFolder));
  EXPECT_TRUE(release_abandoned_freezes(folder_, *fresh).empty());  // nothing twice
}

// The real process table on a process this test starts.
class RealPurgeTest : public PurgeTest {};

TEST_F(RealPurgeTest, ACopiedSleepIsStoppedAndResumedAndTheSystemOneIsLeftAlone) {
  // Asks the real user id, because the identity seen by the purge is a fake that always claims
  // privilege here, while the suspend itself goes to the system.
  if (::geteuid() != 0) GTEST_SKIP() << "suspending needs root here";
  identity_.privileged = true;
  // The copy lies outside the system folders, so its image is not protected. It sleeps for 30 s,
  // well beyond the 2 s freeze, and cannot end by itself during the test.
  const pid_t child = velk::testing::start_copied_sleep(dir_.path(), 30);
  ASSERT_GT(child, 0);
  // Gives the child time to become the sleep program, since the purge judges a process by its
  // image.
  std::this_thread::sleep_for(200ms);
  const PurgeBackends real = default_purge_backends();
  // Set by the purge thread and read by the loop below, hence atomic.
  std::atomic<bool> purge_done = false;
  // The purge holds its caller until the freeze is over, so it runs on a thread of its own while
  // this one watches the child.
  std::thread purge_thread([&] {
    std::vector<std::string> args = {"--pid", std::to_string(child), "--timeout", "2", "--confirm"};
    TextOutput out;
    EXPECT_TRUE(dravik_purge(args, folder_, out, PurgeBackends{.control = real.control, .blocker = real.blocker}));
    purge_done = true;
  });
  // The purge holds the process stopped while it waits: seen stopped at some
  // point before the purge ends, however slowly this machine runs.
  bool seen_stopped = false;
  // Ends at the first sight of state T, which means stopped, or when the purge is over. It has no
  // time limit of its own that a slow machine could miss.
  while (!seen_stopped && !purge_done) {
    seen_stopped = velk::testing::process_state(child) == 'T';
    if (!seen_stopped) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(seen_stopped);
  purge_thread.join();
  // By the time the purge returns, the child must have been resumed and not just released on
  // paper.
  EXPECT_NE(velk::testing::process_state(child), 'T');
  velk::testing::stop_child(child);

  // The same program run from its system path: the image path is the difference that protects it.
  const pid_t system_sleep = velk::testing::start_child({.program = "/usr/bin/sleep", .args = {"30"},
                                                         .env = velk::testing::environment_without({}), .in = {},
                                                         .out = {}, .err = {}});
  ASSERT_GT(system_sleep, 0);
  std::this_thread::sleep_for(200ms);
  TextOutput out;
  std::vector<std::string> args = {"--pid", std::to_string(system_sleep), "--confirm"};
  // Runs on this thread, because a refusal returns at once and holds nothing.
  const Status refused = dravik_purge(args, folder_, out, real);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kProtectedRootRefusal);
  EXPECT_NE(out.text().find("left untouched: [" + std::to_string(system_sleep) + "]"), std::string::npos)
      << out.text();
  EXPECT_NE(velk::testing::process_state(system_sleep), 'T');
  velk::testing::stop_child(system_sleep);
}

}  // namespace
}  // namespace velk::dravik
