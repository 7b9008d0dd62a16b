// The disk page: the storage inventory with its space breakdown, the volume
// scan and repair, the system file and component-store repairs, and the two
// snapshot answers of a platform that has no such snapshots.
//
// Where the system-information facility lists storage volumes (this
// machine), the rows and the breakdown are read in-process from them; where
// it lists none (Windows), the storage and breakdown scripts give them.
// Nothing on the machine is changed by the inventory; the repairs only start
// the system's own tools, and nothing here ever runs a repair of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "dispatch/runtime.h"
#include "shell/process_runner/powershell_runner.h"
#include "support/records/results.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"
#include "velk/platform/system_info.h"
#include "shell/process_runner/script_catalogue.h"

namespace velk::diagnostics {

struct DiskVolume {
  std::string identifier;
  std::string mountPoint;
  std::string name;
  std::string format;
  double sizeGb = 0;
  double usedGb = 0;
  double freeGb = 0;
  bool readOnly = false;
  std::string smartStatus;
  std::string smartDetail;
  bool operator==(const DiskVolume&) const = default;
};

struct SpaceBreakdownEntry {
  std::string label;
  std::string path;
  double sizeGb = 0;
  bool operator==(const SpaceBreakdownEntry&) const = default;
};

struct ApfsSnapshot {
  std::string name;
  std::string uuid;
  std::string date;
  bool operator==(const ApfsSnapshot&) const = default;
};

struct DiskOverview {
  std::vector<DiskVolume> volumes;
  std::vector<SpaceBreakdownEntry> spaceBreakdown;
  std::vector<ApfsSnapshot> apfsSnapshots;
  std::vector<std::string> localTmSnapshots;
  std::vector<std::string> ntfsReadOnly;
  std::string scannedAt;
  bool operator==(const DiskOverview&) const = default;
};

inline constexpr double kBytesPerGb = 1073741824.0;
inline constexpr std::uint64_t kStorageQueryTimeoutSecs = 60;
inline constexpr std::uint64_t kBreakdownTimeoutSecs = 45;
inline constexpr std::size_t kBreakdownFilesPerTarget = 8000;
inline constexpr double kBreakdownMinGb = 0.01;

extern const std::string_view kStorageQueryScript;
extern const std::string_view kSpaceBreakdownScript;
extern const std::string_view kVolumeScanScript;
extern const std::string_view kVolumeSpotFixScript;

// A number member of a script row: a JSON number as it is, a string parsed
// as a decimal float (0 when it does not parse or is not finite), anything
// else 0.
double json_number_f64(const json::Value* value);

// The volume rows of the storage query's answer, placeholders included.
std::vector<DiskVolume> volumes_from_storage_query(const Result<json::Value>& answer);
// The breakdown of the breakdown script's answer: small rows dropped,
// largest first (stable).
std::vector<SpaceBreakdownEntry> breakdown_from_output(const Result<json::Value>& answer);
// The volume rows of the platform's storage volumes (no physical-disk health
// is readable there).
std::vector<DiskVolume> volumes_from_platform(const std::vector<platform::StorageVolume>& volumes);
// name + " (" + mountPoint + ") — mounted read-only" for each read-only row.
std::vector<std::string> read_only_notes(const std::vector<DiskVolume>& volumes);

struct BreakdownTarget {
  std::string label;
  std::filesystem::path path;
};
// The six targets in their fixed order: TEMP, Downloads, Desktop and
// Documents under the home folder, LOCALAPPDATA and the Windows folder's Temp.
std::vector<BreakdownTarget> breakdown_targets();
// Counted in-process by the script's rule: targets that exist, hidden files
// included, the lengths of the first 8,000 files of each, errors ignored;
// then the rows as breakdown_from_output keeps them.
std::vector<SpaceBreakdownEntry> breakdown_in_process(const std::vector<BreakdownTarget>& targets);
// The stable largest-first order with rows under 0.01 dropped.
void keep_and_sort_breakdown(std::vector<SpaceBreakdownEntry>& rows);

// The blocking inventory: the volumes, the breakdown, the time.
DiskOverview disk_health_inventory();
// disk_health_inventory on the blocking pool; never fails (a failed task
// gives the empty overview with the time).
DiskOverview disk_overview_task();

// ---- Repairs ---------------------------------------------------------------

// The first character of the trimmed text, upper-cased, when it is an ASCII
// letter.
std::optional<char> drive_letter_from_mount_point(std::string_view mount_point);
// One chkdsk pass of the letter with `switches`, as text.
std::string run_chkdsk_pass(char letter, const std::vector<std::string>& switches);
// The result a finished blocking task gives; a failed one answers
// "Disk worker failed: " + its description.
ActionResult disk_worker_outcome(const Result<ActionResult, dispatch::TaskFailure>& done);

ActionResult verify_volume_worker(std::string_view mount_point);
ActionResult repair_volume_worker(std::string_view mount_point);
ActionResult sfc_scannow_worker();
ActionResult dism_restore_health_worker();

// ---- Snapshots -------------------------------------------------------------

inline constexpr std::string_view kTmThinSubject = "tm-thin";
ActionResult create_snapshot_answer();
ActionResult purge_tm_snapshots_answer();

// The PowerShell scripts of this module (the script catalogue's table).
ScriptTable disk_scripts();

}  // namespace velk::diagnostics

template <>
struct velk::json::RecordShape<velk::diagnostics::DiskVolume> {
  using T = velk::diagnostics::DiskVolume;
  static constexpr std::string_view name = "DiskVolume";
  static constexpr auto fields =
      std::tuple{field("identifier", &T::identifier), field("mountPoint", &T::mountPoint), field("name", &T::name),
                 field("format", &T::format),         field("sizeGb", &T::sizeGb),         field("usedGb", &T::usedGb),
                 field("freeGb", &T::freeGb),         field("readOnly", &T::readOnly),     field("smartStatus", &T::smartStatus),
                 field("smartDetail", &T::smartDetail)};
};

template <>
struct velk::json::RecordShape<velk::diagnostics::SpaceBreakdownEntry> {
  using T = velk::diagnostics::SpaceBreakdownEntry;
  static constexpr std::string_view name = "SpaceBreakdownEntry";
  static constexpr auto fields = std::tuple{field("label", &T::label), field("path", &T::path), field("sizeGb", &T::sizeGb)};
};

template <>
struct velk::json::RecordShape<velk::diagnostics::ApfsSnapshot> {
  using T = velk::diagnostics::ApfsSnapshot;
  static constexpr std::string_view name = "ApfsSnapshot";
  static constexpr auto fields = std::tuple{field("name", &T::name), field("uuid", &T::uuid), field("date", &T::date)};
};

template <>
struct velk::json::RecordShape<velk::diagnostics::DiskOverview> {
  using T = velk::diagnostics::DiskOverview;
  static constexpr std::string_view name = "DiskOverview";
  static constexpr auto fields =
      std::tuple{field("volumes", &T::volumes),           field("spaceBreakdown", &T::spaceBreakdown),
                 field("apfsSnapshots", &T::apfsSnapshots), field("localTmSnapshots", &T::localTmSnapshots),
                 field("ntfsReadOnly", &T::ntfsReadOnly),   field("scannedAt", &T::scannedAt)};
};
