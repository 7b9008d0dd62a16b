// The environment of a velk-daemon started by a test: every product folder
// inside the test's own folder, the canaries off, one watched folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "velk/testing/child_process.h"

namespace velk::testing {

inline std::vector<std::string> daemon_environment(const std::filesystem::path& dir,
                                                   const std::filesystem::path& runtime,
                                                   const std::filesystem::path& watched) {
  std::vector<std::string> e =
      environment_without({"HOME=", "XDG_", "LOCALAPPDATA=", "APPDATA=", "USERPROFILE=", "VELK_"});
  e.push_back("HOME=" + (dir / "home").string());
  e.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
  e.push_back("XDG_DATA_HOME=" + (dir / "data").string());
  e.push_back("LOCALAPPDATA=" + (dir / "local").string());
  e.push_back("APPDATA=" + (dir / "roaming").string());
  e.push_back("VELK_RESIDENT_RUNTIME=" + runtime.string());
  e.push_back("VELK_CANARY_DISABLE=1");
  e.push_back("VELK_RESIDENT_ROOTS=" + watched.string());
  return e;
}

}  // namespace velk::testing
