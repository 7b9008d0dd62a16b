/*
 * Checks the status records, the starting of the watcher and the pacing of the loop without real
 * waiting. The fixture builds a temporary user and replaces the watcher starter with one that
 * records the requested roots and returns a handle over prepared state. Because the watcher slot
 * and the loaded rules outlive a single test, both are reset before and after each fixture test.
 * The remaining tests need no fixture: they fill a RealtimeState by hand, compare encoded JSON
 * byte for byte, or count the calls the loop makes.
 */
#include "protection/status/protection_status.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <velk/platform/facility.h>
#include "fake_folders.h"
#include "fake_process_identity.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

#include "protection/realtime/realtime.h"
#include "scanning/rules/rules.h"
#include "scanning/rules/scan_roots.h"

namespace velk {
namespace {

namespace fs = std::filesystem;
using platform::ScopedOverride;
using platform::testing::FakeFolders;
using platform::testing::FakeProcessIdentity;
using velk::testing::ScopedEnv;
using velk::testing::TempDir;
using velk::testing::write_file;

// What a fake watcher reports about itself. The state text shows up in a status only when running
// is false, since a running watcher's word is derived from its other fields.
struct FakeWatcherSpec {
  bool running = true;
  bool rules_compiled = true;
  std::vector<std::string> failures;
  std::string state_text = "running";
  std::string detail = "Watching your folders.";
  std::uint64_t dropped = 0;
};

// Builds a handle with no watching behind it. When a counter is passed in stops, it goes up by one
// each time the handle's stop function runs, which lets a test see whether a watcher was released.
std::unique_ptr<RealtimeWatcherHandle> make_watcher(const FakeWatcherSpec& spec, std::vector<fs::path> roots,
                                                    std::shared_ptr<int> stops = nullptr) {
  auto shared = std::make_shared<SharedRealtimeState>();
  RealtimeState& state = shared->state;
  state.running = spec.running;
  state.rules_compiled = spec.rules_compiled;
  state.files_scanned = 7;
  state.files_skipped = 2;
  state.hit_count = 1;
  state.state = spec.state_text;
  state.coverage_note = spec.detail;
  for (const auto& r : roots) state.roots.push_back(r.string());
  state.watch_errors = spec.failures;
  auto dropped = std::make_shared<DroppedEventCounter>(spec.dropped);
  // Captures the shared state by value, so the state is still there when the stop function runs,
  // and changes it under its mutex.
  return std::make_unique<RealtimeWatcherHandle>(shared, dropped, [shared, stops] {
    std::lock_guard g(shared->mu);
    shared->state.running = false;
    if (stops) ++*stops;
  });
}

// A temporary user: known folders below the test folder, the program (and
// so its "yara-rules" folder) in bin/, the resident preferences in
// resident/. The realtime starter is a recorder; the slot starts empty.
class RealtimeStatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    identity_.executable = tmp_.path() / "bin" / "ostel";
    fs::create_directories(tmp_.path() / "bin");
    env_.set("VELK_RESIDENT_PREFS", (tmp_.path() / "resident" / "resident-prefs.json").string());
    env_.set("VELK_SCAN_EXT_DIR", (tmp_.path() / "scan-ext").string());
    // Without TEMP the default roots take the Temp folder of the fake known folders; one test sets
    // the variable to see the other branch.
    env_.unset("TEMP");
    // The default roots: each is watched only when it exists.
    env_.set("USERPROFILE", root("UserProfile").string());
    env_.set("LOCALAPPDATA", root("LocalAppData").string());
    for (const fs::path& p : {root("UserProfile") / "Downloads", root("UserProfile") / "Desktop",
                              root("LocalAppData") / "Temp", tmp_.path() / "folders" / "Public", root("Temp")})
      fs::create_directories(p);
    // A rule that compiles is needed, because av_status_refresh reports unavailable before it
    // reaches the starter when there is none.
    write_file(tmp_.path() / "bin" / "yara-rules" / "r.yar",
               "rule Marker { strings: $a = \"velk-marker\" condition: $a }");
    // Comes after the rule file and the program path are in place, so that rules loaded by an
    // earlier test are not used for this one.
    testing::reset_rules_slot();
    // The lock is a temporary that ends with this statement, so the code under test can take it
    // afterwards.
    lock_realtime_slot().watcher().reset();
  }
  void TearDown() override {
    // The slot is not part of the fixture, so a watcher left in it would be found by the next
    // test.
    lock_realtime_slot().watcher().reset();
    testing::reset_rules_slot();
  }

  void write_choice(const std::string& text) { write_file(realtime_protection_choice_path(), text); }

  fs::path root(const char* name) const { return tmp_.path() / "folders" / name; }

  // Declared first because folders_ below builds its path from it; being first, it is also
  // destroyed last.
  TempDir tmp_;
  ScopedEnv env_;
  FakeFolders folders_{tmp_.path() / "folders"};
  // Each override follows the fake it refers to, so on destruction the override goes before its
  // fake.
  ScopedOverride<platform::Folders> folders_override_{folders_};
  FakeProcessIdentity identity_;
  ScopedOverride<platform::ProcessIdentity> identity_override_{identity_};

  std::vector<std::vector<fs::path>> starts_;
  FakeWatcherSpec spec_;
  // The function reads spec_ when it is called, not when it is made, so a test may change spec_
  // before a tick. It also uses starts_, so both are declared above it.
  ScopedRealtimeWatcherStarter starter_{[this](const std::vector<fs::path>& roots)
                                            -> Result<std::unique_ptr<RealtimeWatcherHandle>> {
    starts_.push_back(roots);
    return make_watcher(spec_, roots);
  }};
};

TEST_F(RealtimeStatusTest, ChoiceFileLivesBesideTheResidentPreferences) {
  EXPECT_EQ(realtime_protection_choice_path(), tmp_.path() / "resident" / "realtime-protection.json");
}

// Also fixes the order of the default roots, since the lists are compared element by element. The
// state is "healthy" although the fake stores "running", because the word is derived while a
// watcher runs.
TEST_F(RealtimeStatusTest, FirstTickWithoutChoiceStartsTheWatcherOverTheDefaultRoots) {
  // Public lies beside the user's profile folder.
  const std::vector<fs::path> want = {root("UserProfile") / "Downloads", root("UserProfile") / "Desktop",
                                      root("LocalAppData") / "Temp", tmp_.path() / "folders" / "Public",
                                      root("Temp")};
  EXPECT_EQ(default_scan_roots(), want);

  RealtimeStatus s = realtime_status_tick();
  ASSERT_EQ(starts_.size(), 1u);
  EXPECT_EQ(starts_[0], want);
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.state, "healthy");
  EXPECT_EQ(s.roots.size(), 5u);
  EXPECT_EQ(s.roots[0], want[0].string());
  EXPECT_EQ(s.detail, "Watching your folders.");

  // The watcher is held now: later ticks report it and start nothing.
  s = realtime_status_tick();
  EXPECT_EQ(starts_.size(), 1u);
  EXPECT_EQ(s.state, "healthy");
}

TEST_F(RealtimeStatusTest, TempComesFromTheEnvironmentWhenSetAndMissingRootsAreLeftOut) {
  ScopedEnv temp("TEMP", (tmp_.path() / "user-temp").string());
  fs::create_directories(tmp_.path() / "user-temp");
  // With TEMP set, its folder stands at index 3, the place Public has when the variable is unset.
  EXPECT_EQ(default_scan_roots().at(3), tmp_.path() / "user-temp");
  fs::remove(root("UserProfile") / "Desktop");
  // Dropping Desktop closes the gap, so the local Temp folder moves from index 2 to index 1.
  EXPECT_EQ(default_scan_roots().at(1), root("LocalAppData") / "Temp");
}

// Scanning goes off only for a well-formed object or one-element array holding the boolean false.
// The nested "enabled" in the second row does not count, the string "false" and the number 0 are
// not taken as booleans, and an array of two is refused. What cannot be read or decoded leaves
// scanning on.
TEST_F(RealtimeStatusTest, OnlyAnExactFalseChoiceTurnsScanningOff) {
  struct Case {
    const char* text;
    bool enabled;
  };
  const Case cases[] = {
      {R"({"enabled":false})", false},
      {R"( { "other": [1, {"enabled": true}], "enabled": false } )", false},
      {R"([false])", false},
      {R"({"enabled":true})", true},
      {R"([true])", true},
      {R"({"enabled":false,"enabled":false})", true},  // repeated member
      {R"({"enabled":false} x)", true},                 // characters after the value
      {R"({"enabled":false}{})", true},
      {R"({"enabled":"false"})", true},
      {R"({"enabled":0})", true},
      {R"({"other":false})", true},
      {R"([false, false])", true},
      {R"([])", true},
      {R"(false)", true},
      {"{\"enabled\":fal", true},
      {"", true},
  };
  for (const Case& c : cases) {
    write_choice(c.text);
    EXPECT_EQ(realtime_choice_enabled(), c.enabled) << c.text;
  }
  fs::remove(realtime_protection_choice_path());
  EXPECT_TRUE(realtime_choice_enabled());
  fs::create_directories(realtime_protection_choice_path());  // unreadable as a file
  EXPECT_TRUE(realtime_choice_enabled());
}

TEST_F(RealtimeStatusTest, DisabledChoiceStartsNothingAndSaysSo) {
  write_choice(R"({"enabled":false})");
  RealtimeStatus s = realtime_status_tick();
  EXPECT_TRUE(starts_.empty());
  // Compares the whole record, so counters and flags must have their defaults as well.
  EXPECT_EQ(s, av_capability_text("Realtime scanning is off."));
  EXPECT_EQ(s.state, "disabled");
  EXPECT_FALSE(s.running);
  EXPECT_TRUE(s.roots.empty());
  EXPECT_FALSE(lock_realtime_slot().watcher());
}

TEST_F(RealtimeStatusTest, MalformedChoiceStartsTheWatcherAsIfEnabled) {
  // The member name has no quotes, so this is not JSON and the false in it has no effect.
  write_choice("{enabled: false}");
  EXPECT_EQ(realtime_status_tick().state, "healthy");
  EXPECT_EQ(starts_.size(), 1u);
}

// The tick looks in the slot before it acts on the choice, so turning the choice off does not end
// a watcher that is already held. The stop counter staying at 0 shows that the handle was not
// released.
TEST_F(RealtimeStatusTest, DisabledChoiceLeavesARunningWatcherRunningAndReportsIt) {
  auto stops = std::make_shared<int>(0);
  lock_realtime_slot().watcher() = make_watcher(spec_, {tmp_.path() / "w"}, stops);
  write_choice(R"({"enabled":false})");
  RealtimeStatus s = realtime_status_tick();
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.state, "healthy");
  ASSERT_EQ(s.roots.size(), 1u);
  EXPECT_EQ(s.roots[0], (tmp_.path() / "w").string());
  EXPECT_EQ(*stops, 0);
  EXPECT_TRUE(starts_.empty());
}

// The first pass leaves no rule folder at all, the second one holds a rule that does not compile;
// both must end in the same record.
TEST_F(RealtimeStatusTest, UnusableRulesMakeTheStatusUnavailableWithoutStarting) {
  for (const char* rules : {"", "rule { broken"}) {
    // Without this the second pass could be answered from the rules state of the first.
    testing::reset_rules_slot();
    fs::remove_all(tmp_.path() / "bin" / "yara-rules");
    if (rules[0] != '\0') write_file(tmp_.path() / "bin" / "yara-rules" / "bad.yar", rules);
    RealtimeStatus s = realtime_status_tick();
    EXPECT_EQ(s, av_capability_unavailable("VELK could not check for harmful software.", false)) << rules;
    EXPECT_EQ(s.state, "unavailable");
    EXPECT_FALSE(s.rules_compiled);
  }
  EXPECT_TRUE(starts_.empty());
}

TEST_F(RealtimeStatusTest, DefaultStarterRunsTheRealWatcher) {
  // A user folder of the program's own kind keeps the real watcher contained
  // to the default scan folders that exist.
  const fs::path own = tmp_.path() / "velk-rt-user";
  fs::create_directories(own / "Downloads");
  env_.set("USERPROFILE", own.string());
  // A null starter sets aside the fixture's recorder, so the default one runs.
  ScopedRealtimeWatcherStarter none{nullptr};
  RealtimeStatus s = realtime_status_tick();
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.state, "healthy");
  ASSERT_FALSE(s.roots.empty());
  // The expected path is canonical because the temporary folder may be reached through a link.
  EXPECT_EQ(s.roots[0], fs::canonical(own / "Downloads").string());
  // Matches the start of the sentence only, whose wording after this point is left open; rfind
  // with position 0 finds nothing further along.
  EXPECT_EQ(s.detail.rfind("Watching director", 0), 0u);
  // Ends the real watcher while the folders it watches still exist.
  lock_realtime_slot().watcher().reset();
}

// The error text of the starter becomes the detail of the status. Two ticks give two recorded
// starts, which shows that the first failure stored nothing in the slot.
TEST_F(RealtimeStatusTest, FailedStartLeavesTheSlotEmptySoTheNextTickTriesAgain) {
  ScopedRealtimeWatcherStarter failing{[this](const std::vector<fs::path>& roots)
                                           -> Result<std::unique_ptr<RealtimeWatcherHandle>> {
    starts_.push_back(roots);
    return err("Realtime watcher did not start within 3s.");
  }};
  EXPECT_EQ(realtime_status_tick().detail, "Realtime watcher did not start within 3s.");
  EXPECT_EQ(realtime_status_tick().state, "unavailable");
  EXPECT_EQ(starts_.size(), 2u);
}

// A tick finds the slot filled and reports what is there, stopped or not. Only av_status_refresh
// looks at whether the watcher runs, and it releases the old handle before it starts another.
TEST_F(RealtimeStatusTest, StoppedWatcherIsReportedByTicksAndReplacedByRefresh) {
  auto stops = std::make_shared<int>(0);
  FakeWatcherSpec stopped;
  stopped.running = false;
  stopped.state_text = "stopped";
  stopped.detail = "The watcher stopped.";
  stopped.dropped = 3;
  lock_realtime_slot().watcher() = make_watcher(stopped, {tmp_.path() / "old"}, stops);

  RealtimeStatus s = realtime_status_tick();
  EXPECT_EQ(s.state, "stopped");
  EXPECT_EQ(s.detail, "The watcher stopped.");  // no busy note once it no longer runs
  EXPECT_TRUE(starts_.empty());

  s = av_status_refresh();
  EXPECT_EQ(*stops, 1);  // the old handle was released
  EXPECT_EQ(starts_.size(), 1u);
  EXPECT_EQ(s.state, "healthy");
  // A running watcher is kept by a second refresh.
  s = av_status_refresh();
  EXPECT_EQ(starts_.size(), 1u);
}

// Rows two and five both have 3 dropped events, but the busy sentence is added only for the
// running watcher. A watch error makes a running watcher "degraded", rules that are not compiled
// make it "unavailable", and a stopped one keeps its stored word "ended".
TEST(RealtimeCapabilityHealth, StateAndDetailFollowTheWatcher) {
  struct Case {
    bool running;
    bool compiled;
    std::vector<std::string> failures;
    std::uint64_t dropped;
    const char* state;
    const char* detail;
  };
  const Case cases[] = {
      {true, true, {}, 0, "healthy", "Watching."},
      {true, true, {}, 3, "healthy", "Watching. VELK skipped some files while it was busy."},
      {true, true, {"/x/locked.bin"}, 0, "degraded", "Watching."},
      {true, false, {}, 1, "unavailable", "Watching. VELK skipped some files while it was busy."},
      {false, true, {}, 3, "ended", "Watching."},
  };
  for (const Case& c : cases) {
    RealtimeState w;
    w.running = c.running;
    w.rules_compiled = c.compiled;
    w.watch_errors = c.failures;
    w.state = "ended";
    w.coverage_note = "Watching.";
    RealtimeStatus s = av_capability_health(w, c.dropped);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.detail, c.detail);
    EXPECT_EQ(s.dropped_events, c.dropped);
    EXPECT_EQ(s.rules_compiled, c.compiled);
  }
}

// Changes one field at a time to show which outranks which: pending watches win over watch errors,
// missing rules win over pending watches, and once running is false the stored word replaces them
// all.
TEST(RealtimeCapabilityHealth, AWatcherStillMakingItsWatchesIsStarting) {
  RealtimeState w;
  w.running = true;
  w.rules_compiled = true;
  w.watches_pending = true;
  EXPECT_EQ(av_capability_health(w, 0).state, "starting");
  w.watch_errors = {"/x/locked.bin (denied)"};
  EXPECT_EQ(av_capability_health(w, 0).state, "starting");
  w.rules_compiled = false;
  EXPECT_EQ(av_capability_health(w, 0).state, "unavailable");
  w.running = false;
  w.state = "disabled";
  EXPECT_EQ(av_capability_health(w, 0).state, "disabled");
}

TEST(RealtimeStatusJson, KeysInOrderAndExactBytes) {
  RealtimeState w;
  w.running = true;
  w.rules_compiled = true;
  w.coverage_note = "Watching 1 folder.";
  w.roots = {"/home/u/Downloads"};
  // The largest 64-bit value, 2^64 - 1. Passing it through a double would round it to
  // 18446744073709551616, so the expected text shows that the integer is written exactly.
  w.files_scanned = 18446744073709551615ull;
  w.files_skipped = 2;
  w.hit_count = 1;
  // Key order is part of the expectation, so reordering the fields in the RecordShape breaks this
  // test.
  EXPECT_EQ(json::encode(av_capability_health(w, 3)),
            R"({"running":true,"state":"healthy","mechanism":"user-mode-directory-notifications",)"
            R"("kernelMinifilter":false,"blocksAccess":false,"execTiming":"at-launch","preExec":false,)"
            R"("roots":["/home/u/Downloads"],"filesScanned":18446744073709551615,"filesSkipped":2,"hitCount":1,)"
            R"("droppedEvents":3,"rulesCompiled":true,"coverageNote":"VELK has antivirus capability: it detects )"
            R"(harmful software, moves it safely into quarantine and helps you remove it. You can restore items )"
            R"(from quarantine, and nothing is permanently deleted without your OK.",)"
            R"("detail":"Watching 1 folder. VELK skipped some files while it was busy."})");
  // A record with no watcher behind it still writes all its keys, with zeros and an empty roots
  // array.
  EXPECT_EQ(json::encode(av_capability_text("Realtime scanning is off.")),
            R"({"running":false,"state":"disabled","mechanism":"user-mode-directory-notifications",)"
            R"("kernelMinifilter":false,"blocksAccess":false,"execTiming":"at-launch","preExec":false,)"
            R"("roots":[],"filesScanned":0,"filesSkipped":0,"hitCount":0,"droppedEvents":0,)"
            R"("rulesCompiled":false,"coverageNote":"VELK has antivirus capability: it detects )"
            R"(harmful software, moves it safely into quarantine and helps you remove it. You can restore items )"
            R"(from quarantine, and nothing is permanently deleted without your OK.",)"
            R"("detail":"Realtime scanning is off."})");
}

// The loop with recording call-outs.
struct LoopRecorder {
  std::vector<std::string> calls;
  // The functions hold a pointer to this recorder, so it has to outlive the loop they are given to
  // and must not be moved.
  ProtectionLoopCallouts callouts() {
    return {[this] { calls.push_back("status"); }, [this] {
              calls.push_back("dir");
              return fs::path("/run/velk");
            },
            [this](const fs::path& d) { calls.push_back("sync:" + d.string()); },
            [this] { calls.push_back("env"); }};
  }
};

// Calls tick directly, so no time passes between ticks. Ticks 1 to 24 and 26 to 49 are silent, 25
// is a multiple of 25 only, and 50 is a multiple of both 25 and 50. The runtime folder is asked
// for in begin and not again; later syncs reuse the stored path.
TEST(ProtectionStatusLoopTest, StartsWithAllFourThenPacesByTickCount) {
  LoopRecorder rec;
  ProtectionStatusLoop loop(rec.callouts());
  loop.begin();
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"status", "dir", "sync:/run/velk", "env"}));
  rec.calls.clear();
  for (int i = 0; i < 24; ++i) loop.tick();
  EXPECT_TRUE(rec.calls.empty());
  loop.tick();  // 25
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"env"}));
  rec.calls.clear();
  for (int i = 0; i < 24; ++i) loop.tick();
  EXPECT_TRUE(rec.calls.empty());
  loop.tick();  // 50: status, scheduled sync, environment check, in that order
  EXPECT_EQ(loop.counter(), 50u);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"status", "sync:/run/velk", "env"}));
}

// The next tick takes the counter from 4294967295 to 0, and 0 is a multiple of both intervals, so
// all the periodic calls run. The sync gets an empty path because begin was not called.
TEST(ProtectionStatusLoopTest, CounterIsThirtyTwoBitsAndWraps) {
  LoopRecorder rec;
  ProtectionStatusLoop loop(rec.callouts());
  loop.set_counter(std::numeric_limits<std::uint32_t>::max());
  loop.tick();
  EXPECT_EQ(loop.counter(), 0u);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"status", "sync:", "env"}));
}

// Two call-outs throw and the fourth is an empty std::function, which throws when called. The sync
// still runs once in begin and once at tick 50, which gives the two entries.
TEST(ProtectionStatusLoopTest, AThrowingCallOutEndsNothing) {
  std::vector<std::string> calls;
  ProtectionStatusLoop loop({[] { throw std::runtime_error("tick"); },
                             []() -> fs::path { throw std::runtime_error("dir"); },
                             [&](const fs::path&) { calls.push_back("sync"); }, {}});
  loop.begin();
  for (int i = 0; i < 50; ++i) loop.tick();
  EXPECT_EQ(calls, (std::vector<std::string>{"sync", "sync"}));
}

}  // namespace
}  // namespace velk
