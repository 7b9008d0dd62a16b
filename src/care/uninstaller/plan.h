// The second phase of an uninstall: what an application is likely to have
// left behind (its install folder, folders of the program and data roots
// named like it, its scheduled tasks and services), and the top-level
// folders of ProgramData and Local AppData that no installed application
// claims. Both only propose: reclaiming moves the chosen paths into a
// quarantine set, and task and service rows are advice, never paths.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "care/cleanup/cleanup.h"
#include "care/software/software.h"
#include "shell/process_runner/powershell_runner.h"
#include "support/records/results.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"
#include "shell/process_runner/script_catalogue.h"

namespace velk::care {

// What a lookup script prints for one application.
struct Meta {
  std::optional<std::string> Name;
  std::optional<std::string> Publisher;
  std::optional<std::string> InstallLocation;
  std::optional<std::string> Error;
  bool operator==(const Meta&) const = default;
};

// One row of the scheduled-task query and of the service query.
struct TaskRow {
  std::optional<std::string> TaskPath;
  std::optional<std::string> TaskName;
  bool operator==(const TaskRow&) const = default;
};
struct ServiceRow {
  std::optional<std::string> Name;
  std::optional<std::string> DisplayName;
  std::optional<std::string> PathName;
  bool operator==(const ServiceRow&) const = default;
};

struct UninstallPlan {
  std::string appPath;
  std::string bundleId;
  std::string appName;
  std::vector<ReclaimItem> leftovers;
  std::uint64_t totalBytes = 0;
  std::string note;
  bool operator==(const UninstallPlan&) const = default;
};

struct OrphanScan {
  std::vector<ReclaimItem> orphans;
  std::string note;
  std::string scannedAt;
  bool operator==(const OrphanScan&) const = default;
};

inline constexpr std::string_view kPlanNote =
    "Two-phase Windows uninstall: (1) Run vendor QuietUninstall / Remove-AppxPackage from Software Manager or the "
    "Run uninstall button; (2) select file leftovers here and quarantine. Paths starting with service: or task: "
    "are advisory only and are skipped by quarantine.";
inline constexpr std::string_view kOrphanNote =
    "Heuristic only \xE2\x80\x94 review before reclaim. System / vendor folders excluded. Never Win32_Product.";
inline constexpr std::string_view kOrphanScanFailedNote = "Orphan scan failed.";
inline constexpr std::string_view kOrphanScanSkippedPrefix =
    "Orphan scan skipped \xE2\x80\x94 installed-software inventory failed: ";

inline constexpr std::size_t kPlanEntriesPerRoot = 12;
inline constexpr std::uint64_t kPlanFolderFiles = 6'000;
inline constexpr std::size_t kAdvisoryRows = 15;
inline constexpr std::size_t kPlanLeftovers = 80;
inline constexpr std::size_t kOrphanEntriesPerRoot = 120;
inline constexpr std::uint64_t kOrphanFolderFiles = 3'000;
inline constexpr std::size_t kOrphanCandidates = 40;

// The lookup and query scripts, each run with one named argument.
extern const std::string_view kRegistryMetaScript;  // $Key
extern const std::string_view kAppxMetaScript;      // $Full
extern const std::string_view kTaskQueryScript;     // $Needle
extern const std::string_view kServiceQueryScript;  // $Needle

// The names shared folders go by (lower case). The orphan scan leaves out
// every entry whose lower-case name begins with one; the plan, which serves
// one named application, only those whose name is one.
const std::vector<std::string_view>& shared_folder_names();

// The match tokens of an application name: the name with every character
// that is not a letter or digit made a blank, its first word when longer than
// three bytes, and the name without blanks; sorted byte-wise, each once.
// A trailing " (Store)" is not part of the name.
std::vector<std::string> app_match_tokens(std::string_view name);

// Appends `path` to `list` as a leftover of `attribution` when it exists, is
// not listed yet, and lies in no system folder and not in the quarantine;
// its size is the file budget's share of its tree.
void push_leftover_item(std::vector<ReclaimItem>& list, const std::filesystem::path& path, std::string_view why,
                        std::string_view attribution);

// Runs `script` with the one argument `$name` = `value` in the PowerShell
// envelope and reads the printed object as a Meta.
Result<Meta> run_lookup_script(std::string_view script, std::string_view name, std::string_view value,
                               std::uint64_t timeout_secs);

// The advisory rows of a query's answer: the {"Rows": [...]} envelope or a
// bare array of rows; anything else, a row that does not decode or a failed
// run gives none.
std::vector<TaskRow> task_rows(const Result<JsonValue>& answer);
std::vector<ServiceRow> service_rows(const Result<JsonValue>& answer);

// The program file of a service's image path ("PathName"): the quoted text
// of a path that begins with a double quote (none without its closing one),
// else the first word with surrounding double quotes removed.
std::optional<std::string> service_image_path(std::string_view path_name);

// The plan for the application the inventory identified as `app_path`
// ("reg:…", "appx:…" or a bare registry key). It never fails: lookups that
// fail are folded in, and a registry entry that cannot be read proposes
// nothing at all.
UninstallPlan uninstall_plan(std::string_view app_path);

// The entries of `paths` that name files: "service:" and "task:" rows are
// advice and are left out.
std::vector<std::string> reclaimable_paths(const std::vector<std::string>& paths);

// Moves the file entries of `paths` into one quarantine set.
ReclaimResult reclaim_leftovers(const std::vector<std::string>& paths);

// The large top-level entries of ProgramData and Local AppData that no
// application of `inventory` claims, as of `scanned_at`. An inventory that
// failed claims nothing it could trust, so then nothing is proposed.
OrphanScan orphan_scan_from(const SoftwareOverview& inventory, std::string scanned_at);

// The orphan scan over this machine's inventory (blocking).
OrphanScan find_orphan_folders();

// The answer when the scan task could not be collected.
OrphanScan orphan_scan_failed();

// The PowerShell scripts of this module (the script catalogue's table).
ScriptTable uninstaller_plan_scripts();

}  // namespace velk::care

template <>
struct velk::json::RecordShape<velk::care::Meta> {
  static constexpr std::string_view name = "Meta";
  static constexpr auto fields = std::tuple{
      optional_field("Name", &velk::care::Meta::Name), optional_field("Publisher", &velk::care::Meta::Publisher),
      optional_field("InstallLocation", &velk::care::Meta::InstallLocation),
      optional_field("Error", &velk::care::Meta::Error)};
};

template <>
struct velk::json::RecordShape<velk::care::TaskRow> {
  static constexpr std::string_view name = "TaskRow";
  static constexpr auto fields = std::tuple{optional_field("TaskPath", &velk::care::TaskRow::TaskPath),
                                            optional_field("TaskName", &velk::care::TaskRow::TaskName)};
};

template <>
struct velk::json::RecordShape<velk::care::ServiceRow> {
  static constexpr std::string_view name = "ServiceRow";
  static constexpr auto fields = std::tuple{optional_field("Name", &velk::care::ServiceRow::Name),
                                            optional_field("DisplayName", &velk::care::ServiceRow::DisplayName),
                                            optional_field("PathName", &velk::care::ServiceRow::PathName)};
};

template <>
struct velk::json::RecordShape<velk::care::UninstallPlan> {
  static constexpr std::string_view name = "UninstallPlan";
  static constexpr auto fields = std::tuple{
      field("appPath", &velk::care::UninstallPlan::appPath), field("bundleId", &velk::care::UninstallPlan::bundleId),
      field("appName", &velk::care::UninstallPlan::appName),
      field("leftovers", &velk::care::UninstallPlan::leftovers),
      field("totalBytes", &velk::care::UninstallPlan::totalBytes), field("note", &velk::care::UninstallPlan::note)};
};

template <>
struct velk::json::RecordShape<velk::care::OrphanScan> {
  static constexpr std::string_view name = "OrphanScan";
  static constexpr auto fields = std::tuple{field("orphans", &velk::care::OrphanScan::orphans),
                                            field("note", &velk::care::OrphanScan::note),
                                            field("scannedAt", &velk::care::OrphanScan::scannedAt)};
};
