// The Vitals page's records from scripted system readings and script
// answers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diagnostics/vitals/vitals.h"
#include "fake_machine_readings.h"
#include "fake_network_config.h"
#include "fake_system_info.h"
#include "shell/process_runner/testing/fake_powershell_runner.h"
#include "velk/base/json/parse.h"

namespace velk::diagnostics {
namespace {

constexpr std::uint64_t kGiB = 1ull << 30;

// Builds a worker's input from literal JSON. A fixture that does not parse fails the test here and
// then travels on as an error result, so the caller never dereferences an empty one.
Result<JsonValue> answer(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? Result<JsonValue>(*v) : Result<JsonValue>(err("bad fixture"));
}

// The cases fix the order of the rules: a C: mount wins over a larger disk, and the first such
// mount wins over a later, larger one. A bare "C" has no colon, so it is chosen in its case by
// size alone.
TEST(Vitals, SystemDiskIsTheCDriveElseTheLargestLaterOnATie) {
  using platform::DiskUsage;
  const struct {
    std::vector<DiskUsage> disks;
    int expected;  // index, -1 for none
  } cases[] = {
      {{{"D:\\", 500, 1}, {"c:\\", 100, 1}, {"C:\\", 900, 1}}, 1},
      {{{"D:\\", 500, 1}}, 0},
      {{{"/", 200, 1}, {"/home", 300, 1}, {"/data", 300, 1}, {"/boot", 1, 1}}, 2},
      {{{"C", 900, 1}, {"/", 10, 1}}, 0},
      {{}, -1},
  };
  for (const auto& c : cases) {
    const DiskUsage* d = system_disk(c.disks);
    // The returned pointer points into c.disks, so subtracting the start of the vector gives the
    // index. The null check comes first because an empty list has no element to measure from.
    EXPECT_EQ(d == nullptr ? -1 : static_cast<int>(d - c.disks.data()), c.expected);
  }
}

// Checks the unit conversions and the choice of processes on one snapshot. Used memory is 16 - 4 =
// 12 GiB, and used disk space is 100 - 40 = 60 GiB, taken from the last disk figure and not from
// the 25 GiB one.
TEST(Vitals, ReadingFromTheSnapshotBusiestFiveStableOnTies) {
  platform::SystemSnapshot s;
  s.cpu_percent = 37.5f;
  s.memory_total_bytes = 16 * kGiB;
  s.memory_available_bytes = 4 * kGiB;
  s.swap_used_bytes = kGiB / 2;
  s.disks = {{"/", 100 * kGiB, 25 * kGiB, 40 * kGiB}};  // 15 GiB kept in reserve: free, not used
  const float cpus[] = {1, 80, 5, 80, 0, 120, 5, 5};
  // Pids run from 1 and each process holds as many MiB as its pid, so pid 6 must show 6.0 MB.
  for (std::uint32_t i = 0; i < std::size(cpus); ++i) s.processes.push_back({i + 1, "p" + std::to_string(i + 1), cpus[i], (i + 1) * 1048576ull});
  s.processes[0].name = "bad\xFF";

  const VitalsReading r = vitals_from(s);
  EXPECT_FLOAT_EQ(r.cpuPercent, 37.5f);
  EXPECT_DOUBLE_EQ(r.memTotalGb, 16.0);
  EXPECT_DOUBLE_EQ(r.memUsedGb, 12.0);
  EXPECT_DOUBLE_EQ(r.swapUsedGb, 0.5);
  EXPECT_DOUBLE_EQ(r.diskTotalGb, 100.0);
  EXPECT_DOUBLE_EQ(r.diskUsedGb, 60.0);
  std::vector<std::uint32_t> pids;
  for (const auto& p : r.topProcesses) pids.push_back(p.pid);
  // Pid 6 leads with 120, then 2 and 4 tie at 80 and keep their snapshot order. Pids 3, 7 and 8
  // tie at 5, but two places remain, so 8 is dropped.
  EXPECT_EQ(pids, (std::vector<std::uint32_t>{6, 2, 4, 3, 7}));
  EXPECT_DOUBLE_EQ(r.topProcesses[0].memMb, 6.0);

  // Fewer processes than the limit are all kept, and no disk leaves the disk figures at zero. The
  // stray byte 0xFF becomes the three bytes of U+FFFD.
  platform::SystemSnapshot few;
  few.processes = {{9, "bad\xFF", 0, 0}, {3, "b", 0, 0}};
  const VitalsReading small = vitals_from(few);
  ASSERT_EQ(small.topProcesses.size(), 2u);
  EXPECT_EQ(small.topProcesses[0].name, "bad\xEF\xBF\xBD");
  EXPECT_EQ(small.diskTotalGb, 0.0);
  EXPECT_EQ(json::encode(small.topProcesses[1]), R"({"pid":3,"name":"b","cpu":0.0,"memMb":0.0})");
}

// The index maps 40 degrees to 0 and 90 to 100, using the hottest zone: 50 gives 10 / 50 * 100 =
// 20, and 39.9 and 91.2 are clamped to 0 and 100. Text inside the list is skipped, while a Celsius
// that is not a list counts as no readings.
TEST(Vitals, ThermalIndexFromTheHottestZone) {
  const struct {
    std::string_view output;
    std::optional<std::uint32_t> level;
    std::string_view detail;
  } cases[] = {
      {R"({"ok":true,"Celsius":[45.3,50]})", 20,
       "ACPI zone reading(s): 45.3, 50.0 \xC2\xB0" "C (coarse index 20/100 \xE2\x80\x94 not a calibrated sensor)."},
      {R"({"ok":true,"Celsius":[30.0,39.9]})", 0, ""},
      {R"({"ok":true,"Celsius":[91.2]})", 100, ""},
      {R"({"ok":true,"Celsius":[55.0,"x",60.5]})", 41, ""},
      {R"({"ok":true,"Celsius":[65]})", 50, ""},
      {R"({"ok":true,"Celsius":[]})", std::nullopt,
       "Unavailable: MSAcpi_ThermalZoneTemperature present but no readings (common on Boot Camp)."},
      {R"({"ok":true,"Celsius":41})", std::nullopt,
       "Unavailable: MSAcpi_ThermalZoneTemperature present but no readings (common on Boot Camp)."},
      {R"({"ok":false,"__error":"Invalid class"})", std::nullopt,
       "Unavailable: MSAcpi_ThermalZoneTemperature not exposed (common on Boot Camp / many laptops)."},
  };
  for (const auto& c : cases) {
    const ThermalReading t = thermal_from(answer(c.output));
    EXPECT_EQ(t.thermalLevel, c.level) << c.output;
    // An empty detail in the table means that the case checks the level alone.
    if (!c.detail.empty()) EXPECT_EQ(t.detail, c.detail) << c.output;
  }
  // A runner failure gives the same text as a script that answered ok false; the error's own words
  // are not shown.
  EXPECT_EQ(thermal_from(err("failed to execute powershell.exe: x")).detail,
            "Unavailable: MSAcpi_ThermalZoneTemperature not exposed (common on Boot Camp / many laptops).");
  EXPECT_EQ(json::encode(thermal_worker_failed()), R"({"thermalLevel":null,"detail":"Unavailable: thermal worker failed."})");
}

// HasRoute and ok must be real JSON booleans. "yes" therefore reads as offline although the alias
// is still shown, and "true" as text reads as a failed query with the default wording. An empty
// address drops the "(local ...)" part.
TEST(Vitals, NetworkStatusFromTheDefaultRoute) {
  const struct {
    std::string_view output;
    NetworkStatus expected;
  } cases[] = {
      {R"({"ok":true,"HasRoute":true,"Alias":"Ethernet","Gateway":"10.0.0.1","Addr":"10.0.0.5"})",
       {true, "Ethernet", "Default IPv4 route via 10.0.0.1 (local 10.0.0.5) \xE2\x80\x94 appears online."}},
      {R"({"ok":true,"HasRoute":true,"Alias":"Wi-Fi","Gateway":"192.168.1.1","Addr":""})",
       {true, "Wi-Fi", "Default IPv4 route via 192.168.1.1 \xE2\x80\x94 appears online."}},
      {R"({"ok":true,"HasRoute":false,"Alias":"","Gateway":"","Addr":""})",
       {false, "\xE2\x80\x94", "No default IPv4 route \xE2\x80\x94 likely offline or interface down."}},
      {R"({"ok":true,"HasRoute":"yes","Alias":"eth0"})",
       {false, "eth0", "No default IPv4 route \xE2\x80\x94 likely offline or interface down."}},
      {R"({"ok":false,"__error":"Access denied"})", {false, "\xE2\x80\x94", "Unavailable: Access denied"}},
      {R"({"ok":"true"})", {false, "\xE2\x80\x94", "Unavailable: network query failed"}},
  };
  for (const auto& c : cases) EXPECT_EQ(network_status_from(answer(c.output)), c.expected) << c.output;
  EXPECT_EQ(network_status_from(err("PowerShell failed (code -1): timed out")).detail,
            "Unavailable: PowerShell failed (code -1): timed out");
}

// Status codes arrive as text and count from 1, so "2" is the second name and "11" the last. "12"
// is past the table and is shown as it came. An empty or missing percent becomes a dash with no
// percent sign.
TEST(Vitals, BatteryReportFromWin32Battery) {
  const std::string dash = "\xE2\x80\x94";
  const struct {
    std::string_view output;
    BatteryReport expected;
  } cases[] = {
      {R"({"ok":true,"Present":false})",
       {false, dash, "No battery reported (desktop / Boot Camp without Win32_Battery).", dash, dash}},
      {R"({"ok":true,"Present":true,"Percent":"87","Status":"2"})",
       {true, "87%", "Unknown", "Unavailable (Win32_Battery has no cycle count)",
        "Unavailable (design capacity not in Win32_Battery)"}},
      {R"({"ok":true,"Present":true,"Percent":"","Status":"12"})",
       {true, dash, "BatteryStatus=12", "Unavailable (Win32_Battery has no cycle count)",
        "Unavailable (design capacity not in Win32_Battery)"}},
      {R"({"ok":true,"Present":true,"Status":"11"})",
       {true, dash, "Partially charged", "Unavailable (Win32_Battery has no cycle count)",
        "Unavailable (design capacity not in Win32_Battery)"}},
      {R"({"ok":true,"Present":true,"Status":""})",
       {true, dash, "Present (status Unavailable)", "Unavailable (Win32_Battery has no cycle count)",
        "Unavailable (design capacity not in Win32_Battery)"}},
      {R"({"ok":false})", {false, dash, "Unavailable: battery query failed", dash, dash}},
  };
  for (const auto& c : cases) EXPECT_EQ(battery_from(answer(c.output)), c.expected) << c.output;
  EXPECT_EQ(battery_from(err("failed to execute x")).condition, "Unavailable: failed to execute x");
}

// The overrides last until the end of the test, and the fakes are declared before them so that
// they outlive them. The steps share these fakes and run in order, since the shell's call count is
// compared across them.
TEST(Vitals, NativeReadingsStandInForTheScripts) {
  platform::testing::FakeMachineReadings readings;
  platform::testing::FakeNetworkConfig net;
  velk::testing::FakePowerShellRunner shell;
  ScopedOverride<platform::MachineReadings> r(readings);
  ScopedOverride<platform::NetworkConfig> n(net);
  ScopedOverride<PowerShellRunner> s(shell);

  // Nothing native: the scripts run, and PowerShell cannot be started here.
  EXPECT_EQ(thermal_worker().detail,
            "Unavailable: MSAcpi_ThermalZoneTemperature not exposed (common on Boot Camp / many laptops).");
  // The streamed text is evaluated on failure alone, so a passing check calls the worker once and
  // the count below stays at two.
  EXPECT_EQ(network_worker().detail.rfind("Unavailable: failed to execute ", 0), 0u) << network_worker().detail;
  EXPECT_EQ(shell.calls().size(), 2u);

  // An empty list is still a native answer: it reads as not exposed and does not fall back to the
  // script. A zone without a temperature, next, reads as present but without readings.
  readings.zones = std::vector<platform::ThermalZoneReading>{};
  EXPECT_EQ(thermal_worker().detail,
            "Unavailable: MSAcpi_ThermalZoneTemperature not exposed (common on Boot Camp / many laptops).");
  readings.zones = std::vector<platform::ThermalZoneReading>{{"acpitz", std::nullopt}};
  EXPECT_EQ(thermal_worker().detail,
            "Unavailable: MSAcpi_ThermalZoneTemperature present but no readings (common on Boot Camp).");
  readings.zones = std::vector<platform::ThermalZoneReading>{{"a", 45.3}, {"b", 50.0}};
  EXPECT_EQ(thermal_worker().thermalLevel, 20u);

  readings.battery_reading = platform::BatteryReading{false, "", ""};
  EXPECT_EQ(battery_worker().condition, "No battery reported (desktop / Boot Camp without Win32_Battery).");
  // "6" is the sixth condition name, Charging.
  readings.battery_reading = platform::BatteryReading{true, "87", "6"};
  EXPECT_EQ(battery_worker().percent, "87%");
  EXPECT_EQ(battery_worker().condition, "Charging");

  net.routes = std::vector<platform::DefaultRoute>{};
  EXPECT_EQ(network_worker(), (NetworkStatus{false, "\xE2\x80\x94",
                                             "No default IPv4 route \xE2\x80\x94 likely offline or interface down."}));
  // The worker takes the first route of the list, eth0, and then looks for that interface's
  // address, passing over the loopback entry.
  net.routes = std::vector<platform::DefaultRoute>{{"eth0", "10.1.0.1", 100}, {"wlan0", "10.2.0.1", 600}};
  net.addresses = std::vector<platform::InterfaceAddress>{{"lo", "127.0.0.1"}, {"eth0", "10.1.0.7"}};
  EXPECT_EQ(network_worker(),
            (NetworkStatus{true, "eth0", "Default IPv4 route via 10.1.0.1 (local 10.1.0.7) \xE2\x80\x94 appears online."}));
  // Still two calls, both from the start of the test: none of the native readings above started
  // PowerShell.
  EXPECT_EQ(shell.calls().size(), 2u);

  platform::testing::FakeSystemInfo info;
  platform::SystemSnapshot snap;
  // 90,999 ms is cut to 90 whole seconds, not rounded to 91.
  snap.uptime_ms = 90'999;
  info.set(snap);
  ScopedOverride<platform::SystemInfo> i(info);
  const ComputerIdentity failed = identity_worker_failed();
  EXPECT_EQ(failed.model, "\xE2\x80\x94");
  EXPECT_EQ(failed.hostName, "\xE2\x80\x94");
  EXPECT_EQ(failed.uptimeSecs, 90u);
}

}  // namespace
}  // namespace velk::diagnostics
