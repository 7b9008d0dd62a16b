/*
 * Collects a hardware and software inventory from three PowerShell scripts and turns their JSON
 * answers into titled sections of label/value lines. The two hardware answers are judged
 * separately and merged into one document, so either can stand in when the other fails; the
 * software answer becomes a section of its own. A section that finds no fields gets a "Status"
 * line saying so, which keeps it in the report instead of leaving a gap. Section builders depend
 * on the property names the scripts select, so the two must change together.
 */
#include "diagnostics/inventory/inventory.h"

#include <utility>

#include "shell/process_runner/powershell_runner.h"
#include "support/clock.h"

namespace velk::diagnostics {
namespace {

// The time limits are in seconds and the scripts run one after another, so a collection can wait
// about 25 + 20 + 90 = 135 seconds.
constexpr std::uint64_t kCimTimeoutSecs = 25;
constexpr std::uint64_t kComputerInfoTimeoutSecs = 20;
constexpr std::uint64_t kSoftwareTimeoutSecs = 90;
// Limits the application lines shown, not the total reported in the "Entries" line.
constexpr std::size_t kMaxApps = 400;

// A null value with static lifetime, which lets member return a reference even when the key is
// absent.
const json::Value kNothing;

// The result refers into v or to kNothing, so it must not outlive v. Looking up a key in kNothing
// finds nothing, so callers need no null check of their own.
const json::Value& member(const json::Value& v, std::string_view key) {
  const json::Value* m = v.find(key);
  return m != nullptr ? *m : kNothing;
}

// Requires an object whose "ok" is the boolean true; text or numbers in its place count as a
// failure.
bool answered_ok(const json::Value& v) {
  const json::Value* ok = v.find("ok");
  return v.is_object() && ok != nullptr && ok->is_bool() && ok->as_bool();
}

// The usable document of a script's answer, or why there is none.
Result<json::Value> judged(const Result<json::Value>& answer, std::string_view fallback) {
  // The reasons are tried from the most specific: the runner's own error, then the "__error" text
  // from the script's catch block, then the caller's fallback.
  if (!answer) return Err{answer.error()};
  if (answered_ok(*answer)) return *answer;
  if (auto e = json_text_member(*answer, "__error")) return err(std::move(*e));
  return err(std::string(fallback));
}

// Compares the exact label text. system_section uses it to let ComputerInfo values win, so a label
// renamed in one branch alone would appear twice.
bool has_label(const std::vector<InventoryLine>& lines, std::string_view label) {
  for (const InventoryLine& l : lines) {
    if (l.label == label) return true;
  }
  return false;
}

// Builds a section whose single line is the reason there is no data.
InventorySection status_only(std::string_view id, std::string_view title, std::string_view status) {
  InventorySection s{std::string(id), std::string(title), {}};
  add_status_line(s.lines, status);
  return s;
}

// These texts are shared by the section builders and computer_info_rows, so an answer with no
// fields and a document that is not an object read the same.
constexpr std::string_view kSystemEmpty = "Unavailable: ComputerInfo / Win32_ComputerSystem returned no fields.";
constexpr std::string_view kBiosEmpty = "Unavailable: Win32_BIOS returned no fields.";
constexpr std::string_view kProcessorEmpty = "Unavailable: Win32_Processor returned no processors.";
constexpr std::string_view kVideoEmpty = "Unavailable: Win32_VideoController returned no adapters.";

// ComputerInfo is read first and ComputerSystem fills in what it left out. Because the check is
// made per label, one section can mix both sources: a model from ComputerInfo and a memory size
// from ComputerSystem.
InventorySection system_section(const json::Value& doc) {
  InventorySection s{"system", "System", {}};
  auto& lines = s.lines;
  if (const json::Value* ci = doc.find("ComputerInfo")) {
    add_text_line(lines, "Computer name", *ci, {"CsName"});
    add_text_line(lines, "Manufacturer", *ci, {"CsManufacturer"});
    add_text_line(lines, "Model", *ci, {"CsModel"});
    add_text_line(lines, "System type", *ci, {"CsSystemType"});
    add_bytes_line(lines, *ci, "CsTotalPhysicalMemory");
    add_text_line(lines, "Logical processors", *ci, {"CsNumberOfLogicalProcessors"});
    // The second key is used when OsName is absent, null or empty.
    add_text_line(lines, "OS name", *ci, {"OsName", "WindowsProductName"});
    add_text_line(lines, "OS version", *ci, {"OsVersion", "WindowsVersion"});
    add_text_line(lines, "OS build", *ci, {"OsBuildNumber"});
    add_text_line(lines, "OS architecture", *ci, {"OsArchitecture"});
    add_text_line(lines, "OS install date", *ci, {"OsInstallDate"});
    add_text_line(lines, "BIOS manufacturer", *ci, {"BiosManufacturer"});
    add_text_line(lines, "BIOS version (ComputerInfo)", *ci, {"BiosSMBIOSBIOSVersion"});
  }
  if (const json::Value* cs = doc.find("ComputerSystem")) {
    if (!has_label(lines, "Computer name")) add_text_line(lines, "Computer name", *cs, {"Name"});
    if (!has_label(lines, "Manufacturer")) add_text_line(lines, "Manufacturer", *cs, {"Manufacturer"});
    if (!has_label(lines, "Model")) add_text_line(lines, "Model", *cs, {"Model"});
    // This label is the one add_bytes_line writes, not one passed in here, so the two texts must
    // stay equal.
    if (!has_label(lines, "Total physical memory")) add_bytes_line(lines, *cs, "TotalPhysicalMemory");
    // The ComputerInfo block adds none of these three labels, so they need no duplicate check.
    add_text_line(lines, "Domain", *cs, {"Domain"});
    add_text_line(lines, "Part of domain", *cs, {"PartOfDomain"});
    add_text_line(lines, "Logged-on user", *cs, {"UserName"});
  }
  // Reached with no lines when both members are absent or hold none of the wanted values.
  if (lines.empty()) add_status_line(lines, kSystemEmpty);
  return s;
}

InventorySection bios_section(const json::Value& doc) {
  InventorySection s{"bios", "BIOS / firmware", {}};
  // If "Bios" is missing this is the shared null value, the lines below add nothing, and the
  // section ends with its status.
  const json::Value& bios = member(doc, "Bios");
  add_text_line(s.lines, "Manufacturer", bios, {"Manufacturer"});
  add_text_line(s.lines, "Name", bios, {"Name"});
  add_text_line(s.lines, "Serial number", bios, {"SerialNumber"});
  add_text_line(s.lines, "SMBIOS BIOS version", bios, {"SMBIOSBIOSVersion"});
  add_text_line(s.lines, "Version", bios, {"Version"});
  add_text_line(s.lines, "Release date", bios, {"ReleaseDate"});
  if (s.lines.empty()) add_status_line(s.lines, kBiosEmpty);
  return s;
}

// One block of lines per element of an array member, labelled "<unit>" for
// a single element and "<unit> i" for several.
template <class Lines>
InventorySection per_element(const json::Value& doc, std::string_view key, std::string_view id,
                             std::string_view title, std::string_view unit, std::string_view empty, Lines&& lines_of) {
  InventorySection s{std::string(id), std::string(title), {}};
  const json::Value& list = member(doc, key);
  // The CIM script wraps its lists in @(), so a single device still comes as an array. Any other
  // kind of value is treated as an empty list.
  if (list.is_array()) {
    const json::Array& items = list.as_array();
    for (std::size_t i = 0; i < items.size(); ++i) {
      // Numbering starts at 1 and appears just when there are several: one processor gives "CPU
      // name", two give "CPU 1 name" and "CPU 2 name".
      const std::string prefix = items.size() < 2 ? std::string(unit) : std::string(unit) + " " + std::to_string(i + 1);
      lines_of(s.lines, prefix, items[i]);
    }
  }
  // Also covers a list whose elements gave no lines, not just an empty one.
  if (s.lines.empty()) add_status_line(s.lines, empty);
  return s;
}

InventorySection processor_section(const json::Value& doc) {
  return per_element(doc, "Processors", "processor", "Processor", "CPU", kProcessorEmpty,
                     [](std::vector<InventoryLine>& lines, const std::string& p, const json::Value& cpu) {
                       add_text_line(lines, p + " name", cpu, {"Name"});
                       add_text_line(lines, p + " manufacturer", cpu, {"Manufacturer"});
                       add_text_line(lines, p + " cores", cpu, {"NumberOfCores"});
                       add_text_line(lines, p + " logical processors", cpu, {"NumberOfLogicalProcessors"});
                       // Read as a number so that the unit can be added: 3400 becomes "3400 MHz".
                       // A member that is not numeric leaves the line out.
                       if (const auto mhz = json_u64_member(cpu, "MaxClockSpeed")) {
                         lines.push_back(InventoryLine{p + " max clock", std::to_string(*mhz) + " MHz"});
                       }
                       add_text_line(lines, p + " socket", cpu, {"SocketDesignation"});
                     });
}

InventorySection video_section(const json::Value& doc) {
  return per_element(doc, "VideoControllers", "video", "Display adapters", "GPU", kVideoEmpty,
                     [](std::vector<InventoryLine>& lines, const std::string& p, const json::Value& gpu) {
                       add_text_line(lines, p + " name", gpu, {"Name"});
                       add_text_line(lines, p + " processor", gpu, {"VideoProcessor"});
                       // Win32_VideoController holds AdapterRAM in 32 bits, so it cannot express 4
                       // GB or more; the label names CIM as the source of the figure.
                       if (const auto ram = json_u64_member(gpu, "AdapterRAM")) {
                         lines.push_back(InventoryLine{p + " adapter RAM (CIM)", format_byte_size(*ram)});
                       }
                       add_text_line(lines, p + " driver version", gpu, {"DriverVersion"});
                       add_text_line(lines, p + " driver date", gpu, {"DriverDate"});
                       add_text_line(lines, p + " status", gpu, {"Status"});
                     });
}

// The substitute is for a member that is absent or not a string. An empty string is kept, unlike
// in line_value, which skips it.
std::string text_or(const json::Value& v, std::string_view key, std::string_view otherwise) {
  auto t = json_text_member(v, key);
  return t ? std::move(*t) : std::string(otherwise);
}

}  // namespace

// The four queries share one try block under 'Stop', so a failure in any of them discards the
// other results and answers with "__error". The keys ComputerSystem, Bios, Processors and
// VideoControllers are those the section builders look up.
const std::string_view kCimHardwareScript = R"PS($ErrorActionPreference = 'Stop'
try {
  $cs = Get-CimInstance -ClassName Win32_ComputerSystem | Select-Object Manufacturer, Model, Name, Domain, PartOfDomain, TotalPhysicalMemory, NumberOfProcessors, NumberOfLogicalProcessors, SystemType, UserName
  $bios = Get-CimInstance -ClassName Win32_BIOS | Select-Object Manufacturer, Name, SerialNumber, SMBIOSBIOSVersion, ReleaseDate, Version
  $cpus = @(Get-CimInstance -ClassName Win32_Processor | Select-Object Name, Manufacturer, NumberOfCores, NumberOfLogicalProcessors, MaxClockSpeed, SocketDesignation, Architecture)
  $gpus = @(Get-CimInstance -ClassName Win32_VideoController | Select-Object Name, AdapterRAM, DriverVersion, DriverDate, VideoProcessor, Status)
  [pscustomobject]@{ ok = $true; ComputerSystem = $cs; Bios = $bios; Processors = $cpus; VideoControllers = $gpus }
} catch {
  [pscustomobject]@{ ok = $false; __error = $_.Exception.Message }
})PS";

// Run apart from the CIM script, so a failure or time-out here does not cost the CIM data. The
// fields sit under "ComputerInfo", the one member hardware_sections copies across.
const std::string_view kComputerInfoScript = R"PS($ErrorActionPreference = 'Stop'
try {
  $ci = Get-ComputerInfo | Select-Object CsName, CsManufacturer, CsModel, CsSystemType, CsTotalPhysicalMemory, CsProcessors, CsNumberOfLogicalProcessors, CsNumberOfProcessors, OsName, OsVersion, OsBuildNumber, OsArchitecture, OsInstallDate, BiosManufacturer, BiosSMBIOSBIOSVersion, BiosReleaseDate, WindowsProductName, WindowsVersion, WindowsBuildLabEx
  [pscustomobject]@{ ok = $true; ComputerInfo = $ci }
} catch {
  [pscustomobject]@{ ok = $false; __error = $_.Exception.Message }
})PS";

// Entries without a DisplayName are skipped, and the rest are keyed by name and version in lower
// case. The first one found wins, so an application present in both HKLM and HKCU is listed as
// HKLM. SilentlyContinue lets a missing registry path pass without ending the scan. Count is taken
// after duplicates are removed and equals the length of Apps.
const std::string_view kInstalledSoftwareScript = R"PS($ErrorActionPreference = 'Stop'
try {
  $roots = @(
    @{ Path = 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\*'; Hive = 'HKLM' },
    @{ Path = 'HKLM:\SOFTWARE\WOW6432Node\Microsoft\Windows\CurrentVersion\Uninstall\*'; Hive = 'HKLM-Wow64' },
    @{ Path = 'HKCU:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\*'; Hive = 'HKCU' }
  )
  $seen = @{}
  $apps = New-Object System.Collections.Generic.List[object]
  foreach ($root in $roots) {
    foreach ($e in @(Get-ItemProperty -Path $root.Path -ErrorAction SilentlyContinue)) {
      if ([string]::IsNullOrWhiteSpace([string]$e.DisplayName)) { continue }
      $key = ([string]$e.DisplayName + '|' + [string]$e.DisplayVersion).ToLowerInvariant()
      if ($seen.ContainsKey($key)) { continue }
      $seen[$key] = $true
      $apps.Add([pscustomobject]@{
        Name = [string]$e.DisplayName
        Version = [string]$e.DisplayVersion
        Publisher = [string]$e.Publisher
        InstallDate = [string]$e.InstallDate
        Hive = [string]$root.Hive
      })
    }
  }
  $sorted = @($apps | Sort-Object Name)
  [pscustomobject]@{ ok = $true; Count = $sorted.Count; Apps = $sorted }
} catch {
  [pscustomobject]@{ ok = $false; __error = $_.Exception.Message }
})PS";

// Gives the same four section ids in the same order whatever the document holds, so a caller can
// count on system, bios, processor and video being there.
std::vector<InventorySection> computer_info_rows(const json::Value& doc) {
  if (!doc.is_object()) {
    return {status_only("system", "System", kSystemEmpty), status_only("bios", "BIOS / firmware", kBiosEmpty),
            status_only("processor", "Processor", kProcessorEmpty),
            status_only("video", "Display adapters", kVideoEmpty)};
  }
  return {system_section(doc), bios_section(doc), processor_section(doc), video_section(doc)};
}

// Has three outcomes: one "hardware" section with both reasons when neither answer is usable, the
// four sections from the single usable answer, or the four sections from the merged document.
std::vector<InventorySection> hardware_sections(const Result<json::Value>& cim_answer,
                                                const Result<json::Value>& info_answer) {
  const Result<json::Value> cim = judged(cim_answer, "CIM hardware query failed");
  const Result<json::Value> info = judged(info_answer, "Get-ComputerInfo failed");
  if (!cim && !info) {
    return {status_only("hardware", "Hardware",
                        "Unavailable: could not read hardware inventory (" + cim.error() + "; " + info.error() + ")")};
  }
  if (!info) return computer_info_rows(*cim);
  // This document has no Bios, Processors or VideoControllers members, so those three sections
  // carry their status lines and just the system section can have data.
  if (!cim) return computer_info_rows(*info);
  // A copy, as the judged answer is const. Taking it as an object below holds because judged
  // passes nothing but objects.
  json::Value merged = *cim;
  if (const json::Value* ci = info->find("ComputerInfo")) {
    json::Object& o = merged.as_object();
    // The object is a sequence of pairs and emplace_back does not look for an existing key, so a
    // member already there is overwritten to avoid a duplicate.
    bool replaced = false;
    for (json::Member& m : o) {
      if (m.first == "ComputerInfo") {
        m.second = *ci;
        replaced = true;
      }
    }
    if (!replaced) o.emplace_back("ComputerInfo", *ci);
  }
  return computer_info_rows(merged);
}

// Always returns a section: each failure ends it early with a status line. From the "Entries" line
// on, that line stays above the status.
InventorySection installed_software_section(const Result<json::Value>& answer) {
  InventorySection s{"installed_software", "Installed software", {}};
  if (!answer || !answered_ok(*answer)) {
    // Unlike judged, this gives a fixed reason when the script itself reports failure; its
    // "__error" text is not shown.
    const std::string reason = answer ? std::string("registry uninstall scan failed") : answer.error();
    add_status_line(s.lines, "Unavailable: registry uninstall enumeration failed (" + reason + ")");
    return s;
  }
  const json::Value* count_member = answer->find("Count");
  // A count that is missing or not an unsigned number is shown as 0; the length of the list is not
  // used in its place.
  const std::uint64_t count = count_member != nullptr && count_member->is_uint() ? count_member->as_uint() : 0;
  s.lines.push_back(InventoryLine{"Entries", std::to_string(count) +
                                                 " unique DisplayName entries from Uninstall registry keys (HKLM + "
                                                 "HKCU + Wow6432Node). Not Win32_Product."});
  const json::Value* apps = answer->find("Apps");
  if (apps == nullptr || !apps->is_array()) {
    add_status_line(s.lines, "Unavailable: Apps array missing from registry scan payload.");
    return s;
  }
  const json::Array& list = apps->as_array();
  if (list.empty()) {
    add_status_line(s.lines, "No uninstall entries with DisplayName found.");
    return s;
  }
  constexpr std::string_view kSep = " \xC2\xB7 ";
  // The script sorts by name, so the lines kept are the first 400 in that order.
  for (std::size_t i = 0; i < list.size() && i < kMaxApps; ++i) {
    const json::Value& app = list[i];
    std::string value = "v" + text_or(app, "Version", kUnknown);
    value.append(kSep).append(text_or(app, "Publisher", kUnknown)).append(kSep).append(text_or(app, "Hive", "?"));
    s.lines.push_back(InventoryLine{text_or(app, "Name", "?"), std::move(value)});
  }
  // Exactly 400 entries give no note. With 450, the section holds the "Entries" line, 400
  // applications and this note.
  if (list.size() > kMaxApps) {
    s.lines.push_back(InventoryLine{"Note", "Showing first " + std::to_string(kMaxApps) + " of " + std::to_string(count) +
                                                " entries. Export machine profile JSON for the full set once exported "
                                                "from a future build, or re-scan after narrowing."});
  }
  return s;
}

// Runs the scripts in sequence and blocks until the last one ends. Script failures become status
// lines in the sections, so a report comes back even if none of the three answers.
InventoryReport collect_inventory() {
  const Result<json::Value> cim = powershell_run(kCimHardwareScript, {}, kCimTimeoutSecs);
  const Result<json::Value> info = powershell_run(kComputerInfoScript, {}, kComputerInfoTimeoutSecs);
  InventoryReport report;
  report.sections = hardware_sections(cim, info);
  // Added after the hardware sections whatever their outcome, so software is still scanned when
  // the hardware queries fail.
  report.sections.push_back(installed_software_section(powershell_run(kInstalledSoftwareScript, {}, kSoftwareTimeoutSecs)));
  // Taken once the scripts are done, so it marks the end of the scan, not its start.
  report.scannedAt = now_rfc3339_exact();
  return report;
}

// Has the same shape as a collected report, a section list and a time, so it can be shown the same
// way. It runs no script.
InventoryReport failed_inventory() {
  InventoryReport report;
  report.sections.push_back(
      status_only("diagnostics_worker", "Diagnostics", "Unavailable: inventory worker failed \xE2\x80\x94 no fabricated inventory."));
  report.scannedAt = now_rfc3339_exact();
  return report;
}

}  // namespace velk::diagnostics

// The scripts this file sends to PowerShell.
velk::ScriptTable velk::diagnostics::inventory_scripts() {
  // Uses the same constants that collect_inventory sends, so an edited script text changes in both
  // places at once.
  return {
      product_script("inventory.cim_hardware", kCimHardwareScript, "diagnostics_inventory"),
      product_script("inventory.computer_info", kComputerInfoScript, "diagnostics_inventory"),
      product_script("inventory.installed_software", kInstalledSoftwareScript, "diagnostics_inventory"),
  };
}
