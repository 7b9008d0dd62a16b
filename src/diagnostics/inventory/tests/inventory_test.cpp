// The inventory's sections from scripted script answers.
#include <gtest/gtest.h>

#include "diagnostics/inventory/inventory.h"
#include "shell/process_runner/testing/fake_powershell_runner.h"
#include "velk/base/json/parse.h"

namespace velk::diagnostics {
namespace {

using velk::testing::CannedRun;
using Lines = std::vector<InventoryLine>;

// A text that does not parse is reported without stopping the test, and the default value is
// returned so that the caller still has a document to work on.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::Value();
}

// Success here only means that the runner delivered a document. The document itself can still say
// ok:false, which is how the tests tell a runner failure from a script failure.
Result<json::Value> ok_answer(std::string_view text) { return parsed(text); }

std::vector<std::string> ids(const std::vector<InventorySection>& s) {
  std::vector<std::string> out;
  for (const auto& x : s) out.push_back(x.id);
  return out;
}

// Drives the whole collection with a runner that can start nothing, so each of the three runs ends
// in an error.
TEST(Inventory, BothHardwareReadsFailOnThisMachine) {
  // No scripted answer: powershell.exe cannot be started, as here.
  velk::testing::FakePowerShellRunner shell;
  // The override has to be in place before collect_inventory runs and lasts until the end of the
  // test.
  ScopedOverride<PowerShellRunner> s{shell};
  const InventoryReport r = collect_inventory();
  // With both hardware reads lost, the usual four hardware sections shrink to a single one holding
  // one Status line.
  ASSERT_EQ(ids(r.sections), (std::vector<std::string>{"hardware", "installed_software"}));
  ASSERT_EQ(r.sections[0].lines.size(), 1u);
  const std::string& hw = r.sections[0].lines[0].value;
  EXPECT_EQ(r.sections[0].title, "Hardware");
  // rfind with position 0 is a prefix test; the rest of the message is left open because it
  // carries the runner's own error text.
  EXPECT_EQ(hw.rfind("Unavailable: could not read hardware inventory (failed to execute ", 0), 0u) << hw;
  // The second cause follows the first after a semicolon, so neither script's error hides the
  // other's.
  EXPECT_NE(hw.find("; failed to execute "), std::string::npos) << hw;
  EXPECT_EQ(r.sections[1].lines[0].label, "Status");
  EXPECT_EQ(r.sections[1].lines[0].value.rfind("Unavailable: registry uninstall enumeration failed (failed to execute ", 0), 0u);
  const auto calls = shell.calls();
  // A failed script does not stop the next one. The timeouts identify the order: CIM hardware,
  // then Get-ComputerInfo, then the registry scan.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].timeout_secs, 25u);
  EXPECT_EQ(calls[1].timeout_secs, 20u);
  EXPECT_EQ(calls[2].timeout_secs, 90u);
  EXPECT_FALSE(r.scannedAt.empty());
}

TEST(Inventory, FailureTextsOfScriptsThatAnswered) {
  // An empty __error is kept as it is, which leaves nothing before the semicolon. In the second
  // answer ok is the text "true" and not a boolean, so it counts as a failure and, having no
  // __error, gets the fallback text.
  const auto secs = hardware_sections(ok_answer(R"({"ok":false,"__error":""})"), ok_answer(R"({"ok":"true"})"));
  EXPECT_EQ(secs[0].lines[0].value, "Unavailable: could not read hardware inventory (; Get-ComputerInfo failed)");
  // An answer that is not an object also gets the fallback text, while a runner error is passed on
  // word for word.
  EXPECT_EQ(hardware_sections(ok_answer("[1]"), err("PowerShell failed (code 1): boom"))[0].lines[0].value,
            "Unavailable: could not read hardware inventory (CIM hardware query failed; PowerShell failed (code 1): boom)");
  // Unlike the hardware sections, this one does not show the script's __error: "x" appears nowhere
  // in the line.
  EXPECT_EQ(installed_software_section(ok_answer(R"({"ok":false,"__error":"x"})")).lines,
            (Lines{{"Status", "Unavailable: registry uninstall enumeration failed (registry uninstall scan failed)"}}));
}

// One answering script is enough for the four normal sections. The CIM error "x" is not shown;
// each section without data gets its own Status line.
TEST(Inventory, OnlyComputerInfoAnswered) {
  const auto secs = hardware_sections(
      err("x"), ok_answer(R"({"ok":true,"ComputerInfo":{"CsName":"DESK","CsTotalPhysicalMemory":17179869184,)"
                         R"("OsName":null,"WindowsProductName":"Windows 10 Pro","OsVersion":"10.0"}})"));
  ASSERT_EQ(ids(secs), (std::vector<std::string>{"system", "bios", "processor", "video"}));
  // 17179869184 is 16 times 1024 cubed, hence 16.0 GB. The null OsName is passed over and
  // WindowsProductName supplies the OS name.
  EXPECT_EQ(secs[0].lines, (Lines{{"Computer name", "DESK"},
                                  {"Total physical memory", "16.0 GB (17179869184 bytes)"},
                                  {"OS name", "Windows 10 Pro"},
                                  {"OS version", "10.0"}}));
  EXPECT_EQ(secs[1].lines, (Lines{{"Status", "Unavailable: Win32_BIOS returned no fields."}}));
  EXPECT_EQ(secs[2].lines, (Lines{{"Status", "Unavailable: Win32_Processor returned no processors."}}));
  EXPECT_EQ(secs[3].lines, (Lines{{"Status", "Unavailable: Win32_VideoController returned no adapters."}}));
}

// ComputerInfo wins where both documents have a value, as with DESK over CIMNAME, and
// ComputerSystem only supplies what is absent, so no label appears twice.
TEST(Inventory, MergedDocumentFillsGapsFromComputerSystemOnce) {
  const auto secs = hardware_sections(
      ok_answer(R"({"ok":true,"ComputerSystem":{"Name":"CIMNAME","Model":"OptiPlex","Manufacturer":"Dell",)"
                R"("TotalPhysicalMemory":"1023","Domain":"corp","PartOfDomain":false,"UserName":null},)"
                R"("Bios":{"Manufacturer":"Dell","SerialNumber":"ABC123","Version":""},)"
                R"("Processors":[{"Name":"i7","NumberOfCores":8,"MaxClockSpeed":"3400","SocketDesignation":"U3E1"}],)"
                R"("VideoControllers":[{"Name":"A","AdapterRAM":536870912,"Status":"OK"},{"Name":"B","AdapterRAM":-1}]})"),
      ok_answer(R"({"ok":true,"ComputerInfo":{"CsName":"DESK","CsManufacturer":"Dell Inc."}})"));
  // The memory size arrives as text and is still read as a number; 1023 is shown in plain bytes.
  // The null UserName gives no line, but a false PartOfDomain does.
  EXPECT_EQ(secs[0].lines, (Lines{{"Computer name", "DESK"},
                                  {"Manufacturer", "Dell Inc."},
                                  {"Model", "OptiPlex"},
                                  {"Total physical memory", "1023 bytes"},
                                  {"Domain", "corp"},
                                  {"Part of domain", "false"}}));
  EXPECT_EQ(secs[1].lines, (Lines{{"Manufacturer", "Dell"}, {"Serial number", "ABC123"}}));
  // A lone processor has labels without a number, while the two adapters below are numbered from
  // 1.
  EXPECT_EQ(secs[2].lines, (Lines{{"CPU name", "i7"}, {"CPU cores", "8"}, {"CPU max clock", "3400 MHz"}, {"CPU socket", "U3E1"}}));
  // 536870912 is 512 times 1024 squared, hence 512 MB. The negative size of the second adapter is
  // shown as 0 bytes.
  EXPECT_EQ(secs[3].lines, (Lines{{"GPU 1 name", "A"},
                                  {"GPU 1 adapter RAM (CIM)", "512 MB (536870912 bytes)"},
                                  {"GPU 1 status", "OK"},
                                  {"GPU 2 name", "B"},
                                  {"GPU 2 adapter RAM (CIM)", "0 bytes"}}));
}

// A negative, non-numeric or null clock gives no line at all. The second processor then has
// nothing to show, yet the first keeps its number because the array holds two.
TEST(Inventory, ClockSpeedOnlyWhenItIsANumber) {
  for (const char* clock : {R"("-5")", R"("abc")", "null"}) {
    const auto secs = computer_info_rows(parsed(std::string(R"({"Processors":[{"Name":"a"},{"MaxClockSpeed":)") +
                                                clock + "}]}"));
    EXPECT_EQ(secs[2].lines, (Lines{{"CPU 1 name", "a"}})) << clock;
  }
  // A document that is not an object is treated like one without fields and gives Status lines
  // instead of an error.
  const auto none = computer_info_rows(parsed("7"));
  EXPECT_EQ(none[0].lines, (Lines{{"Status", "Unavailable: ComputerInfo / Win32_ComputerSystem returned no fields."}}));
  EXPECT_EQ(computer_info_rows(parsed(R"({"Processors":[]})"))[2].lines[0].label, "Status");
}

TEST(Inventory, InstalledSoftwareLinesCapAndNote) {
  std::string apps;
  for (int i = 0; i < 401; ++i) {
    // The comma goes before each entry but the first, so the joined text is a valid JSON array
    // body.
    apps += std::string(i ? "," : "") + R"({"Name":"App )" + std::to_string(i) + R"(","Version":"1.)" +
            std::to_string(i) + R"(","Publisher":"P","Hive":"HKLM"})";
  }
  const InventorySection s = installed_software_section(ok_answer(R"({"ok":true,"Count":401,"Apps":[)" + apps + "]}"));
  // 401 entries give 402 lines: the Entries line, the first 400 applications and the closing note.
  ASSERT_EQ(s.lines.size(), 402u);
  EXPECT_EQ(s.lines[0], (InventoryLine{"Entries", "401 unique DisplayName entries from Uninstall registry keys (HKLM + HKCU + "
                                                  "Wow6432Node). Not Win32_Product."}));
  EXPECT_EQ(s.lines[1], (InventoryLine{"App 0", "v1.0 \xC2\xB7 P \xC2\xB7 HKLM"}));
  EXPECT_EQ(s.lines[400].label, "App 399");
  EXPECT_EQ(s.lines[401], (InventoryLine{"Note", "Showing first 400 of 401 entries. Export machine profile JSON for the full "
                                                 "set once exported from a future build, or re-scan after narrowing."}));

  // The total comes from Count, not from the array's length, and a negative one becomes 0. A name
  // that is not text and a missing hive become "?", while a null version and a missing publisher
  // become a dash.
  EXPECT_EQ(installed_software_section(ok_answer(R"({"ok":true,"Count":-1,"Apps":[{"Name":5,"Version":null}]})")).lines,
            (Lines{{"Entries", "0 unique DisplayName entries from Uninstall registry keys (HKLM + HKCU + Wow6432Node). Not "
                               "Win32_Product."},
                   {"?", "v\xE2\x80\x94 \xC2\xB7 \xE2\x80\x94 \xC2\xB7 ?"}}));
  EXPECT_EQ(installed_software_section(ok_answer(R"({"ok":true,"Count":0,"Apps":[]})")).lines[1],
            (InventoryLine{"Status", "No uninstall entries with DisplayName found."}));
  // An empty array means that nothing was found; an Apps member of another type means that the
  // payload could not be used. The two must keep different texts.
  EXPECT_EQ(installed_software_section(ok_answer(R"({"ok":true,"Count":0,"Apps":{}})")).lines[1],
            (InventoryLine{"Status", "Unavailable: Apps array missing from registry scan payload."}));
}

TEST(Inventory, ReportWireForm) {
  InventoryReport r = failed_inventory();
  // A fixed time replaces the report's own so that the encoded text can be compared whole,
  // including the order of the fields.
  r.scannedAt = "2026-01-02T03:04:05+00:00";
  EXPECT_EQ(json::encode(r), "{\"sections\":[{\"id\":\"diagnostics_worker\",\"title\":\"Diagnostics\",\"lines\":[{\"label\":"
                             "\"Status\",\"value\":\"Unavailable: inventory worker failed \xE2\x80\x94 no fabricated "
                             "inventory.\"}]}],\"scannedAt\":\"2026-01-02T03:04:05+00:00\"}");
}

}  // namespace
}  // namespace velk::diagnostics
