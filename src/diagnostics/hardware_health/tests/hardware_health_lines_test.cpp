// The memory, thermal and wear lines from the scripts' outputs.
#include <gtest/gtest.h>

#include <string>

#include "diagnostics/hardware_health/hardware_health.h"
#include "velk/base/json/parse.h"

namespace velk::diagnostics {
namespace {

// Decodes through powershell_record, as the sampler does, so a case can also show how a decoding
// failure ends up in the line.
template <class T>
Result<T> script_answer(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return powershell_record<T>(Result<JsonValue>(*v));
}
// The same for envelopes, through powershell_rows: a missing "Rows" or a row that does not fit
// arrives as a failed Result, not as an empty list.
template <class Row>
Result<RowsWrap<Row>> rows_answer(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return powershell_rows<Row>(Result<JsonValue>(*v));
}

// Each case settles one choice between the rules. "Access denied" wins over the CommittedPct
// beside it, an empty Error does not count, and "get-counter" in lower case is not the known
// source. Without physical figures the used suffix is dropped. AvailableMb as the string "12"
// fails the whole record, and the decoder's text then becomes the reason shown.
TEST(MemoryPressureLine, FirstMatchingRuleOfTheTable) {
  const struct {
    std::string_view output, line;
  } cases[] = {
      {R"({"CommittedPct":47.4,"AvailableMb":8192,"FreePhysMb":null,"TotalPhysMb":null,"Source":"Get-Counter","Error":null})",
       "Commit in use 47.4% \xC2\xB7 Available 8192 MB (Get-Counter)"},
      {R"({"CommittedPct":null,"AvailableMb":4096,"FreePhysMb":4096,"TotalPhysMb":16384,"Source":"Win32_OperatingSystem","Error":null})",
       "Available 4096 MB (Win32_OperatingSystem) \xC2\xB7 Physical used ~75%"},
      {R"({"AvailableMb":4096.0,"Source":"Win32_OperatingSystem"})", "Available 4096 MB (Win32_OperatingSystem)"},
      {R"({"Error":"Access denied","CommittedPct":3})", "Memory pressure: Unavailable \xE2\x80\x94 Access denied"},
      {R"({"Error":"","CommittedPct":45.3})", "Commit in use 45.3%"},
      {R"({"CommittedPct":45.3,"AvailableMb":100,"Source":"get-counter"})",
       "Memory pressure: Unavailable \xE2\x80\x94 counters not readable."},
      {R"({"AvailableMb":7706,"Source":"/proc/meminfo","Extra":1})", "Available 7706 MB"},
      {R"({"Source":"Get-Counter"})", "Memory pressure: Unavailable \xE2\x80\x94 counters not readable."},
      {R"({"AvailableMb":"12"})",
       "Memory pressure: Unavailable \xE2\x80\x94 PowerShell JSON parse failed: invalid type: string \"12\", expected "
       "f64; stdout snippet: {\"AvailableMb\":\"12\"}"},
  };
  for (const auto& c : cases) EXPECT_EQ(memory_pressure_line(script_answer<MemCounters>(c.output)), c.line) << c.output;
  // A runner that failed has no JSON to decode, so its error is passed in directly and must appear
  // unchanged after the prefix.
  EXPECT_EQ(memory_pressure_line(err("PowerShell failed (code -1): (timed out after 20s \xE2\x80\x94 process stopped)")),
            "Memory pressure: Unavailable \xE2\x80\x94 PowerShell failed (code -1): (timed out after 20s \xE2\x80\x94 "
            "process stopped)");
}

// In the second case "a" has no reading and is passed over, so the four places go to the unnamed
// zone, b, c and d, and e is dropped. A row without a reading still proves that the class
// answered, hence the separate text for "x".
TEST(ThermalLine, ZonesNamedAfterTheirLastSegmentAtMostFour) {
  const struct {
    std::string_view output, line;
  } cases[] = {
      {R"({"Rows":[{"Name":"ACPI\\ThermalZone\\TZ00_0","Celsius":41.5},{"Name":"TZ01","Celsius":40.0}]})",
       "Thermal: TZ00_0: 41.5\xC2\xB0" "C \xC2\xB7 TZ01: 40\xC2\xB0" "C"},
      {R"({"Rows":[{"Celsius":30},{"Name":"a","Celsius":null},{"Name":"b","Celsius":31},{"Name":"c","Celsius":32},)"
       R"({"Name":"d","Celsius":33},{"Name":"e","Celsius":34}]})",
       "Thermal: zone: 30\xC2\xB0" "C \xC2\xB7 b: 31\xC2\xB0" "C \xC2\xB7 c: 32\xC2\xB0" "C \xC2\xB7 d: 33\xC2\xB0" "C"},
      {R"({"Rows":[{"Name":"x"}]})", kThermalNoReadings},
      {R"({"Rows":[]})", kThermalNotExposed},
      {R"({"ok":false})", kThermalNotExposed},
  };
  for (const auto& c : cases) EXPECT_EQ(thermal_line(rows_answer<ThermalRow>(c.output)), c.line) << c.output;
  // The cause of a failed run is not shown in this line, unlike in the memory line.
  EXPECT_EQ(thermal_line(err("PowerShell failed (code -1): timed out")), kThermalNotExposed);
}

// Four rows give three entries, and disk 3 takes the last place although it has no counters. A
// missing DeviceId is shown as "?". Wear -3 does not fit the unsigned field, so the envelope fails
// to decode and the whole line becomes the unavailable text.
TEST(WearLine, FirstThreeDisksInRowOrder) {
  const struct {
    std::string_view output, line;
  } cases[] = {
      {R"({"Rows":[{"DeviceId":"0","Wear":3,"Temperature":38},{"DeviceId":"1","Wear":null,"Temperature":null}]})",
       "SSD wear (storage reliability): disk 0: Wear=3 Temp=38\xC2\xB0" "C; disk 1: reliability counters Unavailable. "
       "Full detail in Rara Zavidi \xE2\x80\x94 never invent TBW."},
      {R"({"Rows":[{"Wear":7},{"DeviceId":"2","Temperature":41},{"DeviceId":"3"},{"DeviceId":"4","Wear":1}]})",
       "SSD wear (storage reliability): disk ?: Wear=7; disk 2: Temp=41\xC2\xB0" "C (Wear Unavailable); disk 3: "
       "reliability counters Unavailable. Full detail in Rara Zavidi \xE2\x80\x94 never invent TBW."},
      {R"({"Rows":[]})", kWearUnavailable},
      {R"({"Rows":[{"DeviceId":"0","Wear":-3}]})", kWearUnavailable},
  };
  for (const auto& c : cases) EXPECT_EQ(wear_line(rows_answer<WearRow>(c.output)), c.line) << c.output;
  // A failed run, an empty list and an undecodable row all end in the same sentence.
  EXPECT_EQ(wear_line(err("failed to execute powershell.exe: No such file or directory")), kWearUnavailable);
}

}  // namespace
}  // namespace velk::diagnostics
