// The benchmark seen as a program installed in <root>/bin, so that the rule
// folder search finds the benchmark's own rules (under the working folder)
// and not the rules the source tree ships beside the build folder.
#pragma once

#include <filesystem>

#include "fake_process_identity.h"
#include "velk/base/scoped_override.h"

namespace velk_bench {

class InstalledProgram {
 public:
  explicit InstalledProgram(const std::filesystem::path& root) : override_(identity_) {
    identity_.executable = root / "bin" / "velk";
  }

 private:
  velk::platform::testing::FakeProcessIdentity identity_;
  velk::ScopedOverride<velk::platform::ProcessIdentity> override_;
};

}  // namespace velk_bench
