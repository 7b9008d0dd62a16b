// The path rules of the anchored-folder operations, the same on every build.
#include "velk/platform/file_ops.h"

namespace velk::platform {

namespace fs = std::filesystem;

bool anchored_name_ok(const fs::path& name) {
  return !name.empty() && name != "." && name != ".." && !name.has_parent_path() && !name.has_root_path();
}

std::error_code anchored_steps(const fs::path& path, std::vector<fs::path>& out) {
  out.clear();
  if (!path.is_absolute()) return std::make_error_code(std::errc::invalid_argument);
  for (const fs::path& part : path.relative_path()) {
    if (part.empty()) continue;  // a trailing separator
    if (!anchored_name_ok(part)) return std::make_error_code(std::errc::invalid_argument);
    out.push_back(part);
  }
  return {};
}

}  // namespace velk::platform
