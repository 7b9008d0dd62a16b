// The decoy layer switched on for one test, with its file decoys in a
// private folder of the test's own.
#pragma once

#include <sys/stat.h>

#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::skarn::testing {

class ScopedNoiseLayer {
 public:
  ScopedNoiseLayer() {
    ::chmod(base_.path().c_str(), 0700);
    env_.set("VELK_NOISE_ENABLE", "1");
    env_.unset("VELK_NOISE_DISABLE");
    env_.set("XDG_RUNTIME_DIR", base_.path().string());
  }
  const std::filesystem::path& base() const { return base_.path(); }

 private:
  velk::testing::TempDir base_;
  velk::testing::ScopedEnv env_;
};

}  // namespace velk::skarn::testing
