// The file preservation run: the chosen user folders copied into a new
// folder under a destination, every copy verified by SHA-256, and the
// outcome recorded with the case as its manifest and a new gate record, so
// that a fully verified run unlocks destructive work.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "assurance/case_model/case_words.h"
#include "assurance/case_model/device_case.h"
#include "assurance/file_preserve/file_preserve.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk::assurance {

// The `request` of the run command.
struct FilePreserveRunRequest {
  std::string caseId;
  bool consent = false;
  std::string operatorName;  // JSON key "operator"
  std::string destination;
  std::vector<std::string> categoryIds;
  std::vector<std::string> customPaths;
  bool operator==(const FilePreserveRunRequest&) const = default;
};

inline constexpr std::uint32_t kManifestEntryCap = 400;
inline constexpr std::string_view kRunFolderPrefix = "VELK-Preserve-";
inline constexpr std::string_view kNoValidSources = "No valid sources selected.";

// What the copy phase reached, for the status rule.
struct PreservationTally {
  bool cancelRequested = false;
  bool failed = false;
  bool warning = false;
  bool capped = false;
  std::size_t verifyFailures = 0;
  std::uint32_t filesPlanned = 0;
  std::uint32_t filesCopied = 0;
  std::uint32_t filesVerified = 0;
};

// The run's final status: cancelled; else failed; else, when anything was
// cut short or left uncopied, complete_with_warnings (something copied) or
// incomplete; else complete_verified when every copy verified; else
// complete_with_warnings or incomplete as before.
FilePreserveStatus decide_preservation_status(const PreservationTally& tally);

// The whole run, checks first (the first failure is the run's error text),
// then the start event, the walk, the copies and the recording. Progress
// goes to `progress` as kPreserveProgressEvent.
Result<DeviceCase> run_file_preservation(const FilePreserveRunRequest& request,
                                         const PreserveProgressSink& progress);

}  // namespace velk::assurance

template <>
struct velk::json::RecordShape<velk::assurance::FilePreserveRunRequest> {
  using T = velk::assurance::FilePreserveRunRequest;
  static constexpr std::string_view name = "FilePreserveRunRequest";
  static constexpr auto fields =
      std::tuple{field("caseId", &T::caseId),           field("consent", &T::consent),
                 field("operator", &T::operatorName),   field("destination", &T::destination),
                 field("categoryIds", &T::categoryIds), default_field("customPaths", &T::customPaths)};
};
