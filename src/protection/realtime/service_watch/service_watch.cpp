/*
 * Polls a few folders from one background thread, judges files that are new or whose write time
 * changed, and keeps counters and a bounded event queue. Everything shared sits in one
 * process-wide slot behind a lock: the thread ticks on it, while status readers and the drain look
 * at the same state. Starting checks the roots, stops the earlier watch, fills the slot, launches
 * the thread and then stores its handle. A shared stop flag ties a thread to its own watch. The
 * lock is held for a whole tick, scans included, so readers wait for a tick in progress.
 */
#include "protection/realtime/service_watch/service_watch.h"

#include <chrono>
#include <limits>
#include <system_error>
#include <utility>

#include <velk/platform/file_ops.h>
#include <velk/platform/thread_name.h>

#include "scanning/av_service/av_service.h"
#include "support/clock.h"
#include "support/env.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/platform/folder_walk.h"

namespace velk::realtime {
namespace {

namespace fs = std::filesystem;

// Stays at the largest value instead of wrapping to 0, so a long-lived counter never appears to
// start over.
void add_one(std::uint64_t& counter) {
  if (counter != std::numeric_limits<std::uint64_t>::max()) ++counter;
}

std::string display_text(const fs::path& p) {
  const auto u8 = p.u8string();
  return utf8_lossy(std::string(u8.begin(), u8.end()));
}

// Roots whose walk would cover installed programs.
bool refused_root(std::string_view root) {
  const std::string lower = to_lower_ascii(root);
  constexpr std::string_view kApps = "/applications";
  constexpr std::string_view kAppsWin = "\\applications";
  if (lower == kApps) return true;
  // The character after the prefix must be a slash: "/applications/safari.app" is refused,
  // "/applications2" is not.
  if (lower.size() > kApps.size() && lower.starts_with(kApps) && lower[kApps.size()] == '/') return true;
  if (lower.ends_with(kAppsWin)) return true;
  // Matched anywhere in the text, so "d:\program files (x86)\x" is refused as well.
  return lower.find("\\program files") != std::string::npos || lower.find("/program files") != std::string::npos;
}

// Stops at the first root that fails. The name check comes before the disk is touched, so a
// forbidden root gets the refusal text even when it does not exist.
velk::Status check_roots(const std::vector<std::string>& roots) {
  if (roots.empty()) return velk::err("service watch requires at least one root");
  if (roots.size() > kServiceWatchMaxRoots) {
    return velk::err("service watch max roots is " + std::to_string(kServiceWatchMaxRoots));
  }
  for (const std::string& root : roots) {
    if (refused_root(root)) {
      return velk::err("root refused (LKG): " + root + " \u2014 full Applications/Program Files walk forbidden");
    }
    platform::FileInfo info;
    if (platform::stat_path(fs::u8path(root), info)) return velk::err("root does not exist: " + root);
  }
  return {};
}

// The regular files of one tick: a root that is a file itself, else the
// files directly inside it, in listing order; links and folders are not
// entered. At most 80 in all.
std::vector<fs::path> collect_files(const std::vector<fs::path>& roots) {
  std::vector<fs::path> out;
  for (const fs::path& root : roots) {
    // The limit is shared by all roots in their given order: if the first folder yields 80 files,
    // the later roots are not looked at in this tick.
    if (out.size() >= kServiceWatchFilesPerTick) break;
    if (platform::kind(root, platform::Links::Followed) == platform::EntryKind::Regular) {
      out.push_back(root);
      continue;
    }
    // The result of the walk is dropped on purpose: a root that cannot be listed adds nothing and
    // the tick goes on with the next one.
    const platform::WalkOptions listing = platform::one_folder(platform::Links::Followed, platform::Links::NotFollowed);
    (void)platform::FolderWalk(root, listing).run([&](const platform::WalkEntry& e) {
      if (out.size() >= kServiceWatchFilesPerTick) return platform::WalkStep::Stop;
      if (e.kind == platform::EntryKind::Regular) out.push_back(e.path);
      return platform::WalkStep::Continue;
    });
  }
  return out;
}

// Makes room by dropping the oldest events, so after the push the queue holds at most 200 and the
// newest is always kept.
void queue_event(ServiceWatchState& state, ServiceWatchEvent event) {
  while (state.events.size() >= kServiceWatchQueueLimit) state.events.pop_front();
  state.events.push_back(std::move(event));
}

// Counts the file as scanned and then as exactly one of clean, unknown or blocked. A clean verdict
// returns before the queue is reached; an unknown one is queued with the score left at 0.
void judge(ServiceWatchState& state, const fs::path& file, const ServiceWatchJudge& judge_file) {
  add_one(state.scanned);
  ServiceWatchEvent event;
  event.path = display_text(file);
  const velk::Result<ScanOutcome> outcome = judge_file(file);
  // Taken after the judge returns, so it is the time of the verdict and not of the start of the
  // scan.
  event.observedAtUnix = unix_now_secs();
  if (!outcome) {
    add_one(state.unknown);
    event.verdict = "unknown";
    event.reason = "decide failed: " + outcome.error();
  } else if (std::holds_alternative<ScanClean>(*outcome)) {
    add_one(state.clean);
    return;
  } else if (const auto* undecided = std::get_if<ScanInconclusive>(&*outcome)) {
    add_one(state.unknown);
    event.verdict = "unknown";
    event.reason = undecided->message;
  } else {
    const auto& prevention = std::get<ScanPrevention>(*outcome);
    add_one(state.blocked);
    event.verdict = "block";
    event.reason = prevention.reason;
    event.score = prevention.score;
  }
  queue_event(state, std::move(event));
}

// Nothing when the time cannot be read. The halves are only compared for equality, so neither the
// clock's epoch nor its unit matters: a count of 4294967298 becomes low 2, high 1.
std::optional<FileTimeHalves> last_write(const fs::path& file) {
  fs::file_time_type t;
  if (platform::last_write_time(file, t)) return std::nullopt;
  const auto value = static_cast<std::uint64_t>(t.time_since_epoch().count());
  return FileTimeHalves{static_cast<std::uint32_t>(value), static_cast<std::uint32_t>(value >> 32)};
}

constexpr std::chrono::milliseconds kStopLookEvery{50};

// Holds its own reference to the flag, which therefore outlives the state once that is cleared or
// replaced. With an unusable lock or a foreign state the tick is skipped, and the loop runs on
// until the flag is set.
void watch_loop(std::shared_ptr<std::atomic<bool>> stop, std::uint64_t interval_ms) {
  platform::name_this_thread("velk-service-watch");
  while (!stop->load(std::memory_order_seq_cst)) {
    {
      // The guard's block ends before the pause, so readers are not held up while the thread
      // sleeps.
      auto guard = service_watch_state().lock();
      if (guard.ok() && guard.value()->has_value()) {
        ServiceWatchState& state = **guard.value();
        // A watch that replaced this thread's own is that watch's thread's.
        if (state.stop == stop) service_watch_tick(state, &scanning::av_service_scan);
      }
    }
    // The pause between ticks ends early once a stop is asked for, so that a
    // stop does not wait out a long interval.
    const auto wake = std::chrono::steady_clock::now() + std::chrono::milliseconds(interval_ms);
    // The wait is counted from the end of the tick, so a tick of 300 ms with an interval of 2000
    // starts the next one after about 2300.
    while (!stop->load(std::memory_order_seq_cst)) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= wake) break;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(wake - now, kStopLookEvery));
    }
  }
}

}  // namespace

ServiceWatchSlot& service_watch_state() {
  // Never destroyed: a watch thread may still look at it while the process ends.
  static auto* slot = new ServiceWatchSlot();
  return *slot;
}

ServiceWatchSnapshot snapshot_of(const ServiceWatchState& state) {
  ServiceWatchSnapshot s;
  s.running = !state.stop->load(std::memory_order_seq_cst);
  for (const fs::path& r : state.roots) s.roots.push_back(display_text(r));
  s.intervalMs = state.intervalMs;
  s.ticks = state.ticks;
  s.scanned = state.scanned;
  s.blocked = state.blocked;
  s.unknown = state.unknown;
  s.clean = state.clean;
  return s;
}

std::optional<ServiceWatchSnapshot> service_watch_snapshot() {
  auto guard = service_watch_state().lock();
  if (!guard.ok() || !guard.value()->has_value()) return std::nullopt;
  return snapshot_of(**guard.value());
}

std::vector<std::string> service_watch_default_roots() {
  std::vector<std::string> roots{"/tmp"};
  if (auto temp = env_text("TEMP")) roots.push_back(*temp);
  if (auto profile = env_text("USERPROFILE")) {
    const fs::path downloads = fs::u8path(*profile) / "Downloads";
    platform::FileInfo info;
    if (!platform::stat_path(downloads, info)) roots.push_back(display_text(downloads));
  }
  return roots;
}

std::uint64_t service_watch_interval(std::optional<std::uint64_t> interval_ms) {
  if (!interval_ms) return kServiceWatchDefaultIntervalMs;
  return std::clamp(*interval_ms, kServiceWatchMinIntervalMs, kServiceWatchMaxIntervalMs);
}

velk::Result<std::optional<ServiceWatchSnapshot>> start_service_watch_thread(
    const std::vector<std::string>& roots, std::optional<std::uint64_t> interval_ms) {
  // Checked before the old watch is stopped, so a refused call leaves that one running.
  if (auto st = check_roots(roots); !st) return velk::err(st.error());
  const std::uint64_t interval = service_watch_interval(interval_ms);
  stop_service_watch_thread();

  auto stop = std::make_shared<std::atomic<bool>>(false);
  {
    // The state goes in before the thread exists, because the thread ticks only when it finds a
    // state carrying its own flag.
    auto guard = service_watch_state().lock();
    if (!guard.ok()) return velk::err("service watch lock poisoned");
    ServiceWatchState fresh;
    for (const std::string& r : roots) fresh.roots.push_back(fs::u8path(r));
    fresh.stop = stop;
    fresh.intervalMs = interval;
    guard.value()->emplace(std::move(fresh));
  }

  std::thread thread;
  try {
    thread = std::thread(watch_loop, stop, interval);
  } catch (const std::system_error& e) {
    return velk::err(e.code().message());
  }

  auto guard = service_watch_state().lock();
  if (!guard.ok()) {
    thread.detach();  // it goes on without a handle in the state
    return velk::err("service watch lock poisoned");
  }
  auto& slot = *guard.value();
  // The lock was free while the thread was launched, so a stop may have emptied the slot or
  // another start may have filled it. Comparing the flag pointers tells this watch from any other.
  if (!slot.has_value() || slot->stop != stop) {
    // Stopped (or replaced) meanwhile: the thread ends at its next look.
    stop->store(true, std::memory_order_seq_cst);
    thread.detach();
    return std::optional<ServiceWatchSnapshot>{};
  }
  // From here on a stop finds the handle and can join the thread.
  slot->thread.emplace(std::move(thread));
  return std::optional<ServiceWatchSnapshot>{snapshot_of(*slot)};
}

void stop_service_watch_thread() {
  std::optional<std::thread> thread;
  {
    auto guard = service_watch_state().lock();
    if (!guard.ok() || !guard.value()->has_value()) return;
    ServiceWatchState& state = **guard.value();
    state.stop->store(true, std::memory_order_seq_cst);
    // The handle is moved out so that the join happens with the lock released: the thread needs
    // that lock for its tick, and joining while holding it would deadlock.
    thread = std::move(state.thread);
    state.thread.reset();
  }
  // There is no handle when the stop falls between filling the slot and storing the thread; the
  // starting call then detaches it. Otherwise this waits for a running tick to finish, or for up
  // to about 50 ms of sleep.
  if (thread && thread->joinable()) thread->join();
  auto guard = service_watch_state().lock();
  if (guard.ok()) guard.value()->reset();
}

std::vector<ServiceWatchEvent> drain_service_watch_events(std::size_t max) {
  std::vector<ServiceWatchEvent> out;
  auto guard = service_watch_state().lock();
  if (!guard.ok() || !guard.value()->has_value()) return out;
  auto& events = (*guard.value())->events;
  // Events beyond this number stay queued for the next drain.
  const std::size_t n = std::min({max, events.size(), kServiceWatchQueueLimit});
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(std::move(events.front()));
    events.pop_front();
  }
  return out;
}

void service_watch_tick(ServiceWatchState& state, const ServiceWatchJudge& judge_file) {
  add_one(state.ticks);
  for (const fs::path& file : collect_files(state.roots)) {
    const std::optional<FileTimeHalves> now = last_write(file);
    if (!now) {
      // Without a write time no change can be recognised, so such a file is judged at every tick.
      judge(state, file, judge_file);
      continue;
    }
    auto [it, inserted] = state.seen.try_emplace(file, *now);
    if (!inserted) {
      const FileTimeHalves previous = it->second;
      // Stored before judging, so a file written to during its scan differs again at the next
      // tick. A failed judgement is not repeated until the time changes.
      it->second = *now;
      // Any difference counts as a change, an older time included. In the first tick an equal time
      // does not skip the file, so one reached through two roots is judged twice then, and not
      // again while unchanged.
      if (previous == *now && state.ticks > 1) continue;
    }
    judge(state, file, judge_file);
  }
}

}  // namespace velk::realtime
