/*
 * Turns the answers of four PowerShell scripts into the peripheral overview. A collection sends
 * the display, audio and USB scripts one after another, then the battery script, and passes each
 * answer to a converter that does not fail: a runner error, a refused answer or an empty list
 * becomes words in the row or reading. The converters take the answer as an argument and start
 * nothing, so they can be driven with any JSON. The Thunderbolt row and the camera note are fixed
 * text. The usual entry runs the collection on the blocking pool and falls back to a fixed
 * overview when that task gives no result.
 */
#include "assurance/peripherals/peripheral_overview.h"

#include <cstdint>
#include <utility>

#include "dispatch/runtime.h"
#include "support/clock.h"
#include "velk/base/text.h"

namespace velk::assurance {
namespace {

constexpr std::uint64_t kSectionTimeoutSecs = 30;
constexpr std::uint64_t kBatteryTimeoutSecs = 20;

constexpr std::string_view kThunderboltValue =
    "NotApplicable / Unavailable on typical Windows & Boot Camp hosts — check Device Manager if a dock is expected.";
constexpr std::string_view kCameraNote =
    "Camera and microphone live tests run in the UI via getUserMedia. If they fail, check Settings → Privacy & "
    "security → Camera / Microphone for VELK. VELK never fakes a working camera.";
constexpr std::string_view kCameraNoteShort = "Camera and microphone live tests run in the UI via getUserMedia.";
constexpr std::string_view kNoBattery = "No battery (desktop / Boot Camp without Win32_Battery).";
constexpr std::string_view kNotReported = "Unavailable (Win32_Battery)";

// The runner's error is plain text, so a time-out is recognised by its wording, whatever the case:
// "Query TIMED OUT" counts, "could not start" does not. A runner that changed this wording would
// have its time-outs shown as unreadable.
bool said_timed_out(std::string_view error) {
  return to_lower_full(error).find("timed out") != std::string::npos;
}

// Takes the result of a find directly, so a missing key (null) is false. Only a JSON boolean
// counts; the string "true" and the number 1 are both false.
bool is_true(const JsonValue* v) { return v && v->is_bool() && v->as_bool(); }

// Null stands for a value that is not an object, a missing key and a value that is not a string
// alike. The pointer looks into the given JSON, so it must not outlive it.
const std::string* string_at(const JsonValue& object, std::string_view key) {
  const JsonValue* v = object.is_object() ? object.find(key) : nullptr;
  return v && v->is_string() ? &v->as_string() : nullptr;
}

std::vector<PeripheralRow> one_row(std::string_view section, std::string_view value) {
  return {PeripheralRow{std::string(section), std::string(value)}};
}

// Every battery detail is kept short, whatever gave it: the answer stays small.
std::string battery_detail(std::string_view text) {
  // The cut counts code points, not bytes, so a multi-byte character is not split and the result
  // may be longer than 2000 bytes.
  return std::string(first_code_points(text, kBatteryDetailMaxChars));
}

std::vector<PeripheralRow> thunderbolt_rows() { return one_row("Thunderbolt", kThunderboltValue); }

}  // namespace

// The header's extern declarations give these const strings external linkage; without them each
// would be private to this file. Stop makes query errors terminating so that catch sees them. The
// inner try keeps the adapter rows when only the monitor query fails.
const std::string_view kDisplaysScript = R"PS($ErrorActionPreference = 'Stop'
try {
  $rows = New-Object System.Collections.ArrayList
  Get-CimInstance -ClassName Win32_VideoController | Select-Object Name, DriverVersion, Status, AdapterRAM | ForEach-Object {
    [void]$rows.Add([pscustomobject]@{ Label = [string]$_.Name; Value = 'Driver=' + [string]$_.DriverVersion + '; Status=' + [string]$_.Status })
  }
  try {
    Get-CimInstance -ClassName Win32_DesktopMonitor | Where-Object { -not [string]::IsNullOrEmpty($_.Name) } |
      Select-Object Name, ScreenWidth, ScreenHeight | ForEach-Object {
        [void]$rows.Add([pscustomobject]@{ Label = [string]$_.Name; Value = [string]$_.ScreenWidth + 'x' + [string]$_.ScreenHeight })
      }
  } catch {}
  [pscustomobject]@{ ok = $true; Rows = @($rows) }
} catch {
  [pscustomobject]@{ ok = $false; __error = $_.Exception.Message; Rows = @() }
})PS";

const std::string_view kAudioScript = R"PS($ErrorActionPreference = 'Stop'
try {
  $rows = @(Get-CimInstance -ClassName Win32_SoundDevice | Select-Object Name, Status, Manufacturer | ForEach-Object {
    [pscustomobject]@{ Label = [string]$_.Name; Value = [string]$_.Manufacturer + '; ' + [string]$_.Status }
  })
  [pscustomobject]@{ ok = $true; Rows = $rows }
} catch {
  [pscustomobject]@{ ok = $false; __error = $_.Exception.Message; Rows = @() }
})PS";

// The cut to 80 comes before the filter on empty names, so unnamed devices use up places and fewer
// than 80 rows may come back.
const std::string_view kUsbScript = R"PS($ErrorActionPreference = 'Stop'
try {
  $rows = @(Get-CimInstance -ClassName Win32_PnPEntity |
    Where-Object { $_.PNPClass -eq 'USB' -or $_.DeviceID -like 'USB*' } |
    Select-Object -First 80 Name, Status, PNPClass |
    Where-Object { -not [string]::IsNullOrEmpty($_.Name) } | ForEach-Object {
      [pscustomobject]@{ Label = [string]$_.Name; Value = [string]$_.PNPClass + '; ' + [string]$_.Status }
    })
  [pscustomobject]@{ ok = $true; Rows = $rows }
} catch {
  [pscustomobject]@{ ok = $false; __error = $_.Exception.Message; Rows = @() }
})PS";

// No battery is a successful answer with Present false, which keeps a desktop apart from a failed
// query. With several batteries only the first is reported.
const std::string_view kBatteryScript = R"PS($ErrorActionPreference = 'Stop'
try {
  $batteries = @(Get-CimInstance -ClassName Win32_Battery)
  if ($batteries.Count -eq 0) {
    [pscustomobject]@{ ok = $true; Present = $false; Detail = 'No Win32_Battery instance.' }
  } else {
    $b = $batteries[0]
    [pscustomobject]@{ ok = $true; Present = $true; Percent = [string]$b.EstimatedChargeRemaining;
      Status = [string]$b.BatteryStatus; Name = [string]$b.Name; Detail = ($b | Format-List * | Out-String) }
  }
} catch {
  [pscustomobject]@{ ok = $false; __error = $_.Exception.Message }
})PS";

std::vector<PeripheralRow> peripheral_rows_from_answer(const Result<JsonValue>& answer, std::string_view section) {
  if (!answer) return one_row(section, said_timed_out(answer.error()) ? kRowTimedOut : kRowUnreadable);
  const JsonValue& v = *answer;
  // The object test must come first, since find is only meant for objects. Without a true ok the
  // rows are not looked at, even when some are there.
  if (!v.is_object() || !is_true(v.find("ok"))) return one_row(section, kRowUnreadable);
  const JsonValue* rows = v.find("Rows");
  // A missing Rows, one that is not an array and an empty one read the same: the query worked and
  // listed nothing.
  if (!rows || !rows->is_array() || rows->as_array().empty()) return one_row(section, kRowNoDevices);
  std::vector<PeripheralRow> out;
  out.reserve(rows->as_array().size());
  for (const JsonValue& element : rows->as_array()) {
    // A malformed element still gives a row, so the row count equals the element count. For
    // example {"Value":"v"} gives the label "—" and the value "v", and a bare string gives "—" and
    // an empty value.
    PeripheralRow row{std::string(kNotRead), ""};
    if (const std::string* label = string_at(element, "Label")) row.label = *label;
    if (const std::string* value = string_at(element, "Value")) row.value = *value;
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<PeripheralRow> peripheral_check_rows(std::string_view script, std::string_view section) {
  return peripheral_rows_from_answer(powershell_run(script, {}, kSectionTimeoutSecs), section);
}

BatteryReading battery_reading_from_answer(const Result<JsonValue>& answer) {
  BatteryReading b;
  b.present = false;
  // Set before the first return, so every early exit leaves dashes in the three fields and needs
  // to fill only condition and detail.
  b.percent = b.cycleCount = b.maxCapacity = std::string(kNotRead);
  if (!answer) {
    b.condition = std::string(said_timed_out(answer.error()) ? kRowTimedOut : kRowUnreadable);
    b.detail = battery_detail(answer.error());
    return b;
  }
  const JsonValue& v = *answer;
  if (!v.is_object() || !is_true(v.find("ok"))) {
    b.condition = std::string(kRowUnreadable);
    const std::string* error = string_at(v, "__error");
    // string_at gives null when the answer is not an object, so this line also serves an answer
    // such as "oops".
    b.detail = error ? battery_detail(*error) : "battery query failed";
    return b;
  }
  const std::string* detail = string_at(v, "Detail");
  // Anything but a true boolean means no battery: Present "yes" lands here as well.
  if (!is_true(v.find("Present"))) {
    b.condition = std::string(kNoBattery);
    if (detail) b.detail = battery_detail(*detail);
    return b;
  }
  b.present = true;
  const std::string* percent = string_at(v, "Percent");
  // "85" becomes "85%", while an empty or missing charge becomes "—" with no percent sign after
  // it.
  b.percent = percent && !percent->empty() ? *percent + "%" : std::string(kNotRead);
  const std::string* status = string_at(v, "Status");
  // The code is passed on as text and not interpreted: "2" gives "BatteryStatus=2", and a JSON
  // number 2 gives "BatteryStatus=—" because only strings are taken.
  b.condition = "BatteryStatus=" + (status ? *status : std::string(kNotRead));
  b.cycleCount = b.maxCapacity = std::string(kNotReported);
  if (detail) b.detail = battery_detail(*detail);
  return b;
}

// The queries do not overlap, so the time-outs add up to 3 × 30 + 20 = 110 seconds when all of
// them run out. A failed section does not stop the ones after it.
PeripheralOverview collect_peripheral_overview() {
  PeripheralOverview o;
  o.displays = peripheral_check_rows(kDisplaysScript, "Displays");
  o.audio = peripheral_check_rows(kAudioScript, "Audio");
  o.usb = peripheral_check_rows(kUsbScript, "USB");
  o.thunderbolt = thunderbolt_rows();
  o.battery = battery_reading_from_answer(powershell_run(kBatteryScript, {}, kBatteryTimeoutSecs));
  o.cameraNote = std::string(kCameraNote);
  o.scannedAt = now_rfc3339_exact();
  return o;
}

PeripheralOverview peripheral_overview_fallback() {
  PeripheralOverview o;
  o.displays = one_row("Displays", kRowUnreadable);
  o.audio = one_row("Audio", kRowUnreadable);
  o.usb = one_row("USB", kRowUnreadable);
  o.thunderbolt = one_row("Thunderbolt", kRowUnreadable);
  // Filled by position: present, percent, condition, cycleCount, maxCapacity, detail. Reordering
  // the string fields of the struct would still compile and put the texts in the wrong places.
  o.battery = BatteryReading{false, std::string(kNotRead), std::string(kRowUnreadable), std::string(kNotRead),
                             std::string(kNotRead), ""};
  o.cameraNote = std::string(kCameraNoteShort);
  o.scannedAt = now_rfc3339_exact();
  return o;
}

PeripheralOverview run_peripheral_overview() {
  auto done = dispatch::run_blocking([] { return collect_peripheral_overview(); });
  if (!done) return peripheral_overview_fallback();
  return std::move(*done);
}

}  // namespace velk::assurance

// The scripts this file sends to PowerShell.
velk::ScriptTable velk::assurance::peripheral_scripts() {
  // Built from the same constants that the collection sends, so the table cannot drift from the
  // text that is run.
  return {
      product_script("peripherals.displays", kDisplaysScript, "peripheral_overview"),
      product_script("peripherals.audio", kAudioScript, "peripheral_overview"),
      product_script("peripherals.usb", kUsbScript, "peripheral_overview"),
      product_script("peripherals.battery", kBatteryScript, "peripheral_overview"),
  };
}
