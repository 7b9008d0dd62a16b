/*
 * Turns the hits of one checked file into counters, capped lists and events, and later offers the
 * path of each event for quarantine. record_realtime_scan() works on a state that its caller has
 * locked and ends by rebuilding the summary; respond_to_realtime_events() takes the returned
 * events once that lock is gone. Whether a detection is new is decided by the counts in the
 * resident runtime folder, or by a process-wide table with its own mutex when that folder does not
 * resolve.
 */
#include "protection/realtime/realtime_scan_core.h"

#include <map>
#include <mutex>
#include <set>

#include "protection/resident/resident.h"
#include "protection/resident/resident_counts.h"
#include "scanning/av_criteria/respond.h"
#include "velk/base/paths.h"

namespace velk {
namespace {

constexpr std::size_t kFallbackTableMax = 4095;

struct FallbackTable {
  std::mutex mu;
  std::map<std::string, FileIdentity> seen;
};

FallbackTable& fallback_table() {
  static FallbackTable* t = new FallbackTable;  // used by watcher threads up to the very end
  return *t;
}

// The runtime folder, or nothing when it does not resolve.
std::optional<std::filesystem::path> runtime_folder() {
  std::filesystem::path dir = resident_runtime_dir();
  if (dir.empty()) return std::nullopt;
  return dir;
}

// Compares the present identity of the file with the one stored under key_path and stores the new
// one when they differ. A file that yields no identity counts as not new and leaves the table as
// it was.
bool fallback_is_new(const std::string& key_path, const std::filesystem::path& path) {
  const FileIdentity identity = file_identity(path);
  if (identity.empty()) return false;
  FallbackTable& t = fallback_table();
  std::lock_guard g(t.mu);
  auto it = t.seen.find(key_path);
  if (it != t.seen.end() && it->second == identity) return false;
  // The size is tested before the insert, so the table can reach 4096 entries; the next new file
  // version then empties it and starts again at one.
  if (t.seen.size() > kFallbackTableMax) t.seen.clear();
  t.seen[key_path] = identity;
  return true;
}

template <class T>
void push_front_bounded(std::vector<T>& list, T item) {
  list.insert(list.begin(), std::move(item));
  if (list.size() > kRealtimeListMax) list.resize(kRealtimeListMax);
}

}  // namespace

std::vector<RealtimeEvent> record_realtime_scan(RealtimeState& state, const std::vector<ThreatHit>& hits,
                                                bool exec_launch, std::optional<std::uint32_t> pid,
                                                std::optional<std::string> command_line) {
  saturating_add(state.files_scanned, 1);
  const std::optional<std::filesystem::path> runtime = runtime_folder();
  std::set<std::string> considered;
  std::uint64_t fresh = 0;
  for (const ThreatHit& hit : hits) {
    const std::string key_path = counts_path_text(utf8_path(hit.path));
    // Several rules can hit one path, which still counts once: two hits on a.exe and one on b.exe
    // add at most 2 to hit_count but give three events below.
    if (!considered.insert(key_path).second) continue;
    const bool is_new = runtime ? count_hit(*runtime, utf8_path(hit.path)) : fallback_is_new(key_path, utf8_path(hit.path));
    if (is_new) ++fresh;
  }
  saturating_add(state.hit_count, fresh);
  // Has to be set before the summary is rebuilt, because running_state_word() answers
  // "unavailable" without it.
  state.rules_compiled = true;

  std::vector<RealtimeEvent> events;
  events.reserve(hits.size());
  for (const ThreatHit& hit : hits) {
    RealtimeEvent event{.path = hit.path,
                        .rule = hit.rule,
                        .engine = hit.engine,
                        .detail = hit.detail,
                        .source = exec_launch ? kSourceExecLaunch : kSourceOnAccess,
                        .command_line = exec_launch ? command_line : std::nullopt,
                        .pid = exec_launch ? pid : std::nullopt};
    // The last hit of the file ends up first in both lists, while `events` keeps the order of the
    // hits.
    push_front_bounded(state.recent_events, event);
    push_front_bounded(state.findings, hit);
    events.push_back(std::move(event));
  }
  refresh_watch_summary(state);
  return events;
}

void respond_to_realtime_events(const std::vector<RealtimeEvent>& events) {
  for (const RealtimeEvent& event : events) {
    const RespondOutcome outcome = respond_to_detection(utf8_path(event.path));
    if (!outcome.quarantined) continue;
    if (auto runtime = runtime_folder()) (void)count_quarantine(*runtime, utf8_path(event.path));
  }
}

void refresh_watch_summary(RealtimeState& state) {
  if (!state.running) return;
  state.state = running_state_word(state);
  // With one root, no errors, 12 files and 1 hit the finished note reads "Watching directory.
  // Checked 12. Found 1."
  const std::string counts =
      ". Checked " + std::to_string(state.files_scanned) + ". Found " + std::to_string(state.hit_count) + ".";
  if (state.watches_pending) {
    state.coverage_note = kRealtimeStartingNote + counts;
  } else if (!state.watch_errors.empty()) {
    state.coverage_note = "VELK could not check every location" + counts;
  } else {
    state.coverage_note =
        std::string("Watching ") + (state.roots.size() == 1 ? "directory" : "directories") + counts;
  }
}

void reset_realtime_fallback_table() {
  FallbackTable& t = fallback_table();
  std::lock_guard g(t.mu);
  t.seen.clear();
}

}  // namespace velk
