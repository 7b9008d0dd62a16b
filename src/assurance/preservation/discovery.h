// What the page shows before and after a file preservation run: the six
// standard folders with their size, the size of a chosen selection, and the
// manifest kept in the case. All of it only reads; nothing is stored or
// logged, and a pending cancel request does not stop these walks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "assurance/case_model/file_preservation_manifest.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::assurance {

struct FilePreserveCategoryInfo {
  std::string id;
  std::string label;
  std::string path;
  bool available = false;
  std::uint32_t fileCount = 0;
  std::uint64_t bytes = 0;
  bool truncated = false;
  std::optional<std::string> skippedReason;
  bool operator==(const FilePreserveCategoryInfo&) const = default;
};

struct FilePreserveDiscovery {
  std::string caseId;
  std::vector<FilePreserveCategoryInfo> categories;
  std::string honestyNote;
  bool operator==(const FilePreserveDiscovery&) const = default;
};

// The `request` of the estimate command.
struct FilePreserveEstimateRequest {
  std::string caseId;
  bool consent = false;
  std::vector<std::string> categoryIds;
  std::vector<std::string> customPaths;
  bool operator==(const FilePreserveEstimateRequest&) const = default;
};

struct FilePreserveEstimate {
  std::string caseId;
  std::vector<std::string> sourceRoots;
  std::uint32_t fileCount = 0;
  std::uint64_t bytes = 0;
  bool truncated = false;
  std::string honestyNote;
  bool operator==(const FilePreserveEstimate&) const = default;
};

inline constexpr std::string_view kDiscoveryHonestyNote =
    "Selected user folders only — not a full disk clone, Time Machine, or credential/Mail/Photos backup. "
    "Credentials and browser login DBs are refused.";
inline constexpr std::string_view kEstimateHonestyNote =
    "Estimate is capped (files/bytes/time). Large trees may be truncated — not a guarantee of complete coverage.";
inline constexpr std::string_view kFolderNotPresent = "Folder not present on this account.";
inline constexpr std::string_view kRefusedByPolicy = "Refused by path policy (forbidden or sensitive).";
inline constexpr std::string_view kNothingToEstimate = "Select at least one available category or custom folder.";

// The six categories, each walked on its own (45 seconds and the walk's caps
// each), after the consent check and the case's load.
Result<FilePreserveDiscovery> discover_preservation_folders(std::string_view case_id, bool consent);

// The selection walked as one: one 45-second deadline, one file cap and one
// byte cap over all sources.
Result<FilePreserveEstimate> estimate_preservation(const FilePreserveEstimateRequest& request);

// The manifest of the case's last run, or "No file preservation manifest for " + the id.
Result<FilePreservationManifest> stored_preservation_manifest(std::string_view case_id);

}  // namespace velk::assurance

template <>
struct velk::json::RecordShape<velk::assurance::FilePreserveCategoryInfo> {
  using T = velk::assurance::FilePreserveCategoryInfo;
  static constexpr std::string_view name = "FilePreserveCategoryInfo";
  static constexpr auto fields =
      std::tuple{field("id", &T::id),         field("label", &T::label),         field("path", &T::path),
                 field("available", &T::available), field("fileCount", &T::fileCount), field("bytes", &T::bytes),
                 field("truncated", &T::truncated), nullable_field("skippedReason", &T::skippedReason)};
};

template <>
struct velk::json::RecordShape<velk::assurance::FilePreserveDiscovery> {
  using T = velk::assurance::FilePreserveDiscovery;
  static constexpr std::string_view name = "FilePreserveDiscovery";
  static constexpr auto fields = std::tuple{field("caseId", &T::caseId), field("categories", &T::categories),
                                            field("honestyNote", &T::honestyNote)};
};

template <>
struct velk::json::RecordShape<velk::assurance::FilePreserveEstimateRequest> {
  using T = velk::assurance::FilePreserveEstimateRequest;
  static constexpr std::string_view name = "FilePreserveEstimateRequest";
  static constexpr auto fields = std::tuple{field("caseId", &T::caseId), field("consent", &T::consent),
                                            field("categoryIds", &T::categoryIds),
                                            default_field("customPaths", &T::customPaths)};
};

template <>
struct velk::json::RecordShape<velk::assurance::FilePreserveEstimate> {
  using T = velk::assurance::FilePreserveEstimate;
  static constexpr std::string_view name = "FilePreserveEstimate";
  static constexpr auto fields =
      std::tuple{field("caseId", &T::caseId),       field("sourceRoots", &T::sourceRoots),
                 field("fileCount", &T::fileCount), field("bytes", &T::bytes),
                 field("truncated", &T::truncated), field("honestyNote", &T::honestyNote)};
};
