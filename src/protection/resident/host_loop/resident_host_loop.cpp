/*
 * Drives the resident's repeating work. A pass releases abandoned freezes, steps the integrity
 * audit, answers the watcher's findings and then writes the status file; process sweeps and
 * scheduled scans are started on certain passes only. A finding ends as quarantined, queued for
 * the user, settled as harmless, retried in a later pass or dropped. Handled keys, attempt counts,
 * the work budget and the pass number live in the loop object between passes. The stop flag is
 * looked at only between passes, so a pass that has begun is finished.
 */
#include "protection/resident/host_loop/resident_host_loop.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "dravik/audit.h"
#include "dravik/keys.h"
#include "dravik/purge.h"
#include "protection/realtime/realtime_state.h"
#include "protection/realtime/realtime_watcher.h"
#include "protection/resident/pending_hits/pending_hits.h"
#include "protection/resident/resident_bootstrap.h"
#include "protection/resident/resident_counts.h"
#include "protection/resident/resident_runtime.h"
#include "protection/resident/services/resident_status_assembly.h"
#include "scanning/av_criteria/respond.h"
#include "scanning/scan_ext/notify/notify.h"
#include "scanning/scan_ext/schedule/schedule_pass.h"
#include "scanning/self_exclude/self_exclude.h"
#include "skarn/noise_host/noise_runtime.h"
#include "support/env.h"
#include "support/files.h"
#include "support/path_within.h"
#include "support/records/quarantine.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/base/time.h"
#include "velk/platform/clock.h"
#include "velk/platform/folder_walk.h"
#include "velk/platform/process_identity.h"
#include "velk/platform/process_table.h"
#include "velk/platform/thread_name.h"

namespace velk {
namespace fs = std::filesystem;

namespace {

// Together with the window below, this allows 40 ms of response work in 200 ms, a fifth of the
// time. The byte limit of 2 MiB applies to the same window, and reaching either limit is enough to
// make the loop wait.
constexpr std::uint64_t kBudgetLimitMs = 40;
constexpr std::uint64_t kBudgetLimitBytes = 2'097'152;
constexpr std::uint64_t kBudgetWindowMs = 200;
// Limits how many set folders one lookup opens, so a large quarantine cannot hold up the pass;
// sets beyond the limit are not searched.
constexpr std::size_t kQuarantineSetsLooked = 80;
constexpr std::uint64_t kManifestMaxBytes = 16 << 20;
// Only real responses count towards this limit, not the processes looked at.
constexpr int kSweepResponses = 4;
// Process ids 0 to 4 are left out of the sweep.
constexpr std::uint32_t kLowestSweptPid = 5;
constexpr std::chrono::seconds kIntegrityStepEvery{2};
constexpr std::uint64_t kIntegrityBatch = 4;

// The process control through which the loop resumes what a purge that was
// killed left frozen.
mosk::ProcessControl& freeze_release_control() {
  // Made on first use and kept for the life of the process, so each pass uses the same control.
  static const std::shared_ptr<mosk::ProcessControl> control = mosk::make_platform_process_control();
  return *control;
}

std::uint64_t wall_ms() {
  const auto since = platform::clock().wall_now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  // A clock set before 1970 gives a negative count, which would become a huge number once
  // unsigned; 0 stands in for it.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

// The wall clock can be set back. The unsigned subtraction would then wrap, so such a span counts
// as 0.
std::uint64_t elapsed_ms(std::uint64_t since, std::uint64_t now) { return now > since ? now - since : 0; }

}  // namespace

// The integrity engine's audit state, kept for the life of the host loop
// (the process's, in the resident) and used only by it.
struct IntegrityAuditState {
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> last_step;
  // Separates "not tried yet" from "tried and failed", which an empty auditor alone cannot do.
  bool load_attempted = false;
  std::optional<dravik::IntegrityAuditor> auditor;
  std::uint64_t generation = 0;
  // Holds subject and verdict text together: a finding is queued once per loop, and again only
  // when its verdict text changes.
  std::set<std::string> reported_integrity_findings;
};

namespace {

// The audit runs only over a baseline signed with the trusted baseline key
// kept in the dravik folder. A failure leaves the state unloaded for the
// rest of the loop's life, and is written as the engine status so that no
// older score stays showing.
void load_integrity_baseline(IntegrityAuditState& state, const fs::path& dravik_folder) {
  auto key = dravik::load_baseline_public_key(dravik_folder);
  if (!key) {
    (void)dravik::record_audit_failure(dravik_folder, "No trusted key: " + key.error().text());
    return;
  }
  auto baseline = dravik::load_signed_baseline(dravik_folder / dravik::kBaselineFileName, *key);
  if (!baseline) {
    (void)dravik::record_audit_failure(dravik_folder, "Baseline could not be loaded: " + baseline.error().text());
    return;
  }
  // Must be copied before the next line, which moves the baseline into the auditor.
  state.generation = baseline->generation;
  state.auditor.emplace(std::move(*baseline), dravik::make_system_integrity_probe(), false);
}

// Compares whole components, so "/home/ab" does not begin with "/home/a" as it would in a text
// comparison. Empty components, such as the one a trailing slash leaves, are skipped on both
// sides. An empty prefix matches any path.
bool components_begin_with(const fs::path& p, const fs::path& prefix) {
  auto pi = p.begin();
  for (auto qi = prefix.begin(); qi != prefix.end(); ++qi) {
    if (qi->empty()) continue;
    while (pi != p.end() && pi->empty()) ++pi;
    if (pi == p.end() || *pi != *qi) return false;
    ++pi;
  }
  return true;
}

bool metadata_readable(const fs::path& p) {
  platform::EntryKind kind = platform::EntryKind::Missing;
  // kind() answers with an error that tests true on failure, so the entry counts as readable only
  // when the call succeeded and found something.
  return !platform::kind(p, platform::Links::Followed, kind) && kind != platform::EntryKind::Missing;
}

// Whether a committed quarantine set lists `key` (a match key) as the
// original path of one of its entries; sets without a readable manifest are
// passed over.
bool in_quarantine_set(const fs::path& root, const std::string& key) {
  // The sets are the folders directly in the root (links followed to what
  // they name); a listing that fails lists none.
  const platform::WalkOptions sets = platform::one_folder(platform::Links::Followed, platform::Links::Followed);
  std::size_t looked = 0;
  bool listed = false;
  (void)platform::FolderWalk(root, sets).run([&](const platform::WalkEntry& set) {
    // Tested before a folder is counted, and other entries do not count, so loose files in the
    // root do not use up the 80.
    if (looked >= kQuarantineSetsLooked) return platform::WalkStep::Stop;
    if (set.target != platform::EntryKind::Folder) return platform::WalkStep::Continue;
    ++looked;
    auto text = read_file_bounded(set.path / "manifest.json", kManifestMaxBytes);
    if (!text.ok()) return platform::WalkStep::Continue;
    auto batch = json::decode_text<QuarantineBatch>(text.value());
    if (!batch.ok()) return platform::WalkStep::Continue;
    for (const QuarantineEntry& e : batch->entries) {
      // The stored path goes through the same normalisation as the key; comparing raw text would
      // miss the same file written with other separators.
      if (normalize_hit_path(e.originalPath) == key) {
        listed = true;
        return platform::WalkStep::Stop;
      }
    }
    return platform::WalkStep::Continue;
  });
  return listed;
}

}  // namespace

// Builds the key by which paths are compared, not a path to open. Separators are unified first, so
// that the prefix test sees forward slashes. The prefix "/private/tmp" has 12 characters, so
// "/private/tmp/a" becomes "/tmp/a".
std::string normalize_hit_path(std::string_view path) {
  std::string s = utf8_lossy(path);
  std::replace(s.begin(), s.end(), '\\', '/');
  if (s.size() > 11 && s.starts_with("/private/tmp")) s.replace(0, 12, "/tmp");
  return s;
}

// Keeps what stands before the first " > ", trimmed: "/d/a.zip > b.exe" gives "/d/a.zip". A path
// without that mark is only trimmed.
std::string outer_hit_path(std::string_view path) {
  const auto cut = path.find(" > ");
  return std::string(trim_unicode_white_space(cut == std::string_view::npos ? path : path.substr(0, cut)));
}

ResidentWatcherView resident_watcher_view(const RealtimeState& state) {
  ResidentWatcherView v;
  v.state = state.running ? running_state_word(state) : state.state;
  v.files_scanned = state.files_scanned;
  v.findings = state.findings;
  return v;
}

// The returned reader shares ownership of the handle, so it stays usable after the caller has let
// go of its own. A null handle gives an empty view with no findings.
ResidentWatcherReader resident_watcher_reader(std::shared_ptr<RealtimeWatcherHandle> handle) {
  return [handle = std::move(handle)] {
    return handle ? resident_watcher_view(handle->snapshot()) : ResidentWatcherView{};
  };
}

void queue_pending_from_hit(const fs::path& runtime_dir, const ThreatHit& hit) {
  PendingResidentHit p{hit.path, hit.rule, hit.family, hit.rule_author,
                       rfc3339_exact(platform::clock().wall_now(), false)};
  // The user is told only once the hit is stored, so a notice always has an entry to go with it.
  if (pending_hit_append(runtime_dir, p).ok()) notify_harmful_found(utf8_path(hit.path));
}

ResidentHostLoop::ResidentHostLoop(ResidentHostContext context)
    : context_(std::move(context)), integrity_(std::make_shared<IntegrityAuditState>()) {
  budget_.window_start_ms = wall_ms();
}

// Moves the audit on by one batch, at most every two seconds, whatever the pass rate. When
// audit_step has something to report, the status file is rewritten and new findings of Disruption
// or higher are collected for the pending queue.
void ResidentHostLoop::integrity_step() {
  if (env_value("VELK_DRAVIK_DISABLE") == std::optional<std::string>("1")) return;
  IntegrityAuditState& state = *integrity_;
  std::vector<dravik::AuditFinding> fresh;
  bool deviation = false;
  {
    // The lock covers the audit state only; the pending-file writes below happen after it is
    // released.
    std::lock_guard lock(state.mutex);
    const auto now = platform::clock().monotonic_now();
    if (state.last_step && now - *state.last_step < kIntegrityStepEvery) return;
    // Set before the work, so a step that ends early also waits out the interval.
    state.last_step = now;
    const fs::path folder = context_.runtime_dir / "dravik";
    if (!state.load_attempted) {
      // Set before the load, so that a failure is not tried again on every step.
      state.load_attempted = true;
      load_integrity_baseline(state, folder);
    }
    // Without a loaded baseline there is nothing to audit for the rest of
    // the loop's life.
    if (!state.auditor || !dravik::audit_step(*state.auditor, kIntegrityBatch)) return;
    const dravik::AuditReport report = dravik::equilibrium_score(*state.auditor);
    (void)dravik::dravik_status_file_write(dravik::dravik_status_from_report(report, state.generation), folder);
    for (const dravik::AuditFinding& f : report.findings) {
      // Stands before the filter and the duplicate check, so a deviation reported earlier still
      // counts each time a report contains it.
      if (f.verdict.verdict == dravik::VerdictLevel::Deviation) deviation = true;
      if (f.verdict.verdict < dravik::VerdictLevel::Disruption) continue;
      // insert() tells whether the text was new, so one call both tests and records it.
      if (state.reported_integrity_findings.insert(f.subject + " " + f.verdict.text()).second) fresh.push_back(f);
    }
  }
  if (deviation) skarn::stamp_shared_state_time_alt();
  for (const dravik::AuditFinding& f : fresh) {
    PendingResidentHit p{f.subject, "dravik:" + std::string(dravik::verdict_display_word(f.verdict.verdict)),
                         "system-integrity", std::nullopt, rfc3339_exact(platform::clock().wall_now(), false)};
    (void)pending_hit_append(context_.runtime_dir, p);
  }
}

// Opens a new window once 200 ms have passed and forgets what was used in the old one. It has to
// run before the counters are read or added to, or old use would count against the new window.
void ResidentHostLoop::tick_budget() {
  const std::uint64_t now = wall_ms();
  if (elapsed_ms(budget_.window_start_ms, now) >= kBudgetWindowMs) {
    budget_.window_start_ms = now;
    budget_.used_ms = 0;
    budget_.used_bytes = 0;
  }
}

// Returns at once while both limits have room, otherwise sleeps out the rest of the window. With
// 45 ms used and the window 120 ms old, it sleeps 80 ms. It is called once per pass, before the
// findings, so a pass with many of them can go over the limit.
void ResidentHostLoop::wait_for_budget() {
  tick_budget();
  if (budget_.used_ms < kBudgetLimitMs && budget_.used_bytes < kBudgetLimitBytes) return;
  tick_budget();
  const std::uint64_t since = elapsed_ms(budget_.window_start_ms, wall_ms());
  if (since < kBudgetWindowMs) std::this_thread::sleep_for(std::chrono::milliseconds(kBudgetWindowMs - since));
  tick_budget();
}

// Answers one finding and decides whether it is finished. The watcher's snapshot can bring the
// same finding in every pass, so a settled key is remembered and skipped; an unsettled one is
// tried again when it comes back.
void ResidentHostLoop::handle_finding(const ThreatHit& hit) {
  if (hit.path.empty()) return;
  // Uses the full hit path, so two members of one archive are settled separately although the
  // response acts on the archive both times.
  const std::string key = normalize_hit_path(hit.path);
  if (handled_keys_.contains(key)) return;
  const std::uint64_t started = wall_ms();
  std::uintmax_t size = 0;
  // file_size() answers with an error that tests true on failure; the hit is then charged for time
  // but for no bytes.
  if (platform::file_size(utf8_path(hit.path), size)) size = 0;

  const fs::path outer(utf8_path(outer_hit_path(hit.path)));
  const RespondOutcome outcome = respond_to_detection(outer);
  // Looked at after the response, so it tells whether the file is still in place now.
  const bool outer_exists = metadata_readable(outer);
  const std::string outer_key = normalize_hit_path(outer.string());
  // Recognises a file that already lies in a quarantine set even when this response did not put it
  // there.
  const bool in_set = !outer_key.empty() && in_quarantine_set(quarantine_service().quarantine_root(), outer_key);

  // Tested first: in this mode the file is left for the user to decide, so the hit is queued and
  // never retried.
  if (outcome.detail.starts_with("detect-only")) {
    handled_keys_.insert(key);
    queue_pending_from_hit(context_.runtime_dir, hit);
  } else if (in_set || outcome.quarantined) {
    // Marked as handled even when the count below fails; only the counter and the notice depend on
    // it.
    handled_keys_.insert(key);
    if (count_quarantine(context_.runtime_dir, outer)) {
      context_.quarantines_made->fetch_add(1);
      notify_quarantined(utf8_path(hit.path));
    }
  } else if (outer_exists && !outcome.detection) {
    // The file is still there and the response detected nothing, so there is nothing left to try.
    handled_keys_.insert(key);
  } else {
    std::uint8_t& attempts = hit_attempts_[key];
    // Stops at 255, because one more step would wrap the 8-bit count to 0 and begin the attempts
    // anew.
    if (attempts < 255) ++attempts;
    if (attempts >= kHitAttemptsBeforeGivingUp) {
      handled_keys_.insert(key);
      // After the last attempt, only a file that is still present and still detected is counted as
      // refused and queued. One that has vanished is dropped without an entry.
      if (outcome.detection && outer_exists) {
        context_.quarantines_refused->fetch_add(1);
        queue_pending_from_hit(context_.runtime_dir, hit);
      }
    }
  }

  // A response can outlast the window, so the window is renewed first and the cost is charged to
  // the current one.
  tick_budget();
  budget_.used_ms += elapsed_ms(started, wall_ms());
  budget_.used_bytes += size;
}

// Checks the programs of running processes that lie under a watched root and responds to at most
// four per sweep. The remaining ones are left for a later sweep.
void ResidentHostLoop::sweep_processes() {
  const std::vector<platform::ProcessEntry> processes = platform::process_table().snapshot();
  const std::uint32_t self = platform::process_identity().pid();
  std::vector<fs::path> roots;
  // Roots and programs are both compared in canonical form, so a link leading into or out of a
  // root does not change the answer. A path that cannot be resolved is used as given.
  for (const fs::path& r : context_.watch_roots) roots.push_back(canonical_path(r).value_or(r));
  int responded = 0;
  for (const platform::ProcessEntry& p : processes) {
    if (responded >= kSweepResponses) break;
    if (p.pid == self || p.pid < kLowestSweptPid || !p.image_path || p.image_path->empty()) continue;
    const fs::path exe(utf8_path(*p.image_path));
    // System programs and the product's own files are passed over before anything is classified.
    if (is_under_windows_root(utf8_lossy(*p.image_path)) || is_self_path(exe)) continue;
    const fs::path canonical = canonical_path(exe).value_or(exe);
    const bool inside = std::any_of(roots.begin(), roots.end(),
                                    [&](const fs::path& root) { return components_begin_with(canonical, root); });
    if (!inside || is_system_or_forbidden_path(exe)) continue;
    const auto explicit_hit = classify_respond_target(exe);
    if (!explicit_hit.ok() || !explicit_hit.value()) continue;
    // Read again for each hit, so switching automatic quarantine off takes effect in the middle of
    // a sweep. With it off, nothing is done and the limit is not used up.
    if (load_resident_prefs().background_auto_quarantine) {
      (void)respond_to_detection(exe);
      ++responded;
    }
  }
}

// The order matters: the budget wait comes before the findings that spend it, and the status is
// put together after them.
void ResidentHostLoop::run_pass() {
  (void)dravik::release_abandoned_freezes(context_.runtime_dir / "dravik", freeze_release_control());
  integrity_step();
  wait_for_budget();
  const ResidentWatcherView view = context_.watcher ? context_.watcher() : ResidentWatcherView{};
  for (const ThreatHit& hit : view.findings) handle_finding(hit);

  ResidentStatusInputs in;
  in.watch_roots = context_.watch_roots;
  in.inline_deny_loop = context_.inline_deny_loop;
  // Loaded after the findings were handled, so a refusal from this pass already shows in the
  // status.
  in.quarantine_refused = context_.quarantines_refused->load();
  in.watcher_state = view.state;
  in.files_scanned = view.files_scanned;
  in.auto_quarantine = load_resident_prefs().background_auto_quarantine;
  in.change_attribution = change_attribution_available();
  (void)assemble_resident_status(context_.runtime_dir, in);

  // Raised before the two checks, so passes count from 1 and the periodic work falls on exact
  // multiples.
  ++passes_;
  if (passes_ % kSweepEveryPasses == 0 && !context_.watch_roots.empty()) sweep_processes();
  if (passes_ % kScheduleEveryPasses == 0) (void)start_resident_schedule_pass(context_.runtime_dir);
}

void run_resident_host_loop(ResidentHostContext context) {
  // A stop requested before the thread got going ends it here, before a loop is built or a file
  // written.
  if (context.stop->load()) return;
  platform::name_this_thread(kResidentHostThread);
  ResidentHostLoop loop(std::move(context));
  for (;;) {
    loop.run_pass();
    std::this_thread::sleep_for(std::chrono::milliseconds(kHostLoopTickMs));
    // Read through the loop, because the context was moved into it. A stop is noticed after the
    // current pass and one sleep at the latest.
    if (loop.context().stop->load()) return;
  }
}

}  // namespace velk
