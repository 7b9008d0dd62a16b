// The system probe on this machine.
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include <gtest/gtest.h>

#include "velk/platform/system_probe.h"

namespace velk::platform {
namespace {

TEST(SystemProbeHost, ListsThisProcessAndTheLoadedModules) {
  SystemProbe& p = system_probe();
  EXPECT_EQ(p.unavailable_reason(), std::nullopt);
  const auto pids = p.process_ids();
  EXPECT_TRUE(std::is_sorted(pids.begin(), pids.end()));
  EXPECT_TRUE(std::binary_search(pids.begin(), pids.end(), static_cast<std::uint32_t>(::getpid())));
  // A container may have no /proc/modules: then there are no modules.
  const auto modules = p.kernel_modules();
  if (!std::filesystem::exists("/proc/modules")) {
    EXPECT_TRUE(modules.empty());
  }
  for (const auto& m : modules) {
    EXPECT_FALSE(m.name.empty());
    EXPECT_EQ(m.checksum.find('\n'), std::string::npos);
  }
}

}  // namespace
}  // namespace velk::platform
