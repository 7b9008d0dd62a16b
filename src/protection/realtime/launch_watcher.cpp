/*
 * Finds newly started processes by comparing process snapshots, then scans the files they bring
 * with them. The loop primes the known set and repeats a pass, which turns each unknown process
 * into a record, checks its candidate files one by one and hands hits to the shared realtime
 * state. The known set belongs to the watcher and has no lock, so one thread must drive it; the
 * realtime state is touched only under its mutex.
 */
#include "protection/realtime/launch_watcher.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include "protection/realtime/realtime_scan_core.h"
#include "protection/resident/watch_roots.h"
#include "quarantine/path_guard/path_guard.h"
#include "support/path_within.h"
#include "protection/realtime/realtime_watcher.h"
#include "scanning/rules/rules.h"
#include "scanning/scan_ext/background_queue.h"
#include "scanning/self_exclude/self_exclude.h"
#include "velk/base/paths.h"
#include "velk/base/text.h"
#include "velk/platform/folder_walk.h"
#include "velk/platform/process_identity.h"

namespace velk {
namespace {

namespace fs = std::filesystem;

// Links are followed, so a link is judged by its target.
bool regular_file(const fs::path& p) {
  return platform::kind(p, platform::Links::Followed) == platform::EntryKind::Regular;
}

}  // namespace

// Arguments are not quoted: "a b" and "c" become "a b c", which is text to show and cannot be
// split back reliably.
std::string launch_command_line(const std::vector<std::string>& arguments) {
  std::string out;
  for (const std::string& a : arguments) {
    if (!out.empty()) out += ' ';
    out += utf8_lossy(a);
  }
  return out;
}

bool under_system_program_folder(const fs::path& path) {
  const std::string key = folder_key(path);
  // The closing backslash keeps a sibling such as "c:\windowsold\" from matching. The prefixes are
  // lower case, so the match relies on the key having that form.
  for (std::string_view prefix : {"c:\\windows\\", "c:\\program files\\", "c:\\program files (x86)\\"}) {
    if (key.starts_with(prefix)) return true;
  }
  return false;
}

// Exclusions by path come before any content is read. An empty result means that this check has
// nothing to report, which covers excluded files as well as those that could not be resolved or
// read.
std::optional<RealtimeCheckOutcome> check_launch_candidate(const fs::path& path) {
  if (platform::kind(path, platform::Links::Followed) == platform::EntryKind::Folder || under_system_program_folder(path) || is_self_path(path)) return std::nullopt;
  const auto canonical = canonical_path(path);
  if (!canonical || !regular_file(*canonical)) return std::nullopt;
  if (quarantine::is_protected_path(utf8_lossy(path.string())) ||
      path_under_folder(path, quarantine::quarantine_root())) {
    return std::nullopt;
  }
  std::uintmax_t size = 0;
  if (platform::file_size(path, size) || size == 0) return std::nullopt;
  // A file that the background queue takes is left to it, so it gives no outcome here.
  if (spawn_background_scan(path, size)) return std::nullopt;
  if (auto archive = archive_check_by_extension(path)) return archive;
  auto hits = scan_content(path, 6);
  // No list ends the check, while an empty list means the scan ran without hits and the file goes
  // on to triage.
  if (!hits) return std::nullopt;
  if (hits->empty()) return triage_clean_file(path);
  for (ThreatHit& hit : *hits) mark_realtime_hit(hit);
  return RealtimeCheckOutcome::with_hits(std::move(*hits));
}

LaunchWatcher::LaunchWatcher(std::vector<fs::path> watched, std::shared_ptr<SharedRealtimeState> state)
    : state_(std::move(state)), self_(platform::process_identity().pid()) {
  // Resolved once here so that later comparisons use one spelling; a folder that cannot be
  // resolved is kept as given.
  for (const fs::path& w : watched) watched_.push_back(canonical_path(w).value_or(w));
  known_.insert({self_, std::nullopt});
}

void LaunchWatcher::remember(const platform::ProcessEntry& entry) { known_.insert({entry.pid, entry.start_time}); }

// Without this the first pass would take every process already running for a new launch.
void LaunchWatcher::prime() {
  for (const platform::ProcessEntry& e : platform::process_table().snapshot()) remember(e);
}

// Compares whole path components: "C:\work" covers "C:\work\a.exe" but not "C:\workshop\a.exe",
// which a plain text prefix would let through. The folder itself counts as inside.
bool LaunchWatcher::inside_watched(const fs::path& path) const {
  const fs::path c = canonical_path(path).value_or(path);
  for (const fs::path& folder : watched_) {
    auto a = folder.begin();
    auto b = c.begin();
    bool under = true;
    for (; a != folder.end(); ++a, ++b) {
      if (b == c.end() || *a != *b) {
        under = false;
        break;
      }
    }
    if (under) return true;
  }
  return false;
}

std::vector<fs::path> LaunchWatcher::candidates_of(const platform::ProcessEntry& entry) const {
  std::vector<fs::path> raw;
  if (entry.image_path && regular_file(utf8_path(*entry.image_path)) && !under_system_program_folder(utf8_path(*entry.image_path))) {
    raw.emplace_back(*entry.image_path);
  }
  if (entry.arguments) {
    // Starts at 1 because argument 0 is by convention the program itself, which the image path
    // above already covers.
    for (std::size_t i = 1; i < entry.arguments->size(); ++i) {
      const fs::path arg = utf8_path((*entry.arguments)[i]);
      if (regular_file(arg) && !under_system_program_folder(arg)) raw.push_back(arg);
    }
  }
  std::vector<fs::path> out;
  for (const fs::path& p : raw) {
    if (inside_watched(p) && !is_self_path(p)) out.push_back(p);
  }
  return out;
}

void LaunchWatcher::pass() {
  std::vector<LaunchRecord> with, without;
  for (const platform::ProcessEntry& e : platform::process_table().snapshot()) {
    if (e.pid == self_ || known_.count({e.pid, e.start_time}) != 0) continue;
    LaunchRecord r;
    r.pid = e.pid;
    r.candidates = candidates_of(e);
    r.no_candidates = r.candidates.empty();
    if (e.arguments) r.command_line = launch_command_line(*e.arguments);
    // Remembered before its files are checked, so a process is not taken up again in the next
    // pass, whatever the check finds.
    remember(e);
    (r.no_candidates ? without : with).push_back(std::move(r));
  }
  for (const LaunchRecord& r : with) {
    for (const fs::path& candidate : r.candidates) {
      auto outcome = check_launch_candidate(candidate);
      if (!outcome || outcome->kind != RealtimeCheckOutcome::Kind::Hits) continue;
      std::vector<RealtimeEvent> events;
      {
        // The lock covers the recording only. The response works on the returned events after the
        // release, so it does not hold up other users of the state.
        std::lock_guard g(state_->mu);
        events = record_realtime_scan(state_->state, outcome->hits, true, r.pid, r.command_line);
      }
      respond_to_realtime_events(events);
    }
  }
  // Past 20,000 entries only the watcher's own process stays known, so the next pass takes the
  // other processes it sees as new and checks their files again.
  if (known_.size() > kKnownProcessesMax) {
    known_.clear();
    known_.insert({self_, std::nullopt});
  }
}

void run_launch_watcher(std::vector<fs::path> watched, std::shared_ptr<RealtimeStopFlag> stop,
                        std::shared_ptr<SharedRealtimeState> state, std::function<void()> ready) {
  // Has to be read before the next line moves the list away.
  const bool idle = watched.empty();
  LaunchWatcher watcher(std::move(watched), std::move(state));
  if (!idle) watcher.prime();
  // Signalled after priming, so a process started once the caller has been told is not in the
  // first snapshot and is noticed by a pass.
  if (ready) ready();
  while (!stop->load()) {
    std::this_thread::sleep_for(kLaunchPassEvery);
    // A stop raised during the sleep ends the loop without one more pass.
    if (stop->load()) break;
    if (!idle) watcher.pass();
  }
}

}  // namespace velk
