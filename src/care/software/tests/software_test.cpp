/*
 * Exercises the software inventory from single rows up to the whole worker task, with no real
 * PowerShell run. The first tests build JSON text with the small helpers, parse it and pass it to
 * the row and envelope functions directly, so the field names of the record shapes are covered
 * too. The fixture tests put a fake runner in place of the real one, give it an answer for each
 * script and read the assembled overview. The last two feed the assembly step without a runner,
 * then break the runner to reach the worker-failure record.
 */
#include "care/software/software.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "shell/process_runner/testing/fake_powershell_runner.h"
#include "velk/base/json/parse.h"
#include "velk/base/scoped_override.h"

namespace velk::care {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using velk::testing::CannedRun;
using velk::testing::FakePowerShellRunner;

// The backslashes are doubled although the literal is raw, because the text is pasted into JSON,
// where two of them stand for one. After parsing, the key holds single backslashes.
constexpr std::string_view kUninstall = R"(HKLM:\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\)";
constexpr std::string_view kMsPublisher = "CN=Microsoft Corporation, O=Microsoft Corporation, L=Redmond, C=US";

// A parse failure is recorded but does not stop the test: the caller then goes on with a default
// JsonValue.
JsonValue parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v ? std::move(*v) : JsonValue();
}

// The caller puts the commas between the items; an empty string gives an empty list.
std::string rows(const std::string& items) { return "{\"Rows\":[" + items + "]}"; }

// The parts are pasted in without escaping, so a quote or backslash in them must already be
// written as JSON. The key is only the last segment; the Uninstall path goes in front.
std::string reg_row(const std::string& name, const std::string& key, const std::string& publisher,
                    const std::string& extra = {}) {
  return "{\"Name\":\"" + name + "\",\"Key\":\"" + std::string(kUninstall) + key + "\",\"Publisher\":\"" + publisher +
         "\"" + extra + "}";
}

// Pasted in unescaped as well, and the version is always "1.0".
std::string appx_row(const std::string& name, const std::string& full, const std::string& publisher) {
  return "{\"Name\":\"" + name + "\",\"PackageFullName\":\"" + full + "\",\"Version\":\"1.0\",\"Publisher\":\"" +
         publisher + "\"}";
}

// The flag picks the row type to decode and the function that turns it into an application.
struct GroupCase {
  std::string_view what;
  bool store;
  std::string row;
  InventoryGroup group;
};

// Sets near neighbours against each other, so that a rule grown too wide or too narrow moves at
// least one row to another group.
TEST(SoftwareInventory, GroupsRegistryAndStoreRows) {
  const std::string ms(kMsPublisher);
  // Component words count only with the vendor as publisher: Contoso's redistributable stays
  // third-party. The publishers "microsoft" and " Microsoft Windows " show that case and outer
  // blanks do not matter. Office.OneNote continues a listed name with a dot and is first-party;
  // OfficeHub runs on without one and falls to the components. For Paint and the terminal the id
  // in the full name is enough, whatever the publisher says.
  const std::vector<GroupCase> cases = {
      {"vendor redistributable", false,
       reg_row("Microsoft Visual C++ 2015-2022 Redistributable (x64)", "{A}", "Microsoft Corporation"),
       InventoryGroup::PlatformComponent},
      {"redistributable of another publisher", false, reg_row("Some Redistributable", "{B}", "Contoso"),
       InventoryGroup::ThirdParty},
      {"vendor application", false, reg_row("Microsoft Teams", "Teams", "Microsoft Corporation"),
       InventoryGroup::FirstParty},
      {"update by key", false, reg_row("Something", "KB5034441", "microsoft"), InventoryGroup::PlatformComponent},
      {".NET with a runtime word", false, reg_row("Microsoft .NET Host - 8.0 (x64) hosting", "{C}", " Microsoft Windows "),
       InventoryGroup::PlatformComponent},
      {"calculator from the Store", true,
       appx_row("Microsoft.WindowsCalculator", "Microsoft.WindowsCalculator_11.2_x64__8wekyb3d8bbwe", ms),
       InventoryGroup::FirstParty},
      {"listed name followed by a dot", true,
       appx_row("Microsoft.Office.OneNote", "Microsoft.Office.OneNote_16.0_x64__8wekyb3d8bbwe", ms),
       InventoryGroup::FirstParty},
      {"listed name without the dot", true,
       appx_row("Microsoft.OfficeHub", "Microsoft.OfficeHub_18.0_x64__8wekyb3d8bbwe", ms),
       InventoryGroup::PlatformComponent},
      {"vendor id in the full name, foreign publisher", true,
       appx_row("Microsoft.Paint", "Microsoft.Paint_11.0_x64__8wekyb3d8bbwe", "CN=Someone"),
       InventoryGroup::FirstParty},
      {"vendor id between underscores", true,
       appx_row("Microsoft.WindowsTerminal", "Microsoft.WindowsTerminal_1.0_x64_~_cw5n1h2txyewy_x", "CN=Someone"),
       InventoryGroup::FirstParty},
      {"shell part", true,
       appx_row("Microsoft.Windows.ShellExperienceHost", "Microsoft.Windows.ShellExperienceHost_10_neutral__cw5n1h2txyewy",
                ms),
       InventoryGroup::PlatformComponent},
      {"third-party Store app", true, appx_row("Contoso.App", "Contoso.App_1.0.0.0_x64__abc123", "CN=Contoso"),
       InventoryGroup::ThirdParty},
  };
  // An ASSERT inside the loop leaves the whole test, so the cases after a failed one are not run;
  // the trace tells which one it was.
  for (const GroupCase& c : cases) {
    SCOPED_TRACE(c.what);
    const JsonValue row = parsed(c.row);
    std::optional<InstalledApp> app;
    if (c.store) {
      auto r = json::decode<AppxRow>(row);
      ASSERT_TRUE(r.ok()) << r.error();
      app = app_from_appx(*r);
    } else {
      auto r = json::decode<RegApp>(row);
      ASSERT_TRUE(r.ok()) << r.error();
      app = app_from_registry(*r);
    }
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(app->inventoryGroup, c.group);
  }
}

// Covers the fallbacks for version, size and bundle id, then the suffix and prefix given to a
// Store row.
TEST(SoftwareInventory, RowFieldsBecomeTheApplication) {
  struct Case {
    std::string row;
    std::string version;
    double sizeMb;
  };
  // The size is KiB / 1024 rounded to one decimal: 1000 gives 0.977 and so 1.0, 51 gives 0.0498
  // and so 0.0, 52 gives 0.0508 and so 0.1. A null or absent version becomes the dash, while an
  // empty string is kept as it is.
  const std::vector<Case> cases = {
      {R"({"Name":"A","Key":"K","EstimatedKb":1536,"Version":null})", "\xE2\x80\x94", 1.5},
      {R"({"Name":"A","Key":"K","EstimatedKb":1000.0,"Version":""})", "", 1.0},
      {R"({"Name":"A","Key":"K","Version":"2.1"})", "2.1", 0.0},
      {R"({"Name":"A","Key":"K","EstimatedKb":51})", "\xE2\x80\x94", 0.0},
      {R"({"Name":"A","Key":"K","EstimatedKb":52})", "\xE2\x80\x94", 0.1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.row);
    auto r = json::decode<RegApp>(parsed(c.row));
    ASSERT_TRUE(r.ok()) << r.error();
    const auto app = app_from_registry(*r);
    ASSERT_TRUE(app.has_value());
    EXPECT_EQ(app->version, c.version);
    EXPECT_DOUBLE_EQ(app->sizeMb, c.sizeMb);
    EXPECT_EQ(app->path, "reg:K");
    EXPECT_EQ(app->bundleId, "K");  // no publisher: the key
    EXPECT_EQ(app->inventoryGroup, InventoryGroup::ThirdParty);
  }

  // The publisher "x" does not name the vendor, and the full name begins with "Calc": the group
  // comes from the id at the end of the full name together with the listed "Name".
  auto store = json::decode<AppxRow>(parsed(appx_row("Microsoft.WindowsCalculator", "Calc_1_x64__8wekyb3d8bbwe", "x")));
  ASSERT_TRUE(store.ok());
  // Comparing the encoded text also pins the member names, their order and the group's word. The
  // first raw literal needs the delimiter J because (Store) is followed by a quote, which would
  // end a plain one.
  EXPECT_EQ(json::encode(*app_from_appx(*store)),
            R"J({"name":"Microsoft.WindowsCalculator (Store)","path":"appx:Calc_1_x64__8wekyb3d8bbwe",)J"
            R"("bundleId":"Calc_1_x64__8wekyb3d8bbwe","version":"1.0","sizeMb":0.0,"inventoryGroup":"firstParty"})");

  // Rows without a name or a key are skipped.
  for (std::string_view row : {R"({"Key":"K"})", R"({"Name":"","Key":"K"})", R"({"Name":"A","Key":""})"}) {
    EXPECT_FALSE(app_from_registry(*json::decode<RegApp>(parsed(row)))) << row;
  }
  // For a Store row the package full name takes the place of the key, so a name alone is not
  // enough.
  EXPECT_FALSE(app_from_appx(*json::decode<AppxRow>(parsed(R"({"Name":"A"})"))));
}

// Separates an answer without rows, which is a success with an empty list, from rows that cannot
// be decoded, which fail the list.
TEST(SoftwareInventory, RowsEnvelopeAndDecodingFailures) {
  // A bare object under "Rows" counts as a list of one; PowerShell can unroll a one-element list
  // into that form.
  auto one = registry_rows(parsed(R"({"Rows":{"Name":"A","Key":"K"}})"));
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(one->size(), 1u);
  for (std::string_view empty : {"[1,2]", R"({"ok":false})", "\"text\""}) {
    auto none = appx_rows(parsed(empty));
    ASSERT_TRUE(none.ok()) << empty;
    EXPECT_TRUE(none->empty()) << empty;
  }
  struct Bad {
    std::string_view answer;
    std::string_view error;
  };
  // A null "Rows" is present, so it is taken as one row and fails, unlike a missing member. The
  // repeated "Name" passes the parser and is refused only by the decoder. Numbers and strings are
  // not converted into each other.
  const std::vector<Bad> bad = {
      {R"({"Rows":null})", "rows parse: invalid type: null, expected struct RegApp"},
      {R"({"Rows":[{"Name":"A","Key":"K"},{"Name":"A","Name":"B"}]})", "rows parse: duplicate field `Name`"},
      {R"({"Rows":[{"Name":"A","EstimatedKb":"12"}]})", "rows parse: invalid type: string \"12\", expected f64"},
      {R"({"Rows":[{"Name":5}]})", "rows parse: invalid type: integer `5`, expected a string"},
  };
  for (const Bad& b : bad) {
    auto r = registry_rows(parsed(b.answer));
    ASSERT_FALSE(r.ok()) << b.answer;
    EXPECT_EQ(r.error(), b.error);
  }
}

// Each test gets a fresh fixture, so answers set in one do not carry over to the next.
class InventoryRuns : public ::testing::Test {
 protected:
  // Answers are matched by script text; a script given no answer fails to execute, which the
  // failure test relies on.
  void answer_registry(const std::string& stdout_text) {
    shell_.on_script(kRegistryInventoryScript, CannedRun::output(stdout_text));
  }
  void answer_appx(const std::string& stdout_text) { shell_.on_script(kAppxInventoryScript, CannedRun::output(stdout_text)); }

  FakePowerShellRunner shell_;
  // Declared after the fake it refers to, so it is built later and destroyed first.
  ScopedOverride<PowerShellRunner> use_{shell_};
};

TEST_F(InventoryRuns, BothSourcesSortedCaseInsensitivelyWithoutDuplicates) {
  // The two Zeta rows share a key and differ only in case, so they compare equal; the stable sort
  // keeps their order and "zeta tool" survives. "ALPHA (Store)" is a registry name chosen to equal
  // the suffixed Store name "alpha (Store)" once lower-cased, which leaves the path to decide.
  answer_registry(rows(reg_row("zeta tool", "Zeta", "Zeta Inc") + "," +
                       reg_row("Microsoft Visual C++ 2022 Redistributable", "{VC}", "Microsoft Corporation") + "," +
                       reg_row("Zeta Tool", "Zeta", "Zeta Inc") + "," + reg_row("ALPHA (Store)", "Alpha", "Alpha Ltd")));
  answer_appx(rows(appx_row("Microsoft.WindowsCalculator", "Microsoft.WindowsCalculator_11_x64__8wekyb3d8bbwe",
                            std::string(kMsPublisher)) +
                   "," + appx_row("alpha", "Alpha_1_x64__xyz", "CN=Alpha")));

  const SoftwareOverview o = installed_software_inventory();
  std::vector<std::string> listed;
  for (const InstalledApp& a : o.apps) listed.push_back(a.name + " | " + a.path);
  // Single backslashes here: this is the key after JSON parsing.
  const std::string uninstall = R"(HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\)";
  EXPECT_EQ(listed, (std::vector<std::string>{
                        "alpha (Store) | appx:Alpha_1_x64__xyz",  // same name: "appx:" before "reg:"
                        "ALPHA (Store) | reg:" + uninstall + "Alpha",
                        "Microsoft Visual C++ 2022 Redistributable | reg:" + uninstall + "{VC}",
                        "Microsoft.WindowsCalculator (Store) | appx:Microsoft.WindowsCalculator_11_x64__8wekyb3d8bbwe",
                        "zeta tool | reg:" + uninstall + "Zeta",  // the first of the key reported twice
                    }));
  EXPECT_EQ(o.apps[2].inventoryGroup, InventoryGroup::PlatformComponent);
  EXPECT_EQ(o.apps[3].inventoryGroup, InventoryGroup::FirstParty);
  EXPECT_EQ(o.apps[4].inventoryGroup, InventoryGroup::ThirdParty);
  EXPECT_EQ(o.updates, kUpdatesText);
  EXPECT_FALSE(o.discoveryError.has_value());
  EXPECT_THAT(json::encode(o), ::testing::Not(HasSubstr("discoveryError")));
  EXPECT_THAT(json::encode(o.homebrew),
              "{\"installed\":false,\"prefix\":\"\",\"doctor\":\"\",\"outdated\":\"\",\"note\":\"" +
                  std::string(kHomebrewNote) + "\"}");
  EXPECT_THAT(o.scannedAt, ::testing::MatchesRegex(R"(^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]+)?\+00:00$)"));

  // The registry script must run first. The time limits are written as numbers, so a changed
  // constant shows up here.
  const auto calls = shell_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].script, kRegistryInventoryScript);
  EXPECT_EQ(calls[0].timeout_secs, 90u);
  EXPECT_TRUE(calls[0].args.empty());
  EXPECT_EQ(calls[1].script, kAppxInventoryScript);
  EXPECT_EQ(calls[1].timeout_secs, 60u);
}

// Walks through three runs on one fake: with no application at all the notes go to discoveryError
// and the updates text stays plain; with some applications listed they are appended to the updates
// text instead.
TEST_F(InventoryRuns, FailedSourcesBecomeNotes) {
  // Neither script answers: this machine's case.
  SoftwareOverview o = installed_software_inventory();
  EXPECT_TRUE(o.apps.empty());
  ASSERT_TRUE(o.discoveryError.has_value());
  EXPECT_THAT(*o.discoveryError, StartsWith("Uninstall registry scan failed: failed to execute "));
  EXPECT_THAT(*o.discoveryError, HasSubstr(" \xC2\xB7 AppX scan failed: failed to execute "));
  EXPECT_EQ(o.updates, kUpdatesText);

  // Only the Store script fails: the registry applications and a partial note.
  answer_registry(rows(reg_row("Contoso", "Contoso", "Contoso")));
  o = installed_software_inventory();
  ASSERT_EQ(o.apps.size(), 1u);
  EXPECT_FALSE(o.discoveryError.has_value());
  EXPECT_THAT(o.updates, StartsWith(std::string(kUpdatesText) + "\n\nInventory note: AppX scan failed: "));
  EXPECT_THAT(o.updates, ::testing::EndsWith(" (partial results shown)."));

  // One bad Store row fails its whole source.
  answer_appx(rows(appx_row("A", "A_1", "x") + R"(,{"Name":"B","Name":"C"})"));
  // The registry answer from the run before is still set. The Store's valid row "A" is lost with
  // the bad one, and the note says "parse failed" where a runner failure says "scan failed".
  o = installed_software_inventory();
  ASSERT_EQ(o.apps.size(), 1u);
  EXPECT_THAT(o.updates, HasSubstr("Inventory note: AppX parse failed: rows parse: duplicate field `Name` (partial"));
}

TEST(SoftwareInventory, CapKeepsTheFirstFourHundredInOrder) {
  std::string items;
  // Counts down so that the input is in reverse: capping before sorting would keep app449 to
  // app050. The zero padding makes byte order match number order.
  for (int i = 449; i >= 0; --i) {
    if (!items.empty()) items += ",";
    char name[16];
    std::snprintf(name, sizeof name, "app%03d", i);
    items += reg_row(name, name, "Vendor");
  }
  // An answer without "Rows" adds neither applications nor a failure, so only the 450 registry
  // rows count.
  const SoftwareOverview o = inventory_from(parsed(rows(items)), parsed("{}"), "t");
  ASSERT_EQ(o.apps.size(), 400u);
  EXPECT_EQ(o.apps.front().name, "app000");
  EXPECT_EQ(o.apps.back().name, "app399");
}

// A runner that breaks down inside the worker.
class BrokenRunner final : public PowerShellRunner {
 public:
  // Throws instead of returning an error, since a returned error would merely become a note in an
  // ordinary overview.
  Result<JsonValue> run(std::string_view, const std::vector<ScriptArg>&, std::uint64_t) override {
    throw std::runtime_error("runner broke");
  }
};

TEST(SoftwareInventory, AWorkerThatBreaksDownAnswersTheFixedRecord) {
  BrokenRunner broken;
  // Must stay in force until the task has returned, as the runner is looked up while the worker
  // runs.
  ScopedOverride<PowerShellRunner> use(broken);
  const SoftwareOverview o = software_overview_task();
  EXPECT_TRUE(o.apps.empty());
  // The reason stands in the doctor text and the note is empty, unlike the fixed block of an
  // ordinary overview.
  EXPECT_EQ(o.homebrew, (HomebrewStatus{false, "", "Overview worker failed.", "", ""}));
  EXPECT_EQ(o.updates, "");
  EXPECT_EQ(o.discoveryError, "Software inventory worker failed \xE2\x80\x94 results are incomplete.");
  EXPECT_FALSE(o.scannedAt.empty());
}

}  // namespace
}  // namespace velk::care
