// What every scan-extension fuzz entry shares: a folder of its own that is
// also the temporary folder (so that a scratch folder left behind is caught),
// a rule set that matches a marker, and no exclusions.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>

#include "fake_folders.h"
#include "fake_process_identity.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::scan_ext::fuzz {

struct FuzzHome {
  velk::testing::TempDir dir;
  velk::testing::ScopedEnv env;
  platform::testing::FakeFolders folders{dir.path() / "folders"};
  ScopedOverride<platform::Folders> use_folders{folders};
  platform::testing::FakeProcessIdentity identity;
  ScopedOverride<platform::ProcessIdentity> use_identity{identity};

  FuzzHome() {
    identity.executable = dir.path() / "bin" / "ostel";
    velk::testing::write_file(dir.path() / "bin" / "yara-rules" / "marker.yar",
                              "rule Marker { strings: $a = \"velk-marker\" condition: $a }\n");
    std::filesystem::create_directories(temp());
    folders.set(platform::KnownFolder::Temp, temp());
    env.set("VELK_SCAN_EXT_DIR", (dir.path() / "scan-ext").string());
  }
  std::filesystem::path temp() const { return dir.path() / "temp"; }
  std::filesystem::path input(const char* name, std::span<const std::uint8_t> bytes) const {
    const std::filesystem::path p = dir.path() / name;
    velk::testing::write_file(p, bytes);
    return p;
  }
  // Every scan removes its scratch folders, whatever it met.
  void expect_clean() const {
    if (!std::filesystem::is_empty(temp())) {
      std::fputs("a scratch folder was left behind\n", stderr);
      std::abort();
    }
  }
};

inline FuzzHome& home() {
  static FuzzHome h;
  return h;
}

}  // namespace velk::scan_ext::fuzz
