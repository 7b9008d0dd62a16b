/*
 * Tracks which removable and optical drives are present between calls and scans the likely
 * dangerous files on a given drive. A process-wide record under a mutex holds the roots seen last
 * time. Scanning a root first collects candidates, then checks each one, with both phases drawing
 * on the same time budget.
 */
#include "scanning/scan_ext/removable.h"

#include <mutex>
#include <set>
#include <system_error>

#include <velk/platform/clock.h>
#include <velk/platform/system_activity.h>

#include "scanning/av_criteria/scan.h"
#include "scanning/scan_ext/archive/archive.h"
#include "scanning/scan_ext/archive/findings.h"
#include "scanning/scan_ext/scan_ext.h"
#include "scanning/threat_scan/threat_scan.h"
#include "velk/base/strings.h"
#include "velk/platform/folder_walk.h"

namespace velk {
namespace fs = std::filesystem;
using scan_ext::content_unchecked_hit;
using scan_ext::scan_ext_dispatch;
using threat_scan::is_content_scan_extension;
using threat_scan::is_protected_user_library;

namespace {

struct RemovableMemory {
  std::mutex mu;
  std::set<fs::path> previous;
  bool primed = false;
};
RemovableMemory& removable_memory() {
  static RemovableMemory m;
  return m;
}

bool past(std::chrono::steady_clock::time_point deadline) { return platform::clock().monotonic_now() >= deadline; }

// The comparison is exact, so `ext` must already be lower case and without its dot, as
// file_extension_lower returns it.
bool is_candidate_extension(const std::string& ext) {
  if (is_content_scan_extension(ext)) return true;
  for (const char* e : {"so", "dylib", "exe", "dll", "scr", "com", "msi", "elf"}) {
    if (ext == e) return true;
  }
  return false;
}

}  // namespace

// `list` is appended to and its existing entries count towards the file cap. `depth` is the number
// of levels already used up, so the walk gets only the remainder.
void collect_removable_candidates(const fs::path& folder, int depth, std::vector<fs::path>& list,
                                  std::chrono::steady_clock::time_point deadline) {
  if (depth >= kRemovableMaxDepth || list.size() >= kRemovableMaxFiles || past(deadline)) return;
  // Depth first down to the depth cap; links are never followed and a
  // folder that cannot be listed is passed over.
  platform::WalkOptions options;
  // The root itself may be a link, but links found below it are not followed, which keeps the walk
  // from leaving the drive or looping.
  options.root_link = platform::Links::Followed;
  options.links = platform::Links::NotFollowed;
  options.max_depth = static_cast<std::size_t>(kRemovableMaxDepth - depth);
  options.errors = platform::WalkErrors::Skip;
  (void)platform::FolderWalk(folder, options).run([&](const platform::WalkEntry& e) {
    if (list.size() >= kRemovableMaxFiles || past(deadline)) return platform::WalkStep::Stop;
    if (is_protected_user_library(to_lower_ascii(e.path.filename().string()))) return platform::WalkStep::SkipFolder;
    if (e.kind == platform::EntryKind::Regular && is_candidate_extension(file_extension_lower(e.path))) {
      list.push_back(e.path);
    }
    return platform::WalkStep::Continue;
  });
}

std::vector<fs::path> present_removable_roots() {
  std::vector<fs::path> roots;
  for (const platform::PresentDrive& d : platform::system_activity().present_drives()) {
    if (d.kind == platform::DriveKind::Removable || d.kind == platform::DriveKind::Optical) roots.push_back(d.root);
  }
  return roots;
}

// The first call with scanning on only records a baseline and returns nothing, so drives already
// plugged in do not count as new. Turning scanning off clears `primed`, and the next call with it
// on sets a fresh baseline.
std::vector<fs::path> take_new_removable_roots(bool scan_removable) {
  const std::vector<fs::path> present = present_removable_roots();
  const std::set<fs::path> current(present.begin(), present.end());
  RemovableMemory& m = removable_memory();
  std::lock_guard lock(m.mu);
  std::vector<fs::path> fresh;
  if (scan_removable && m.primed) fresh = new_removable_roots(current, m.previous);
  m.previous = current;
  m.primed = scan_removable;
  return fresh;
}

std::vector<ThreatHit> scan_removable_root(const fs::path& root) {
  const auto deadline = platform::clock().monotonic_now() + kRemovableDriveBudget;
  std::vector<fs::path> candidates;
  collect_removable_candidates(root, 0, candidates, deadline);
  std::vector<ThreatHit> hits;
  const ScanExtSettings settings = scan_ext_settings_load();
  for (const fs::path& file : candidates) {
    // The deadline is tested between files only, so one slow file can overrun it; the hits
    // gathered so far are still returned.
    if (past(deadline)) break;
    if (is_scan_excluded(file, settings)) {
      // A skipped or failed file leaves an unchecked entry in the result, so it can be told apart
      // from one scanned without findings.
      hits.push_back(content_unchecked_hit(file, "excluded"));
      continue;
    }
    auto scanned = scan_content(file, 3);
    if (!scanned) {
      hits.push_back(content_unchecked_hit(file, scanned.error()));
    } else {
      for (ThreatHit& h : scanned.value()) hits.push_back(std::move(h));
    }
    for (ThreatHit& h : scan_ext_dispatch(file)) hits.push_back(std::move(h));
  }
  return hits;
}

namespace testing {
void reset_removable_memory() {
  RemovableMemory& m = removable_memory();
  std::lock_guard lock(m.mu);
  m.previous.clear();
  m.primed = false;
}
}  // namespace testing

}  // namespace velk
