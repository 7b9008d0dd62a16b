// The peripheral overview: display adapters and monitors, sound devices, USB
// devices, a fixed Thunderbolt note, the first battery and a note on how the
// camera and microphone are tested. Every fact comes from one PowerShell
// query per section; a section that cannot be read says so in words.
#pragma once

#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "shell/process_runner/powershell_runner.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"
#include "shell/process_runner/script_catalogue.h"

namespace velk::assurance {

struct PeripheralRow {
  std::string label;
  std::string value;
  bool operator==(const PeripheralRow&) const = default;
};

struct BatteryReading {
  bool present = false;
  std::string percent;
  std::string condition;
  std::string cycleCount;
  std::string maxCapacity;
  std::string detail;
  bool operator==(const BatteryReading&) const = default;
};

struct PeripheralOverview {
  std::vector<PeripheralRow> displays;
  std::vector<PeripheralRow> audio;
  std::vector<PeripheralRow> usb;
  std::vector<PeripheralRow> thunderbolt;
  BatteryReading battery;
  std::string cameraNote;
  std::string scannedAt;
};

inline constexpr std::string_view kNotRead = "—";
inline constexpr std::string_view kRowTimedOut = "Unavailable: This check did not complete in time.";
inline constexpr std::string_view kRowUnreadable = "Unavailable: We could not read this information.";
inline constexpr std::string_view kRowNoDevices = "No devices returned.";
inline constexpr std::size_t kBatteryDetailMaxChars = 2000;

// The section scripts and the battery script, each printing one object.
extern const std::string_view kDisplaysScript;
extern const std::string_view kAudioScript;
extern const std::string_view kUsbScript;
extern const std::string_view kBatteryScript;

// One section's rows from the runner's answer (never empty).
std::vector<PeripheralRow> peripheral_rows_from_answer(const Result<JsonValue>& answer, std::string_view section);

// Runs one section script with the section time-out and converts its answer.
std::vector<PeripheralRow> peripheral_check_rows(std::string_view script, std::string_view section);

// The battery reading from the battery script's answer.
BatteryReading battery_reading_from_answer(const Result<JsonValue>& answer);

// The whole collection, queries one after another, on the calling thread.
PeripheralOverview collect_peripheral_overview();

// The overview when the collection did not complete.
PeripheralOverview peripheral_overview_fallback();

// The collection as one task on the blocking pool; waits for it. A task
// that gives no result becomes the fallback overview.
PeripheralOverview run_peripheral_overview();

// The PowerShell scripts of this module (the script catalogue's table).
ScriptTable peripheral_scripts();

}  // namespace velk::assurance

template <>
struct velk::json::RecordShape<velk::assurance::PeripheralRow> {
  using T = velk::assurance::PeripheralRow;
  static constexpr std::string_view name = "PeripheralRow";
  static constexpr auto fields = std::tuple{field("label", &T::label), field("value", &T::value)};
};

template <>
struct velk::json::RecordShape<velk::assurance::BatteryReading> {
  using T = velk::assurance::BatteryReading;
  static constexpr std::string_view name = "BatteryReading";
  static constexpr auto fields =
      std::tuple{field("present", &T::present),         field("percent", &T::percent),
                 field("condition", &T::condition),     field("cycleCount", &T::cycleCount),
                 field("maxCapacity", &T::maxCapacity), field("detail", &T::detail)};
};

template <>
struct velk::json::RecordShape<velk::assurance::PeripheralOverview> {
  using T = velk::assurance::PeripheralOverview;
  static constexpr std::string_view name = "PeripheralOverview";
  static constexpr auto fields =
      std::tuple{field("displays", &T::displays),     field("audio", &T::audio),
                 field("usb", &T::usb),               field("thunderbolt", &T::thunderbolt),
                 field("battery", &T::battery),       field("cameraNote", &T::cameraNote),
                 field("scannedAt", &T::scannedAt)};
};
