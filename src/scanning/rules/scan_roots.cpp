#include "scanning/rules/scan_roots.h"

#include <string>
#include <system_error>

#include <velk/platform/folders.h>

#include "support/env.h"
#include "support/paths.h"
#include "velk/base/paths.h"
#include "velk/platform/folder_walk.h"

namespace velk {

namespace fs = std::filesystem;

std::vector<fs::path> default_scan_roots() {
  const auto& folders = platform::folders();
  const fs::path home = paths::user_home_dir();
  const std::string local = env_text("LOCALAPPDATA").value_or(std::string());
  const std::string temp = env_text("TEMP").value_or(std::string());
  // C:\Users\Public lies beside the user's own profile folder; C:\Windows\Temp
  // is the machine's temporary folder, which the platform answers here.
  const fs::path candidates[] = {home / "Downloads",
                                 home / "Desktop",
                                 utf8_path(local) / "Temp",
                                 utf8_path(temp),
                                 folders.get(platform::KnownFolder::UserProfile).parent_path() / "Public",
                                 folders.get(platform::KnownFolder::Temp)};
  // Repeats stay: a TEMP equal to LOCALAPPDATA\Temp is walked twice.
  std::vector<fs::path> roots;
  for (const fs::path& c : candidates) {
    if (c.empty()) continue;
    if (platform::exists(c, platform::Links::Followed)) roots.push_back(c);
  }
  return roots;
}

}  // namespace velk
