// Fuzz entry for the machine readings: the first byte picks a reader, the
// rest is what the kernel, the distribution or a script gave. Every reader
// takes any bytes: names come out as valid UTF-8, routes sorted by metric,
// processor shares within bounds, report sections never empty, crash
// counts consistent and the verdict lines of the live sample and the Vitals
// records whole.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "diagnostics/crash_summary/crash_summary.h"
#include "diagnostics/hardware_health/hardware_health.h"
#include "diagnostics/vitals/vitals.h"
#include "diagnostics/inventory/inventory.h"
#include "system_tables.h"
#include "velk/base/json/parse.h"
#include "velk/base/text.h"
#include "velk/platform/machine_text.h"

namespace {

using namespace velk;
namespace text = velk::platform::text;
namespace host = velk::platform::host;

// abort() rather than assert(), so a broken promise also stops the run in a build with NDEBUG, and
// the fuzzer keeps the input that caused it.
void check(bool ok) {
  if (!ok) std::abort();
}

// An empty list of sections passes; the rule is only that a section which is listed has at least
// one line.
void check_sections(const std::vector<diagnostics::InventorySection>& sections) {
  for (const auto& s : sections) check(!s.lines.empty());
}

// Bytes that are not JSON end the run early, because the section builders take a parsed document.
void inventory(std::string_view bytes) {
  auto doc = json::parse(bytes);
  if (!doc) return;
  check(diagnostics::computer_info_rows(*doc).size() == 4);
  // The same document serves as both arguments here; the next call passes an error as the second,
  // so the failure path must also give sections with lines.
  check_sections(diagnostics::hardware_sections(*doc, *doc));
  check_sections(diagnostics::hardware_sections(*doc, err("runner failed")));
  const auto software = diagnostics::installed_software_section(*doc);
  check(!software.lines.empty() && software.lines.size() <= 402);
  (void)json::encode(software);
}

// Checks the rules between the fields of a summary, which hold for any document, instead of
// expected values.
void crash_rows(std::string_view bytes) {
  auto doc = json::parse(bytes);
  if (!doc) return;
  const diagnostics::CrashSummary s = diagnostics::crash_summary_from(*doc);
  // Only application crashes are counted from these rows, so the total equals appCrashes and the
  // panic count stays 0.
  check(s.topOffenders.size() <= 8 && s.totalCrashes == s.appCrashes && s.kernelPanics == 0);
  std::uint64_t listed = 0;
  for (std::size_t i = 0; i < s.topOffenders.size(); ++i) {
    listed += s.topOffenders[i].count;
    check(s.topOffenders[i].count > 0);
    // Equal neighbours are allowed, since offenders with the same count are ordered by name.
    if (i > 0) check(s.topOffenders[i - 1].count >= s.topOffenders[i].count);
  }
  // Less than or equal, not equal: twelve rows with twelve different names list eight offenders of
  // one crash each, so 8 stands against a total of 12.
  check(listed <= s.totalCrashes);
  (void)json::encode(s);
}

// The script outputs of the live sample and the Vitals page: every line
// and record comes out whole, in valid UTF-8 when the document was.
template <class T>
Result<JsonValue> as_answer(const Result<T>& doc) {
  // The parse error is passed on instead of ending the run, so the readers are also exercised with
  // a failed script answer.
  if (!doc) return err(doc.error());
  return *doc;
}

// The one caller passes 0, 1 or 2, which the remainder leaves unchanged.
void script_outputs(std::uint8_t which, std::string_view bytes) {
  const auto doc = as_answer(json::parse(bytes));
  switch (which % 3) {
    case 0: {
      const std::string line = diagnostics::memory_pressure_line(powershell_record<diagnostics::MemCounters>(doc));
      check(!line.empty() && is_valid_utf8(line));
      const diagnostics::BatteryReport b = diagnostics::battery_from(doc);
      check(!b.condition.empty() && is_valid_utf8(b.condition));
      break;
    }
    case 1: {
      const std::string line = diagnostics::thermal_line(diagnostics::powershell_rows<diagnostics::ThermalRow>(doc));
      // rfind with position 0 can match only at the start, so this tests the prefix without
      // searching the whole line.
      check(line.rfind("Thermal: ", 0) == 0 && is_valid_utf8(line));
      const diagnostics::ThermalReading t = diagnostics::thermal_from(doc);
      // An absent level passes; only a level that is present must be at most 100.
      check(!t.thermalLevel || *t.thermalLevel <= 100);
      break;
    }
    default: {
      const std::string line = diagnostics::wear_line(diagnostics::powershell_rows<diagnostics::WearRow>(doc));
      check(line.rfind("SSD wear", 0) == 0 && is_valid_utf8(line));
      const diagnostics::NetworkStatus n = diagnostics::network_status_from(doc);
      check(!n.interface.empty() && !n.detail.empty() && is_valid_utf8(n.detail));
      break;
    }
  }
}

}  // namespace

// An empty input has no byte to choose a reader with, so it is accepted without calling one.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // A one-byte input gives an empty view, so the readers meet empty text too. The view carries no
  // terminating zero.
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  // Remainders 0 to 8 have their own case and 9 to 11 go to script_outputs. Byte 22 gives 22 % 12
  // = 10, then 10 - 9 = 1, the thermal readers.
  switch (data[0] % 12) {
    case 0: {
      const host::MemoryFigures m = host::parse_meminfo(in);
      (void)m;
      if (const auto c = text::meminfo_counters(in)) check(std::isfinite(c->total_phys_mb) && c->total_phys_mb >= 0);
      break;
    }
    case 1: {
      const float all = host::system_cpu_percent(in);
      // A NaN fails both comparisons, so this rejects it as well as values out of range.
      check(all >= 0 && all <= 100);
      if (const auto t = host::cpu_ticks(in)) {
        check(t->busy <= t->all);
        const float w = host::window_cpu_percent(host::CpuTicks{}, *t);
        check(w >= 0 && w <= 100);
      }
      break;
    }
    case 2:
      // The command is converted by utf8_lossy first, so the check is on the converted text and
      // not on the raw bytes.
      if (const auto st = host::parse_stat(in)) check(is_valid_utf8(utf8_lossy(st->command)));
      break;
    case 3: {
      const auto routes = text::default_routes_from(in);
      for (std::size_t i = 0; i < routes.size(); ++i) {
        check(is_valid_utf8(routes[i].interface_name));
        if (i > 0) check(routes[i - 1].metric <= routes[i].metric);
      }
      break;
    }
    case 4:
      for (std::string_view key : {"PRETTY_NAME", "VERSION_ID"}) {
        if (const auto v = text::os_release_value(in, key)) check(is_valid_utf8(*v));
      }
      break;
    case 5:
      if (const auto v = text::cpuinfo_model_name(in)) check(is_valid_utf8(*v));
      break;
    case 6: {
      if (const auto c = text::thermal_celsius(in)) check(std::isfinite(*c));
      check(!text::battery_status_code(in).empty());
      check(is_valid_utf8(text::sysfs_value(in)));
      break;
    }
    case 7:
      inventory(in);
      break;
    case 8:
      crash_rows(in);
      break;
    default:
      script_outputs(data[0] % 12 - 9, in);
      break;
  }
  return 0;
}
