/*
 * Runs one background pass of five steps in a fixed order: daily sweep, definition sync, threat
 * check, new removable drives and process memory. A start sets the running mark and hands the pass
 * to a detached thread, which clears the mark at the end. The timed steps record their new time
 * before the work begins, so work that fails waits for the next interval. Findings are queued as
 * pending hits; those of the threat check and the removable drives may go to the auto-respond
 * decision first. Tests can replace the outside work through ScheduleSteps.
 */
#include "scanning/scan_ext/schedule_pass.h"

#include <cstdio>
#include <system_error>
#include <thread>

#include <velk/platform/build_target.h>
#include <velk/platform/thread_name.h>

#include "bridge/definition_sync/definition_sync.h"
#include "protection/resident/pending_hits.h"
#include "protection/resident/resident_bootstrap.h"
#include "scanning/av_criteria/respond.h"
#include "scanning/av_criteria/scan.h"
#include "scanning/scan_ext/memory.h"
#include "scanning/scan_ext/removable.h"
#include "scanning/scan_ext/scan_ext.h"
#include "scanning/scan_ext/settings_store.h"
#include "scanning/threat_scan/threat_scan.h"
#include "support/clock.h"
#include "support/files.h"
#include "velk/base/paths.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"
#include "velk/platform/folder_walk.h"

namespace velk {
namespace fs = std::filesystem;
using threat_scan::threat_check_run;

namespace {

constexpr FullScanLimits kSweepLimits{20'000, 600, 24};

class ProductSteps final : public ScheduleSteps {
 public:
  std::vector<fs::path> drive_roots() override { return existing_drive_roots(); }
  void definition_sync(const fs::path& runtime_dir) override { definition_sync_scheduled(runtime_dir); }
  ThreatScanReport threat_check() override { return threat_check_run(); }
};

ScheduleSteps& steps() { return service<ScheduleSteps>(); }

// A `since` in the future gives 0. Plain unsigned subtraction would wrap: now 100 and since 160
// would give a huge number and make the step due.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t since) { return now > since ? now - since : 0; }

void queue_hit(const fs::path& runtime_dir, std::string path, std::string rule, std::string family,
               std::optional<std::string> author, const std::string& detected_at) {
  (void)pending_hit_append(runtime_dir,
                           {std::move(path), std::move(rule), std::move(family), std::move(author), detected_at});
}

void queue_hits(const fs::path& runtime_dir, const std::vector<ThreatHit>& hits, const std::string& detected_at) {
  for (const ThreatHit& h : hits) queue_hit(runtime_dir, h.path, h.rule, h.family, h.rule_author, detected_at);
}

// With background auto-quarantine each hit goes to the auto-respond
// decision; a hit the decision did not quarantine is queued all the same,
// so that no finding vanishes.
void answer_hits(const fs::path& runtime_dir, const std::vector<ThreatHit>& hits, const std::string& detected_at) {
  if (!load_resident_prefs().background_auto_quarantine) {
    queue_hits(runtime_dir, hits, detected_at);
    return;
  }
  for (const ThreatHit& h : hits) {
    // The decision works on a file, so it gets the archive's path, while the queued hit keeps the
    // full path with the member's name.
    if (!respond_to_detection(detection_path(h)).quarantined)
      queue_hit(runtime_dir, h.path, h.rule, h.family, h.rule_author, detected_at);
  }
}

void daily_sweep(const fs::path& runtime_dir) {
  const std::uint64_t now = unix_now_secs();
  const fs::path stamp_file = runtime_dir / kSweepStampFile;
  std::optional<std::uint64_t> stamp;
  if (auto text = read_file_bounded(stamp_file, 4096)) stamp = parse_sweep_stamp(*text);
  // A missing or malformed stamp starts the interval now, so the first sweep comes a day later.
  if (!stamp) {
    (void)atomic_write(stamp_file, std::to_string(now));
    return;
  }
  // At exactly 86,400 seconds the sweep is due. The new stamp is written before the walk, so a
  // walk that throws is not started again by the very next pass.
  if (elapsed(now, *stamp) < kSweepIntervalSecs) return;
  (void)atomic_write(stamp_file, std::to_string(now));
  const FullScanReport report = full_scan_walk(steps().drive_roots(), kSweepLimits);
  std::fprintf(stderr, "%s%s\n", kFullScanLinePrefix, report.summary.c_str());
  const std::string detected_at = now_rfc3339(0, true);
  for (const FullScanDetection& d : report.left_in_place) {
    queue_hit(runtime_dir, d.path, d.rule, d.family, d.rule_author, detected_at);
  }
}

void scheduled_threat_check(const fs::path& runtime_dir) {
  const std::uint64_t now = unix_now_secs();
  bool due = false;
  // The due test and the new stamp share one settings lock, so a choice the user saves at the same
  // moment is not overwritten.
  auto saved = scan_ext_settings_change_if([&](ScanExtSettings& s) {
    if (s.schedule == ScanSchedule::Off) return false;
    const std::uint64_t interval = s.schedule == ScanSchedule::Daily ? kDailyIntervalSecs : kWeeklyIntervalSecs;
    if (s.last_scan_unix && elapsed(now, *s.last_scan_unix) < interval) return false;
    // Without an earlier time this run only starts the clock: the stamp is saved but `due` stays
    // false.
    due = s.last_scan_unix.has_value();
    s.last_scan_unix = now;
    return true;
  });
  // The check needs a saved stamp. Running it after a failed save would repeat it on each pass
  // until a save succeeds.
  if (!saved || !saved.value() || !due) return;
  const ThreatScanReport report = steps().threat_check();
  answer_hits(runtime_dir, report.hits, report.scanned_at);
}

void removable_drives(const fs::path& runtime_dir) {
  const bool scan_removable = scan_ext_settings_load().scan_removable;
  // Called even while the setting is off, so that drives inserted meanwhile count as seen and are
  // not scanned as new once it is switched on.
  for (const fs::path& root : take_new_removable_roots(scan_removable)) {
    const std::vector<ThreatHit> hits = scan_removable_root(root);
    answer_hits(runtime_dir, hits, now_rfc3339(0, true));
  }
}

void process_memory(const fs::path& runtime_dir) {
  if (!scan_ext_settings_load().memory_scan) return;
  // Asked only after the setting, because a true answer records the time and would use up the
  // interval without a scan.
  if (!memory_scan_due()) return;
  const std::vector<ThreatHit> hits = scan_user_process_memory();
  // A memory label names no file that could be quarantined, so these hits go straight to the
  // queue.
  queue_hits(runtime_dir, hits, now_rfc3339(0, true));
}

template <class Step>
void absorbing(Step&& step) {
  try {
    step();
  } catch (const std::exception&) {
    // A failing step never stops the later ones.
  }
}

}  // namespace

template <>
ScheduleSteps& default_service<ScheduleSteps>() {
  static ProductSteps s;
  return s;
}

std::atomic<bool>& resident_schedule_running() {
  static std::atomic<bool> running{false};
  return running;
}

bool start_resident_schedule_pass(const fs::path& runtime_dir) {
  bool expected = false;
  // Tests and sets in one atomic step, so of two simultaneous callers only one starts a pass.
  if (!resident_schedule_running().compare_exchange_strong(expected, true)) return false;
  try {
    // The detached thread can outlive the caller, so it holds its own copy of the path.
    std::thread([runtime_dir] {
      platform::name_this_thread(kResidentScheduleThread);
      resident_schedule_pass(runtime_dir);
    }).detach();
    return true;
  } catch (const std::system_error&) {
    // No thread was started, so nothing else would clear the mark and later starts would be
    // refused.
    resident_schedule_running().store(false);
    return false;
  }
}

void resident_schedule_pass(const fs::path& runtime_dir) {
  absorbing([&] { daily_sweep(runtime_dir); });
  absorbing([&] { steps().definition_sync(runtime_dir); });
  absorbing([&] { scheduled_threat_check(runtime_dir); });
  absorbing([&] { removable_drives(runtime_dir); });
  absorbing([&] { process_memory(runtime_dir); });
  // Must stay last: cleared earlier, the mark would let a second pass start beside this one.
  resident_schedule_running().store(false);
}

std::optional<std::uint64_t> parse_sweep_stamp(std::string_view text) {
  std::string_view t = trim_ascii(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (!is_ascii_digit(c)) return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Refuses before v * 10 + d can overflow. With v = 1844674407370955161, d = 5 gives exactly
    // UINT64_MAX and passes, while d = 6 lowers the bound to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::vector<fs::path> existing_drive_roots() {
  if (platform::build_target().os != "windows") return {fs::path("/")};
  std::vector<fs::path> roots;
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    const fs::path root(utf8_path(std::string(1, letter) + ":\\"));
    if (platform::kind(root, platform::Links::Followed) == platform::EntryKind::Folder) roots.push_back(root);
  }
  if (roots.empty()) roots.emplace_back("C:\\");
  return roots;
}

fs::path detection_path(const ThreatHit& hit) {
  std::string_view p = hit.path;
  // The first separator ends the outermost archive's name: "a.zip > b.zip > c.exe" gives a.zip.
  const std::size_t cut = p.find(" > ");
  if (cut != std::string_view::npos) p = p.substr(0, cut);
  return utf8_path(trim_white_space(p));
}

}  // namespace velk
