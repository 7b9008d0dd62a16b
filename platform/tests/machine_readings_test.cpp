// The machine readings and the network configuration on this machine: the
// text readers, the readings over fixture trees, processor use over a
// window, and the doubles.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "fake_machine_readings.h"
#include "fake_network_config.h"
#include "system_tables.h"
#include "velk/platform/machine_readings.h"
#include "velk/platform/machine_text.h"
#include "velk/platform/network_config.h"
#include "velk/platform/system_info.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;

// Parents are created first, so fixture files can be written in whatever order reads best. A
// failed ASSERT in here leaves this helper alone: the failure is recorded, but the calling test
// runs on.
void put(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  ASSERT_TRUE(velk::testing::write_file(p, text));
}

TEST(MachineText, OsReleaseAndCpuinfo) {
  // With the C++ escapes resolved, the PRETTY_NAME line holds \"12\" and \$x, so the reader has to
  // undo the shell's backslashes inside double quotes. The other lines cover single quotes, no
  // quotes, and a key that is the beginning of a longer one.
  const std::string os =
      "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian \\\"12\\\" \\$x\"\nVERSION_ID='12'\nID=debian\nPRETTY=no\n";
  EXPECT_EQ(text::os_release_value(os, "PRETTY_NAME"), "Debian \"12\" $x");
  EXPECT_EQ(text::os_release_value(os, "VERSION_ID"), "12");
  EXPECT_EQ(text::os_release_value(os, "ID"), "debian");
  // VERSION is the beginning of VERSION_ID, so a reader that matched prefixes would answer 12
  // here. The key has to match in full up to the equals sign.
  EXPECT_EQ(text::os_release_value(os, "VERSION"), std::nullopt);
  // A lone 0xFF byte is not valid UTF-8; it comes out as the replacement character U+FFFD, whose
  // three bytes are EF BF BD.
  EXPECT_EQ(text::os_release_value("PRETTY_NAME=\"\xFF\"", "PRETTY_NAME"), "\xEF\xBF\xBD");

  // The two processors carry different names so that the first one is seen to win. The spaces
  // around its value test trimming at both ends.
  const std::string cpu = "processor\t: 0\nmodel name\t:  Intel(R) Xeon(R) CPU  \nprocessor\t: 1\nmodel name\t: other\n";
  EXPECT_EQ(text::cpuinfo_model_name(cpu), "Intel(R) Xeon(R) CPU");
  // The key "model" alone must not be taken for "model name".
  EXPECT_EQ(text::cpuinfo_model_name("processor : 0\nmodel : 5\n"), std::nullopt);
}

TEST(MachineText, MemoryThermalAndBatteryValues) {
  // 4,194,816 kB is 4096.5 MB: halves go to the even number as PowerShell rounds.
  const auto m = text::meminfo_counters("MemTotal: 16777216 kB\nMemFree: 4194816 kB\nMemAvailable: 5243392 kB\n");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->total_phys_mb, 16384);
  // 4194816 / 1024 is 4096.5, and the even neighbour is 4096. Rounding halves up would give 4097
  // here and 5121 on the next line.
  EXPECT_EQ(m->free_phys_mb, 4096);
  EXPECT_EQ(m->available_mb, 5120);  // 5120.5 MB
  EXPECT_EQ(m->source, "/proc/meminfo");
  // Without MemTotal there is no reading at all, rather than one with zeros in it.
  EXPECT_FALSE(text::meminfo_counters("MemFree: 1 kB\n"));

  struct Temp { const char* text; std::optional<double> c; };
  // The input is in thousandths of a degree and the result has one decimal: 41550 is 41.55 and
  // becomes 41.6. The whole text must be a plain integer, so 1e3 gives no value instead of 1 or
  // 1000.
  for (const Temp& t : {Temp{"41500\n", 41.5}, Temp{"40000", 40.0}, Temp{"41550", 41.6}, Temp{"-5000", -5.0},
                        Temp{"", std::nullopt}, Temp{"abc", std::nullopt}, Temp{"1e3", std::nullopt}}) {
    EXPECT_EQ(text::thermal_celsius(t.text), t.c) << t.text;
  }
  // The first row keeps the newline that sysfs puts after a value. "Not charging" has its own
  // code, so a search for the word "charging" would not do.
  EXPECT_EQ(text::battery_status_code("Discharging\n"), "1");
  EXPECT_EQ(text::battery_status_code("Full"), "3");
  EXPECT_EQ(text::battery_status_code("Charging"), "6");
  EXPECT_EQ(text::battery_status_code("Not charging"), "11");
  EXPECT_EQ(text::battery_status_code("Unknown"), "2");
  // One line counts: the text after the first newline is dropped and the spaces around the value
  // are trimmed.
  EXPECT_EQ(text::sysfs_value("  BAT0 \nrest"), "BAT0");
}

TEST(MachineText, DefaultRoutesLowestMetricFirst) {
  const std::string table =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
      "eth0\t00000000\t0102A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth0\t0002A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n"    // the local net, no gateway
      "tun0\t00000000\t0A00000A\t0003\t0\t0\t50\t00000080\t0\t0\t0\n"     // 0.0.0.0/1: not a default route
      "dead\t00000000\t0103A8C0\t0002\t0\t0\t1\t00000000\t0\t0\t0\n"      // not up
      "eth1\t00000000\t0104A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "bad\tzz\n";
  // Seven rows follow the header and three survive. A default route needs a zero destination, a
  // zero mask and the up flag, which is the lowest bit of Flags: 0003 has it, 0002 does not. The
  // last row is too short and is skipped without spoiling the others.
  const std::vector<DefaultRoute> routes = text::default_routes_from(table);
  ASSERT_EQ(routes.size(), 3u);
  // The gateway is hexadecimal with the lowest byte first: 0102A8C0 is read from its end as C0,
  // A8, 02, 01, which is 192.168.2.1.
  EXPECT_EQ(routes[0], (DefaultRoute{"eth0", "192.168.2.1", 100}));
  EXPECT_EQ(routes[1].interface_name, "eth1");  // same metric: table order
  EXPECT_EQ(routes[2], (DefaultRoute{"wlan0", "192.168.1.1", 600}));
  EXPECT_TRUE(text::default_routes_from("Iface\tDestination\n").empty());
}

TEST(MachineReadingsHost, FixtureTreeIdentityZonesAndBattery) {
  // Declared before the readings, so the folder object is destroyed after them.
  velk::testing::TempDir root;
  const fs::path r = root.path();
  put(r / "sys/class/dmi/id/sys_vendor", "LENOVO\n");
  put(r / "sys/class/dmi/id/product_name", "20XW\n");
  put(r / "proc/cpuinfo", "processor\t: 0\nmodel name\t: AMD Ryzen 7\n");
  put(r / "etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n");
  put(r / "proc/meminfo", "MemTotal: 2048 kB\nMemFree: 1024 kB\nMemAvailable: 1536 kB\n");
  // Zone 10 is written first and would also sort before zone 2 as text. The expected list further
  // down has 2, 3, 10, so the order must come from the number.
  put(r / "sys/class/thermal/thermal_zone10/type", "x86_pkg_temp\n");
  put(r / "sys/class/thermal/thermal_zone10/temp", "55000\n");
  put(r / "sys/class/thermal/thermal_zone2/temp", "41500\n");  // no type: the folder's name
  put(r / "sys/class/thermal/thermal_zone3/type", "acpitz\n");  // no temperature
  // A cooling device lives in the same folder as the zones and must not be listed as one.
  put(r / "sys/class/thermal/cooling_device0/type", "Processor\n");
  // The mains supply comes before the battery by name, so the battery has to be picked by what its
  // type file says.
  put(r / "sys/class/power_supply/AC/type", "Mains\n");
  put(r / "sys/class/power_supply/BAT1/type", "Battery\n");
  put(r / "sys/class/power_supply/BAT1/capacity", "87\n");
  put(r / "sys/class/power_supply/BAT1/status", "Not charging\n");
  const auto readings = machine_readings_at(r);

  const auto id = readings->identity();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->manufacturer, "LENOVO");
  EXPECT_EQ(id->model, "20XW");
  EXPECT_EQ(id->serial, "");  // unreadable (here: absent)
  EXPECT_EQ(id->chip, "AMD Ryzen 7");
  EXPECT_EQ(id->os_caption, "Debian GNU/Linux 12 (bookworm)");
  // The fixture has no file for these two values, so they depend on the machine and can only be
  // checked for being present.
  EXPECT_FALSE(id->os_build.empty());
  EXPECT_FALSE(id->host.empty());

  // 1536 kB is 1.5 MB and rounds to the even 2, while 2048 and 1024 kB are exactly 2 and 1 MB.
  EXPECT_EQ(readings->memory(), (MemoryReading{2, 1, 2, "/proc/meminfo"}));
  const auto zones = readings->thermal_zones();
  ASSERT_TRUE(zones);
  // A zone without a temperature stays in the list with no value, so a reader of the list can
  // still see that the zone exists.
  EXPECT_EQ(*zones, (std::vector<ThermalZoneReading>{{"thermal_zone2", 41.5}, {"acpitz", std::nullopt},
                                                     {"x86_pkg_temp", 55.0}}));
  EXPECT_EQ(readings->battery(), (BatteryReading{true, "87", "11"}));
  EXPECT_FALSE(readings->disk_wear());
}

TEST(MachineReadingsHost, EmptyTreeHasNoZonesNoBatteryNoMemory) {
  velk::testing::TempDir root;
  const auto readings = machine_readings_at(root.path());
  // The right side is an engaged optional holding an empty list. A reading that failed would be
  // nullopt and would not compare equal, so "looked and found none" stays apart from "could not
  // look".
  EXPECT_EQ(readings->thermal_zones(), std::vector<ThermalZoneReading>{});  // "not exposed"
  EXPECT_EQ(readings->battery(), BatteryReading{});
  EXPECT_FALSE(readings->memory());
  // Identity differs from memory here: it is present even when the tree holds nothing, with empty
  // strings for what could not be read.
  const auto id = readings->identity();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->manufacturer, "");
  EXPECT_EQ(id->chip, "");
}

TEST(SystemInfoHost, ProcessorUseOverTheWindow) {
  // Two threads of this process spin through the window: this process then
  // shows more than half a processor even on a busy machine, and the whole
  // system some use.
  std::atomic<bool> stop{false};
  std::atomic<int> running{0};
  const auto spin = [&] {
    // Counted from inside the thread, so the main thread can tell that the spinning has really
    // begun.
    ++running;
    // Volatile makes the compiler carry out the additions, and a local counter keeps the two
    // threads from contending for one variable.
    volatile std::uint64_t n = 0;
    while (!stop.load(std::memory_order_relaxed)) n = n + 1;
  };
  // The window may open only when both threads run; otherwise their start-up time would lower the
  // measured use.
  std::thread a(spin), b(spin);
  while (running.load() < 2) std::this_thread::yield();
  const SystemSnapshot s = system_info().snapshot_over(kProcessorWindow);
  // The threads are stopped and joined before the first ASSERT. A fatal failure returns from the
  // test, and destroying a std::thread that is still joinable ends the whole program.
  stop = true;
  a.join();
  b.join();
  const auto self = std::find_if(s.processes.begin(), s.processes.end(),
                                 [](const ProcessUsage& p) { return p.pid == static_cast<std::uint32_t>(::getpid()); });
  ASSERT_NE(self, s.processes.end());
  // One processor counts as 100 for a process, so two spinning threads can reach 200. The limit of
  // 50 leaves room for a busy machine.
  EXPECT_GT(self->cpu_percent, 50.0f);
  EXPECT_GT(s.cpu_percent, 0.0f);
  EXPECT_LE(s.cpu_percent, 100.0f);
  EXPECT_GT(s.uptime_ms, 0u);
  EXPECT_GE(system_info().uptime_ms(), s.uptime_ms);
}

TEST(SystemInfoHost, WindowArithmetic) {
  EXPECT_EQ(host::window_cpu_percent({10, 100}, {10, 100}), 0.0f);  // no tick passed
  EXPECT_EQ(host::window_cpu_percent({10, 100}, {5, 90}), 0.0f);    // counters went back
  // The pairs are busy ticks and all ticks: (40 - 10) of (200 - 100) is 30 percent.
  EXPECT_FLOAT_EQ(host::window_cpu_percent({10, 100}, {40, 200}), 30.0f);
  // 40 ticks at 100 ticks a second are 0.4 s of processor time, spent within 0.2 s.
  EXPECT_FLOAT_EQ(host::window_process_percent(100, 140, 0.2, 100), 200.0f);  // two processors' worth
  // A window of no length gives 0 instead of a division by zero.
  EXPECT_EQ(host::window_process_percent(100, 140, 0.0, 100), 0.0f);
  EXPECT_EQ(host::window_process_percent(140, 100, 0.2, 100), 0.0f);
  // Busy is 30 + 0 + 10, without the 50 idle and 10 I/O wait ticks. The 99 is guest time, which
  // the kernel already counts within user time, so adding it would count it twice.
  const auto t = host::cpu_ticks("cpu  30 0 10 50 10 0 0 0 99\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->busy, 40u);
  EXPECT_EQ(t->all, 100u);
}

TEST(NetworkConfigHost, LoopbackAddressIsListed) {
  const auto addresses = network_config().ipv4_addresses();
  ASSERT_TRUE(addresses);
  EXPECT_NE(std::find(addresses->begin(), addresses->end(), InterfaceAddress{"lo", "127.0.0.1"}), addresses->end());
  // This asks whether the routes could be read. A machine without a default route passes with an
  // empty list.
  EXPECT_TRUE(network_config().default_routes());
}

TEST(MachineReadingsDouble, ScriptedReadingsStandIn) {
  testing::FakeMachineReadings readings;
  testing::FakeNetworkConfig net;
  readings.battery_reading = BatteryReading{true, "50", "6"};
  net.routes = std::vector<DefaultRoute>{{"eth0", "10.0.0.1", 5}};
  // The overrides are declared after the doubles they point at, so they end first and no accessor
  // is left with a destroyed double.
  ScopedOverride<MachineReadings> r{readings};
  ScopedOverride<NetworkConfig> n{net};
  EXPECT_EQ(machine_readings().battery(), readings.battery_reading);
  // A reading the test did not script is absent.
  EXPECT_FALSE(machine_readings().identity());
  EXPECT_EQ(network_config().default_routes(), net.routes);
}

}  // namespace
}  // namespace velk::platform
