/*
 * Drives a realtime watcher body with scripted change events and a hand-moved clock, then reads
 * the shared state, counts and reports it leaves behind. A test starts the body over some folders,
 * emits changes and moves time; the ticks around each move take in the waiting events, let them
 * settle and run the checks that are due. Since the clock moves by exact steps, the 300 ms and 500
 * ms limits can be tested to the millisecond. Later tests cover single-file checks, start
 * failures, new drives, shutdown, a rollback that needs named processes, and the path comparison
 * helpers.
 */
#include "protection/realtime/realtime_watcher.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "protection/realtime/tests/realtime_watcher_fixture.h"
#include "protection/resident/mosk_host/mosk_host.h"
#include "protection/resident/resident_counts.h"
#include "velk/mosk/rollback.h"
#include "velk/mosk/runtime.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::FileChange;
using velk::testing::write_file;

class RealtimeWatcherTest : public velk::testing::RealtimeWatcherFixture {};

TEST_F(RealtimeWatcherTest, ABurstOfSavesSettlesIntoOneCheckAndARepeatWaitsForTheGap) {
  make_body({root()});
  ASSERT_EQ(start_text_, "");
  const fs::path file = root() / "notes.txt";
  // Each save restarts the 300 ms wait. The saves come at 0, 4, up to 196 ms and the loop ends at
  // 200 ms, so the file first comes due at 496 ms.
  for (int i = 0; i < 50; ++i) {  // 50 saves within 200 ms
    save(file);
    advance(4ms);
  }
  // The last save was 4 ms ago: nothing yet at 299 ms after it.
  advance(295ms);
  EXPECT_EQ(state().files_scanned, 0u);
  advance(1ms);
  EXPECT_EQ(state().files_scanned, 1u);
  EXPECT_EQ(state().coverage_note, "Watching directory. Checked 1. Found 0.");
  ASSERT_EQ(reports_.size(), 1u);  // one content change for the behaviour host
  EXPECT_EQ(reports_[0], std::pair(file, false));

  // Changed 100 ms after its check: it settles 300 ms later but waits until
  // 500 ms have passed since the check.
  advance(100ms);
  // With the check at time T, this save comes at T+100 and settles at T+400, but the gap holds it
  // until T+500. The steps below stop at T+400, T+499 and T+500.
  save(file);
  tick();
  advance(300ms);
  EXPECT_EQ(state().files_scanned, 1u);
  // The settled file is held back, not dropped: it stays in the debounce set until the gap is
  // over.
  EXPECT_EQ(body_->debounce_size(), 1u);
  advance(99ms);
  EXPECT_EQ(state().files_scanned, 1u);
  advance(1ms);
  EXPECT_EQ(state().files_scanned, 2u);
  EXPECT_EQ(dropped_->load(), 0u);
}

TEST_F(RealtimeWatcherTest, AMatchingFileIsFoundCountedOnceAndQuarantined) {
  make_body({root()});
  const fs::path file = root() / "dropper.bin";
  save(file, "velk-marker");
  advance(300ms);
  RealtimeState s = state();
  ASSERT_EQ(s.findings.size(), 1u);
  EXPECT_EQ(s.findings[0].path, file.string());
  EXPECT_NE(s.findings[0].detail.find(" Detected by VELK."), std::string::npos);
  EXPECT_EQ(s.recent_events[0].source, "on-access");
  EXPECT_EQ(s.hit_count, 1u);
  EXPECT_EQ(read_machine_counts(tmp_.path() / "runtime").hits.size(), 1u);
  EXPECT_TRUE(fs::exists(file));  // auto-contain is off: detect only

  // Reported again unchanged: listed again, counted once.
  watch_.emit(FileChange::Access, {file});
  // 600 ms covers both the 300 ms settling time and the 500 ms gap since the last check, so the
  // repeat is checked in the tick that follows.
  advance(600ms);
  s = state();
  EXPECT_EQ(s.findings.size(), 2u);
  EXPECT_EQ(s.hit_count, 1u);
  EXPECT_EQ(read_machine_counts(tmp_.path() / "runtime").hits.size(), 1u);

  auto_quarantine(true);
  const fs::path other = root() / "second.bin";
  // A new path with new text, so it counts as a second hit where the repeat above did not.
  save(other, "velk-marker again");
  advance(300ms);
  EXPECT_EQ(quarantine_.moved, std::vector<std::string>{other.string()});
  EXPECT_FALSE(fs::exists(other));
  const MachineCounts counts = read_machine_counts(tmp_.path() / "runtime");
  EXPECT_EQ(counts.hits.size(), 2u);
  // The first file was met while automatic quarantine was off, so there are two hits but one
  // quarantined file.
  EXPECT_EQ(counts.quarantined.size(), 1u);
}

TEST_F(RealtimeWatcherTest, ABurstBeyondEveryBoundIsCheckedInLaterWindowsWithoutLoss) {
  make_body({root()});
  constexpr int kFiles = 300;
  // No tick runs inside this loop, so 600 events pile up, two for each file, and those beyond the
  // channel have to wait in the backlog.
  for (int i = 0; i < kFiles; ++i) {
    const fs::path f = root() / ("decoy-" + std::to_string(i) + ".txt");
    write_file(f, "velk-marker " + std::to_string(i));  // each a distinct detection
    watch_.emit(FileChange::Create, {f});
    watch_.emit(FileChange::Access, {f});
  }
  EXPECT_GT(body_->backlog_size(), 0u);  // the channel held only 256 items
  std::uint64_t previous = 0;
  int seconds = 0;
  // The limit of 12 ends the loop even if files go missing, so a loss shows up as a failed count
  // below and not as a hang.
  for (; seconds < 12 && state().hit_count < kFiles; ++seconds) {
    for (int t = 0; t < 10; ++t) advance(100ms);
    const std::uint64_t now = state().files_scanned;
    // One pass of the loop can touch two windows of 40 checks each, hence up to 80 in a pass.
    EXPECT_LE(now - previous, 40u + 40u) << "second " << seconds;  // windows need not align with the loop
    previous = now;
  }
  EXPECT_EQ(state().hit_count, static_cast<std::uint64_t>(kFiles));  // every file, once
  // 300 files at 40 a window need eight windows, as seven reach just 280; the rest of the ten
  // seconds leaves room for the settling time.
  EXPECT_LE(seconds, 10);
  EXPECT_EQ(dropped_->load(), 0u);
  EXPECT_EQ(body_->backlog_size(), 0u);
}

TEST_F(RealtimeWatcherTest, EventErrorsAndAFullBacklogAreCountedAsLoss) {
  make_body({root()});
  watch_.emit_error("File change events were lost: the system's event queue overflowed.");
  tick();
  // The tick takes the error in as one loss and leaves the channel empty for the count that
  // follows.
  EXPECT_EQ(dropped_->load(), 1u);
  // Fill the channel, then the backlog, then one more.
  for (std::size_t i = 0; i < kEventChannelCapacity + kRealtimeBacklogMax + 1; ++i) {
    watch_.emit(FileChange::Create, {root() / ("f" + std::to_string(i) + ".txt")});
  }
  EXPECT_EQ(dropped_->load(), 2u);
}

TEST_F(RealtimeWatcherTest, TheStateSaysStartingUntilEveryWatchIsInPlace) {
  for (int i = 0; i < 9; ++i) fs::create_directories(home() / ("Folder" + std::to_string(i)));
  make_body({home()});
  ASSERT_EQ(start_text_, "");
  EXPECT_TRUE(state().running);
  EXPECT_EQ(state().state, "starting");
  EXPECT_EQ(state().coverage_note, "VELK is still setting up the watched folders. Checked 0. Found 0.");
  tick();
  tick();  // eight of the nine folders are watched: one is still missing
  EXPECT_EQ(state().state, "starting");
  // The home folder is watched from the start and each tick adds four more: 1 + 4 + 4 = 9 here,
  // and the third tick brings the last one to make 10.
  EXPECT_EQ(state().roots.size(), 9u);
  tick();
  EXPECT_EQ(state().roots.size(), 10u);
  EXPECT_EQ(state().state, "healthy");
  EXPECT_EQ(state().coverage_note, "Watching directories. Checked 0. Found 0.");
}

TEST_F(RealtimeWatcherTest, RelevanceUnderTheHomeFolderFollowsTheExtension) {
  fs::create_directories(home() / "Downloads");
  fs::create_directories(home() / ".cache" / "x");
  fs::create_directories(home() / "node_modules");
  fs::create_directories(home() / "AppData" / "Roaming");
  fs::create_directories(home() / "AppData" / "Temp");
  make_body({home()});
  ASSERT_EQ(start_text_, "");
  for (int i = 0; i < 3; ++i) tick();  // deferred watches, four a tick
  auto watched = watch_.watched();
  // Compares the folder together with its recursive flag. The home folder and AppData are watched
  // without their subfolders, so that skipped ones such as Temp are not drawn in through the
  // parent.
  auto has = [&](const fs::path& p, bool recursive) {
    return std::find(watched.begin(), watched.end(), std::pair(p, recursive)) != watched.end();
  };
  EXPECT_TRUE(has(home(), false));
  EXPECT_TRUE(has(home() / "Downloads", true));
  EXPECT_TRUE(has(home() / "AppData", false));
  EXPECT_TRUE(has(home() / "AppData" / "Roaming", true));
  EXPECT_FALSE(has(home() / "AppData" / "Temp", true));  // "temp" is a skipped library name
  EXPECT_FALSE(has(home() / ".cache", true));
  EXPECT_FALSE(has(home() / "node_modules", true));
  EXPECT_EQ(state().roots.size(), watched.size());

  // The marker would give a finding if this file were checked, so the empty findings below prove
  // that its extension kept it out. The other two are checked: one for its .exe ending, and one
  // because Downloads takes files of other types too.
  save(home() / "holiday.jpg", "velk-marker");
  save(home() / "setup.exe", "plain");
  save(home() / "Downloads" / "anything.dat", "plain");
  advance(300ms);
  EXPECT_EQ(state().files_scanned, 2u);
  EXPECT_TRUE(state().findings.empty());
}

TEST_F(RealtimeWatcherTest, SkippedFilesDegradeTheStateUntilTheNextCleanCheck) {
  make_body({root()});
  const fs::path gone = root() / "gone.txt";
  // The file is never written, so the check that comes due after 300 ms cannot read it and counts
  // a skip.
  watch_.emit(FileChange::Create, {gone});  // deleted before it settles
  advance(300ms);
  RealtimeState s = state();
  EXPECT_EQ(s.files_skipped, 1u);
  EXPECT_EQ(s.state, "degraded");
  EXPECT_EQ(s.coverage_note, "VELK could not check every reported file; coverage is incomplete.");
  save(root() / "fine.txt");
  advance(300ms);
  s = state();
  EXPECT_EQ(s.state, "healthy");
  // The skipped file is not part of the checked number, and one clean check is enough to leave the
  // degraded state, although files_skipped keeps its count.
  EXPECT_EQ(s.coverage_note, "Watching directory. Checked 1. Found 0.");

  // Folders, removals and other kinds never enter.
  fs::create_directories(root() / "sub");
  watch_.emit(FileChange::Create, {root() / "sub"});
  watch_.emit(FileChange::Remove, {root() / "fine.txt"});
  watch_.emit(FileChange::Other, {root() / "fine.txt"});
  tick();
  EXPECT_EQ(body_->debounce_size(), 0u);
  // A rename carries both names and the rename flag.
  write_file(root() / "new.txt", "x");
  // Neither name was reported before this, and just the new one exists on disk. The old name
  // therefore adds a skip to the one from gone.txt, which makes two.
  watch_.emit(FileChange::Rename, {root() / "old.txt", root() / "new.txt"});
  advance(300ms);
  EXPECT_EQ(reports_.back(), std::pair(root() / "new.txt", true));
  EXPECT_EQ(state().files_skipped, 2u);  // old.txt no longer exists
}

TEST_F(RealtimeWatcherTest, CheckingOneFileGivesItsSkipReason) {
  const std::vector<WatchedFolder> watched{{root(), root(), false}};
  write_file(root() / ".git" / "hook.sh", "x");
  // Same name and text as the file in .git, so the folder alone accounts for the different
  // outcome.
  write_file(root() / "hook.sh", "x");
  write_file(root() / "empty.sh", "");
  write_file(tmp_.path() / "elsewhere.sh", "x");
  write_file(tmp_.path() / "quarantine" / "held.sh", "x");
  fs::create_directories(root() / "folder");
  struct Case {
    fs::path path;
    RealtimeCheckOutcome::Kind kind;
    const char* reason;
  };
  const Case cases[] = {
      {root() / "folder", RealtimeCheckOutcome::Kind::Skipped, "not-a-file"},
      {root() / "missing.sh", RealtimeCheckOutcome::Kind::Skipped, "unreadable"},
      {tmp_.path() / "elsewhere.sh", RealtimeCheckOutcome::Kind::Skipped, "outside-root"},
      {root() / ".git" / "hook.sh", RealtimeCheckOutcome::Kind::Skipped, "skipped-directory"},
      {root() / "empty.sh", RealtimeCheckOutcome::Kind::Skipped, "empty"},
      {root() / "hook.sh", RealtimeCheckOutcome::Kind::Clean, ""},
  };
  for (const Case& c : cases) {
    const RealtimeCheckOutcome o = check_realtime_file(c.path, watched);
    EXPECT_EQ(o.kind, c.kind) << c.path;
    EXPECT_EQ(o.reason, c.reason) << c.path;
  }
  // The watched folder is widened to the whole test folder here; with root() alone the held file
  // would be refused as outside-root and the quarantine rule would not be tested.
  const std::vector<WatchedFolder> with_quarantine{{tmp_.path(), tmp_.path(), false}};
  // The path guard refuses the quarantine before its own test is reached.
  EXPECT_EQ(check_realtime_file(tmp_.path() / "quarantine" / "held.sh", with_quarantine).reason, "forbidden");
}

TEST_F(RealtimeWatcherTest, StartFailuresSayWhy) {
  // The three starts fail at successive stages: no folder fit to watch, no watcher from the
  // system, and a watcher whose single folder is refused. Each stage has its own start text.
  make_body({"C:\\Windows"});
  EXPECT_EQ(start_text_, "No watchable directories for realtime scanning.");

  watch_.createError = "inotify unavailable";
  make_body({root()});
  EXPECT_EQ(start_text_, "User-mode watcher failed to start: inotify unavailable. Realtime scanning is not active.");

  // Without this reset the next start would fail on the creation error again and not reach the
  // refused folder.
  watch_.createError.reset();
  watch_.refuse(root(), "Permission denied");
  make_body({root()});
  EXPECT_EQ(start_text_, "No directories could be watched. " + root().string() + " (Permission denied)");
  EXPECT_EQ(state().state, "disabled");
  EXPECT_FALSE(state().running);
}

TEST_F(RealtimeWatcherTest, NewDrivesAreWatchedAndARefusedOneIsListedOnce) {
  const fs::path usb = tmp_.path() / "media" / "usb";
  const fs::path bad = tmp_.path() / "media" / "bad";
  fs::create_directories(usb);
  fs::create_directories(bad);
  watch_.refuse(bad, "No space left on device");
  make_body({root()}, /*full_mode=*/true);
  ASSERT_EQ(start_text_, "");
  activity_.mounts = {usb, bad};
  // The drives appear after the start and are looked for every 5 s, so at 4 s the list still holds
  // just the root.
  advance(4s);
  EXPECT_EQ(state().roots.size(), 1u);
  advance(1s);
  advance(1ms);
  RealtimeState s = state();
  ASSERT_EQ(s.roots.size(), 2u);
  EXPECT_EQ(s.roots[1], usb.string());
  // The refused drive is left out of the roots and listed with its reason, and that one entry is
  // enough to make the state degraded while the other two folders are watched.
  ASSERT_EQ(s.watch_errors, std::vector<std::string>{bad.string() + " (No space left on device)"});
  EXPECT_EQ(s.state, "degraded");
  EXPECT_EQ(s.coverage_note, "VELK could not check every location. Checked 0. Found 0.");
  // Each round meets the same refusal again; the error must stay a single entry and not grow with
  // the number of attempts.
  for (int i = 0; i < 3; ++i) {
    advance(5s);
    tick();
  }
  EXPECT_EQ(state().watch_errors.size(), 1u);
  EXPECT_GE(watch_.attempts().size(), 4u);  // offered again every 5 s
}

TEST_F(RealtimeWatcherTest, ContainedModeLooksForNoDrives) {
  const fs::path usb = tmp_.path() / "media" / "usb";
  fs::create_directories(usb);
  activity_.mounts = {usb};
  make_body({root()}, /*full_mode=*/false);
  // Goes past the 5 s at which full mode picks up a new drive, so the unchanged root count comes
  // from the mode and not from too short a wait.
  advance(6s);
  tick();
  EXPECT_EQ(state().roots.size(), 1u);
}

TEST_F(RealtimeWatcherTest, FinishingKeepsTheFindingsAndTurnsTheStateOff) {
  make_body({root()});
  save(root() / "bad.bin", "velk-marker");
  advance(300ms);
  // Ends the body explicitly, so the state can be read after the shutdown. The running flag and
  // the note change, while the findings and counters stay as they were.
  body_->finish();
  const RealtimeState s = state();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.state, "disabled");
  EXPECT_EQ(s.coverage_note, "Realtime scanning is off. Earlier findings stay listed until the next start.");
  EXPECT_EQ(s.findings.size(), 1u);
  EXPECT_EQ(s.files_scanned, 1u);
  EXPECT_EQ(s.hit_count, 1u);
  EXPECT_EQ(watch_.running(), 0);
}

// The module's own attribution over a scripted file-access source.
TEST_F(RealtimeWatcherTest, ARollbackSetsAsideWhatTheProcessRenamedAndCreated) {
  constexpr std::uint32_t kRansom = 5151;
  // The fixture refuses the access source by default. This must be lifted before the body starts,
  // because the source is opened then.
  access_.openError.reset();
  const fs::path report = root() / "report.docx";
  write_file(report, "the original report");
  ensure_behavior_step_services();
  {
    // The process was caught writing here: its folder is protected, so the
    // report is copied before it changes.
    auto rt = mosk::mosk_runtime();
    ASSERT_TRUE(rt);
    auto cache = mosk::open_write_cache(tmp_.path() / "protected-writes", mosk::CacheBudget::fixed(1 << 20));
    ASSERT_TRUE(cache.ok());
    rt->cache = std::move(*cache);
    rt->config.protected_roots = {root()};
    rt->recent_folders[kRansom] = {root()};
    // Copies what the process's recent folder holds at this moment. The report is the one file
    // there, so one copy results; after the rename there would be no original left to copy.
    mosk::protect_write(*rt.get(), kRansom, 1);
    ASSERT_EQ(rt->cache.copies.size(), 1u);
  }
  make_body({root()}, false, rollback_callouts());
  ASSERT_EQ(start_text_, "");
  EXPECT_TRUE(change_attribution_available());

  // The process renames the report and leaves a note; another file appears
  // that no process can be named for.
  const fs::path locked = root() / "report.docx.locked";
  const fs::path note = root() / "HOW_TO_RECOVER.txt";
  const fs::path other = root() / "unrelated.txt";
  // The rename is done on disk as well as in the events, since the rollback works on the real
  // files. The access event is queued before the change is emitted, so the process can be named
  // when the change is noted.
  fs::rename(report, locked);
  access_.queue(locked, kRansom, true);
  watch_.emit(FileChange::Rename, {report, locked});
  write_file(note, "pay here");
  access_.queue(note, kRansom);
  watch_.emit(FileChange::Create, {note});
  write_file(other, "someone else's");
  // No access event is queued for this path, which is what leaves it without a process.
  watch_.emit(FileChange::Create, {other});
  tick();

  auto rt = mosk::mosk_runtime();
  ASSERT_TRUE(rt);
  const mosk::RollbackReport done = mosk::rollback_protected_writes(rt->cache, {kRansom});
  ASSERT_EQ(done.restores.size(), 1u);
  EXPECT_EQ(done.restores[0].path, report);
  EXPECT_EQ(velk::testing::read_file(report), "the original report");
  // The comparison includes the order: the note comes before the renamed report, although it was
  // made after it.
  EXPECT_EQ(done.set_aside, (std::vector<fs::path>{note, locked}));
  EXPECT_FALSE(fs::exists(locked));
  EXPECT_FALSE(fs::exists(note));
  EXPECT_TRUE(fs::exists(other)) << "a change no process is named for is never claimed";
  // It is still noted, without a process.
  ASSERT_TRUE(std::any_of(rt->cache.created.begin(), rt->cache.created.end(),
                          [&](const mosk::CreatedFile& f) { return f.path == other && !f.pid; }));
  body_->finish();
  EXPECT_FALSE(change_attribution_available()) << "the source closes with the last watcher";
}

TEST(RealtimeComparisonForm, PrefixesSeparatorsAndCase) {
  // The long-path prefix and the trailing separator go, slashes become backslashes and letters
  // become lower case, so different spellings of one path compare equal.
  EXPECT_EQ(comparison_form("\\\\?\\C:\\Users\\A\\"), "c:\\users\\a");
  EXPECT_EQ(comparison_form("\\\\?\\UNC\\srv\\share"), "\\\\srv\\share");
  EXPECT_EQ(comparison_form("/Home/U/"), "\\home\\u");
  EXPECT_TRUE(path_under_folder("/home/u/x", "/home/u"));
  // A plain text prefix would match here; the folder name has to end at a separator.
  EXPECT_FALSE(path_under_folder("/home/ux", "/home/u"));
  EXPECT_TRUE(relevant_by_extension("a/b.EXE"));
  EXPECT_TRUE(relevant_by_extension("a/b.msi"));
  EXPECT_FALSE(relevant_by_extension("a/b.pdf"));
  EXPECT_FALSE(relevant_by_extension("a/b.txt"));
  EXPECT_FALSE(relevant_by_extension("a/noext"));
}

}  // namespace
}  // namespace velk
