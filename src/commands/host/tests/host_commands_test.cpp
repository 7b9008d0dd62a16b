// The PlatformHost record of each build target.
#include <gtest/gtest.h>

#include "commands/host/host_commands.h"

namespace velk::commands {
namespace {

TEST(PlatformHost, LabelsEachBuildTarget) {
  struct Case {
    platform::BuildTarget target;
    const char* label;
  };
  // x86_64 is tried on both Windows and Linux, since only the Windows pair gets the special label
  // "Windows Intel"; "windows" with "aarch64" shows the fallback of system name plus arch.
  const Case cases[] = {
      {{"windows", "x86_64"}, "Windows Intel"},   {{"windows", "aarch64"}, "Windows aarch64"},
      {{"windows", "x86"}, "Windows x86"},        {{"linux", "x86_64"}, "Linux x86_64"},
      {{"linux", "riscv64"}, "Linux riscv64"},    {{"macos", "aarch64"}, "macOS aarch64"},
      {{"unknown", "unknown"}, "Unknown unknown"},
  };
  for (const Case& c : cases) {
    // Names the case in a failure message, as the checks below are shared by the whole table.
    SCOPED_TRACE(c.label);
    const PlatformHost host = platform_host_of(c.target);
    EXPECT_EQ(host.label, c.label);
    EXPECT_EQ(host.os, c.target.os);
    EXPECT_EQ(host.arch, c.target.arch);
    EXPECT_EQ(host.detail, "arch=" + std::string(c.target.arch) + "; lipo=NotApplicable");
  }
}

TEST(PlatformHost, DescribesThisBuild) {
  // Compares whole records, so it holds on whatever platform the test is built for.
  EXPECT_EQ(platform_host(), platform_host_of(platform::build_target()));
  EXPECT_EQ(platform_host_of({"windows", "x86_64"}),
            (PlatformHost{"Windows Intel", "windows", "x86_64", "arch=x86_64; lipo=NotApplicable"}));
}

}  // namespace
}  // namespace velk::commands
