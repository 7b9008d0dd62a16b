// The space map of the Duplicate Finder & Space Map page: large files, space
// per file category and duplicate groups under a root. This Windows build
// has no space-map engine: the scan answers a fixed report that says so,
// echoes the request and never reads the disk. The reclaim is the cleanup
// module's quarantine move.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "velk/base/json/codec.h"
#include "velk/base/json/writer.h"

namespace velk::care {

// The JSON form of a category comes from the EnumWords table further down, so a new enumerator
// needs its word there as well.
enum class SpaceCategory {
  Media,
  Document,
  Archive,
  VmImage,
  DiskImage,
  Installer,
  DevArtefact,
  MailData,
  Database,
  Cache,
  Unknown,
};

// The request of space_map_scan; also read as [root, fullDiskApproved].
struct SpaceMapScanRequest {
  std::string root;
  // The default only serves code that builds the struct itself. A JSON request has to state the
  // field: {"root":"C:\\"} alone is refused with "missing field `fullDiskApproved`".
  bool fullDiskApproved = false;
};

struct SpaceMapFile {
  std::string path;
  std::uint64_t sizeBytes = 0;
  SpaceCategory category = SpaceCategory::Unknown;
  std::string modified;
  bool isDuplicate = false;
  // Empty means the file belongs to no group; the key is still written, with the value null.
  std::optional<std::uint64_t> duplicateGroupId;
};

struct SpaceCategoryTotal {
  SpaceCategory category = SpaceCategory::Unknown;
  std::string label;
  std::uint64_t totalBytes = 0;
  std::uint32_t fileCount = 0;
};

struct SpaceDuplicateGroup {
  std::uint64_t id = 0;
  std::string hash;
  std::uint64_t sizeBytes = 0;
  std::vector<std::string> files;
  std::uint64_t totalWasted = 0;
  // Like duplicateGroupId, an empty value is written as null and the key stays in the object.
  std::optional<std::string> suggestKeep;
  // The type is a plain string, so whoever fills a group has to keep to the two words.
  std::string certainty;  // "certain" or "probable"
  std::string certaintyNote;
};

// The defaults describe a failed report with nothing found, and both builders rely on that by
// setting only what differs. A new field therefore needs a default here and an entry in the
// RecordShape below, or it will not reach the JSON.
struct SpaceMapReport {
  // True says that a report was produced, not that a disk was scanned: this build's unavailable
  // answer carries true as well. `summary` tells the two apart.
  bool ok = false;
  std::string summary;
  std::string platformNote;
  std::string root;
  bool fullDiskApproved = false;
  bool truncated = false;
  // Zero here, as in the byte counts below, is also what a report without any scan holds, so it
  // does not prove an empty root or a full disk.
  std::uint32_t scannedFiles = 0;
  std::vector<SpaceMapFile> largeFiles;
  std::vector<SpaceCategoryTotal> categories;
  std::vector<SpaceDuplicateGroup> duplicates;
  std::uint64_t recoverableLargeBytes = 0;
  std::uint64_t recoverableDuplicateBytes = 0;
  std::uint64_t freeDiskBytes = 0;
  // RFC 3339 text with nanoseconds and an offset, such as 2024-01-02T03:04:05.123456789+00:00
  // under the test clock.
  std::string scannedAt;
};

// Sent word for word as the report's `summary`; the test compares the whole text, so a new wording
// has to change there too.
inline constexpr std::string_view kSpaceMapUnavailableSummary =
    "Duplicate Finder & Space Map is Unavailable on Windows in this build.";
inline constexpr std::string_view kSpaceMapPlatformNote =
    "TODO(Windows session): %UserProfile% / optional C:\\ scan with ConfirmModal; three-phase duplicates; "
    "quarantine reclaim. See docs/WINDOWS-UNAVAILABLE-INVENTORY.md.";
inline constexpr std::string_view kSpaceMapModule = "space_map";
inline constexpr std::string_view kSpaceMapReclaimReason = "Duplicate Finder & Space Map reclaim";

// The fixed answer of this build, stamped now: `ok` true, the request
// echoed, empty lists and zero counts. Reads nothing.
SpaceMapReport space_map_scan_windows(const SpaceMapScanRequest& request);

// The answer when the scan worker could not be collected.
SpaceMapReport space_map_scan_failure_report(std::string_view failure);

// Writes the key "category" and the category's word into the object `w` is
// writing.
void serialize_space_category(SpaceCategory category, json::Writer& w);

}  // namespace velk::care

// The specialisations stand outside velk::care because C++ wants them in a namespace that encloses
// velk::json, which velk::care does not.
template <>
struct velk::json::EnumWords<velk::care::SpaceCategory> {
  using E = velk::care::SpaceCategory;
  static constexpr std::string_view name = "SpaceCategory";
  // Each pair ties a word to its enumerator by value. std::string_view is spelled out because a
  // bare literal would make the pair hold a const char*.
  static constexpr std::array words = {
      std::pair{E::Media, std::string_view{"media"}},
      std::pair{E::Document, std::string_view{"document"}},
      std::pair{E::Archive, std::string_view{"archive"}},
      std::pair{E::VmImage, std::string_view{"vmImage"}},
      std::pair{E::DiskImage, std::string_view{"diskImage"}},
      std::pair{E::Installer, std::string_view{"installer"}},
      std::pair{E::DevArtefact, std::string_view{"devArtefact"}},
      std::pair{E::MailData, std::string_view{"mailData"}},
      std::pair{E::Database, std::string_view{"database"}},
      std::pair{E::Cache, std::string_view{"cache"}},
      std::pair{E::Unknown, std::string_view{"unknown"}},
  };
};

template <>
struct velk::json::RecordShape<velk::care::SpaceMapScanRequest> {
  using T = velk::care::SpaceMapScanRequest;
  // This name shows up in decoding errors, for example "struct SpaceMapScanRequest with 2
  // elements".
  static constexpr std::string_view name = "SpaceMapScanRequest";
  // In the array form a value is known only by its position, which is the order of `fields`:
  // ["D:\\Data",true] gives root first and the approval second. Swapping the fields would break
  // such requests.
  static constexpr bool accepts_array = true;
  // A short array is refused instead of being filled with defaults, so ["C:\\"] cannot pass as a
  // request without approval.
  static constexpr bool array_needs_every_value = true;
  static constexpr auto fields = std::tuple{field("root", &T::root), field("fullDiskApproved", &T::fullDiskApproved)};
};

template <>
struct velk::json::RecordShape<velk::care::SpaceMapFile> {
  using T = velk::care::SpaceMapFile;
  static constexpr std::string_view name = "SpaceMapFile";
  // The tuple's order is the order of the keys in the output. nullable_field is used for the
  // optional id so that an empty one appears as null.
  static constexpr auto fields =
      std::tuple{field("path", &T::path),         field("sizeBytes", &T::sizeBytes),
                 field("category", &T::category), field("modified", &T::modified),
                 field("isDuplicate", &T::isDuplicate), nullable_field("duplicateGroupId", &T::duplicateGroupId)};
};

template <>
struct velk::json::RecordShape<velk::care::SpaceCategoryTotal> {
  using T = velk::care::SpaceCategoryTotal;
  static constexpr std::string_view name = "SpaceCategoryTotal";
  static constexpr auto fields = std::tuple{field("category", &T::category), field("label", &T::label),
                                            field("totalBytes", &T::totalBytes), field("fileCount", &T::fileCount)};
};

template <>
struct velk::json::RecordShape<velk::care::SpaceDuplicateGroup> {
  using T = velk::care::SpaceDuplicateGroup;
  static constexpr std::string_view name = "SpaceDuplicateGroup";
  // `suggestKeep` is the one optional member and so the one nullable_field; the others are written
  // with their plain values.
  static constexpr auto fields =
      std::tuple{field("id", &T::id),
                 field("hash", &T::hash),
                 field("sizeBytes", &T::sizeBytes),
                 field("files", &T::files),
                 field("totalWasted", &T::totalWasted),
                 nullable_field("suggestKeep", &T::suggestKeep),
                 field("certainty", &T::certainty),
                 field("certaintyNote", &T::certaintyNote)};
};

template <>
struct velk::json::RecordShape<velk::care::SpaceMapReport> {
  using T = velk::care::SpaceMapReport;
  static constexpr std::string_view name = "SpaceMapReport";
  // Key order follows this tuple and not the struct, although the two agree now. The encoding test
  // compares the complete text, so moving an entry fails it.
  static constexpr auto fields = std::tuple{field("ok", &T::ok),
                                            field("summary", &T::summary),
                                            field("platformNote", &T::platformNote),
                                            field("root", &T::root),
                                            field("fullDiskApproved", &T::fullDiskApproved),
                                            field("truncated", &T::truncated),
                                            field("scannedFiles", &T::scannedFiles),
                                            field("largeFiles", &T::largeFiles),
                                            field("categories", &T::categories),
                                            field("duplicates", &T::duplicates),
                                            field("recoverableLargeBytes", &T::recoverableLargeBytes),
                                            field("recoverableDuplicateBytes", &T::recoverableDuplicateBytes),
                                            field("freeDiskBytes", &T::freeDiskBytes),
                                            field("scannedAt", &T::scannedAt)};
};
