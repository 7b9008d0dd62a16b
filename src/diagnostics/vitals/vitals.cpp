/*
 * Turns raw machine readings into the records that the Vitals page shows. Processor, memory, disk
 * and process figures come straight from one system snapshot. Thermal, network and battery workers
 * ask the platform first and run a PowerShell script when it gives no value. A native reading is
 * first shaped into the JSON the script would print, so both sources pass through the same
 * interpreting function and get the same wording. Failures become ordinary records with an
 * explaining text.
 */
#include "diagnostics/vitals/vitals.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "velk/base/text.h"

namespace velk::diagnostics {

namespace {

constexpr double kGiB = 1073741824.0;
constexpr double kMiB = 1048576.0;

bool starts_with_c_drive(const std::string& mount) {
  return mount.size() >= 2 && (mount[0] == 'C' || mount[0] == 'c') && mount[1] == ':';
}

// The object check comes first so that an answer of another JSON type reads as having no members.
const JsonValue* member(const JsonValue& v, std::string_view key) { return v.is_object() ? v.find(key) : nullptr; }

// Requires the boolean true; a missing ok, the text "true" or a number counts as failure.
bool ok_true(const JsonValue& v) {
  const JsonValue* ok = member(v, "ok");
  return ok != nullptr && ok->is_bool() && ok->as_bool();
}

// The member's text when it is a string, else none.
std::optional<std::string> text_member(const JsonValue& v, std::string_view key) {
  const JsonValue* m = member(v, key);
  if (m == nullptr || !m->is_string()) return std::nullopt;
  return m->as_string();
}

std::string non_empty_or(std::optional<std::string> text, std::string_view fallback) {
  return text && !text->empty() ? std::move(*text) : std::string(fallback);
}

}  // namespace

// The result points into disks, so the vector must outlive it and stay unchanged while it is used.
const platform::DiskUsage* system_disk(const std::vector<platform::DiskUsage>& disks) {
  for (const platform::DiskUsage& d : disks) {
    if (starts_with_c_drive(d.mount_point.string())) return &d;
  }
  const platform::DiskUsage* largest = nullptr;
  for (const platform::DiskUsage& d : disks) {
    // The >= lets a later disk of equal size replace the earlier one; with > the first would win.
    if (largest == nullptr || d.total_bytes >= largest->total_bytes) largest = &d;
  }
  return largest;
}

VitalsReading vitals_from(const platform::SystemSnapshot& snapshot) {
  VitalsReading r;
  r.cpuPercent = snapshot.cpu_percent;
  const std::uint64_t total = snapshot.memory_total_bytes;
  // Capping at the total keeps the unsigned subtraction below from wrapping round: an available
  // figure above the total gives 0 used.
  const std::uint64_t available = std::min(snapshot.memory_available_bytes, total);
  r.memTotalGb = static_cast<double>(total) / kGiB;
  r.memUsedGb = static_cast<double>(total - available) / kGiB;
  r.swapUsedGb = static_cast<double>(snapshot.swap_used_bytes) / kGiB;
  if (const platform::DiskUsage* disk = system_disk(snapshot.disks)) {
    // Used is what no free block holds; the reserve a user may not write is free.
    const std::uint64_t free = std::min(disk->free_bytes, disk->total_bytes);
    r.diskTotalGb = static_cast<double>(disk->total_bytes) / kGiB;
    r.diskUsedGb = static_cast<double>(disk->total_bytes - free) / kGiB;
  }
  // Sorting pointers avoids moving whole process records about and leaves the caller's snapshot
  // untouched. They stay valid because the snapshot is not changed during the call.
  std::vector<const platform::ProcessUsage*> order;
  order.reserve(snapshot.processes.size());
  for (const platform::ProcessUsage& p : snapshot.processes) order.push_back(&p);
  const std::size_t keep = std::min(order.size(), kTopProcessesMax);
  // The stable sort keeps equally busy processes in snapshot order, which also decides who gets
  // the last place.
  std::stable_sort(order.begin(), order.end(),
                   [](const auto* a, const auto* b) { return a->cpu_percent > b->cpu_percent; });
  for (std::size_t i = 0; i < keep; ++i) {
    const platform::ProcessUsage& p = *order[i];
    // Names may hold bytes that are not valid UTF-8, so they are repaired before they reach the
    // JSON record.
    r.topProcesses.push_back(
        TopProcess{p.pid, utf8_lossy(p.name), p.cpu_percent, static_cast<double>(p.resident_bytes) / kMiB});
  }
  return r;
}

VitalsReading sample_vitals() { return vitals_from(platform::system_info().snapshot_over(platform::kProcessorWindow)); }

// ---- thermal ---------------------------------------------------------------

namespace {
constexpr std::string_view kThermalNotExposed =
    "Unavailable: MSAcpi_ThermalZoneTemperature not exposed (common on Boot Camp / many laptops).";
constexpr std::string_view kThermalNoReadings =
    "Unavailable: MSAcpi_ThermalZoneTemperature present but no readings (common on Boot Camp).";
}  // namespace

// An error and an answer without ok true end in the same fixed text. With ok true, the numeric
// entries are collected and the hottest sets the level, while the detail lists them all.
ThermalReading thermal_from(const Result<JsonValue>& answer) {
  if (!answer || !ok_true(*answer)) return {std::nullopt, std::string(kThermalNotExposed)};
  std::vector<double> values;
  if (const JsonValue* list = member(*answer, "Celsius"); list != nullptr && list->is_array()) {
    for (const JsonValue& v : list->as_array()) {
      // The parser keeps floats, unsigned and signed integers apart, so 50 and 50.0 arrive as
      // different kinds. Entries of other kinds are skipped.
      if (v.is_float()) values.push_back(v.as_float());
      else if (v.is_uint()) values.push_back(static_cast<double>(v.as_uint()));
      else if (v.is_int()) values.push_back(static_cast<double>(v.as_int()));
    }
  }
  if (values.empty()) return {std::nullopt, std::string(kThermalNoReadings)};
  const double m = *std::max_element(values.begin(), values.end());
  // Maps 40..90 degrees onto 0..100. Clamping must come before the cast, since converting a
  // negative double to unsigned is undefined. The cast then cuts the fraction: 45.3 gives 10.6, so
  // level 10.
  const double index = std::clamp((m - 40.0) / 50.0 * 100.0, 0.0, 100.0);
  const auto level = static_cast<std::uint32_t>(index);
  std::string detail = "ACPI zone reading(s): ";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) detail += ", ";
    detail += fmt::format("{:.1f}", values[i]);
  }
  // The literal is split before the C because that letter is a hex digit and would otherwise join
  // the \xB0 escape.
  detail += fmt::format(" \xC2\xB0" "C (coarse index {}/100 \xE2\x80\x94 not a calibrated sensor).", level);
  return {level, std::move(detail)};
}

ThermalReading thermal_worker_failed() { return {std::nullopt, "Unavailable: thermal worker failed."}; }

// ---- network ---------------------------------------------------------------

NetworkStatus network_status_from(const Result<JsonValue>& answer) {
  if (!answer) return {false, std::string(kUnknown), "Unavailable: " + answer.error()};
  if (!ok_true(*answer)) {
    return {false, std::string(kUnknown),
            "Unavailable: " + text_member(*answer, "__error").value_or("network query failed")};
  }
  NetworkStatus s;
  const JsonValue* has_route = member(*answer, "HasRoute");
  s.online = has_route != nullptr && has_route->is_bool() && has_route->as_bool();
  s.interface = non_empty_or(text_member(*answer, "Alias"), kUnknown);
  if (s.online) {
    s.detail = "Default IPv4 route via " + text_member(*answer, "Gateway").value_or("");
    if (auto addr = text_member(*answer, "Addr"); addr && !addr->empty()) s.detail += " (local " + *addr + ")";
    s.detail += " \xE2\x80\x94 appears online.";
  } else {
    s.detail = "No default IPv4 route \xE2\x80\x94 likely offline or interface down.";
  }
  return s;
}

NetworkStatus network_worker_failed() {
  return {false, std::string(kUnknown), "Unavailable: network worker failed."};
}

// ---- battery ---------------------------------------------------------------

namespace {

// Shared by the failure and no-battery cases, which differ in the condition text alone.
BatteryReport battery_absent(std::string condition) {
  const std::string dash(kUnknown);
  return {false, dash, std::move(condition), dash, dash};
}

// The table's order is the mapping: code n is entry n - 1, so "1" is the first name and "6" is
// Charging. Codes are compared as text, so an unlisted one such as "12" falls through and is shown
// raw.
std::string battery_condition(const std::optional<std::string>& status) {
  static constexpr std::string_view kConditions[] = {
      "Other / discharging", "Unknown",           "Fully charged",        "Low",       "Critical",          "Charging",
      "Charging / high",     "Charging / low",    "Charging / critical",  "Undefined", "Partially charged",
  };
  if (!status || status->empty()) return "Present (status Unavailable)";
  for (std::size_t i = 0; i < std::size(kConditions); ++i) {
    if (*status == std::to_string(i + 1)) return std::string(kConditions[i]);
  }
  return "BatteryStatus=" + *status;
}

}  // namespace

BatteryReport battery_from(const Result<JsonValue>& answer) {
  if (!answer) return battery_absent("Unavailable: " + answer.error());
  if (!ok_true(*answer)) {
    return battery_absent("Unavailable: " + text_member(*answer, "__error").value_or("battery query failed"));
  }
  const JsonValue* present = member(*answer, "Present");
  // A missing or non-boolean Present is treated as no battery, not as an error.
  if (present == nullptr || !present->is_bool() || !present->as_bool()) {
    return battery_absent("No battery reported (desktop / Boot Camp without Win32_Battery).");
  }
  BatteryReport r;
  r.present = true;
  auto percent = text_member(*answer, "Percent");
  r.percent = percent && !percent->empty() ? *percent + "%" : std::string(kUnknown);
  r.condition = battery_condition(text_member(*answer, "Status"));
  r.cycleCount = "Unavailable (Win32_Battery has no cycle count)";
  r.maxCapacity = "Unavailable (design capacity not in Win32_Battery)";
  return r;
}

BatteryReport battery_worker_failed() { return battery_absent("Unavailable: battery worker failed."); }

}  // namespace velk::diagnostics

namespace velk::diagnostics {

JsonValue thermal_answer_of(const std::vector<platform::ThermalZoneReading>& zones) {
  // No zone at all reads as the class not being there.
  if (zones.empty()) return JsonValue::object({{"ok", false}, {"__error", "no thermal zone"}});
  // Zones without a temperature are left out. If none has one, the list is empty but ok stays
  // true, which thermal_from words as present without readings.
  json::Array celsius;
  for (const auto& z : zones) {
    if (z.celsius) celsius.emplace_back(*z.celsius);
  }
  return JsonValue::object({{"ok", true}, {"Celsius", JsonValue(std::move(celsius))}});
}

// Uses the first route as given, without comparing metrics, so the caller's order decides. The
// first address on the same interface is taken; without a match it stays empty and the detail
// omits it.
JsonValue route_answer_of(const std::vector<platform::DefaultRoute>& routes,
                          const std::vector<platform::InterfaceAddress>& addresses) {
  std::string alias, gateway, addr;
  if (!routes.empty()) {
    alias = routes.front().interface_name;
    gateway = routes.front().gateway;
    for (const auto& a : addresses) {
      if (a.interface_name == alias) {
        addr = a.address;
        break;
      }
    }
  }
  return JsonValue::object({{"ok", true},
                            {"HasRoute", !routes.empty()},
                            {"Alias", alias},
                            {"Gateway", gateway},
                            {"Addr", addr}});
}

// Percent and status must go in as strings, because battery_from reads them through text_member.
JsonValue battery_answer_of(const platform::BatteryReading& battery) {
  if (!battery.present) return JsonValue::object({{"ok", true}, {"Present", false}});
  return JsonValue::object(
      {{"ok", true}, {"Present", true}, {"Percent", battery.percent}, {"Status", battery.status}});
}

// The script runs when the platform returns no value at all; an empty zone list is a value and is
// answered natively.
ThermalReading thermal_worker() {
  if (auto zones = platform::machine_readings().thermal_zones()) return thermal_from(thermal_answer_of(*zones));
  return thermal_from(powershell_run(kThermalZonesScript, {}, kThermalTimeoutSecs));
}

NetworkStatus network_worker() {
  const platform::NetworkConfig& net = platform::network_config();
  if (auto routes = net.default_routes()) {
    // An unreadable address list is replaced by an empty one, so a known route is still reported,
    // without its local address.
    return network_status_from(route_answer_of(*routes, net.ipv4_addresses().value_or(std::vector<platform::InterfaceAddress>{})));
  }
  return network_status_from(powershell_run(kDefaultRouteScript, {}, kRouteTimeoutSecs));
}

BatteryReport battery_worker() {
  if (auto battery = platform::machine_readings().battery()) return battery_from(battery_answer_of(*battery));
  return battery_from(powershell_run(kBatteryScript, {}, kBatteryTimeoutSecs));
}

ComputerIdentity identity_worker_failed() {
  const std::string dash(kUnknown);
  // Uptime is read afresh in milliseconds, and the integer division drops the part second: 90,999
  // gives 90.
  return {dash, dash, dash, dash, dash, dash, platform::system_info().uptime_ms() / 1000};
}

}  // namespace velk::diagnostics
