/*
 * Finds the large items directly inside three folders of the user's home, and puts the number of
 * running processes into a metrics sample. space_lens_capped takes the roots in order, has
 * entry_bytes size each entry, keeps the large ones until the list is full and sorts only
 * afterwards, so root order decides which items get in. refresh_process_count shares nothing with
 * that scan.
 */
#include "maintenance/session_metrics/session_metrics.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <filesystem>

#include "maintenance/session_metrics/capped_dir_size.h"
#include "support/clock.h"
#include "support/env.h"
#include "velk/base/paths.h"
#include "velk/base/text.h"
#include "velk/platform/clock.h"
#include "velk/platform/file_ops.h"
#include "velk/platform/system_info.h"

namespace velk::maintenance {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxItems = 24;
constexpr std::chrono::seconds kFolderDeadline{5};
constexpr std::uint64_t kFolderBudget = 4000;
constexpr double kGiB = 1073741824.0;
constexpr double kSmallestGb = 0.05;

fs::path home_folder() {
  if (auto v = env_value("USERPROFILE")) return utf8_path(*v);
  if (auto v = env_value("HOME")) return utf8_path(*v);
  return {};
}

// The bytes of one entry directly under a root: a real folder walked within
// its own deadline and budget, anything else as the listing reports it.
std::uint64_t entry_bytes(const fs::path& path, const platform::ListedEntry& e) {
  if (e.kind != platform::EntryKind::Folder) return e.size;
  std::uint64_t budget = kFolderBudget;
  return capped_dir_size(path, platform::clock().monotonic_now() + kFolderDeadline, budget);
}

}  // namespace

SpaceLensReport space_lens_capped() {
  static constexpr std::array<std::string_view, 3> kRoots = {"Downloads", "Desktop", "Documents"};
  const fs::path home = home_folder();
  SpaceLensReport report;
  for (const std::string_view root : kRoots) {
    if (report.entries.size() >= kMaxItems) break;
    // With no home folder the roots are relative to the current directory.
    const fs::path folder = home.empty() ? fs::path(root) : home / root;
    platform::list_folder(folder, platform::ListFolderLink::Follow, [&](const platform::ListedEntry& e) {
      if (report.entries.size() >= kMaxItems) return false;
      const fs::path path = folder / e.name;
      const double gb = static_cast<double>(entry_bytes(path, e)) / kGiB;
      // The unrounded size is compared: 0.0499 GB is dropped although it would round to 0.05. A
      // dropped folder was still walked, so the cap of 24 bounds the results, not the walks.
      if (gb < kSmallestGb) return true;
      report.entries.push_back(SpaceLensEntry{utf8_lossy(path_utf8(e.name)), utf8_lossy(path_utf8(path)),
                                              std::round(gb * 100.0) / 100.0, std::string(root)});
      return true;
    });
  }
  // Rounded sizes are compared, so 1.001 and 1.004 GB tie at 1.0 and stay in the order found.
  std::stable_sort(report.entries.begin(), report.entries.end(),
                   [](const SpaceLensEntry& a, const SpaceLensEntry& b) { return a.sizeGb > b.sizeGb; });
  report.note = std::string(kSpaceLensNote);
  report.scannedAt = now_rfc3339_exact();
  return report;
}

void refresh_process_count(SessionMetrics& sample) {
  const std::size_t n = platform::system_info().snapshot().processes.size();
  // Clamping before the cast keeps an oversized count at the maximum instead of wrapping.
  sample.processCount = static_cast<std::uint32_t>(std::min<std::size_t>(n, UINT32_MAX));
}

}  // namespace velk::maintenance
