// The host loop over a scripted watcher: findings through auto-respond into
// quarantine, the counters or the pending hits, and the status every pass.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "dravik/audit.h"
#include "dravik/keys.h"
#include "dravik/purge.h"
#include "fake_data_protection.h"
#include "fake_notifications.h"
#include "fake_system_probe.h"
#include "fake_process_table.h"
#include "protection/realtime/realtime_state.h"
#include "protection/realtime/realtime_watcher.h"
#include "protection/resident/pending_hits/pending_hits.h"
#include "protection/resident/resident_counts.h"
#include "protection/resident/host_loop/resident_host_loop.h"
#include "protection/resident/resident_status.h"
#include "scanning/av_criteria/testing/detection_doubles.h"
#include "support/hash.h"
#include "support/records/quarantine.h"
#include "velk/base/json/codec.h"
#include "velk/testing/child_process.h"
#include "velk/testing/process_probe.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using velk::testing::read_file;
using velk::testing::write_file;

// A quarantine that never manages to move anything.
class StuckQuarantine final : public QuarantineService {
 public:
  explicit StuckQuarantine(fs::path root) : root_(std::move(root)) {}
  bool is_protected_path(std::string_view) override { return false; }
  fs::path quarantine_root() override { return root_; }
  // The result carries only a summary and lists nothing as moved, so the loop sees a failed
  // attempt while the file stays on disk.
  QuarantineMoveResult batch_move(const std::vector<std::string>&, std::string_view, std::string_view) override {
    ++moves;
    QuarantineMoveResult r;
    r.summary = "could not move";
    return r;
  }
  int moves = 0;

 private:
  fs::path root_;
};

// Builds the finding without touching the disk, so each test decides whether the file exists. The
// id is fixed, which makes two findings for one path exact duplicates.
ThreatHit finding(const fs::path& path) {
  ThreatHit h;
  h.id = "rt-1";
  h.path = path.string();
  h.family = "TestFamily";
  h.severity = "high";
  h.engine = "yara";
  h.rule = "Marker";
  h.rule_author = "tester";
  return h;
}

class HostLoopTest : public testing::DetectionFixture {
 protected:
  void SetUp() override {
    DetectionFixture::SetUp();
    runtime_ = tmp_.path() / "runtime";
    fs::create_directories(runtime_);
    // Commands without a scripted answer fail, so the tests depend on no real reg.exe.
    runner_.otherwise(velk::testing::CannedRun::fail("failed to execute reg.exe"));
  }
  // The reader holds copies of the findings and the state word, so every pass reads the same queue
  // again. Tests rely on this to show that a repeated finding is answered once. No watch roots are
  // set, so only findings can lead to an answer here.
  ResidentHostLoop loop(std::vector<ThreatHit> findings, std::string state = "healthy") {
    ResidentHostContext c;
    c.runtime_dir = runtime_;
    c.watcher = [findings, state] {
      ResidentWatcherView v;
      v.state = state;
      v.files_scanned = 3;
      v.findings = findings;
      return v;
    };
    return ResidentHostLoop(std::move(c));
  }
  // Runs the passes back to back without the 200 ms sleep, so the tests count passes rather than
  // time.
  static void passes(ResidentHostLoop& l, int n) {
    for (int i = 0; i < n; ++i) l.run_pass();
  }

  fs::path runtime_;
  platform::testing::FakeNotifications notices_;
  // Declared after the fake it points to, so it is destroyed first and the override never outlives
  // the fake.
  ScopedOverride<platform::Notifications> notices_override_{notices_};
};

TEST_F(HostLoopTest, IntegrityAuditWritesTheStatusAndQueuesASevereFindingOnce) {
  platform::testing::FakeDataProtection protection;
  platform::testing::FakeSystemProbe probe;
  ScopedOverride<platform::DataProtection> use_protection(protection);
  ScopedOverride<platform::SystemProbe> use_probe(probe);
  const fs::path folder = runtime_ / "dravik";
  const fs::path sudoers = tmp_ / "etc" / "sudoers";
  write_file(sudoers, "changed");
  // The key has to exist before the baseline can be signed, and it lies in the same folder that
  // the loop's audit reads.
  auto key = dravik::load_or_create_signing_key(folder);
  ASSERT_TRUE(key);
  dravik::ImmutableStateConfig c;
  c.generation = 5;
  // The file on disk holds "changed" while the baseline records the hash of "original", so the
  // audit finds exactly one altered critical file.
  c.critical_files[sudoers.string()] = sha256_hex("original");
  ASSERT_TRUE(dravik::write_signed_baseline(folder / dravik::kBaselineFileName, c, *key));

  auto l = loop({});
  passes(l, 3);  // the first pass completes the cycle; the next two come within 2 s
  const auto status = dravik::dravik_status_read(folder);
  ASSERT_TRUE(status);
  EXPECT_EQ(status->verdict, "disruption");
  EXPECT_EQ(status->baseline_generation, 5u);
  EXPECT_EQ(status->equilibrium, 70.0);
  EXPECT_EQ(status->detail, "critical file that controls program loading or privilege was changed");
  const auto hits = read_pending_hits(runtime_);
  // Three passes leave one entry: the later passes add no second hit for the same file.
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].path, sudoers.string());
  EXPECT_EQ(hits[0].rule, "dravik:disruption");
  EXPECT_EQ(hits[0].family, "system-integrity");
  EXPECT_EQ(hits[0].rule_author, std::nullopt);
  // An integrity hit is queued silently, unlike a watcher finding, which also shows a notice.
  EXPECT_TRUE(notices_.shown().empty());
}

TEST_F(HostLoopTest, AnUnloadableBaselineReplacesAStaleScore) {
  // Stands for the status of an earlier run with a full score. No key or baseline is written in
  // this test, so the pass has to replace both the score and the claim that a baseline is present.
  dravik::DravikStatus stale;
  stale.equilibrium = 100.0;
  stale.verdict = "in balance";
  stale.baseline_present = true;
  ASSERT_TRUE(dravik::dravik_status_file_write(stale, runtime_ / "dravik"));
  auto l = loop({});
  l.run_pass();
  const auto status = dravik::dravik_status_read(runtime_ / "dravik");
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->baseline_present);
  // The old 100.0 is cleared instead of being carried over beside the new detail text.
  EXPECT_EQ(status->equilibrium, std::nullopt);
  EXPECT_TRUE(status->detail.starts_with("No trusted key: ")) << status->detail;
  EXPECT_EQ(read_resident_status_as_written(runtime_).dravik.verdict, "No baseline");
}

// Auto-quarantine is not switched on here, so the finding goes to the pending hits and its file
// stays in place.
TEST_F(HostLoopTest, DetectOnlyFindingIsQueuedAndAnnouncedOnce) {
  const fs::path file = tmp_ / "Downloads" / "bad.exe";
  write_file(file, "velk-marker");
  auto l = loop({finding(file)});
  passes(l, 3);
  const auto hits = read_pending_hits(runtime_);
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].path, file.string());
  EXPECT_EQ(hits[0].rule, "Marker");
  EXPECT_EQ(hits[0].family, "TestFamily");
  EXPECT_EQ(hits[0].rule_author, "tester");
  // The watcher reports the finding in all three passes, yet only the first one leads to a notice.
  ASSERT_EQ(notices_.shown().size(), 1u);
  EXPECT_EQ(notices_.shown()[0].second, "VELK found harmful software in bad.exe. Review it in Harmful software scan.");
  EXPECT_TRUE(fs::exists(file));

  // The status of every pass: the watcher's word and count, no engines.
  const ResidentStatus s = read_resident_status_as_written(runtime_);
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.state, "healthy");
  EXPECT_EQ(s.files_scanned, 3u);
  EXPECT_EQ(s.mosk.engine, "MOSK Engine");
  EXPECT_EQ(s.mosk.health, "not running");
  EXPECT_EQ(s.dravik.verdict, "No baseline");
  EXPECT_NE(s.statement.find("Automatic quarantine is off"), std::string::npos);
  // With the old file removed, its presence after one more pass can only come from a new write.
  fs::remove(runtime_ / kResidentStatusFileName);
  l.run_pass();
  EXPECT_TRUE(fs::exists(runtime_ / kResidentStatusFileName)) << "rewritten every pass";
}

// A source that names the process behind each change.
class NamedWriters final : public ChangeAttribution {
 public:
  std::optional<std::uint32_t> process_of(const fs::path&) override { return 42; }
};

// The same loop runs before and after a writer source is put in place, which shows that the
// statement is worked out anew in each pass and not fixed when the loop is built.
TEST_F(HostLoopTest, TheStatusSaysWhatTheRollbackCoversWithoutAWriterSource) {
  auto l = loop({});
  l.run_pass();
  EXPECT_TRUE(read_resident_status_as_written(runtime_).statement.ends_with(kRollbackProtectedWritesOnly))
      << "this build names no writer";
  NamedWriters named;
  ScopedOverride<ChangeAttribution> use(named);
  l.run_pass();
  EXPECT_EQ(read_resident_status_as_written(runtime_).statement.find("Ransomware rollback"), std::string::npos);
}

TEST_F(HostLoopTest, QuarantinedFindingIsCountedOnce) {
  auto_quarantine(true);
  const fs::path file = tmp_ / "Downloads" / "bad.exe";
  write_file(file, "velk-marker");
  ASSERT_TRUE(count_hit(runtime_, file)) << "the scan core counts each hit it records";
  ResidentHostContext c;
  c.runtime_dir = runtime_;
  // The same finding twice in one queue, read in three passes, gives six sightings. They must end
  // in one move, one count and one notice.
  const std::vector<ThreatHit> findings = {finding(file), finding(file)};
  c.watcher = [findings] {
    ResidentWatcherView v;
    v.state = "healthy";
    v.findings = findings;
    return v;
  };
  // Taken before the context is moved into the loop. Both sides share the counter, so the test
  // reads the number that the loop raises.
  auto made = c.quarantines_made;
  ResidentHostLoop l(std::move(c));
  passes(l, 3);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(quarantine_.moved.size(), 1u);
  EXPECT_EQ(made->load(), 1u);
  EXPECT_EQ(read_machine_counts(runtime_).quarantined.size(), 1u);
  ASSERT_EQ(notices_.shown().size(), 1u);
  EXPECT_EQ(notices_.shown()[0].second,
            "bad.exe was moved into secure quarantine. You can usually restore it from quarantine in Harmful "
            "software scan.");
  EXPECT_TRUE(read_pending_hits(runtime_).empty());
  EXPECT_EQ(read_resident_status_as_written(runtime_).quarantined, 1u);
}

TEST_F(HostLoopTest, FileThatCannotBeRemovedIsQueuedAfterSixteenPasses) {
  auto_quarantine(true);
  StuckQuarantine stuck(tmp_.path() / "quarantine");
  ScopedOverride<QuarantineService> q(stuck);
  const fs::path file = tmp_ / "Downloads" / "stuck.exe";
  write_file(file, "velk-marker");
  auto l = loop({finding(file)});
  // One pass short of kHitAttemptsBeforeGivingUp: the failed moves have left neither a pending hit
  // nor a changed state so far.
  passes(l, 15);
  EXPECT_TRUE(read_pending_hits(runtime_).empty());
  EXPECT_EQ(read_resident_status_as_written(runtime_).state, "healthy");
  // The sixteenth failed attempt is the last. The finding is now queued for the user and counted
  // as refused.
  l.run_pass();
  EXPECT_EQ(read_pending_hits(runtime_).size(), 1u);
  EXPECT_EQ(l.context().quarantines_refused->load(), 1u);
  // The finding is still in the watcher's queue, but after giving up the loop no longer tries it,
  // so the move count stays at 16.
  passes(l, 2);
  EXPECT_EQ(stuck.moves, 16) << "handled once per pass until given up";
  const ResidentStatus s = read_resident_status_as_written(runtime_);
  // The watcher still says "healthy"; the refused quarantine is what lowers the state in the
  // status.
  EXPECT_EQ(s.state, "degraded");
  EXPECT_EQ(s.quarantine_refused, 1u);
}

// The file is never created. Seventeen passes go one beyond the attempt limit, so a missing file
// is shown not to end up as a refusal or a pending hit either.
TEST_F(HostLoopTest, VanishedFindingIsDroppedWithoutARecord) {
  auto l = loop({finding(tmp_ / "Downloads" / "gone.exe")});
  passes(l, 17);
  EXPECT_TRUE(read_pending_hits(runtime_).empty());
  EXPECT_TRUE(notices_.shown().empty());
  EXPECT_EQ(l.context().quarantines_refused->load(), 0u);
}

TEST_F(HostLoopTest, FindingListedInAQuarantineSetIsCountedAsQuarantined) {
  const fs::path file = tmp_ / "Downloads" / "moved.exe";
  write_file(file, "velk-marker");
  ASSERT_TRUE(count_hit(runtime_, file));
  // With the file gone, only the manifest written below can tell the loop that it was quarantined
  // and did not simply vanish.
  fs::remove(file);
  QuarantineBatch batch;
  batch.id = "opt-1";
  QuarantineEntry e;
  e.originalPath = file.string();
  batch.entries.push_back(e);
  write_file(tmp_ / "quarantine" / "opt-1" / "manifest.json", json::encode(batch));
  // A manifest that cannot be parsed lies beside the good one and must not keep the lookup from
  // finding the entry.
  write_file(tmp_ / "quarantine" / "broken" / "manifest.json", "{");
  auto l = loop({finding(file)});
  l.run_pass();
  // The count rises although this loop moved nothing itself; the entry in the quarantine set is
  // enough.
  EXPECT_EQ(l.context().quarantines_made->load(), 1u);
  EXPECT_EQ(read_machine_counts(runtime_).quarantined.size(), 1u);
}

TEST_F(HostLoopTest, ContainerFindingIsAnsweredOnTheContainer) {
  const fs::path archive = tmp_ / "Downloads" / "pack.zip";
  write_file(archive, "velk-marker");
  ThreatHit h = finding(archive);
  // The whole text names no file on disk, so the loop has to look for the part before " > " to
  // find the archive.
  h.path = archive.string() + " > inner\\evil.exe";
  auto l = loop({h});
  l.run_pass();
  const auto hits = read_pending_hits(runtime_);
  ASSERT_EQ(hits.size(), 1u);
  // The pending hit keeps the path as reported, backslash included. The normalized form serves
  // only for matching.
  EXPECT_EQ(hits[0].path, h.path);
  EXPECT_EQ(normalize_hit_path(h.path), archive.string() + " > inner/evil.exe");
  EXPECT_EQ(outer_hit_path("  a.zip > b > c"), "a.zip");
  EXPECT_EQ(normalize_hit_path("/private/tmp/x"), "/tmp/x");
  EXPECT_EQ(normalize_hit_path("/private/tmp"), "/tmp");
  // The prefix must match in full, so a path that merely begins like it stays unchanged.
  EXPECT_EQ(normalize_hit_path("/private/tm"), "/private/tm");
}

TEST_F(HostLoopTest, EveryTwentyFifthPassSweepsProgramsInsideTheRoots) {
  auto_quarantine(true);
  const fs::path root = tmp_.path() / "Downloads";
  platform::testing::FakeProcessTable table;
  ScopedOverride<platform::ProcessTable> table_override(table);
  auto put = [&](std::uint32_t pid, std::optional<std::string> image) {
    platform::ProcessEntry e;
    e.pid = pid;
    e.name = "p";
    e.image_path = std::move(image);
    table.put(e);
  };
  // Six harmful programs inside the root (only four are answered per sweep),
  // one outside it, one with a low id, the resident itself and one without
  // an image.
  for (std::uint32_t i = 0; i < 6; ++i) {
    write_file(root / ("bad" + std::to_string(i) + ".exe"), "velk-marker");
    put(100 + i, (root / ("bad" + std::to_string(i) + ".exe")).string());
  }
  write_file(tmp_ / "Elsewhere" / "bad.exe", "velk-marker");
  put(200, (tmp_ / "Elsewhere" / "bad.exe").string());
  write_file(root / "low.exe", "velk-marker");
  // Harmful and inside the root, so only its low process id keeps it from being answered.
  put(4, (root / "low.exe").string());
  put(identity_.pid_value, (root / "bad0.exe").string());
  put(300, std::nullopt);

  ResidentHostContext c;
  c.runtime_dir = runtime_;
  // No watcher is set, so whatever gets quarantined below was found by the process sweep.
  c.watch_roots = {root};
  ResidentHostLoop l(std::move(c));
  // One pass short of kSweepEveryPasses, so no sweep has run yet.
  passes(l, 24);
  EXPECT_TRUE(quarantine_.moved.empty());
  l.run_pass();
  EXPECT_EQ(quarantine_.moved.size(), 4u);
  EXPECT_TRUE(fs::exists(tmp_ / "Elsewhere" / "bad.exe"));
  EXPECT_TRUE(fs::exists(root / "low.exe"));
  // Passes 26 to 50 hold one more sweep, at pass 50. It answers the two programs left over from
  // the first four.
  passes(l, 25);
  EXPECT_EQ(quarantine_.moved.size(), 6u) << "the next sweep answers the rest";

  // With auto-quarantine off nothing is answered.
  auto_quarantine(false);
  write_file(root / "later.exe", "velk-marker");
  put(400, (root / "later.exe").string());
  // The sweep falls on pass 75, this time with auto-quarantine off.
  passes(l, 25);
  EXPECT_TRUE(fs::exists(root / "later.exe"));
}

// A purge that was killed leaves its frozen processes on record: the next
// pass of the loop resumes them and drops the record.
TEST_F(HostLoopTest, APassResumesWhatAKilledPurgeLeftFrozen) {
  const pid_t child = velk::testing::start_child({.program = "/usr/bin/sleep", .args = {"30"},
                                                  .env = velk::testing::environment_without({}), .in = {}, .out = {},
                                                  .err = {}});
  ASSERT_GT(child, 0);
  const auto state = [&] { return velk::testing::process_state(child); };
  ::kill(child, SIGSTOP);
  // The stop signal takes effect with a delay, so the test polls for up to one second (100 times
  // 10 ms) before it relies on the frozen state.
  for (int i = 0; i < 100 && state() != 'T'; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(state(), 'T');
  // The purge's own id names no process any more.
  ASSERT_TRUE(dravik::write_freeze_ledger(runtime_ / "dravik",
                                          {.purgePid = 4294967294u, .purgeStart = std::nullopt,
                                           .processes = {{.pid = static_cast<std::uint32_t>(child), .start = std::nullopt}}}));
  ResidentHostLoop l = loop({});
  l.run_pass();
  // Nothing else in the test resumes the child, so leaving the stopped state is the work of the
  // pass.
  EXPECT_NE(state(), 'T');
  EXPECT_TRUE(fs::is_empty(runtime_ / "dravik" / dravik::kFreezeLedgerFolder));
  velk::testing::stop_child(child);
}

// One state is changed step by step. While it does not run, its own word is passed on; once
// running is set, "disabled" is ignored and the rules and watch errors decide.
TEST(HostLoopWatcher, StateWordsOfTheWatcherView) {
  RealtimeState st;
  st.state = "disabled";
  EXPECT_EQ(resident_watcher_view(st).state, "disabled");
  st.running = true;
  EXPECT_EQ(resident_watcher_view(st).state, "unavailable");
  st.rules_compiled = true;
  st.files_scanned = 9;
  st.findings.push_back(finding("/x"));
  EXPECT_EQ(resident_watcher_view(st).state, "healthy");
  EXPECT_EQ(resident_watcher_view(st).files_scanned, 9u);
  EXPECT_EQ(resident_watcher_view(st).findings.size(), 1u);
  st.watch_errors.push_back("/gone: missing");
  EXPECT_EQ(resident_watcher_view(st).state, "degraded");
  // A reader made from a null handle can still be called and gives the default view.
  EXPECT_EQ(resident_watcher_reader(nullptr)().state, "unavailable");
}

TEST(HostLoopWatcher, AWatcherStillMakingItsWatchesIsStartingInTheView) {
  RealtimeState st;
  st.running = true;
  st.rules_compiled = true;
  // Pending watches take precedence over "healthy", even with rules compiled and no errors.
  st.watches_pending = true;
  EXPECT_EQ(resident_watcher_view(st).state, "starting");
  st.watches_pending = false;
  EXPECT_EQ(resident_watcher_view(st).state, "healthy");
}

TEST_F(HostLoopTest, ThreadReturnsAtOnceWhenStopIsSet) {
  ResidentHostContext c;
  c.runtime_dir = runtime_;
  c.stop->store(true);
  // The copied context shares the stop flag, so the call returns on the test's own thread. The
  // missing status file shows that not even one pass ran.
  run_resident_host_loop(c);
  EXPECT_FALSE(fs::exists(runtime_ / kResidentStatusFileName));
}

}  // namespace
}  // namespace velk
