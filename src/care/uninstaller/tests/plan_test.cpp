// The uninstall plan (lookups, folder matches, advisory rows, assembly), the
// reclaim filter and the orphan scan, over real folders named by the
// environment and a scripted PowerShell.
#include "care/uninstaller/plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "shell/process_runner/testing/fake_powershell_runner.h"
#include "velk/base/json/parse.h"
#include "velk/base/paths.h"
#include "velk/base/scoped_override.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::care {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using velk::testing::CannedRun;
using velk::testing::write_sized_file;

// Keeps the order of the list, so an ElementsAre check on the result also pins the order in which
// the plan or the scan ranks its items.
std::vector<std::string> paths_of(const std::vector<ReclaimItem>& items) {
  std::vector<std::string> out;
  for (const ReclaimItem& item : items) out.push_back(item.path);
  return out;
}

// The expected lists are in byte order: a blank sorts before letters and digits, so "Acme
// Workplace" comes before "AcmeWorkplace", and "Acme", a prefix of both, comes first. A first word
// of three bytes or fewer adds no token: "QX Smart" gives two tokens and "Q-Pad" loses its "Q".
// "Foo" stays although it has three bytes, because it is also the whole name.
TEST(AppMatchTokens, KeepLettersAndDigitsAndSortTheThreeForms) {
  struct Case {
    // "Foo (Store) (Store)" must lose both suffixes, or "Foo Store Store" would turn up as a
    // token. The accented capital in the seventh case is two bytes and counts as a letter, while
    // the trade mark sign becomes a blank that is then folded away. A name with nothing but signs
    // gives no tokens, not one empty token.
    std::string name;
    std::vector<std::string> tokens;
  } cases[] = {
      {"Acme Workplace", {"Acme", "Acme Workplace", "AcmeWorkplace"}},
      {"  Q-Pad 2.01 (x64) ", {"Q Pad 2 01 x64", "QPad201x64"}},
      {"QX Smart", {"QX Smart", "QXSmart"}},
      {"Foo (Store) (Store)", {"Foo"}},
      {"Temp.Cleaner", {"Temp", "Temp Cleaner", "TempCleaner"}},
      {"Snake_Case__Tool", {"Snake", "Snake Case Tool", "SnakeCaseTool"}},
      {"\xC3\x9C" "ber\xE2\x84\xA2 Viewer", {"\xC3\x9C" "ber", "\xC3\x9C" "ber Viewer", "\xC3\x9C" "berViewer"}},
      {"", {}},
      {" -_- (Store)", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(app_match_tokens(c.name), c.tokens) << c.name;
}

// An unclosed opening quote gives no path, because the blanks inside leave its end unknown. A
// stray quote at the end of an unquoted word is merely stripped. An empty pair of quotes gives a
// path that is present but empty, which is a different answer from none.
TEST(ServiceImagePath, TakesTheQuotedPathOrTheFirstWord) {
  struct Case {
    std::string path_name;
    std::optional<std::string> exe;
  } cases[] = {
      {"\"C:\\Program Files\\Foo\\svc.exe\" -k run", "C:\\Program Files\\Foo\\svc.exe"},
      {"  C:\\Foo\\svc.exe -k", "C:\\Foo\\svc.exe"},
      {"C:\\Foo\\svc.exe\"", "C:\\Foo\\svc.exe"},
      {"\"C:\\Program Files\\Foo\\svc.exe", std::nullopt},
      {"   ", std::nullopt},
      {"\"\"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(service_image_path(c.path_name), c.exe) << c.path_name;
}

// The parse result goes to task_rows unopened, so text that does not parse would arrive there as a
// failed answer, just like a failed run.
TEST(AdvisoryRows, ReadTheEnvelopeOrABareArrayAndNothingElse) {
  auto rows = [](std::string_view text) { return task_rows(json::parse(text)); };
  // The unknown key "X" beside "Rows" is ignored, and the escaped backslash arrives as a single
  // one.
  EXPECT_EQ(rows(R"({"Rows":[{"TaskPath":"\\","TaskName":"FooUpdate"}],"X":1})"),
            (std::vector<TaskRow>{{"\\", "FooUpdate"}}));
  // Unknown keys in a row are ignored, and a null field reads like an absent one. A row with
  // neither field still counts as a row.
  EXPECT_EQ(rows(R"([{"TaskName":"A","Extra":true},{"TaskPath":null}])"),
            (std::vector<TaskRow>{{std::nullopt, "A"}, {std::nullopt, std::nullopt}}));
  // One row that does not decode discards the whole answer, not just itself. A repeated key also
  // gives nothing, even where the second "Rows" would be well formed by itself, and so does a
  // single row object in place of the array.
  for (std::string_view other : {R"({"ok":false,"__error":"empty PowerShell pipeline output"})", R"("text")",
                                 R"({"Rows":[{"TaskName":5}]})", R"({"Rows":[{"TaskName":"A","TaskName":"B"}]})",
                                 R"({"Rows":{"TaskName":"A"}})", R"({"Rows":[],"Rows":[{"TaskName":"A"}]})"}) {
    EXPECT_THAT(rows(other), IsEmpty()) << other;
  }
  EXPECT_THAT(task_rows(Result<JsonValue>(err("PowerShell failed"))), IsEmpty());
  // Twenty well-formed rows go in and kAdvisoryRows, 15, come out: too many rows are cut, not
  // refused.
  std::string many = "[";
  for (int i = 0; i < 20; ++i) many += std::string(i ? "," : "") + R"({"Name":"s)" + std::to_string(i) + "\"}";
  EXPECT_EQ(service_rows(json::parse(many + "]")).size(), 15u);
}

// The prefixes are compared byte for byte and without trimming, so "SERVICE:x" and " task:y" stay
// in the list as paths. The entries that remain keep their order.
TEST(ReclaimablePaths, DropOnlyTheExactAdvisoryPrefixes) {
  EXPECT_EQ(reclaimable_paths({"service:Foo", "task:\\Foo", "Task:\\Foo", "C:\\Foo", "SERVICE:x", " task:y"}),
            (std::vector<std::string>{"Task:\\Foo", "C:\\Foo", "SERVICE:x", " task:y"}));
}

// Five program and data roots in a temporary folder, named by the
// environment, and a scripted PowerShell.
class Plan : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse. The folders below are derived from
  // tmp_, and use_ps_ refers to ps_, so each must come after what it needs.
  velk::testing::TempDir tmp_;
  velk::testing::ScopedEnv env_;
  velk::testing::FakePowerShellRunner ps_;
  ScopedOverride<PowerShellRunner> use_ps_{ps_};
  fs::path program_files_ = tmp_ / "Program Files";
  fs::path program_files_x86_ = tmp_ / "Program Files (x86)";
  fs::path program_data_ = tmp_ / "ProgramData";
  fs::path roaming_ = tmp_ / "Roaming";
  fs::path local_ = tmp_ / "Local";

  void SetUp() override {
    // The roots are created before a test runs, so a plan with no leftovers means that nothing
    // matched, not that there was no folder to read. Only the first element names std::pair; the
    // other braces take their type from it.
    for (const auto& [name, dir] : {std::pair{"ProgramFiles", program_files_}, {"ProgramFiles(x86)", program_files_x86_},
                                    {"ProgramData", program_data_}, {"APPDATA", roaming_}, {"LOCALAPPDATA", local_}}) {
      fs::create_directories(dir);
      env_.set(name, path_utf8(dir));
    }
  }
  // The answer is tied to the text of the registry script, so a Store lookup or a query does not
  // receive it by mistake.
  void registry_answers(std::string json) { ps_.on_script(kRegistryMetaScript, CannedRun::output(std::move(json))); }
  std::vector<std::string> scripts_run() const {
    std::vector<std::string> out;
    for (const auto& call : ps_.calls()) out.push_back(call.script);
    return out;
  }
};

// Each file here has its own size, so the expected order follows from the sizes alone: 5,000,
// 3,000, 700 and 10 bytes, then the advisory rows with no size.
TEST_F(Plan, ARegistryEntryListsItsFoldersTasksAndServicesLargestFirst) {
  const fs::path install = program_files_ / "Foo Reader";
  ASSERT_TRUE(write_sized_file(install / "reader.exe", 3'000));
  ASSERT_TRUE(write_sized_file(local_ / "FooReader" / "cache.bin", 5'000));
  ASSERT_TRUE(write_sized_file(roaming_ / "FooReader Settings.ini", 10));
  ASSERT_TRUE(write_sized_file(roaming_ / "FooReaderish", 10));  // the name is no whole word of it
  // At 9,000 bytes this folder would head the list if it were matched by mistake.
  ASSERT_TRUE(write_sized_file(program_data_ / "Bar" / "x", 9'000));
  ASSERT_TRUE(write_sized_file(program_data_ / "Fo", 1));  // contained in a token, but too short
  ASSERT_TRUE(write_sized_file(local_ / "Foo" / "shared.bin", 1));  // the vendor's word alone
  // The name shares only the word "Foo" with the application, which is not enough for a folder
  // match. The folder gets into the plan through the image path of the service below.
  const fs::path service_folder = program_files_x86_ / "Foo Updater";
  ASSERT_TRUE(write_sized_file(service_folder / "svc.exe", 700));
  // The path goes into the JSON text unescaped, so it must hold no backslash and no double quote.
  registry_answers(R"({"Name":"Foo Reader","Publisher":"Foo Corp","InstallLocation":")" + path_utf8(install) +
                   R"(","Error":null})");
  ps_.on_script(kTaskQueryScript, CannedRun::output(R"({"Rows":[{"TaskPath":"\\Foo\\","TaskName":"Update"}]})"));
  // The tasks come in the "Rows" envelope and the services as a bare array, so one plan covers
  // both accepted shapes. The second service has neither a display name nor an image path and can
  // yield only its advisory row.
  ps_.on_script(kServiceQueryScript,
                CannedRun::output(R"([{"Name":"FooSvc","DisplayName":"Foo Service","PathName":"\")" +
                                  path_utf8(service_folder / "svc.exe") + R"(\" -run"},{"Name":"FooHelper"}])"));

  const std::string key = "HKLM:\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Foo";
  const UninstallPlan plan = uninstall_plan("reg:" + key);
  EXPECT_EQ(plan.appPath, "reg:" + key);
  EXPECT_EQ(plan.appName, "Foo Reader");
  // For a registry entry the publisher fills bundleId; a Store package puts its full name there.
  EXPECT_EQ(plan.bundleId, "Foo Corp");
  EXPECT_EQ(plan.note, kPlanNote);
  // The comparison above would still hold if a blank were lost where the parts of the literal
  // meet, since both sides would change together. The byte count catches that.
  EXPECT_EQ(plan.note.size(), 264u);
  // The install folder is found again under Program Files, and listed once.
  EXPECT_THAT(paths_of(plan.leftovers),
              ElementsAre(path_utf8(local_ / "FooReader"), path_utf8(install), path_utf8(service_folder),
                          path_utf8(roaming_ / "FooReader Settings.ini"), "task:\\Foo\\Update", "service:FooSvc",
                          "service:FooHelper"));
  EXPECT_EQ(plan.leftovers[0].why, "Local AppData folder name matches app.");
  // The match under Program Files has a different reason to give. This text shows that the install
  // folder is pushed first and that the later duplicate does not replace it.
  EXPECT_EQ(plan.leftovers[1].why, "InstallLocation from Uninstall registry / AppX.");
  EXPECT_EQ(plan.leftovers[2].why, "Service ImagePath parent under Program Files \xE2\x80\x94 review before quarantine.");
  EXPECT_EQ(plan.leftovers[5].why, "Service 'Foo Service' matches app name \xE2\x80\x94 advisory only (not a quarantine file path).");
  // The absent display name leaves empty quotes; the service name is not used in its place.
  EXPECT_EQ(plan.leftovers[6].why, "Service '' matches app name \xE2\x80\x94 advisory only (not a quarantine file path).");
  for (const ReclaimItem& item : plan.leftovers) EXPECT_EQ(item.attribution, "Foo Reader (Foo Corp)");
  // The sum is 8,710. The three advisory rows add nothing to it.
  EXPECT_EQ(plan.totalBytes, 5'000u + 3'000u + 700u + 10u);

  // The registry lookup has to come first, because the name it returns is what the two queries
  // search for.
  const auto calls = ps_.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args[0].name, "Key");
  EXPECT_EQ(calls[0].args[0].value, key);
  EXPECT_EQ(calls[0].timeout_secs, 20u);
  for (int i : {1, 2}) {
    EXPECT_EQ(calls[i].args[0].name, "Needle");
    // The queries get the whole name, not its first word "Foo", which would also bring in other
    // products of the same vendor.
    EXPECT_EQ(calls[i].args[0].value, "Foo Reader");
    EXPECT_EQ(calls[i].timeout_secs, 45u);
  }
}

// The plan reports the name "Unknown" here. If it went on to match folders by that name, it would
// propose "Unknown Vendor", which belongs to something else.
TEST_F(Plan, AFailedRegistryLookupProposesNothingAndQueriesNothing) {
  ASSERT_TRUE(write_sized_file(local_ / "Unknown Vendor" / "x", 5'000));
  const std::string key = "HKLM:\\SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\Gone";
  // The first pass leaves the fake without an answer, so the run itself fails. In the second the
  // script runs and reports an error in its object. Both must end in the same plan.
  for (bool runner_fails : {true, false}) {
    velk::testing::FakePowerShellRunner ps;
    ScopedOverride<PowerShellRunner> use(ps);
    if (!runner_fails) ps.on_script(kRegistryMetaScript, CannedRun::output(R"({"Error":"Cannot find path"})"));
    // The whole record is compared: the key stands in bundleId, and there are no leftovers and no
    // bytes. The single call in the next check is the lookup, so neither query was run.
    EXPECT_EQ(uninstall_plan("reg:" + key), (UninstallPlan{"reg:" + key, key, "Unknown", {}, 0, std::string(kPlanNote)}));
    EXPECT_EQ(ps.calls().size(), 1u);
  }
  // An empty key is handled like one that cannot be read, and bundleId is then empty too.
  EXPECT_EQ(uninstall_plan("reg:").bundleId, "");
  EXPECT_EQ(uninstall_plan("reg:").appName, "Unknown");
}

// The id has no "reg:" prefix and is taken as a registry key as it stands. An empty Name counts as
// missing, so the key serves as the name and as the source of the match tokens.
TEST_F(Plan, ANamelessEntryIsNamedByItsKeyAndAnAbsentPublisherLeavesEmptyParentheses) {
  // The install location does not exist, so it must be dropped without a row. The one leftover
  // expected is the folder that has "SomeKey" as a whole word.
  registry_answers(R"({"Name":"","InstallLocation":")" + path_utf8(program_data_ / "Nothing here") + R"("})");
  ASSERT_TRUE(write_sized_file(program_data_ / "SomeKey Data", 10));
  const UninstallPlan plan = uninstall_plan("SomeKey");
  EXPECT_EQ(plan.appName, "SomeKey");
  EXPECT_EQ(plan.bundleId, "");
  ASSERT_EQ(plan.leftovers.size(), 1u);
  EXPECT_EQ(plan.leftovers[0].attribution, "SomeKey ()");
}

// The tokens of "Temp.Cleaner" are "Temp", "Temp Cleaner" and "TempCleaner". The first equals the
// name of a shared folder, which must not be proposed on the strength of it.
TEST_F(Plan, AStorePackageMatchesItsOwnFolderButNeverASharedOne) {
  const std::string full = "Temp.Cleaner_1.2.0.0_x64__8wekyb3d8bbwe";
  for (std::string_view shared : {"Temp", "Microsoft", "temp", "Cache"}) {
    // With 50,000 bytes each, these folders would come before the two real matches if one of them
    // got through.
    ASSERT_TRUE(write_sized_file(local_ / shared / "big", 50'000));
  }
  // This folder matches the token without blanks. The next one matches the token with a blank, as
  // whole words at the start of a longer name.
  ASSERT_TRUE(write_sized_file(local_ / "TempCleaner" / "state", 100));
  ASSERT_TRUE(write_sized_file(local_ / "Temp Cleaner Logs" / "log", 50));
  ps_.on_script(kAppxMetaScript, CannedRun::output(R"({"Name":"Temp.Cleaner","Publisher":"CN=X","InstallLocation":null})"));
  const UninstallPlan plan = uninstall_plan("appx:" + full);
  EXPECT_EQ(plan.appName, "Temp.Cleaner");
  EXPECT_EQ(plan.bundleId, full);
  EXPECT_THAT(paths_of(plan.leftovers),
              ElementsAre(path_utf8(local_ / "TempCleaner"), path_utf8(local_ / "Temp Cleaner Logs")));
  EXPECT_EQ(ps_.calls().at(0).args.at(0).name, "Full");
  EXPECT_EQ(ps_.calls().at(0).timeout_secs, 30u);

  // Not installed (or no PowerShell): the full name stands for both.
  velk::testing::FakePowerShellRunner absent;
  ScopedOverride<PowerShellRunner> use(absent);
  // The prefix is recognised in this spelling as well. The first word of the full name is "Temp"
  // again, so the shared folder has to be kept out on this route too.
  const UninstallPlan unknown = uninstall_plan("AppX:" + full);
  EXPECT_EQ(unknown.appName, full);
  EXPECT_EQ(unknown.bundleId, full);
  EXPECT_THAT(paths_of(unknown.leftovers), ::testing::Not(::testing::Contains(path_utf8(local_ / "Temp"))));
}

TEST_F(Plan, SystemFoldersTheQuarantineAndMissingOrRelativePlacesAreNeverListed) {
  // This path lies below the temporary folder, not at the root of a drive, and must still be
  // refused as a system folder.
  const fs::path system = tmp_ / "Windows" / "System32" / "Foo";
  ASSERT_TRUE(write_sized_file(system / "x", 10));
  ASSERT_TRUE(write_sized_file(tmp_ / "OSTEL" / "Quarantine" / "FooBar" / "x", 10));
  std::vector<ReclaimItem> list;
  push_leftover_item(list, system, "why", "a");
  push_leftover_item(list, tmp_ / "OSTEL" / "Quarantine" / "FooBar", "why", "a");
  push_leftover_item(list, tmp_ / "missing", "why", "a");
  EXPECT_THAT(list, IsEmpty());
  // The size of 10 is that of the one file further down the tree. The second push names the same
  // path with another reason and attribution; it is dropped, so the first entry stays as it was.
  push_leftover_item(list, tmp_ / "OSTEL", "why", "a");
  push_leftover_item(list, tmp_ / "OSTEL", "other", "b");
  EXPECT_EQ(list, (std::vector<ReclaimItem>{{path_utf8(tmp_ / "OSTEL"), 10, "a", "why"}}));

  // An empty or relative root would be resolved against the working directory. It is passed over,
  // and so is the relative InstallLocation in the answer.
  for (const char* value : {"", "relative/Local"}) {
    velk::testing::ScopedEnv local("LOCALAPPDATA", std::string(value));
    // This folder has exactly the name of the application, so it would be proposed if the real
    // Local folder were still read.
    ASSERT_TRUE(write_sized_file(local_ / "Foobar", 10));
    ps_.on_script(kAppxMetaScript, CannedRun::output(R"({"Name":"Foobar","InstallLocation":"relative\\Foobar"})"));
    EXPECT_THAT(uninstall_plan("appx:Foobar").leftovers, IsEmpty()) << value;
  }
}

// Five roots with 13 matches each hand over 12, which makes 60. The 15 tasks and 15 services bring
// that to 90, and the plan keeps 80.
TEST_F(Plan, EachRootHandsOverTwelveEntriesAndThePlanKeepsTheEightyLargest) {
  // The size grows with each file across the roots, so no two folders tie and the order among them
  // is fixed. The test leaves open which 12 of the 13 a root hands over.
  std::uint64_t size = 100;
  for (const fs::path& root : {program_files_, program_files_x86_, program_data_, roaming_, local_}) {
    for (int i = 0; i < 13; ++i) ASSERT_TRUE(write_sized_file(root / ("Widget " + std::to_string(i)), size++));
  }
  ps_.on_script(kAppxMetaScript, CannedRun::output(R"({"Name":"Widget"})"));
  std::string tasks = "[", services = "[";
  // Fifteen rows are just what one query may contribute, so the cut seen here is made by the
  // plan's limit, not by the limit on rows.
  for (int i = 0; i < 15; ++i) {
    tasks += std::string(i ? "," : "") + R"({"TaskName":"t)" + std::to_string(i) + "\"}";
    services += std::string(i ? "," : "") + R"({"Name":"s)" + std::to_string(i) + "\"}";
  }
  ps_.on_script(kTaskQueryScript, CannedRun::output(tasks + "]"));
  ps_.on_script(kServiceQueryScript, CannedRun::output(services + "]"));
  const UninstallPlan plan = uninstall_plan("appx:Widget_1");
  ASSERT_EQ(plan.leftovers.size(), 80u);  // 60 entries and 20 of the 30 advisory rows
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < plan.leftovers.size(); ++i) {
    sum += plan.leftovers[i].sizeBytes;
    if (i > 0) EXPECT_GE(plan.leftovers[i - 1].sizeBytes, plan.leftovers[i].sizeBytes);
  }
  EXPECT_EQ(plan.totalBytes, sum);
  // The advisory rows all have size zero, so only a stable sort keeps them as they were added: t0
  // to t14 at 60 to 74, then s0 to s4 at 75 to 79.
  EXPECT_EQ(plan.leftovers[60].path, "task:t0");  // equal sizes keep their order
  EXPECT_EQ(plan.leftovers[79].path, "service:s4");
}

// "Go" has two characters. Even the folder with exactly that name is left alone, and neither query
// is run with so short a needle.
TEST_F(Plan, AShortFirstTokenRunsNoQueries) {
  ps_.on_script(kAppxMetaScript, CannedRun::output(R"({"Name":"Go"})"));
  ASSERT_TRUE(write_sized_file(local_ / "Gopher", 10));
  ASSERT_TRUE(write_sized_file(local_ / "Go", 10));
  EXPECT_THAT(paths_of(uninstall_plan("appx:Go_1").leftovers), IsEmpty()) << "a name shorter than three matches nothing";
  EXPECT_EQ(scripts_run(), (std::vector<std::string>{std::string(kAppxMetaScript)}));
}

// Two rules are tested together: which names may match a folder, and which install locations are
// refused although they exist.
TEST_F(Plan, TheUsersOwnFoldersDriveRootsAndShortOrVendorWordsAreNeverProposed) {
  const fs::path home = tmp_ / "home";
  env_.set("USERPROFILE", path_utf8(home));
  // The folders are filled so that they exist with a size; a missing folder would be left out for
  // a different reason.
  for (const char* name : {"Documents", "Downloads", "Pictures", "OneDrive"}) {
    ASSERT_TRUE(write_sized_file(home / name / "mine.txt", 10));
  }
  // "A" must match neither the folder "A" nor "Adobe", and "Google Chrome" must not claim
  // "Google", which other products may share.
  for (const char* name : {"Adobe", "Mozilla", "Google", "A", "Google Chrome"}) {
    ASSERT_TRUE(write_sized_file(local_ / name / "data", 100));
  }
  struct Case {
    std::string name;
    std::string install;
    std::vector<std::string> proposed;
  };
  // The install locations cover the profile itself, folders in it with and without a closing
  // slash, a folder above all the roots, the root of the file system and a data root. Moving one
  // of these would take along files that belong to others.
  const std::vector<Case> cases = {
      {"A", "", {}},
      {"Google Chrome", "", {path_utf8(local_ / "Google Chrome")}},
      {"Profile App", path_utf8(home), {}},
      {"Docs App", path_utf8(home / "Documents"), {}},
      {"Docs App", path_utf8(home / "Documents") + "/", {}},
      {"Cloud App", path_utf8(home / "OneDrive"), {}},
      {"Above App", path_utf8(tmp_.path()), {}},
      {"Root App", "/", {}},
      {"Local App", path_utf8(local_), {}},
  };
  for (const Case& c : cases) {
    velk::testing::FakePowerShellRunner ps;
    ScopedOverride<PowerShellRunner> use(ps);
    ps.on_script(kAppxMetaScript, CannedRun::output(R"({"Name":")" + c.name + R"(","InstallLocation":")" +
                                                    c.install + R"("})"));
    // The id is the same in each case, because the name used for matching comes from the scripted
    // lookup.
    EXPECT_EQ(paths_of(uninstall_plan("appx:x").leftovers), c.proposed) << c.name << " in " << c.install;
  }
}

// The orphan scan over two roots.
class Orphans : public ::testing::Test {
 protected:
  velk::testing::TempDir tmp_;
  fs::path data_ = tmp_ / "ProgramData";
  fs::path local_ = tmp_ / "Local";
  velk::testing::ScopedEnv env_;

  void SetUp() override {
    fs::create_directories(data_);
    fs::create_directories(local_);
    env_.set("ProgramData", path_utf8(data_));
    env_.set("LOCALAPPDATA", path_utf8(local_));
  }
  // discoveryError is left unset, so the inventory counts as successful. With no names it claims
  // nothing, which is not the same as a failed one.
  static SoftwareOverview inventory(std::vector<std::string> names) {
    SoftwareOverview o;
    for (std::string& name : names) {
      InstalledApp app;
      app.name = std::move(name);
      o.apps.push_back(std::move(app));
    }
    return o;
  }
  std::vector<std::string> candidates(const SoftwareOverview& o) { return paths_of(orphan_scan_from(o, "t").orphans); }
};

// A claim holds when the application name contains the folder name or the folder name contains it:
// "Foo" claims "FooSoft" here, while the plan demands whole words. A claim can only take a
// candidate away, so the loose rule proposes less.
TEST_F(Orphans, LargeUnclaimedFoldersAreCandidatesAndClaimsWorkBothWays) {
  ASSERT_TRUE(write_sized_file(data_ / "FooSoft" / "a", 5 * kMiB));
  const OrphanScan scan = orphan_scan_from(inventory({"Bar"}), "2026-01-01T00:00:00+00:00");
  // The attribution is the name of the root and the folder joined by a backslash, not the full
  // path, and the given time is passed through unchanged.
  EXPECT_EQ(scan, (OrphanScan{{{path_utf8(data_ / "FooSoft"), 5 * kMiB, "ProgramData\\FooSoft",
                                "Top-level ProgramData folder with no matching installed DisplayName/AppX (heuristic "
                                "\xE2\x80\x94 review carefully)."}},
                              std::string(kOrphanNote), "2026-01-01T00:00:00+00:00"}));
  EXPECT_THAT(candidates(inventory({"FooSoft Reader"})), IsEmpty());
  EXPECT_THAT(candidates(inventory({"Foo"})), IsEmpty());
  EXPECT_THAT(candidates(inventory({"My FooSoft Suite"})), IsEmpty());
}

// Each of these folders is 2 MiB and claimed by nobody, so size cannot be what keeps it out.
// Shared names match as lower-case prefixes, which covers "tmp123" and "IntelGraphics"; ".hidden"
// falls to its leading dot and "HP" to its length.
TEST_F(Orphans, SharedHiddenShortSmallAndLinkedEntriesAreNeverCandidates) {
  for (std::string_view name : {"Temp", "tmp123", "Packages", "Microsoft Shared", "IntelGraphics", ".hidden", "HP"}) {
    ASSERT_TRUE(write_sized_file(data_ / name / "x", 2 * kMiB));
  }
  // The lower limit is inclusive: one byte less than 1 MiB is left out, and exactly 1 MiB is a
  // candidate.
  ASSERT_TRUE(write_sized_file(local_ / "JustUnder", kMiB - 1));
  ASSERT_TRUE(write_sized_file(local_ / "JustAt", kMiB));
  ASSERT_TRUE(write_sized_file(tmp_ / "elsewhere" / "big", 4 * kMiB));
  // The target holds 4 MiB, so the link would be listed first if it were followed.
  fs::create_directory_symlink(tmp_ / "elsewhere", local_ / "LinkedAway");
  EXPECT_THAT(candidates(inventory({})), ElementsAre(path_utf8(local_ / "JustAt")));
}

// Sizes rise by one byte from Vendor0 to Vendor59, so the 40 largest are 59 down to 20. Sixty
// entries stay below the 120 read per root, which leaves kOrphanCandidates as the only limit at
// work.
TEST_F(Orphans, TheFortyLargestAreKept) {
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(write_sized_file(data_ / ("Vendor" + std::to_string(i)), kMiB + i));
  const auto kept = orphan_scan_from(inventory({}), "t").orphans;
  ASSERT_EQ(kept.size(), 40u);
  EXPECT_EQ(kept.front().path, path_utf8(data_ / "Vendor59"));
  EXPECT_EQ(kept.back().path, path_utf8(data_ / "Vendor20"));
}

// Without names every folder would look unclaimed, so a failed inventory must stop the scan, and
// the note carries its error text. A partial one reports its gap in another field and still claims
// with the names it has: FooSoft is claimed, BarSoft is not.
TEST_F(Orphans, AFailedInventoryProposesNothingButAPartialOneClaimsAsUsual) {
  ASSERT_TRUE(write_sized_file(data_ / "FooSoft" / "a", 5 * kMiB));
  ASSERT_TRUE(write_sized_file(data_ / "BarSoft" / "a", 5 * kMiB));
  SoftwareOverview failed;
  failed.discoveryError = "Registry inventory failed \xC2\xB7 AppX inventory failed";
  const OrphanScan scan = orphan_scan_from(failed, "t");
  EXPECT_THAT(scan.orphans, IsEmpty());
  EXPECT_EQ(scan.note, "Orphan scan skipped \xE2\x80\x94 installed-software inventory failed: Registry inventory "
                       "failed \xC2\xB7 AppX inventory failed");
  SoftwareOverview partial = inventory({"FooSoft"});
  partial.updates = "AppX inventory failed (partial results shown).";
  EXPECT_THAT(candidates(partial), ElementsAre(path_utf8(data_ / "BarSoft")));
}

}  // namespace
}  // namespace velk::care
