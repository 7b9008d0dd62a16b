// The evaluator end to end on an opened runtime, with the process table and
// the quarantine replaced by doubles: no real process is signalled and no
// file leaves the test's folder.
#include <gtest/gtest.h>

#include <fake_process_table.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "velk/base/scoped_override.h"
#include "velk/mosk/process_control.h"
#include "velk/mosk/runtime.h"
#include "velk/testing/canned_tcp_server.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::mosk {
namespace {

namespace fs = std::filesystem;
using behavior::BehaviorEvent;
using behavior::EventKind;
using velk::testing::ScopedEnv;
using velk::testing::TempDir;
using velk::testing::write_file;

// Stands in for the quarantine and moves nothing. It notes path and reason, so a test can see
// which file was handed over, why and how often.
class RecordingQuarantine final : public QuarantineSink {
 public:
  Result<std::string, ProcessControlError> quarantine_file(const fs::path& path, std::string_view reason) override {
    calls.push_back(path.string() + "|" + std::string(reason));
    // Ids follow the number of calls, so the first file gets "q1", the id the journal line is
    // later checked for.
    return "q" + std::to_string(calls.size());
  }
  std::vector<std::string> calls;
};

// A model backend that answers with a fixed reply or, when fail is set, with an Unreachable error.
// calls goes up in both cases, since it counts attempts and not answers.
class ScriptedModel final : public ModelBackend {
 public:
  std::string model_id() const override { return "m"; }
  bool model_list() override { return true; }
  ModelResult<std::string> model_generate(std::span<const std::string>) override {
    ++calls;
    if (fail) return Err{ModelError{.kind = ModelError::Kind::Unreachable, .message = "down"}};
    return reply;
  }
  std::string reply;
  bool fail = false;
  int calls = 0;
};

platform::ProcessEntry entry(std::uint32_t pid, std::uint32_t parent, std::string image) {
  platform::ProcessEntry e;
  e.pid = pid;
  e.parent_pid = parent;
  e.name = fs::path(image).filename().string();
  e.image_path = std::move(image);
  return e;
}

// Opens a real runtime in a temporary home and then swaps in the recording quarantine and the fake
// process table. process_control is left for each test to choose: ProcessTableControl acts on the
// fake table, while UnsupportedPlatformSensor refuses.
class Evaluator : public ::testing::Test {
 protected:
  Evaluator() {
    // The environment has to be set before the runtime is opened further down, so that HOME points
    // into the test's folder and settings of the machine running the test do not leak in.
    env_.set("HOME", (dir_ / "home").string());
    env_.unset("VELK_MOSK_DISABLE");
    env_.unset("VELK_MOSK_DECOYS");
    env_.unset("VELK_MOSK_OLLAMA_MODEL");
    fs::create_directories(docs_);
    fs::create_directories(downloads_);
    EXPECT_TRUE(write_file(docs_ / "report.docx", "the quarterly report"));
    // The literal is split because a hex escape takes in as many hex digits as follow it, and the
    // E of ELF is one.
    EXPECT_TRUE(write_file(evil_, "\x7f" "ELF payload"));
    const fs::path runtime_dir = dir_ / "runtime";
    // The host's own protection hook answers false for any path, so an exemption seen in these
    // tests comes from the engine's rules.
    auto opened = mosk_runtime_open(MoskHostServices{.runtime_dir = [runtime_dir] { return runtime_dir; },
                                                     .is_protected_path = [](const fs::path&) { return false; }});
    EXPECT_TRUE(opened);
    rt_ = std::move(*opened);
    rt_.quarantine = quarantine_;
    // What makes a path a decoy is its record. The fixture does not write the file, and the digest
    // of zeros is just a placeholder.
    rt_.decoys.records.insert_or_assign(decoy_, DecoyRecord{.path = decoy_, .sha256 = std::string(64, '0')});
    table_.put(entry(4120, 1, evil_.string()));
  }

  // Builds the report of a write and touches no file. Entropy is the same in each event, so tests
  // differ through process, image and path.
  BehaviorEvent write_event(std::uint32_t pid, const fs::path& image, const fs::path& path, std::uint64_t ts) {
    BehaviorEvent e;
    e.kind = EventKind::FileWrite;
    e.ts_ms = ts;
    e.pid = pid;
    e.image = image.string();
    e.path = path.string();
    e.entropy = 3.0;
    return e;
  }

  // Flattens a record to "action pid detail" and leaves out the last space when there is no
  // detail, so tests can compare whole lines.
  std::vector<std::string> journal_lines() const {
    std::vector<std::string> out;
    for (const ActionRecord& r : rt_.journal.entries()) {
      out.push_back(r.action + " " + std::to_string(r.pid) + (r.detail.empty() ? "" : " " + r.detail));
    }
    return out;
  }

  // Declaration order matters from here on. The folder comes first because the paths below are
  // built from it, and members are destroyed in reverse, so it outlasts the runtime that keeps
  // files in it.
  TempDir dir_;
  ScopedEnv env_{"VELK_MOSK_DISABLE", "0"};
  fs::path docs_ = dir_ / "home" / "Documents";
  fs::path downloads_ = dir_ / "home" / "Downloads";
  fs::path evil_ = downloads_ / "evil";
  fs::path decoy_ = docs_ / ".~velk-host.docx";
  platform::testing::FakeProcessTable table_;
  // Holds a reference to table_, so it must come after it: the override then ends before the fake
  // table is destroyed.
  ScopedOverride<platform::ProcessTable> use_table_{table_};
  std::shared_ptr<RecordingQuarantine> quarantine_ = std::make_shared<RecordingQuarantine>();
  MoskRuntime rt_;
};

TEST_F(Evaluator, ADecoyWriteIsConfirmedSuspendedRolledBackAndQuarantinedOnce) {
  rt_.process_control = std::make_shared<ProcessTableControl>();
  // One write to a decoy is enough for a confirmed verdict; no earlier event builds up suspicion.
  const auto first = mosk_evaluate_event(rt_, write_event(4120, evil_, decoy_, 5000));
  ASSERT_EQ(first.size(), 1u);
  const MoskDecision& d = first[0];
  EXPECT_EQ(mosk_outcome_word(d.outcome), "quarantine");
  EXPECT_EQ(d.severity, 3);
  // The second reason explains the outcome. This runtime does not have kill_admitted set, so the
  // response stops at suspending the process and quarantining its image.
  EXPECT_EQ(d.reasons, (std::vector<std::string>{"ransomware_confirmed", "kill_not_admitted"}));
  EXPECT_TRUE(d.suspend);
  EXPECT_EQ(d.pid, 4120u);
  ASSERT_TRUE(d.response);
  EXPECT_EQ(d.response->tree, std::vector<std::uint32_t>{4120});
  EXPECT_EQ(d.response->suspended, std::vector<std::uint32_t>{4120});
  EXPECT_TRUE(d.response->killed.empty());
  // The response and the process table are checked separately: the first is what the engine
  // claims, the second what was really asked of the system.
  EXPECT_EQ(table_.suspended(), std::set<std::uint32_t>{4120});
  // The file handed over is the image of the writing process, not the decoy it wrote to.
  EXPECT_EQ(quarantine_->calls, std::vector<std::string>{evil_.string() + "|mosk.ransomware"});

  const std::vector<std::string> lines = journal_lines();
  ASSERT_GE(lines.size(), 3u);
  // The journal follows the order of the response: verdict, suspend, rollback, quarantine.
  // Suspending comes before the rollback, so the process cannot go on writing while files are
  // being put back.
  EXPECT_EQ(lines.front(), "ransomware_confirmed 4120 tree=[4120]");
  EXPECT_EQ(lines[1], "suspended 4120");
  // The number of rollback lines is left open and may be zero; whatever stands between the suspend
  // and the last line must be one of them.
  for (std::size_t i = 2; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].rfind("rollback 4120 ", 0), 0u) << lines[i];
  EXPECT_EQ(lines.back(), "quarantined 4120 " + evil_.string() + " id=q1");
  // Reads the journal back from disk and verifies it. The line count must equal the entries in
  // memory, so neither side may hold a record the other lacks.
  const auto verified = verify_action_journal_file(rt_.paths.actions);
  ASSERT_TRUE(verified);
  EXPECT_TRUE(verified->ok());
  EXPECT_EQ(verified->lines, lines.size());
  ASSERT_TRUE(rt_.last_anomaly);
  EXPECT_EQ(rt_.last_anomaly->action, "quarantine");

  // The same write a millisecond later gives no decision, and the journal does not grow. Without
  // this memory each further write by the process would trigger the whole response again.
  EXPECT_TRUE(mosk_evaluate_event(rt_, write_event(4120, evil_, decoy_, 5001)).empty());
  EXPECT_EQ(journal_lines().size(), lines.size());
}

TEST_F(Evaluator, WithTheStubTheSuspendIsJournalledAsFailed) {
  // This control cannot suspend anything. The decision must still be made and the response carried
  // on, with the failure recorded in both the response and the journal.
  rt_.process_control = std::make_shared<UnsupportedPlatformSensor>();
  const auto decided = mosk_evaluate_event(rt_, write_event(4120, evil_, decoy_, 5000));
  ASSERT_EQ(decided.size(), 1u);
  ASSERT_TRUE(decided[0].response);
  EXPECT_EQ(decided[0].response->errors,
            std::vector<std::string>{"suspend 4120: unsupported: process suspend is not built for this platform"});
  const std::vector<std::string> lines = journal_lines();
  ASSERT_GE(lines.size(), 2u);
  // The second line takes the place of "suspended 4120" in the normal run, so a reader of the
  // journal cannot take the process for stopped.
  EXPECT_EQ(lines[1], "suspend_failed 4120 unsupported: process suspend is not built for this platform");
}

TEST_F(Evaluator, ProtectionRestsOnTheImageFolderNotTheName) {
  rt_.process_control = std::make_shared<ProcessTableControl>();
  // A system name in a Downloads folder is no exemption.
  const fs::path fake_svchost = downloads_ / "svchost.exe";
  // The file is really created and entered in the process table, so the response has an image and
  // a process to work on.
  ASSERT_TRUE(write_file(fake_svchost, "MZ"));
  table_.put(entry(5000, 1, fake_svchost.string()));
  const auto hit = mosk_evaluate_event(rt_, write_event(5000, fake_svchost, decoy_, 5000));
  ASSERT_EQ(hit.size(), 1u);
  EXPECT_EQ(hit[0].outcome, kOutcomeQuarantine);
  EXPECT_TRUE(hit[0].response);
  // A process below a system folder is reported and never responded to.
  const auto logged = mosk_evaluate_event(rt_, write_event(5001, "/usr/bin/python3", decoy_, 5000));
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].outcome, kOutcomeLogOnly);
  // The verdict is as firm as in the first case. The override changes what is done about it: the
  // outcome drops to log only, with no response and no suspend.
  EXPECT_EQ(logged[0].reasons, (std::vector<std::string>{"ransomware_confirmed", "protected_process_override"}));
  EXPECT_FALSE(logged[0].response);
  EXPECT_FALSE(logged[0].suspend);
}

// An unsigned parent starts a child, writes its memory and sets its thread
// context: process hollowing, whatever the model does.
std::vector<MoskDecision> hollow(MoskRuntime& rt) {
  // The parent's image lies in a Downloads folder, so the protection of system folders does not
  // cover it. The child's image does lie below one, but the child is the target here and not the
  // actor.
  const std::string parent_image = "C:\\Users\\u\\Downloads\\setup-helper.exe";
  // Decisions from all four events are gathered, so a test can see that the sequence as a whole
  // yields just one.
  std::vector<MoskDecision> all;
  auto feed = [&](const BehaviorEvent& e) {
    for (MoskDecision& d : mosk_evaluate_event(rt, e)) all.push_back(std::move(d));
  };
  BehaviorEvent load;
  load.kind = EventKind::ImageLoad;
  load.ts_ms = 1000;
  load.pid = 100;
  load.image = parent_image;
  load.path = "C:\\Windows\\System32\\kernel32.dll";
  feed(load);
  BehaviorEvent child;
  child.kind = EventKind::ProcessStart;
  child.ts_ms = 1001;
  child.pid = 200;
  // This ties the child to pid 100. The later writes name pid 200 as their target, which makes
  // them a parent changing the memory of a process it started.
  child.ppid = 100;
  child.image = "C:\\Windows\\System32\\svchost.exe";
  child.parent_image = parent_image;
  child.cmdline = "svchost.exe -k netsvcs";
  feed(child);
  BehaviorEvent write;
  write.kind = EventKind::ProcessMemoryWrite;
  write.ts_ms = 1002;
  write.pid = 100;
  write.image = parent_image;
  write.target_pid = 200;
  feed(write);
  // The event is reused, so actor, image and target stay the same; only the time and the operation
  // differ. This second step completes the sequence.
  write.ts_ms = 1003;
  write.operation = "set_thread_context";
  feed(write);
  return all;
}

TEST_F(Evaluator, HollowingIsAViolationWithOrWithoutAModel) {
  rt_.process_control = std::make_shared<ProcessTableControl>();
  struct Case {
    const char* name;
    std::shared_ptr<ModelBackend> model;
  };
  // A port nobody listens on, so the real client meets a refused connection. The 500 ms limit
  // keeps the test short if the attempt hangs instead.
  const std::uint16_t closed = velk::testing::CannedTcpServer::unused_port();
  auto down = make_model_backend("127.0.0.1:" + std::to_string(closed), "tiny", std::chrono::milliseconds(500));
  ASSERT_TRUE(down);
  auto consistent = std::make_shared<ScriptedModel>();
  consistent->reply = "SET_THREAD_CONTEXT";  // the model expected it: still a violation
  const Case cases[] = {{"no model", nullptr},
                        {"model server down", std::make_shared<ModelClient>(*down)},
                        {"model says expected", consistent}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new runtime per case, so neither the decision memory nor the counters carry over; with a
    // shared one the second case could be silenced as already reported. It is not opened through
    // mosk_runtime_open, hence the vocabulary is built by hand.
    MoskRuntime fresh;
    fresh.process_control = std::make_shared<UnsupportedPlatformSensor>();
    fresh.model.vocabulary = build_token_vocabulary();
    fresh.model_backend = c.model;
    const auto decisions = hollow(fresh);
    ASSERT_EQ(decisions.size(), 1u);
    EXPECT_EQ(decisions[0].pid, 100u);
    EXPECT_EQ(decisions[0].reasons, std::vector<std::string>{"tsm_violation_with_high_anomaly"});
    // The outcome equals that of confirmed ransomware, but severity is 2 instead of 3 and the
    // journal opens with "anomaly_response" instead of "ransomware_confirmed".
    EXPECT_EQ(decisions[0].outcome, kOutcomeQuarantine);
    EXPECT_EQ(decisions[0].severity, 2);
    EXPECT_EQ(decisions[0].rules, std::vector<std::string>{"mosk.process_hollowing"});
    ASSERT_TRUE(decisions[0].response);
    EXPECT_TRUE(decisions[0].response->suspended.empty());  // suspend is false for an unconfirmed response
    ASSERT_FALSE(fresh.journal.entries().empty());
    EXPECT_EQ(fresh.journal.entries()[0].action, "anomaly_response");
    EXPECT_EQ(fresh.journal.entries()[0].detail, "tree=[100]");
    if (c.model) {
      // An attempt counts even when the server is down, and the four events lead to a single call.
      EXPECT_EQ(fresh.tsm.counters.model_calls, 1u);
    }
  }
}

TEST_F(Evaluator, AShadowCopyDeletionNamesTheShellAndAnExitClearsEveryMemory) {
  rt_.process_control = std::make_shared<UnsupportedPlatformSensor>();
  // The shell runs from Downloads on purpose: vssadmin.exe below is started from a system folder,
  // so the shell is the process to be held to account.
  BehaviorEvent shell;
  shell.kind = EventKind::ProcessStart;
  shell.ts_ms = 100;
  shell.pid = 250;
  shell.ppid = 1;
  shell.image = "C:\\Users\\u\\Downloads\\cmd.exe";
  shell.cmdline = "cmd.exe";
  EXPECT_TRUE(mosk_evaluate_event(rt_, shell).empty());
  // The shell writes a script into Documents: a remembered folder and a dropped executable.
  EXPECT_TRUE(mosk_evaluate_event(rt_, write_event(250, shell.image, docs_ / "run.ps1", 150)).empty());
  BehaviorEvent vss;
  vss.kind = EventKind::ProcessStart;
  vss.ts_ms = 200;
  vss.pid = 300;
  vss.ppid = 250;
  vss.image = "C:\\Windows\\System32\\vssadmin.exe";
  vss.parent_image = shell.image;
  vss.cmdline = "vssadmin.exe delete shadows /all /quiet";
  const auto decided = mosk_evaluate_event(rt_, vss);
  ASSERT_EQ(decided.size(), 1u);
  // The event is about pid 300, yet the decision names its parent, pid 250, which gave the order.
  // Acting on vssadmin itself would leave the shell free to go on.
  EXPECT_EQ(decided[0].pid, 250u);
  EXPECT_EQ(decided[0].ransom.verdict, RansomVerdict::Suspected);
  ASSERT_NE(rt_.detector.find(300), nullptr);
  ASSERT_NE(rt_.detector.find(250), nullptr);
  // report.docx from the fixture is the file there to copy: the shell's write of run.ps1 was an
  // event only and put nothing on disk.
  EXPECT_FALSE(rt_.cache.copies.empty());  // the first suspicion armed the cache
  // The blob paths are saved now because the exit clears the list of copies, and the files could
  // not be checked afterwards.
  const std::vector<fs::path> blobs = [&] {
    std::vector<fs::path> b;
    for (const ProtectedCopy& c : rt_.cache.copies) b.push_back(c.blob);
    return b;
  }();

  BehaviorEvent exit;
  exit.kind = EventKind::ProcessExit;
  exit.ts_ms = 300;
  exit.pid = 250;
  // An exit produces no decision, but it must clear what is kept by pid. Pids are reused, and a
  // later process with number 250 would otherwise inherit the shell's suspicion, folders and
  // earlier response.
  EXPECT_TRUE(mosk_evaluate_event(rt_, exit).empty());
  EXPECT_EQ(rt_.detector.find(250), nullptr);
  EXPECT_EQ(rt_.images.count(250), 0u);
  EXPECT_EQ(rt_.recent_folders.count(250), 0u);
  EXPECT_EQ(rt_.dropped_executables.count(250), 0u);
  EXPECT_EQ(rt_.decision_memory.count(250), 0u);
  EXPECT_EQ(rt_.responded.count(250), 0u);
  EXPECT_EQ(rt_.tsm.history.count(250), 0u);
  EXPECT_FALSE(graph_node_of_pid(rt_.graph, 250));
  EXPECT_TRUE(rt_.cache.copies.empty());
  EXPECT_EQ(rt_.cache.bytes_held, 0u);
  // Dropping the entries is not enough; the blob files must go as well, or they would take up disk
  // space that bytes_held no longer counts.
  for (const fs::path& b : blobs) EXPECT_FALSE(fs::exists(b)) << b;
  ASSERT_NE(rt_.detector.find(300), nullptr);  // the child keeps its own record
}

TEST_F(Evaluator, ASuspectedProcessIsReportedOnceThenAgainWhenItRises) {
  rt_.process_control = std::make_shared<UnsupportedPlatformSensor>();
  // With killing admitted, a confirmed verdict leads to block and kill, where the first decoy test
  // ended in quarantine with "kill_not_admitted".
  rt_.config.kill_admitted = true;
  BehaviorEvent vss;
  vss.kind = EventKind::ProcessStart;
  vss.ts_ms = 200;
  vss.pid = 300;
  vss.image = "C:\\Users\\u\\Downloads\\vssadmin.exe";  // below a system folder it would be protected
  vss.cmdline = "vssadmin.exe delete shadows /all /quiet";
  ASSERT_EQ(mosk_evaluate_event(rt_, vss).size(), 1u);
  vss.ts_ms = 201;
  // The same command again leaves the verdict at its level, so nothing is reported. Silence
  // depends on the level and not on the pid, as the decoy write below shows.
  EXPECT_TRUE(mosk_evaluate_event(rt_, vss).empty());
  // Touching a decoy lifts the process from suspected to confirmed, and this rise is reported
  // although the pid has been reported before.
  const auto confirmed = mosk_evaluate_event(rt_, write_event(300, vss.image, decoy_, 202));
  ASSERT_EQ(confirmed.size(), 1u);
  EXPECT_EQ(confirmed[0].outcome, kOutcomeBlockAndKill);
  ASSERT_TRUE(confirmed[0].response);
  // The stub: one errors entry for the suspend and one for the kill.
  EXPECT_EQ(confirmed[0].response->errors.size(), 2u);
  // A decoy touch by pid 0 observes nothing.
  EXPECT_TRUE(mosk_evaluate_event(rt_, write_event(0, "", decoy_, 203)).empty());
  // Either answer is right: no record for pid 0 at all, or a record without the decoy signal. The
  // null test has to come first, since find returns a null pointer for an unknown pid.
  const ProcessRansomState* none = rt_.detector.find(0);
  EXPECT_TRUE(none == nullptr || !none->signals.contains(RansomSignal::DecoyTouched));
}

}  // namespace
}  // namespace velk::mosk
