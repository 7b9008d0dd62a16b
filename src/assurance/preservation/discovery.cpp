/*
 * Measures what a preservation run could take, without copying, and hands out the manifest a case
 * already holds. Both measuring functions check consent, then load the case, and then sum file
 * counts and bytes from the shared folder walk. Discovery measures each standard folder separately
 * and gives a reason for one it skips, while the estimate gathers the chosen sources first and
 * walks them against a common total.
 */
#include "assurance/preservation/discovery.h"

#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include <velk/platform/clock.h>
#include <velk/platform/folder_walk.h>

#include "assurance/case_store/case_store.h"
#include "assurance/file_preserve/file_preserve.h"
#include "assurance/preservation/preservation_support.h"
#include "quarantine/path_guard/path_guard.h"
#include "velk/base/paths.h"
#include "velk/base/text.h"

namespace velk::assurance {

namespace {

namespace fs = std::filesystem;

using preservation_detail::count32;
using preservation_detail::display;
using preservation_detail::kWalkDeadline;
using preservation_detail::refused_by_policy;

// The loaded case is dropped; what matters is that it loads. Consent comes first, so a refusal
// never touches the case store.
Status consent_and_case(bool consent, std::string_view case_id) {
  if (auto st = require_preservation_consent(consent); !st) return st;
  if (auto c = load_case(case_id); !c) return err(std::move(c).error());
  return {};
}

}  // namespace

Result<FilePreserveDiscovery> discover_preservation_folders(std::string_view case_id, bool consent) {
  if (auto st = consent_and_case(consent, case_id); !st) return err(st.error());
  FilePreserveDiscovery d;
  d.caseId = std::string(case_id);
  d.honestyNote = std::string(kDiscoveryHonestyNote);
  for (const PreservationCategory& category : preservation_categories()) {
    FilePreserveCategoryInfo info;
    info.id = category.id;
    info.label = category.label;
    info.path = display(category.path);
    // Presence is tested before policy, so a missing folder is reported as not present, never as
    // refused.
    if (!platform::exists(category.path, platform::Links::Followed)) {
      info.skippedReason = std::string(kFolderNotPresent);
    } else if (refused_by_policy(category.path)) {
      info.skippedReason = std::string(kRefusedByPolicy);
    } else {
      std::vector<WalkedFile> files;
      std::uint64_t bytes = 0;
      // The deadline is computed inside the loop and the totals start at zero, so a slow or large
      // folder takes nothing from the next one.
      walk_preservation_sources(category.path, files, info.truncated, bytes,
                                platform::clock().monotonic_now() + kWalkDeadline, WalkCancel::Ignore);
      // Stays true when the walk was cut short; truncated then marks the figures as partial.
      info.available = true;
      info.fileCount = count32(files.size());
      info.bytes = bytes;
    }
    d.categories.push_back(std::move(info));
  }
  return d;
}

Result<FilePreserveEstimate> estimate_preservation(const FilePreserveEstimateRequest& request) {
  if (auto st = consent_and_case(request.consent, request.caseId); !st) return err(st.error());
  struct Source {
    std::string name;
    fs::path path;
  };
  std::vector<Source> sources;
  for (const std::string& id : request.categoryIds) {
    for (const PreservationCategory& category : preservation_categories()) {
      if (category.id != id) continue;
      // A missing or refused category is left out silently, as is an unknown id. A bad custom path
      // below ends the estimate with an error instead.
      if (platform::exists(category.path, platform::Links::Followed) && !refused_by_policy(category.path)) {
        sources.push_back({category.label, category.path});
      }
      break;
    }
  }
  for (const std::string& text : request.customPaths) {
    auto checked = quarantine::validate_quarantine_source(text);
    if (!checked) return err(std::move(checked).error());
    if (is_excluded_preservation_path(*checked)) return err("Refused custom path (sensitive): " + display(*checked));
    // Braced initialisers run left to right, so the text is made before the path is moved away.
    sources.push_back({display(*checked), std::move(*checked)});
  }
  if (sources.empty()) return err(std::string(kNothingToEstimate));

  FilePreserveEstimate e;
  e.caseId = request.caseId;
  e.honestyNote = std::string(kEstimateHonestyNote);
  std::vector<WalkedFile> files;
  const auto deadline = platform::clock().monotonic_now() + kWalkDeadline;
  for (const Source& source : sources) {
    e.sourceRoots.push_back(source.name + " (" + display(source.path) + ")");
    // The list, flag and byte total carry over between sources: 3 files from one and 4 from the
    // next give a count of 7.
    walk_preservation_sources(source.path, files, e.truncated, e.bytes, deadline, WalkCancel::Ignore);
  }
  e.fileCount = count32(files.size());
  return e;
}

Result<FilePreservationManifest> stored_preservation_manifest(std::string_view case_id) {
  auto c = load_case(case_id);
  if (!c) return err(std::move(c).error());
  if (!c->filePreservation) return err("No file preservation manifest for " + std::string(case_id));
  return std::move(*c->filePreservation);
}

}  // namespace velk::assurance
