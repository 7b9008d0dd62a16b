// What the decoy engine's tests share: a private base folder and state
// folder in the test's own tree, and reg.exe's path as the runner sees it.
#pragma once

#include <filesystem>
#include <string>

#include "shell/process_runner/program_runner.h"
#include "skarn/noise/noise_engine.h"
#include "velk/testing/product_folders.h"

namespace velk::skarn::noise::testing {

inline NoiseConfig private_config() {
  namespace fs = std::filesystem;
  const fs::path base = velk::testing::product_folder_tree() / "decoy-base";
  fs::create_directories(base);
  fs::permissions(base, fs::perms::owner_all, fs::perm_options::replace);
  NoiseConfig config;
  config.base_dirs = {fs::canonical(base)};
  config.state_dir = velk::testing::product_folder_tree() / "state" / "noise";
  return config;
}

inline std::string reg_path() { return system32_dir("reg.exe"); }

}  // namespace velk::skarn::noise::testing
