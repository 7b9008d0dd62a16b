// Windows gives no native machine reading here: the callers run their CIM
// scripts through PowerShell.
#include "velk/platform/machine_readings.h"

namespace velk::platform {
namespace {

class WinMachineReadings final : public MachineReadings {
 public:
  std::optional<IdentityReading> identity() const override { return std::nullopt; }
  std::optional<MemoryReading> memory() const override { return std::nullopt; }
  std::optional<std::vector<ThermalZoneReading>> thermal_zones() const override { return std::nullopt; }
  std::optional<BatteryReading> battery() const override { return std::nullopt; }
  std::optional<std::vector<DiskWearReading>> disk_wear() const override { return std::nullopt; }
};

}  // namespace

std::unique_ptr<MachineReadings> machine_readings_at(const std::filesystem::path&) {
  return std::make_unique<WinMachineReadings>();
}

template <>
MachineReadings& host_instance<MachineReadings>() {
  static WinMachineReadings instance;
  return instance;
}

}  // namespace velk::platform
