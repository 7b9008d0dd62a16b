// The field-care visit's safe-cache purge: the contents of the largest user
// cache folders that the performance inventory names, deleted for good. A
// target is touched only when it is a real folder that no one but a cache
// could be: never a system location, a drive root, the home folder or a
// folder above it, LOCALAPPDATA itself or above, or a folder that holds one
// of the product's own data folders.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "maintenance/field_care/step_row.h"

namespace velk::maintenance {

struct PurgeTarget {
  std::string label;
  std::string path;
  double sizeMb = 0;
};

// Why the folder may not be emptied, or nothing when it may.
std::optional<std::string> cache_folder_refusal(const std::filesystem::path& folder);

// The closing status and summary of the purge step over the inventory's
// targets: those of at least 100 MB, the first five in the order given;
// each emptied entry by entry (a folder with everything below it, a link as
// the link itself), stopping that target at its first failure.
struct PurgeOutcome {
  std::string status;   // "ok" or "fail"
  std::string summary;
};
PurgeOutcome purge_large_caches(const std::vector<PurgeTarget>& targets);

}  // namespace velk::maintenance
