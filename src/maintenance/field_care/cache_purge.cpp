#include "maintenance/field_care/cache_purge.h"

#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <velk/platform/file_ops.h>
#include <velk/platform/folder_walk.h>
#include <velk/platform/folders.h>

#include "quarantine/path_guard/path_guard.h"
#include "support/env.h"
#include "support/path_within.h"
#include "support/paths.h"
#include "velk/base/paths.h"

namespace velk::maintenance {

namespace fs = std::filesystem;

namespace {

constexpr double kPurgeMinMb = 100;
constexpr std::size_t kPurgeMaxTargets = 5;

// The folder as the file system resolves it, as far as it exists.
fs::path resolved(const fs::path& p) {
  fs::path r;
  return platform::weakly_canonical(p, r) ? p.lexically_normal() : r;
}

// The product's own folders, and the ones that hold the user's data, that a
// purge target must neither be nor hold.
std::vector<fs::path> kept_folders() {
  std::vector<fs::path> out = {paths::quarantine_root(), paths::ledger_root(), paths::trends_root(),
                               paths::maintenance_root(), paths::resident_runtime_folder()};
  if (auto local = env_text("LOCALAPPDATA"); local && !local->empty()) out.push_back(utf8_path(*local));
  out.push_back(platform::folders().get(platform::KnownFolder::LocalAppData));
  if (fs::path home = paths::user_home_dir(); !home.empty()) out.push_back(home);
  return out;
}

}  // namespace

std::optional<std::string> cache_folder_refusal(const fs::path& folder) {
  static constexpr std::string_view kRefused = "refused \u2014 not a removable cache folder";
  if (folder.empty() || !folder.is_absolute()) return std::string(kRefused);
  platform::EntryKind kind = platform::EntryKind::Missing;
  if (platform::entry_kind(folder, kind) || kind != platform::EntryKind::Folder) return std::string(kRefused);
  const fs::path real = resolved(folder);
  if (quarantine::is_protected_path(folder.string()) || quarantine::is_protected_path(real.string())) {
    return std::string(kRefused);
  }
  if (!real.has_relative_path()) return std::string(kRefused);  // a drive root
  for (const fs::path& kept : kept_folders()) {
    if (kept.empty()) continue;
    // The target is that folder or a folder above it.
    fs::path absolute = kept;
    if (!kept.is_absolute() && platform::absolute(kept, absolute)) absolute.clear();
    if (path_within(resolved(absolute), real)) return std::string(kRefused);
  }
  return std::nullopt;
}

namespace {

// Empties one folder; the first failure as "{path}: {error}".
std::optional<std::string> empty_folder(const PurgeTarget& target) {
  const fs::path folder = utf8_path(target.path);
  if (auto refusal = cache_folder_refusal(folder)) return fmt::format("{}: {}", target.path, *refusal);
  platform::OpenedDir dir = platform::open_dir_nofollow(folder);
  if (!dir.ok()) return fmt::format("{}: {}", target.path, dir.error.message());
  std::vector<platform::ListedEntry> entries;
  if (auto ec = platform::list_dir_at(dir.dir, entries)) return fmt::format("{}: {}", target.path, ec.message());
  for (const platform::ListedEntry& e : entries) {
    // A folder with everything below it, anything else (a link too) as itself.
    if (auto ec = platform::remove_tree_at(dir.dir, e.name)) return fmt::format("{}: {}", target.path, ec.message());
  }
  return std::nullopt;
}

}  // namespace

PurgeOutcome purge_large_caches(const std::vector<PurgeTarget>& targets) {
  std::vector<const PurgeTarget*> kept;
  for (const PurgeTarget& t : targets) {
    if (t.sizeMb >= kPurgeMinMb && kept.size() < kPurgeMaxTargets) kept.push_back(&t);
  }
  if (kept.empty()) return {"ok", "No user caches \u2265100 MB found to purge safely."};
  double total_mb = 0;
  std::vector<std::string> errors;
  for (const PurgeTarget* t : kept) {
    total_mb += t->sizeMb;
    if (auto error = empty_folder(*t)) errors.push_back(std::move(*error));
  }
  if (!errors.empty()) return {"fail", "Partial purge. " + fmt::format("{}", fmt::join(errors, "; "))};
  return {"ok", fmt::format("Purged {} large cache folder(s), ~{:.0f} MB.", kept.size(), total_mb)};
}

}  // namespace velk::maintenance
