// Machine readings double: each reading scripted, none until set.
#pragma once

#include <velk/platform/machine_readings.h>

namespace velk::platform::testing {

// Each method returns a copy of its matching public field, and a field that was never set gives
// nullopt, meaning no reading.
struct FakeMachineReadings : MachineReadings {
  std::optional<IdentityReading> identity_reading;
  std::optional<MemoryReading> memory_reading;
  // An empty vector is still a reading, of zero zones; nullopt says that there is no reading at
  // all. The same holds for `wear`.
  std::optional<std::vector<ThermalZoneReading>> zones;
  std::optional<BatteryReading> battery_reading;
  std::optional<std::vector<DiskWearReading>> wear;

  std::optional<IdentityReading> identity() const override { return identity_reading; }
  std::optional<MemoryReading> memory() const override { return memory_reading; }
  std::optional<std::vector<ThermalZoneReading>> thermal_zones() const override { return zones; }
  std::optional<BatteryReading> battery() const override { return battery_reading; }
  std::optional<std::vector<DiskWearReading>> disk_wear() const override { return wear; }
};

}  // namespace velk::platform::testing
