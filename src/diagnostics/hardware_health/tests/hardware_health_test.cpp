// One live sample over scripted readings: this machine's own readings where
// the platform has them, the scripts where it has none.
#include <gtest/gtest.h>

#include "diagnostics/hardware_health/hardware_health.h"
#include "fake_machine_readings.h"
#include "fake_system_info.h"
#include "shell/process_runner/testing/fake_powershell_runner.h"

namespace velk::diagnostics {
namespace {

// A binary unit, so 16 * kGiB comes back as exactly 16.0 in the sample's GB fields.
constexpr std::uint64_t kGiB = 1ull << 30;

// Keep the fakes declared above the overrides that refer to them: members are destroyed in reverse
// order, so each override ends before its fake does.
struct Machine {
  platform::testing::FakeSystemInfo info;
  platform::testing::FakeMachineReadings readings;
  velk::testing::FakePowerShellRunner shell;
  ScopedOverride<platform::SystemInfo> i{info};
  ScopedOverride<platform::MachineReadings> r{readings};
  ScopedOverride<PowerShellRunner> s{shell};
  Machine() {
    platform::SystemSnapshot snap;
    snap.cpu_percent = 63.25f;
    snap.memory_total_bytes = 16 * kGiB;
    snap.memory_available_bytes = 6 * kGiB;
    snap.swap_used_bytes = kGiB;
    info.set(snap);
  }
};

TEST(LiveSample, NativeReadingsDecideTheLinesOverTheWindow) {
  Machine m;
  m.readings.memory_reading = platform::MemoryReading{7706, 1200, 15890, "/proc/meminfo"};
  m.readings.zones = std::vector<platform::ThermalZoneReading>{{"x86_pkg_temp", 47.0}, {"acpitz", std::nullopt}};
  const LiveSample s = hardware_health_windows();
  EXPECT_EQ(m.info.last_window, platform::kProcessorWindow.count());
  EXPECT_FLOAT_EQ(s.cpuPercent, 63.25f);
  // Used memory is total less available: 16 - 6 = 10.
  EXPECT_DOUBLE_EQ(s.memUsedGb, 10.0);
  EXPECT_DOUBLE_EQ(s.memTotalGb, 16.0);
  EXPECT_DOUBLE_EQ(s.swapUsedGb, 1.0);
  EXPECT_EQ(s.memoryPressure, "Available 7706 MB");
  // The literal is split before "C" because C is a hex digit and would otherwise be read as part
  // of the \xB0 escape. The acpitz zone has no temperature and leaves no trace in the line.
  EXPECT_EQ(s.thermal, "Thermal: x86_pkg_temp: 47\xC2\xB0" "C");
  EXPECT_EQ(s.note, kWearUnavailable);  // no reading: the wear script ran and failed
  // The one call is the wear script: memory and temperature had native readings, so their scripts
  // were not run.
  EXPECT_EQ(m.shell.calls().size(), 1u);
  EXPECT_TRUE(s.sampledAt.ends_with("+00:00")) << s.sampledAt;

  m.readings.zones = std::vector<platform::ThermalZoneReading>{};
  EXPECT_EQ(hardware_health_windows().thermal, kThermalNotExposed);
}

TEST(LiveSample, WithoutNativeReadingsTheScriptsAnswer) {
  Machine m;
  m.shell.on_script(kMemoryScript, velk::testing::CannedRun::output(R"({"CommittedPct":47.4,"AvailableMb":8192,"Source":"Get-Counter"})"));
  // The doubled backslashes are JSON escapes inside a raw string. The expected line keeps just the
  // last part of the path, TZ00_0.
  m.shell.on_script(kThermalRowsScript, velk::testing::CannedRun::output(R"({"Rows":[{"Name":"ACPI\\ThermalZone\\TZ00_0","Celsius":41.5}]})"));
  m.shell.on_script(kWearScript, velk::testing::CannedRun::output(R"({"Rows":[{"DeviceId":"0","Wear":3,"Temperature":38}]})"));
  const LiveSample s = hardware_health_windows();
  EXPECT_EQ(s.memoryPressure, "Commit in use 47.4% \xC2\xB7 Available 8192 MB (Get-Counter)");
  EXPECT_EQ(s.thermal, "Thermal: TZ00_0: 41.5\xC2\xB0" "C");
  EXPECT_EQ(s.note,
            "SSD wear (storage reliability): disk 0: Wear=3 Temp=38\xC2\xB0" "C. Full detail in Rara Zavidi "
            "\xE2\x80\x94 never invent TBW.");
  // Fifteen characters reach the first digit of 63.25, which pins cpuPercent as the first key and
  // its value as a bare number.
  EXPECT_EQ(json::encode(s).substr(0, 15), R"({"cpuPercent":6)");
}

}  // namespace
}  // namespace velk::diagnostics
