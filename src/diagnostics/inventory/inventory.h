// The technician's inventory of the computer: titled sections of label/value
// lines read by three PowerShell scripts (CIM hardware, Get-ComputerInfo and
// the Uninstall registry keys). What could not be read is a "Status" line
// in the section that needed it; no value is made up.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "diagnostics/identity/identity.h"
#include "velk/base/json/codec.h"
#include "velk/base/json/value.h"
#include "velk/base/result.h"
#include "shell/process_runner/script_catalogue.h"

namespace velk::diagnostics {

struct InventorySection {
  std::string id;
  std::string title;
  std::vector<InventoryLine> lines;  // never empty
  bool operator==(const InventorySection&) const = default;
};

struct InventoryReport {
  std::vector<InventorySection> sections;
  std::string scannedAt;
  bool operator==(const InventoryReport&) const = default;
};

extern const std::string_view kCimHardwareScript;
extern const std::string_view kComputerInfoScript;
extern const std::string_view kInstalledSoftwareScript;

// Runs the three scripts in turn and builds the report. Blocking.
InventoryReport collect_inventory();

// The report of a worker that gave no result.
InventoryReport failed_inventory();

// The system, bios, processor and video sections of a document holding
// "ComputerInfo", "ComputerSystem", "Bios", "Processors" and
// "VideoControllers" as far as they were read.
std::vector<InventorySection> computer_info_rows(const json::Value& doc);

// The hardware sections from the two script answers (runner failures as
// errors).
std::vector<InventorySection> hardware_sections(const Result<json::Value>& cim, const Result<json::Value>& info);

// The installed-software section from the registry script's answer.
InventorySection installed_software_section(const Result<json::Value>& answer);

// The PowerShell scripts of this module (the script catalogue's table).
ScriptTable inventory_scripts();

}  // namespace velk::diagnostics

template <>
struct velk::json::RecordShape<velk::diagnostics::InventorySection> {
  static constexpr std::string_view name = "InventorySection";
  using T = velk::diagnostics::InventorySection;
  static constexpr auto fields =
      std::tuple{field("id", &T::id), field("title", &T::title), field("lines", &T::lines)};
};

template <>
struct velk::json::RecordShape<velk::diagnostics::InventoryReport> {
  static constexpr std::string_view name = "InventoryReport";
  using T = velk::diagnostics::InventoryReport;
  static constexpr auto fields = std::tuple{field("sections", &T::sections), field("scannedAt", &T::scannedAt)};
};
