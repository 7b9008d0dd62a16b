// System information on Windows: one live reading, processor use over a
// window and the uptime; the machine readings and network configuration,
// which Windows leaves to the scripts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "system_info_checks.h"
#include "velk/platform/machine_readings.h"
#include "velk/platform/network_config.h"
#include "velk/platform/system_info.h"
#include "win_text.h"

namespace velk::platform {
namespace {

TEST(SystemInfoWin, ReadingHoldsThisProcessMemoryAndDrives) {
  const SystemSnapshot s = system_info().snapshot();
  testing::expect_plausible_reading(s, static_cast<std::uint32_t>(::GetCurrentProcessId()));
  // The drive roots the system lists with their space, C:\ among them.
  EXPECT_TRUE(std::any_of(s.disks.begin(), s.disks.end(),
                          [](const DiskUsage& d) { return d.mount_point.wstring() == L"C:\\"; }));
}

TEST(SystemInfoWin, WindowedReadingAndUptime) {
  const SystemSnapshot s = system_info().snapshot_over(kProcessorWindow);
  testing::expect_plausible_reading(s, static_cast<std::uint32_t>(::GetCurrentProcessId()));
  EXPECT_GT(s.uptime_ms, 0u);
  EXPECT_GE(system_info().uptime_ms(), s.uptime_ms);
}

TEST(SystemInfoWin, StorageVolumesAreLeftToTheStorageScripts) {
  EXPECT_TRUE(system_info().storage_volumes().empty());
}

TEST(MachineReadingsWin, EveryReadingIsLeftToTheScripts) {
  const MachineReadings& r = machine_readings();
  EXPECT_FALSE(r.identity());
  EXPECT_FALSE(r.memory());
  EXPECT_FALSE(r.thermal_zones());
  EXPECT_FALSE(r.battery());
  EXPECT_FALSE(r.disk_wear());
  EXPECT_FALSE(network_config().default_routes());
  EXPECT_FALSE(network_config().ipv4_addresses());
  EXPECT_FALSE(network_config().ip_configurations());
  EXPECT_FALSE(network_config().dns_search_domains());
  EXPECT_FALSE(network_config().wireless_adapters());
  EXPECT_FALSE(network_config().lookup_ipv4("localhost", std::chrono::milliseconds(100)));
  // The programs are the System32 ones, the host one argument of its own.
  const auto ping = network_config().tool_run(NetworkTool::Ping, "10.0.0.1");
  ASSERT_TRUE(ping);
  EXPECT_EQ(*ping, (ToolRun{"ping.exe", true, {"-n", "4", "-w", "3000", "10.0.0.1"}, "ping -n 4 -w 3000 10.0.0.1"}));
  EXPECT_FALSE(network_config().tool_run(NetworkTool::Reachability, "10.0.0.1"));
}

}  // namespace
}  // namespace velk::platform
