/*
 * Proposes top-level entries of ProgramData and LocalAppData that no installed application seems
 * to own. find_orphan_folders hands the software inventory and the current time to
 * orphan_scan_from, which turns application names into lower-case tokens, lists each root, and
 * keeps what passes the name checks and the size floor. The cheap name checks run first, so trees
 * are measured only for entries still in question. The roots come from environment variables, so a
 * result depends on those as well as on the arguments.
 */
#include <algorithm>
#include <array>
#include <filesystem>
#include <unordered_set>
#include <utility>

#include "care/uninstaller/plan.h"
#include "support/clock.h"
#include "support/env.h"
#include "velk/base/paths.h"
#include "velk/base/text.h"
#include "velk/platform/file_ops.h"

namespace velk::care {

namespace fs = std::filesystem;

namespace {

struct OrphanRoot {
  std::string_view variable;
  std::string_view label;
};
constexpr std::array<OrphanRoot, 2> kOrphanRoots = {{{"ProgramData", "ProgramData"}, {"LOCALAPPDATA", "LocalAppData"}}};

// Compares by prefix, so "temp" also covers "templates". The uninstall plan compares the whole
// name with the same list instead.
bool shared_name(std::string_view name_lower) {
  const auto& shared = shared_folder_names();
  return std::any_of(shared.begin(), shared.end(), [&](std::string_view word) { return name_lower.starts_with(word); });
}

// Either text may contain the other: token "alpha editor" claims the folder "alpha", and token
// "alpha" claims "alpha editor data". An empty name would be found in any token, so the caller
// drops it first.
bool claimed(const std::unordered_set<std::string>& tokens, std::string_view name_lower) {
  return std::any_of(tokens.begin(), tokens.end(), [&](const std::string& token) {
    return name_lower.find(token) != std::string_view::npos || std::string_view(token).find(name_lower) != std::string_view::npos;
  });
}

}  // namespace

OrphanScan orphan_scan_from(const SoftwareOverview& inventory, std::string scanned_at) {
  OrphanScan scan;
  scan.scannedAt = std::move(scanned_at);
  // With no application list the inventory failed: every folder would look
  // unclaimed, so nothing is proposed.
  if (inventory.apps.empty() && inventory.discoveryError) {
    scan.note = std::string(kOrphanScanSkippedPrefix) + *inventory.discoveryError;
    return scan;
  }
  std::unordered_set<std::string> tokens;
  for (const InstalledApp& app : inventory.apps) {
    for (const std::string& token : app_match_tokens(app.name)) tokens.insert(to_lower_full(token));
  }
  for (const OrphanRoot& root : kOrphanRoots) {
    const std::optional<std::string> value = env_value(root.variable);
    if (!value || value->empty() || !platform::is_local_absolute_path(*value)) continue;
    const fs::path folder = utf8_path(*value);
    std::vector<platform::ListedEntry> entries;
    platform::list_folder(folder, platform::ListFolderLink::Follow, [&](const platform::ListedEntry& entry) {
      entries.push_back(entry);
      // The cap counts entries as listed, before any filter, so skipped names use it up too.
      return entries.size() < kOrphanEntriesPerRoot;
    });
    for (const platform::ListedEntry& entry : entries) {
      const std::string name = utf8_lossy(path_utf8(entry.name));
      const std::string name_lower = to_lower_full(name);
      if (shared_name(name_lower)) continue;
      if (name.empty() || name.starts_with('.') || name.size() < 3) continue;
      if (claimed(tokens, name_lower)) continue;
      std::uint64_t size = entry.size;
      if (entry.kind == platform::EntryKind::Folder || entry.kind == platform::EntryKind::Link) {
        // The listed size is replaced by that of the tree, for links as well as for folders.
        size = 0;
        std::uint64_t count = 0;
        budgeted_tree_size(folder / entry.name, size, count, kOrphanFolderFiles);
      }
      // Also drops entries whose size came out as zero.
      if (size < kMiB) continue;
      scan.orphans.push_back(ReclaimItem{
          path_utf8(folder / entry.name), size, std::string(root.label) + "\\" + name,
          "Top-level " + std::string(root.label) +
              " folder with no matching installed DisplayName/AppX (heuristic \xE2\x80\x94 review carefully)."});
    }
  }
  // Sorting has to precede the cut below, so that the smallest candidates are the ones lost.
  std::stable_sort(scan.orphans.begin(), scan.orphans.end(),
                   [](const ReclaimItem& a, const ReclaimItem& b) { return a.sizeBytes > b.sizeBytes; });
  if (scan.orphans.size() > kOrphanCandidates) scan.orphans.resize(kOrphanCandidates);
  scan.note = std::string(kOrphanNote);
  return scan;
}

OrphanScan find_orphan_folders() { return orphan_scan_from(installed_software_inventory(), now_rfc3339_exact()); }

OrphanScan orphan_scan_failed() { return OrphanScan{{}, std::string(kOrphanScanFailedNote), now_rfc3339_exact()}; }

}  // namespace velk::care
