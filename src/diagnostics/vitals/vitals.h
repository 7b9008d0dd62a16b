// The readings of the Vitals page: processor, memory, system disk and the
// busiest processes; the thermal index, the default route and the battery.
// Each says in words what the machine does not give; nothing is estimated.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "diagnostics/identity/identity.h"
#include "shell/process_runner/powershell_runner.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"
#include "velk/platform/machine_readings.h"
#include "velk/platform/network_config.h"
#include "velk/platform/system_info.h"
#include "shell/process_runner/script_catalogue.h"

namespace velk::diagnostics {

struct TopProcess {
  std::uint32_t pid = 0;
  std::string name;
  float cpu = 0;     // percent of one processor
  double memMb = 0;  // bytes / 2^20
  bool operator==(const TopProcess&) const = default;
};

struct VitalsReading {
  float cpuPercent = 0;
  double memUsedGb = 0;
  double memTotalGb = 0;
  double swapUsedGb = 0;
  double diskUsedGb = 0;
  double diskTotalGb = 0;
  std::vector<TopProcess> topProcesses;  // at most 5, busiest first
  bool operator==(const VitalsReading&) const = default;
};

struct ThermalReading {
  std::optional<std::uint32_t> thermalLevel;  // 0..100, null without a reading
  std::string detail;
  bool operator==(const ThermalReading&) const = default;
};

struct NetworkStatus {
  bool online = false;
  std::string interface;
  std::string detail;
  bool operator==(const NetworkStatus&) const = default;
};

struct BatteryReport {
  bool present = false;
  std::string percent;
  std::string condition;
  std::string cycleCount;
  std::string maxCapacity;
  bool operator==(const BatteryReport&) const = default;
};

inline constexpr std::size_t kTopProcessesMax = 5;
inline constexpr std::uint64_t kThermalTimeoutSecs = 15;
inline constexpr std::uint64_t kRouteTimeoutSecs = 25;
inline constexpr std::uint64_t kBatteryTimeoutSecs = 20;

extern const std::string_view kThermalZonesScript;
extern const std::string_view kDefaultRouteScript;
extern const std::string_view kBatteryScript;

// The system disk of a reading: the first whose mount point begins with
// "C:" in either case, else the largest (the later of equal ones); none
// without disks.
const platform::DiskUsage* system_disk(const std::vector<platform::DiskUsage>& disks);
// The reading as the Vitals page shows it; the snapshot is taken by the
// caller.
VitalsReading vitals_from(const platform::SystemSnapshot& snapshot);
// One system reading as a VitalsReading; cannot fail. Blocking.
VitalsReading sample_vitals();

// This machine's readings as the answers the scripts would have printed.
JsonValue thermal_answer_of(const std::vector<platform::ThermalZoneReading>& zones);
JsonValue route_answer_of(const std::vector<platform::DefaultRoute>& routes,
                          const std::vector<platform::InterfaceAddress>& addresses);
JsonValue battery_answer_of(const platform::BatteryReading& battery);

// The answers of the scripts, or of the runner's failures.
ThermalReading thermal_from(const Result<JsonValue>& answer);
NetworkStatus network_status_from(const Result<JsonValue>& answer);
BatteryReport battery_from(const Result<JsonValue>& answer);

// The blocking workers: this machine's own reading where it has one, the
// script otherwise.
ThermalReading thermal_worker();
NetworkStatus network_worker();
BatteryReport battery_worker();

// The answers when a blocking task gives no result.
ComputerIdentity identity_worker_failed();  // every text "—", the uptime in whole seconds
ThermalReading thermal_worker_failed();
NetworkStatus network_worker_failed();
BatteryReport battery_worker_failed();

// The PowerShell scripts of this module (the script catalogue's table).
ScriptTable vitals_scripts();

}  // namespace velk::diagnostics

template <>
struct velk::json::RecordShape<velk::diagnostics::TopProcess> {
  using T = velk::diagnostics::TopProcess;
  static constexpr std::string_view name = "TopProcess";
  static constexpr auto fields =
      std::tuple{field("pid", &T::pid), field("name", &T::name), field("cpu", &T::cpu), field("memMb", &T::memMb)};
};

template <>
struct velk::json::RecordShape<velk::diagnostics::VitalsReading> {
  using T = velk::diagnostics::VitalsReading;
  static constexpr std::string_view name = "VitalsReading";
  static constexpr auto fields =
      std::tuple{field("cpuPercent", &T::cpuPercent), field("memUsedGb", &T::memUsedGb),
                 field("memTotalGb", &T::memTotalGb), field("swapUsedGb", &T::swapUsedGb),
                 field("diskUsedGb", &T::diskUsedGb), field("diskTotalGb", &T::diskTotalGb),
                 field("topProcesses", &T::topProcesses)};
};

template <>
struct velk::json::RecordShape<velk::diagnostics::ThermalReading> {
  using T = velk::diagnostics::ThermalReading;
  static constexpr std::string_view name = "ThermalReading";
  static constexpr auto fields = std::tuple{nullable_field("thermalLevel", &T::thermalLevel), field("detail", &T::detail)};
};

template <>
struct velk::json::RecordShape<velk::diagnostics::NetworkStatus> {
  using T = velk::diagnostics::NetworkStatus;
  static constexpr std::string_view name = "NetworkStatus";
  static constexpr auto fields =
      std::tuple{field("online", &T::online), field("interface", &T::interface), field("detail", &T::detail)};
};

template <>
struct velk::json::RecordShape<velk::diagnostics::BatteryReport> {
  using T = velk::diagnostics::BatteryReport;
  static constexpr std::string_view name = "BatteryReport";
  static constexpr auto fields =
      std::tuple{field("present", &T::present), field("percent", &T::percent), field("condition", &T::condition),
                 field("cycleCount", &T::cycleCount), field("maxCapacity", &T::maxCapacity)};
};
