// What the machine says about itself: its identity, its memory counters, its
// thermal zones, its battery and the wear of its solid-state disks. Each
// reading is the system's own or none; where it is none the callers run
// their PowerShell scripts instead.
//
// Windows: none for every reading (the scripts read CIM there). This
// machine: /sys/class/dmi/id, /proc/cpuinfo, /etc/os-release and uname for
// the identity, /proc/meminfo, /sys/class/thermal and /sys/class/power_supply;
// disk wear has no reading here. Each reading is shaped as the record the
// matching script would have printed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "velk/platform/facility.h"

namespace velk::platform {

// The identity texts as read, untrimmed; empty where the machine would not
// tell (the serial number needs root here).
struct IdentityReading {
  std::string manufacturer;
  std::string model;
  std::string serial;
  std::string chip;        // the first processor's name
  std::string os_caption;  // the system's own name with its edition
  std::string os_version;
  std::string os_build;
  std::string host;
  bool operator==(const IdentityReading&) const = default;
};

// The memory counters in MB of 2^20 bytes, rounded to whole numbers; no
// commit figure here.
struct MemoryReading {
  double available_mb = 0;
  double free_phys_mb = 0;
  double total_phys_mb = 0;
  std::string source;  // "/proc/meminfo"
  bool operator==(const MemoryReading&) const = default;
};

// One thermal zone: its name and its temperature in degrees Celsius, one
// decimal; none when the zone gives no readable temperature.
struct ThermalZoneReading {
  std::string name;
  std::optional<double> celsius;
  bool operator==(const ThermalZoneReading&) const = default;
};

// The first battery: its charge in percent as text and its state as the
// Win32_Battery status number text ("1" discharging, "2" unknown, "3" full,
// "6" charging, "11" not charging). `present` false without a battery.
struct BatteryReading {
  bool present = false;
  std::string percent;
  std::string status;
  bool operator==(const BatteryReading&) const = default;
};

// One disk's reliability counters.
struct DiskWearReading {
  std::optional<std::string> device_id;
  std::optional<std::uint32_t> wear;
  std::optional<std::uint32_t> temperature;
  bool operator==(const DiskWearReading&) const = default;
};

class MachineReadings {
 public:
  virtual ~MachineReadings() = default;
  virtual std::optional<IdentityReading> identity() const = 0;
  virtual std::optional<MemoryReading> memory() const = 0;
  // An empty list: the machine exposes no thermal zone at all.
  virtual std::optional<std::vector<ThermalZoneReading>> thermal_zones() const = 0;
  virtual std::optional<BatteryReading> battery() const = 0;
  virtual std::optional<std::vector<DiskWearReading>> disk_wear() const = 0;
};

inline MachineReadings& machine_readings() { return current<MachineReadings>(); }

// This build's readings with `root` standing for "/" (for trees laid out by
// tests); the host name and the kernel release still come from uname. On
// Windows: none for every reading, whatever the root.
std::unique_ptr<MachineReadings> machine_readings_at(const std::filesystem::path& root);

}  // namespace velk::platform
