// The performance overview over scripted folders, readings and Run-key
// answers; the cache purge's gate; the fixed answers.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>

#include "care/performance/performance.h"
#include "fake_folders.h"
#include "fake_system_info.h"
#include "shell/process_runner/testing/fake_powershell_runner.h"
#include "velk/base/paths.h"
#include "velk/removal/confirm.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace velk::care {
namespace {

namespace fs = std::filesystem;
using platform::KnownFolder;
// Unsigned 64-bit arithmetic, so products such as 50 * kMiB, and pid * kMiB with a 32-bit pid, are
// formed at full width.
constexpr std::uintmax_t kMiB = 1'048'576;

// Makes an empty file and then sets its length, so a test can ask for many MiB without writing
// content. ASSERT_TRUE returns only from this helper: after a failed write the calling test still
// runs on.
void sized_file(const fs::path& p, std::uintmax_t bytes) {
  ASSERT_TRUE(velk::testing::write_file(p, ""));
  fs::resize_file(p, bytes);
}

// Keeps the order of the targets, so a comparison with an expected list checks the sorting as well
// as the choice.
std::vector<std::string> labels_of(const std::vector<CacheTarget>& v) {
  std::vector<std::string> out;
  for (const auto& t : v) out.push_back(t.label);
  return out;
}

// One scripted computer per test. The member order matters: folders is built from root's path, and
// the overrides refer to the fakes above them. Destruction runs in reverse, so the overrides end
// while the fakes still exist and the temporary directory goes last.
struct Machine {
  velk::testing::TempDir root;
  platform::testing::FakeFolders folders{root.path()};
  platform::testing::FakeSystemInfo info;
  velk::testing::FakePowerShellRunner shell;
  velk::testing::ScopedEnv env{"USERNAME", std::string("tech")};
  ScopedOverride<platform::Folders> f{folders};
  ScopedOverride<platform::SystemInfo> i{info};
  ScopedOverride<PowerShellRunner> s{shell};
  fs::path local() const { return folders.get(KnownFolder::LocalAppData); }
};

// Thirty processes meet the limit of 25. Pids 11 to 20 lead at 50 percent, pids 30 down to 21
// follow, and 10 down to 6 fill the last five places; pids 5 to 1 are cut.
TEST(PerformanceInventory, BusiestProcessesFirstTiesInTableOrderMemoryInGiB) {
  Machine m;
  platform::SystemSnapshot snap;
  for (std::uint32_t pid = 1; pid <= 30; ++pid) {
    // Pids 11 to 20 share the top share; the rest rise with their id.
    const float cpu = pid > 10 && pid <= 20 ? 50.0f : static_cast<float>(pid);
    // Multiplying before halving keeps the half MiB of odd pids: pid 11 gets 5.5 MiB, the figure
    // checked below.
    snap.processes.push_back({pid, "p" + std::to_string(pid), cpu, pid * kMiB / 2});
  }
  // Used memory is total minus available, 8 - 6 = 2 GiB, and 2^29 bytes of swap are 0.5 GiB.
  snap.memory_total_bytes = 8ull << 30;
  snap.memory_available_bytes = 6ull << 30;
  snap.swap_used_bytes = 1ull << 29;
  m.info.set(snap);
  const PerformanceOverview o = performance_inventory();
  ASSERT_EQ(o.processes.size(), 25u);
  // The ten equal shares must come out by rising pid, as they were pushed; a sort that does not
  // keep the order of ties could fail here.
  for (std::size_t k = 0; k < 10; ++k) EXPECT_EQ(o.processes[k].pid, 11 + k);
  EXPECT_EQ(o.processes[10].pid, 30u);
  EXPECT_EQ(o.processes[24].pid, 6u);  // 30 down to 21, then 10 down to 6
  const ProcessRow& first = o.processes[0];
  EXPECT_EQ(first.name, "p11");
  EXPECT_DOUBLE_EQ(first.memMb, 5.5);
  EXPECT_EQ(first.user, "tech");
  EXPECT_FALSE(first.killable);
  EXPECT_DOUBLE_EQ(o.memTotalGb, 8.0);
  EXPECT_DOUBLE_EQ(o.memUsedGb, 2.0);
  EXPECT_DOUBLE_EQ(o.swapUsedGb, 0.5);
  // The process rows and the memory figures must come from one snapshot; a second reading would
  // raise this count.
  EXPECT_EQ(m.info.taken.load(), 1);
  // No PowerShell here: the Run key gives nothing and the rest is filled.
  EXPECT_TRUE(o.loginItems.empty());
  // 19 characters of date and time plus 6 of offset make 25, so the stamp carries no fraction of a
  // second.
  EXPECT_EQ(o.scannedAt.size(), 25u);
  EXPECT_EQ(o.scannedAt.substr(19), "+00:00");

  // The variable is unset while the Machine still holds its own setting; process_row has to look
  // it up at the time of the call to give the placeholder.
  velk::testing::ScopedEnv unset("USERNAME", std::nullopt);
  EXPECT_EQ(process_row(9, {9, "x", 1.5f, 0}).user, kNoUser);
}

// Three of the six rows survive, in query order. "  OneDrive " is trimmed; the blank name, the
// numeric name and the row without a name are dropped. "Teams" has a number as its source and
// falls back to "HKCU Run", while "Agent" keeps its own "HKLM".
TEST(PerformanceInventory, RunKeyRowsWithBlankOrMissingNamesAreDropped) {
  Machine m;
  m.shell.on_script(kRunKeyScript,
                    velk::testing::CannedRun::output(
                        R"({"ok":true,"Rows":[{"Name":"  OneDrive ","Source":"HKCU Run"},{"Name":"   "},)"
                        R"({"Name":7},{"Source":"x"},{"Name":"Teams","Source":5},{"Name":"Agent","Source":"HKLM"}]})"));
  const PerformanceOverview o = performance_inventory();
  EXPECT_EQ(o.loginItems, (std::vector<LoginItem>{{"OneDrive", "HKCU Run"}, {"Teams", "HKCU Run"}, {"Agent", "HKLM"}}));
  // The inventory starts PowerShell once only, and with the 20-second limit of kRunKeyTimeoutSecs.
  ASSERT_EQ(m.shell.calls().size(), 1u);
  EXPECT_EQ(m.shell.calls()[0].timeout_secs, 20u);
  // A failing query leaves the list empty.
  EXPECT_TRUE(login_items_from(err("PowerShell failed (code 1): x")).empty());
}

// Both folders are merged before sorting. Five entries are made and four listed: ".hidden" is left
// out because of its leading dot, while desktop.ini and even a subfolder count as entries.
TEST(PerformanceInventory, StartupFoldersSortedByLabelWithoutDotEntries) {
  Machine m;
  const fs::path user = m.folders.get(KnownFolder::AppData) / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "Startup";
  // The last part is spelled StartUp here but Startup in the user's path. Where file names are
  // case-sensitive, the test must create exactly the spelling that the collector opens.
  const fs::path common =
      m.folders.get(KnownFolder::ProgramData) / "Microsoft" / "Windows" / "Start Menu" / "Programs" / "StartUp";
  ASSERT_TRUE(velk::testing::write_file(user / "zoom.lnk", "x"));
  ASSERT_TRUE(velk::testing::write_file(user / ".hidden", "x"));
  ASSERT_TRUE(velk::testing::write_file(user / "desktop.ini", "x"));
  ASSERT_TRUE(velk::testing::write_file(common / "Backup.lnk", "x"));
  fs::create_directories(common / "folder entry");
  const PerformanceOverview o = performance_inventory();
  ASSERT_EQ(o.launchAgents.size(), 4u);
  EXPECT_EQ(o.launchAgents[0].label, "Backup.lnk");  // "B" sorts before "d", "f" and "z"
  EXPECT_EQ(o.launchAgents[0].program, "common Startup: Backup.lnk");
  EXPECT_EQ(o.launchAgents[0].path, path_utf8(common / "Backup.lnk"));
  EXPECT_EQ(o.launchAgents[1].label, "desktop.ini");
  EXPECT_EQ(o.launchAgents[1].program, "user Startup: desktop.ini");
  EXPECT_EQ(o.launchAgents[2].label, "folder entry");
  EXPECT_EQ(o.launchAgents[3].label, "zoom.lnk");
  EXPECT_TRUE(o.launchAgents[3].runAtLoad);
  EXPECT_FALSE(o.launchAgents[3].disabled);
}

// Two limits apply: fixed targets are listed from 1 MiB, folders found by name from 5 MiB. The
// result is ordered by size, here 6, 3 and 1 MiB.
TEST(PerformanceInventory, FixedTargetsFromOneMiBNamedCacheFoldersFromFive) {
  Machine m;
  const fs::path local = m.local();
  sized_file(m.folders.get(KnownFolder::Temp) / "t", kMiB - 1);  // below 1 MiB: not listed
  sized_file(local / "Temp" / "t", kMiB);                          // exactly 1 MiB: listed
  // The file lies one level below DXCache, so the 3 MiB are found only if the walk goes into
  // subfolders.
  sized_file(local / "NVIDIA" / "DXCache" / "a" / "b", 3 * kMiB);
  // 49 * kMiB / 10 is 5,138,022 bytes, just under the 5,242,880 of the limit; dividing 49 by 10
  // first would give 4 MiB.
  sized_file(local / "ShaderCache" / "s", 49 * kMiB / 10);         // 4.9 MiB: measured, not listed
  // The upper-case name shows that the search for "cache" ignores case.
  sized_file(local / "CACHES" / "c", 6 * kMiB);
  sized_file(local / "Packages" / "p", 50 * kMiB);                 // no "cache" in the name
  const PerformanceOverview o = performance_inventory();
  EXPECT_EQ(labels_of(o.cacheTargets), (std::vector<std::string>{"CACHES", "NVIDIA DXCache", "LocalAppData\\Temp"}));
  EXPECT_DOUBLE_EQ(o.cacheTargets[2].sizeMb, 1.0);
  EXPECT_EQ(o.cacheTargets[0].path, path_utf8(local / "CACHES"));
}

TEST(PerformanceInventory, OnlyTheFirstThirtyCacheFoldersInListingOrderAreMeasured) {
  Machine m;
  const fs::path local = m.local();
  // Each folder holds exactly the 5 MiB limit, so any folder that is measured also qualifies for
  // the list.
  for (int k = 0; k < 40; ++k) sized_file(local / ("cache" + std::to_string(k)) / "f", 5 * kMiB);
  std::vector<std::string> order;
  // The order of a directory_iterator is unspecified, so the test reads the real one instead of
  // assuming cache0, cache1 and so on. It relies on the collector's own listing giving the same
  // order.
  for (const auto& e : fs::directory_iterator(local)) order.push_back(e.path().filename().string());
  // The ten listed last are the largest: had they been measured they would lead.
  std::set<std::string> late(order.begin() + 30, order.end());
  // Resizing files inside the folders adds or removes no entry of LocalAppData itself, so the
  // order just read still holds.
  for (const std::string& name : late) fs::resize_file(local / name / "f", 9 * kMiB);
  const PerformanceOverview o = performance_inventory();
  // Of 40 folders 30 are measured, and the 20-row limit then cuts those to 20.
  ASSERT_EQ(o.cacheTargets.size(), 20u);
  for (const CacheTarget& t : o.cacheTargets) {
    EXPECT_FALSE(late.count(t.label)) << t.label;
    EXPECT_DOUBLE_EQ(t.sizeMb, 5.0);
  }
  // Equal sizes keep listing order.
  for (std::size_t k = 0; k < 20; ++k) EXPECT_EQ(o.cacheTargets[k].label, order[k]);
}

// Walks one token through refusal, success and reuse; the order of the calls is what the test is
// about.
TEST(PerformancePurge, GateFirstThenTheUnavailableAnswerAndTheTokenIsUsedUp) {
  auto token = removal::issue_purge_confirmation(kPurgeSubject);
  ASSERT_TRUE(token);
  // A refusal for missing consent must not use up the token, since the next call succeeds with the
  // same one.
  const ActionResult no_consent = purge_caches(false, *token);
  EXPECT_EQ(no_consent, (ActionResult{false, "permanent delete refused: explicit consent is required", "",
                                      "performance_purge_caches"}));
  const ActionResult done = purge_caches(true, *token);
  EXPECT_EQ(done, purge_caches_worker());
  EXPECT_FALSE(done.ok);
  EXPECT_EQ(done.summary, "Unavailable: cache purge is not wired on Windows in this phase.");
  EXPECT_EQ(done.command, "performance_purge_caches");
  // The accepted call above spent the token even though the worker changed nothing, so a repeat
  // needs a new one.
  EXPECT_EQ(purge_caches(true, *token).summary, "permanent delete refused: confirmation token is not valid");
  // A token of blanks counts as none given, which has a different message from an unknown token.
  EXPECT_EQ(purge_caches(true, "  ").summary, "permanent delete refused: confirmation token is required");
  // A token is bound to the subject it was issued for: this one is genuine, but for another
  // action.
  auto other = removal::issue_purge_confirmation("cleanup-irreversible:empty_recycle_bin");
  ASSERT_TRUE(other);
  EXPECT_EQ(purge_caches(true, *other).summary, "permanent delete refused: confirmation token does not match this item");
}

TEST(PerformanceFixedAnswers, ResetStatusAndTheRefusedUpdateApply) {
  // Compares the whole text, so the field names and their order in RecordShape are fixed here too;
  // renaming or reordering a field breaks the test.
  EXPECT_EQ(json::encode(ResetStatus{}),
            std::string(R"({"internalName":"VELK Reset","displayName":"Restore Peak Performance","available":false,)"
                        R"("reason":"Unavailable: VELK Reset engine is not implemented yet. Display copy is reserved )"
                        "as \xE2\x80\x9CRestore Peak Performance\xE2\x80\x9D; no time claim until measured on-device "
                        R"(after Phase 2.5 and the shared measurement service."})"));
  const UpdateApplyResult empty = update_posture_apply_worker("");
  // rfind with position 0 can match only at the start, so this is a prefix test. An empty id still
  // leaves its pair of backticks.
  EXPECT_EQ(empty.detail.rfind("Refused apply for ``.", 0), 0u);
  EXPECT_EQ(empty.itemId, "");
  const std::string text = json::encode(update_posture_apply_worker("KB5031356"));
  EXPECT_EQ(text.substr(0, 81),
            R"({"ok":false,"summary":"Unavailable: per-item updates are not implemented on Windo)");
  // Unset optional ids are written as null and not left out, so a reader of the JSON finds both
  // keys.
  EXPECT_NE(text.find(R"("command":"update_posture_apply","itemId":"KB5031356","ledgerEntryId":null,"comparisonId":null})"),
            std::string::npos);
  EXPECT_NE(text.find("Refused apply for `KB5031356`. TODO: winget"), std::string::npos);
}

}  // namespace
}  // namespace velk::care
