/*
 * Polls a folder tree and records a report for files that appear or change while the watch runs;
 * it also moves a single file into the vault on request. watch_run keeps a map of modification
 * times across passes, and check_file compares against it and puts new events at the front of the
 * shared WatchState, which watch_snapshot copies from. Stopping only sets flags, so a pass under
 * way is completed first.
 */
#include "vantrel/engine/controlled_watch.h"

#include <chrono>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "support/clock.h"
#include "support/files.h"
#include "velk/platform/folder_walk.h"

namespace velk::engine {

namespace {

void record_event(const std::shared_ptr<EngineLock<WatchState>>& state, HouseholdReport report) {
  WatchEvent event;
  event.status = "noted";
  event.report = std::move(report);
  event.when = velk::unix_now_secs();
  auto guard = state->lock();
  if (!guard) return;  // a poisoned event lock drops the event
  auto& events = (*guard)->events;
  events.push_front(std::move(event));
  while (events.size() > kWatchEventLimit) events.pop_back();
}

// A first sighting is remembered but reported only when recent: at time 1000, a file modified at
// 997 is skipped and one at 998 reported. An unreadable file is stored with time 0, so it is
// reported once it becomes readable.
void check_file(const WatchJob& job, std::unordered_map<std::string, std::uint64_t>& seen,
                const std::filesystem::path& path) {
  const FileFacts facts = file_facts(path);
  const std::uint64_t t = facts.readable ? facts.mtime : 0;
  auto [it, fresh] = seen.try_emplace(path.string(), t);
  if (!fresh) {
    // Compares for equality, so a file replaced by one with an older time also counts as changed.
    if (it->second == t) return;
    it->second = t;
  } else if (t + 2 < velk::unix_now_secs()) {
    return;  // there before the watch began, or arrived already old
  }
  record_event(job.state, household_rules_scan(path, job.indicators));
}

void walk_once(const WatchJob& job, std::unordered_map<std::string, std::uint64_t>& seen) {
  // The root may be reached through a link; links below it are passed over
  // and folders that cannot be read skipped.
  platform::WalkOptions options;
  options.root_link = platform::Links::Followed;
  options.errors = platform::WalkErrors::Skip;
  platform::FolderWalk(job.root, options).run([&](const platform::WalkEntry& e) {
    if (e.kind == platform::EntryKind::Link || e.kind == platform::EntryKind::Folder) return platform::WalkStep::Continue;
    if (e.path.extension() != ".latched") check_file(job, seen, e.path);
    return platform::WalkStep::Continue;
  });
}

}  // namespace

// The rollback line and the telemetry follow only a successful move into the vault. Writing the
// rollback line is best effort: its failure does not undo the move or change the result.
EngineResult<StallRecord> engine_stall(EngineLock<EngineState>& engine, const std::filesystem::path& path,
                                       const PlaceJudge& judge) {
  auto guard = lock_engine(engine);
  if (!guard) return Err{std::move(guard).error()};
  EngineState& state = **guard;
  const HouseholdReport report = household_rules_scan(path, state.indicators);
  auto record = vault_quarantine_file(state.vault, path, report, judge);
  if (!record) return record;
  const std::filesystem::path rollback = state.root / "data" / "rollback.tsv";
  (void)platform::create_directories(rollback.parent_path());
  (void)velk::append_line(rollback, record->original + "\tstalled\n");
  telemetry_append(state.telemetry, telemetry_process_event("stall " + path.string()));
  return record;
}

// `seen` belongs to one run, so a restarted watch judges the files afresh. The stop flag is read
// after the pause, which delays the end by up to one pass and one pause.
void watch_run(WatchJob job) {
  if (job.stop->load()) return;
  std::unordered_map<std::string, std::uint64_t> seen;
  for (;;) {
    walk_once(job, seen);
    std::this_thread::sleep_for(std::chrono::milliseconds(kWatchPassPauseMs));
    if (job.stop->load()) return;
  }
}

void watch_stop(WatchHandle& handle) {
  handle.stop->store(true);
  handle.running->store(false);
  if (auto guard = handle.state->lock()) (*guard)->folder.clear();
}

// Takes the engine lock before the watch lock. A cleared folder reads as not running, whatever the
// flag says. Events are stored newest first, so copying from the front keeps the latest ones.
EngineResult<WatchSnapshot> watch_snapshot(EngineLock<EngineState>& engine) {
  auto guard = lock_engine(engine);
  if (!guard) return Err{std::move(guard).error()};
  const WatchHandle& handle = (*guard)->watch;
  const bool running = handle.running->load();
  auto watch = handle.state->lock();
  if (!watch) return Err{std::move(watch).error()};
  const WatchState& ws = **watch;
  WatchSnapshot snap;
  if (!ws.folder.empty()) snap.folder = ws.folder;
  snap.running = running && !ws.folder.empty();
  snap.autostall = ws.autostall;
  const std::size_t n = std::min(ws.events.size(), kWatchSnapshotLimit);
  snap.events.assign(ws.events.begin(), ws.events.begin() + static_cast<std::ptrdiff_t>(n));
  return snap;
}

}  // namespace velk::engine
