// The storage cleanup: a read-only catalogue of regenerable locations
// (temporary folders, browser, Explorer, Delivery Optimization and npm
// caches, incomplete downloads) with the items worth reclaiming, the three
// operating-system cleanups that cannot be undone, and the walks they share
// with the uninstaller.
//
// Every walk is bounded by a file budget, so sizes of very large trees are
// lower bounds. No walk counts or follows a symbolic link or junction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velk/base/json/codec.h"
#include "velk/base/json/writer.h"
#include "velk/base/result.h"
#include "support/records/results.h"
#include "shell/process_runner/script_catalogue.h"

namespace velk::care {

// One file or folder worth reclaiming.
struct CleanupItem {
  std::string path;
  std::string label;
  std::string category;
  std::uint64_t sizeBytes = 0;
  bool operator==(const CleanupItem&) const = default;
};

struct CleanupCategory {
  std::string id;
  std::string label;
  std::uint64_t sizeBytes = 0;
  std::vector<CleanupItem> items;
  std::string note;
  bool operator==(const CleanupCategory&) const = default;
};

// One of the three cleanups that cannot be undone.
struct IrreversibleAction {
  std::string id;
  std::string title;
  std::string detail;
  std::uint64_t sizeBytes = 0;
  std::string honestLabel;
  bool operator==(const IrreversibleAction&) const = default;
};

struct CleanupScanResult {
  std::vector<CleanupCategory> categories;
  std::uint64_t totalBytes = 0;
  std::string note;
  std::string scannedAt;
  std::vector<IrreversibleAction> irreversible;
  bool operator==(const CleanupScanResult&) const = default;
};

// One path the uninstaller proposes; written as a list under the key its
// enclosing record gives (serialize_reclaim_items).
struct ReclaimItem {
  std::string path;
  std::uint64_t sizeBytes = 0;
  std::string attribution;
  std::string why;
  bool operator==(const ReclaimItem&) const = default;
};

inline constexpr std::string_view kCleanupNote =
    "Conservative total = sum of quarantinable whitelist items only. Reclaim moves to "
    "%LOCALAPPDATA%\\OSTEL\\Quarantine (restorable). Irreversible OS-managed actions (Recycle Bin / DISM "
    "component cleanup / SoftwareDistribution\\Download) are listed separately \xE2\x80\x94 those are NOT "
    "restorable and are excluded from the 'everything restorable' quarantine promise when used.";
inline constexpr std::string_view kCleanupWorkerFailedNote = "Cleanup scan worker failed.";

inline constexpr std::uint64_t kMiB = 1'048'576;
// Files one call of list_large_children examines over all its children,
// and per child.
inline constexpr std::uint64_t kLargeChildrenBudget = 200'000;
inline constexpr std::uint64_t kLargeChildFiles = 8'000;

// ---- Shared walks ----------------------------------------------------------

// Adds the size of the file or folder tree at `path` to `total`, counting
// each file in `count`, and descends no further once `count` reaches
// `budget`. Links and junctions are neither counted nor followed; folders
// add no size and do not count; what cannot be read adds 0.
void budgeted_tree_size(const std::filesystem::path& path, std::uint64_t& total, std::uint64_t& count,
                        std::uint64_t budget);

// The Windows folder as text: the platform's (never the environment's),
// "C:\Windows" when the platform gives none.
std::string windows_dir();

// The Windows folder joined with the "\"-separated `relative`, as a native
// path; nothing when the Windows folder is no absolute native path here (it
// then names no folder at all).
std::optional<std::filesystem::path> windows_subfolder(std::string_view relative);
// The same location as display text: the native path when there is one,
// else the Windows text.
std::string windows_subfolder_text(std::string_view relative);

// `base` joined with the "\"-separated `relative`, component by component.
std::filesystem::path join_components(std::filesystem::path base, std::string_view relative);

// The large (at least 1 MiB) top-level children of `folder`, largest first,
// at most `item_limit` of them, the program's own "OSTEL" folder skipped.
// One call examines at most kLargeChildrenBudget files over all children,
// kLargeChildFiles for any one, and stops once that budget is spent.
std::vector<CleanupItem> list_large_children(const std::filesystem::path& folder, std::string_view category_id,
                                             std::string_view label_prefix, std::size_t item_limit);

// One fixed location sized as a whole (a folder with a budget of 12,000
// files); an item only when the size reaches `threshold`.
std::optional<CleanupItem> sized_target_item(std::string_view category_id, std::string_view label,
                                             const std::filesystem::path& path, std::uint64_t threshold);

CleanupCategory make_cleanup_category(std::string_view id, std::string_view label, std::vector<CleanupItem> items,
                                      std::string_view note);
// Appends `category` only when its size is not 0.
void push_if_nonzero(std::vector<CleanupCategory>& list, CleanupCategory category);

// The blocking catalogue: every location measured, nothing changed.
CleanupScanResult cleanup_catalogue_windows();

// The result a failed scan worker answers.
CleanupScanResult cleanup_scan_failure_result();

// Compact JSON of the result, keys in declared order.
Result<std::string> serialize_cleanup_categories(const CleanupScanResult& result);
// Writes `key` and the list of `items` into the object `w` is writing.
void serialize_reclaim_items(std::string_view key, const std::vector<ReclaimItem>& items, json::Writer& w);

// ---- The irreversible cleanups ----------------------------------------------

inline constexpr std::string_view kEmptyRecycleBin = "empty_recycle_bin";
inline constexpr std::string_view kDismComponentCleanup = "dism_component_cleanup";
inline constexpr std::string_view kPurgeWuDownload = "purge_wu_download";
// Entries one run of the download purge handles.
inline constexpr std::size_t kPurgeEntriesPerRun = 2'000;

// "IRREVERSIBLE: " cleanups, each with its ActionResult; the gate is the
// caller's (cleanup_irreversible_run).
ActionResult empty_recycle_bin();
// The PowerShell scripts of the irreversible actions (the script catalogue's table).
ScriptTable irreversible_scripts();
ActionResult dism_component_cleanup();
// Deletes at most kPurgeEntriesPerRun entries of the Windows Update download
// folder. A link or junction is removed as the link itself; the walk and
// the deletes go through folder handles that never follow a link.
ActionResult purge_wu_download();
// The action named by `action_id` (compared exactly), or the unknown-action
// answer.
ActionResult run_irreversible_action(std::string_view action_id);

}  // namespace velk::care

template <>
struct velk::json::RecordShape<velk::care::CleanupItem> {
  static constexpr std::string_view name = "CleanupItem";
  static constexpr auto fields = std::tuple{
      field("path", &velk::care::CleanupItem::path), field("label", &velk::care::CleanupItem::label),
      field("category", &velk::care::CleanupItem::category), field("sizeBytes", &velk::care::CleanupItem::sizeBytes)};
};

template <>
struct velk::json::RecordShape<velk::care::CleanupCategory> {
  static constexpr std::string_view name = "CleanupCategory";
  static constexpr auto fields = std::tuple{
      field("id", &velk::care::CleanupCategory::id), field("label", &velk::care::CleanupCategory::label),
      field("sizeBytes", &velk::care::CleanupCategory::sizeBytes),
      field("items", &velk::care::CleanupCategory::items), field("note", &velk::care::CleanupCategory::note)};
};

template <>
struct velk::json::RecordShape<velk::care::IrreversibleAction> {
  static constexpr std::string_view name = "IrreversibleAction";
  static constexpr auto fields = std::tuple{
      field("id", &velk::care::IrreversibleAction::id), field("title", &velk::care::IrreversibleAction::title),
      field("detail", &velk::care::IrreversibleAction::detail),
      field("sizeBytes", &velk::care::IrreversibleAction::sizeBytes),
      field("honestLabel", &velk::care::IrreversibleAction::honestLabel)};
};

template <>
struct velk::json::RecordShape<velk::care::CleanupScanResult> {
  static constexpr std::string_view name = "CleanupScanResult";
  static constexpr auto fields = std::tuple{
      field("categories", &velk::care::CleanupScanResult::categories),
      field("totalBytes", &velk::care::CleanupScanResult::totalBytes),
      field("note", &velk::care::CleanupScanResult::note),
      field("scannedAt", &velk::care::CleanupScanResult::scannedAt),
      field("irreversible", &velk::care::CleanupScanResult::irreversible)};
};

template <>
struct velk::json::RecordShape<velk::care::ReclaimItem> {
  static constexpr std::string_view name = "ReclaimItem";
  static constexpr auto fields = std::tuple{
      field("path", &velk::care::ReclaimItem::path), field("sizeBytes", &velk::care::ReclaimItem::sizeBytes),
      field("attribution", &velk::care::ReclaimItem::attribution), field("why", &velk::care::ReclaimItem::why)};
};
