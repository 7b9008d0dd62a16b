// Canaries under a temporary home folder, the velocity window and what a
// firing window or a changed canary does.
#include <gtest/gtest.h>

#include <filesystem>

#include "fake_clock.h"
#include "fake_file_watch.h"
#include "fake_notifications.h"
#include "protection/ransomware/canaries.h"
#include "protection/resident/pending_hits/pending_hits.h"
#include "scanning/av_criteria/testing/detection_doubles.h"

namespace velk::ransomware {
namespace {

namespace fs = std::filesystem;
using velk::testing::read_file;
using velk::testing::write_file;
using platform::FileChange;
using namespace std::chrono_literals;

// Runs the canary code against a temporary home folder, with fakes for the clock and the notices.
// The velocity tracker is process-wide, so it is cleared before and after each test; otherwise
// changes counted in one test could make a window fire in the next.
class CanaryTest : public velk::testing::DetectionFixture {
 protected:
  void SetUp() override {
    DetectionFixture::SetUp();
    home_ = tmp_.path() / "home";
    // Both variables point at the same folder, so canary_base_folder() finds the temporary home
    // whichever of them it reads.
    env_.set("USERPROFILE", home_.string());
    env_.set("HOME", home_.string());
    runner_.otherwise(velk::testing::CannedRun::fail("failed to execute reg.exe"));
    reset_window();
  }
  void TearDown() override {
    reset_window();
    DetectionFixture::TearDown();
  }
  // Replaces the whole tracker, which empties the windows and also brings both thresholds back to
  // their defaults. The lock is the one that belongs to the shared state.
  static void reset_window() {
    std::lock_guard lock(velocity_state().mutex);
    velocity_state().tracker = IoVelocityTracker{};
  }
  // Hands the event straight to the handler, with no watcher or thread in between, so its effects
  // can be checked as soon as the call returns.
  void change(const CanaryTable& table, FileChange kind, const fs::path& path) {
    on_canary_folder_event(table, platform::FileWatchItem{platform::FileChangeEvent{kind, {path}, {}}, {}});
  }
  std::vector<PendingResidentHit> pending() const { return read_pending_hits(tmp_.path() / "runtime"); }

  fs::path home_;
  // Each fake is declared before its override, so it is destroyed after the override that refers
  // to it.
  platform::testing::FakeClock clock_;
  ScopedOverride<platform::Clock> clock_override_{clock_};
  platform::testing::FakeNotifications notices_;
  ScopedOverride<platform::Notifications> notices_override_{notices_};
};

TEST_F(CanaryTest, PlantsSixteenCanariesAndWatchesThreeFolders) {
  // A link in one canary's place is left alone, and so is what it points to.
  fs::create_directories(home_ / "Documents");
  write_file(tmp_ / "elsewhere.txt", "keep me");
  fs::create_symlink(tmp_ / "elsewhere.txt", home_ / "Documents" / "!000_velk_canary.pdf");

  platform::testing::FakeFileWatch watch;
  ScopedOverride<platform::FileWatch> watch_override(watch);
  // The flag is already set, so the thread body returns by itself and the test needs no second
  // thread. The checks below therefore also show that planting and starting the watches do not
  // depend on the flag being clear.
  std::atomic<bool> stop{true};
  run_ransomware_canaries(stop);

  int planted = 0;
  for (std::string_view folder : kCanaryFolders) {
    for (std::string_view name : kCanaryNames) {
      const fs::path p = home_ / folder / name;
      // The place taken by the link is skipped, which leaves 4 folders x 4 names - 1 = 15 files to
      // count.
      if (folder == "Documents" && name == "!000_velk_canary.pdf") continue;
      const std::string text = read_file(p);
      const std::string head = "VELK canary bait \xE2\x80\x94 do not encrypt\nfolder=" + std::string(folder) +
                               "\nname=" + std::string(name) + "\ntoken_sha256=";
      ASSERT_TRUE(text.starts_with(head)) << p;
      // The token has a fixed length of 64 characters, so the closing text must start exactly at
      // head.size() + 64.
      const std::string token = text.substr(head.size(), 64);
      EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
      EXPECT_EQ(text.substr(head.size() + 64),
                "\nIf this file is modified, renamed, deleted, or truncated, ransomware response fires.\n");
      ++planted;
    }
  }
  EXPECT_EQ(planted, 15);
  EXPECT_TRUE(fs::is_symlink(home_ / "Documents" / "!000_velk_canary.pdf"));
  EXPECT_EQ(read_file(tmp_ / "elsewhere.txt"), "keep me");

  const std::vector<std::pair<fs::path, bool>> want = {
      {home_ / "Desktop", false}, {home_ / "Documents", false}, {home_ / "Downloads", false}};
  EXPECT_EQ(watch.watched(), want) << "Pictures is planted but not watched";
  EXPECT_EQ(watch.running(), 0) << "stopped with the stop flag";

  // Tokens differ per file and per start.
  EXPECT_NE(canary_token("a", clock_.wall_now(), 1), canary_token("b", clock_.wall_now(), 1));
  // One nanosecond is enough to change the token, because the time is hashed in nanoseconds.
  EXPECT_NE(canary_token("a", clock_.wall_now(), 1), canary_token("a", clock_.wall_now() + 1ns, 1));
}

// With the variable set, the body must return before it creates a folder or tries a watch. The
// attempts are checked rather than the running watches, since the stop flag alone would leave none
// running.
TEST_F(CanaryTest, DisabledByTheEnvironment) {
  env_.set("VELK_CANARY_DISABLE", "1");
  platform::testing::FakeFileWatch watch;
  ScopedOverride<platform::FileWatch> watch_override(watch);
  std::atomic<bool> stop{true};
  run_ransomware_canaries(stop);
  EXPECT_FALSE(fs::exists(home_ / "Desktop"));
  EXPECT_TRUE(watch.attempts().empty());
}

// Only the last extension counts, and its case does not: report.docx.LOCKED is a ransomware name
// although .docx comes before. The bare name .locked has an empty extension for std::filesystem,
// yet must still be classed by it. A suffix that is not valid UTF-8 falls to Other.
TEST_F(CanaryTest, ExtensionClasses) {
  const std::pair<const char*, ExtensionClass> cases[] = {
      {"report.docx.LOCKED", ExtensionClass::RansomwareExtension},
      {"a.wncry", ExtensionClass::RansomwareExtension},
      {".locked", ExtensionClass::RansomwareExtension},
      {"photo.jpg", ExtensionClass::Document},
      {"Data.JSON", ExtensionClass::Document},
      {"notes", ExtensionClass::Other},
      {"tool.exe", ExtensionClass::Other},
      {"x.\xFF", ExtensionClass::Other},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(classify_extension(tmp_ / name), want) << name;
}

TEST_F(CanaryTest, WindowFiresAboveFiftyDistinctDocumentsOrTenRansomChanges) {
  IoVelocityTracker t;
  // Events carry times built from this fixed point, so their ages are exact and the edge of the
  // window can be tested to the millisecond.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  VelocityVerdict v;
  for (int i = 0; i < 60; ++i) v = record_velocity_change(t, 0, {"same.docx", t0, ExtensionClass::Document});
  EXPECT_EQ(v.distinct_doc_writes, 1u);
  // These 49 names and same.docx make 50 distinct documents. The count has to be above 50, so the
  // window stays quiet.
  for (int i = 0; i < 49; ++i)
    v = record_velocity_change(t, 0, {"d" + std::to_string(i) + ".docx", t0 + 1s, ExtensionClass::Document});
  EXPECT_EQ(v.distinct_doc_writes, 50u);
  EXPECT_FALSE(v.fired);
  // The first 60 events are now exactly 2000 ms old. Only entries older than that are dropped, so
  // same.docx still counts and d50.docx makes 51.
  v = record_velocity_change(t, 0, {"d50.docx", t0 + 2s, ExtensionClass::Document});
  EXPECT_TRUE(v.fired) << "51 distinct documents, the first exactly 2 s old";
  // One millisecond later same.docx falls out. The 49 names and d50.docx remain, which is 50 again
  // and no longer above the threshold.
  v = record_velocity_change(t, 0, {"notes", t0 + 2001ms, ExtensionClass::Other});
  EXPECT_FALSE(v.fired) << "the 60 changes of same.docx are now too old";

  // Ransomware extensions at 4 per second never have more than 9 in 2 s.
  IoVelocityTracker slow;
  bool fired = false;
  // Both ends of the window count: at i = 8 the ages run from 0 to 2000 ms in steps of 250 ms,
  // which makes 9 entries. From i = 9 on, each new entry pushes out an old one.
  for (int i = 0; i < 12; ++i)
    fired |= record_velocity_change(slow, 0, {"x.locked", t0 + i * 250ms, ExtensionClass::RansomwareExtension}).fired;
  EXPECT_FALSE(fired);
  // The window keeps at most 512 entries.
  IoVelocityTracker many;
  // All events share one time, so none leaves by age and only the entry limit can drop the 88
  // oldest.
  for (int i = 0; i < 600; ++i) record_velocity_change(many, 0, {"o", t0, ExtensionClass::Other});
  EXPECT_EQ(many.events[0].size(), 512u);
}

TEST_F(CanaryTest, FiringWindowContainsTheEleventhLockedFileAndQueuesReports) {
  auto_quarantine(true);
  const CanaryTable none;
  std::vector<fs::path> files;
  for (int i = 0; i < 12; ++i) {
    files.push_back(home_ / "Documents" / ("f" + std::to_string(i) + ".docx.locked"));
    write_file(files.back(), "velk-marker");
  }
  // Ten ransomware-extension changes equal the threshold without passing it, so nothing is moved
  // or queued yet.
  for (int i = 0; i < 10; ++i) change(none, FileChange::Modify, files[static_cast<std::size_t>(i)]);
  EXPECT_TRUE(quarantine_.moved.empty());
  EXPECT_TRUE(pending().empty());
  // The eleventh change makes the window fire. Only the file of the current change is contained,
  // so the first ten stay where they are even though they helped to fill the window.
  change(none, FileChange::Modify, files[10]);
  change(none, FileChange::Create, files[11]);
  EXPECT_EQ(quarantine_.moved, (std::vector<std::string>{files[10].string(), files[11].string()}));
  const auto hits = pending();
  ASSERT_EQ(hits.size(), 2u);
  EXPECT_EQ(hits[0].path, files[10].string());
  EXPECT_EQ(hits[0].rule, "RansomwareMassEncryptionAttempt");
  EXPECT_EQ(hits[0].family, "ransomware");
  EXPECT_FALSE(hits[0].rule_author);
  EXPECT_EQ(notices_.shown().size(), 2u);

  // A repeat is not queued or announced again; a Windows system path is
  // reported but never contained; auto-quarantine off contains nothing.
  change(none, FileChange::Remove, files[11]);
  EXPECT_EQ(pending().size(), 2u);
  EXPECT_EQ(notices_.shown().size(), 2u);
  change(none, FileChange::Modify, "C:\\Windows\\System32\\x.locked");
  auto_quarantine(false);
  // Written again so that the file is surely there when its change is reported; its survival then
  // shows that the setting held containment back.
  write_file(files[0], "velk-marker");
  change(none, FileChange::Modify, files[0]);
  EXPECT_EQ(quarantine_.moved.size(), 2u);
  EXPECT_TRUE(fs::exists(files[0]));
}

TEST_F(CanaryTest, ChangedCanaryIsQueuedAndReadsAreNot) {
  const CanaryTable table = plant_canaries(home_);
  ASSERT_EQ(table.size(), 16u);
  const fs::path canary = home_ / "Desktop" / "!000_velk_canary.docx";
  change(table, FileChange::Access, canary);
  change(table, FileChange::Rename, canary);
  // An item that carries an error text instead of an event must be ignored too.
  on_canary_folder_event(table, platform::FileWatchItem{{}, "queue overflow"});
  EXPECT_TRUE(pending().empty());
  // The extra "." checks that the handler normalises the path before the lookup, as the table is
  // keyed by normal form.
  change(table, FileChange::Modify, home_ / "Desktop" / "." / "!000_velk_canary.docx");
  const auto hits = pending();
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].rule, "RansomwareCanaryTripped");
  EXPECT_EQ(fs::path(hits[0].path).lexically_normal(), canary);
  EXPECT_EQ(notices_.shown().size(), 1u);
}

// Both privilege values give a failure, each with its own wording, and the process id is part of
// the text.
TEST(Killswitch, StatementsNameTheMissingHelper) {
  EXPECT_EQ(network_killswitch_statement(false, 0).error(),
            "network killswitch honest-absent for pid=0: no CAP_NET_ADMIN / Network Extension / minifilter helper wired");
  EXPECT_EQ(network_killswitch_statement(true, 7).error(),
            "killswitch privilege flag set but helper IPC not wired (pid=7) \xE2\x80\x94 Unavailable");
}

}  // namespace
}  // namespace velk::ransomware
