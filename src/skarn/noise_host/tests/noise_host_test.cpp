// The decoy host: its switch, its ticks towards the intensity's target with
// the status file, the loopback touches, the classification of confident
// hits, the alert stamps and the fan-out's way in.
#include "skarn/noise_host/noise_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "../../enigma/tests/noise_layer_on.h"
#include "protection/resident/pending_hits/pending_hits.h"
#include "skarn/noise/noise_marker.h"
#include "support/clock.h"
#include "support/paths.h"
#include "velk/base/json/codec.h"
#include "velk/behavior/fanout.h"
#include "velk/platform/process_identity.h"
#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"

namespace velk::skarn {
namespace {

namespace fs = std::filesystem;

// Each case pairs the two variables with the expected "off" result. Near misses such as "true", "1
// " and "01" do not enable the layer, and a disable value of "true" does not turn it off.
TEST(NoiseHost, SwitchedOnOnlyByExactlyOne) {
  struct Case {
    std::optional<std::string> enable, disable;
    bool off;
  };
  const Case cases[] = {{std::nullopt, std::nullopt, true}, {"true", std::nullopt, true}, {"1 ", std::nullopt, true},
                        {"01", std::nullopt, true},          {"1", std::nullopt, false},   {"1", "1", true},
                        {"1", "true", false},                {std::nullopt, "1", true}};
  for (const Case& c : cases) {
    velk::testing::ScopedEnv env("VELK_NOISE_ENABLE", c.enable);
    // The variable ends with the case's value or unset, so a value inherited from the surrounding
    // environment cannot decide the result.
    env.set("VELK_NOISE_DISABLE", "");
    if (c.disable) env.set("VELK_NOISE_DISABLE", *c.disable);
    else env.unset("VELK_NOISE_DISABLE");
    EXPECT_EQ(noise_env_toggles(), c.off) << c.enable.value_or("-") << " " << c.disable.value_or("-");
  }
}

// A NoiseRuntime in the process slot for one test, dropped at its end.
class NoiseHostRuntime : public ::testing::Test {
 protected:
  NoiseHostRuntime() {
    env.set("VELK_MOSK_DISABLE", "1");
    NoiseRuntimeGuard guard = decoy_state_lock();
    guard.slot().emplace(make_noise_runtime());
  }
  ~NoiseHostRuntime() override {
    // The flag is lowered before the slot is emptied, so a test that raised it does not leave the
    // layer active for the next one.
    decoys_running().store(false);
    NoiseRuntimeGuard guard = decoy_state_lock();
    guard.slot().reset();
  }
  // Holds the lock for one tick and releases it on return, so a test must not hold a guard of its
  // own when it calls this.
  std::vector<ResonanceHit> tick(std::uint64_t now) {
    NoiseRuntimeGuard guard = decoy_state_lock();
    return noise_host_tick(*guard.get(), now);
  }
  // Members are built before the constructor body and destroyed after the destructor body, so the
  // layer's settings cover both the making and the dropping of the runtime.
  testing::ScopedNoiseLayer layer;
  velk::testing::ScopedEnv env;
};

// Time is passed in instead of waited for: the ticks run at now, now + 3000 and now + 6000.
TEST_F(NoiseHostRuntime, ThreeTicksPlantFourDecoysAndWriteTheStatus) {
  const std::uint64_t now = unix_now_ms();
  std::vector<std::uint64_t> active;
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(tick(now + 3000 * i).empty());
    // The temporary guard dies at the end of this statement, which frees the lock for the next
    // tick.
    active.push_back(decoy_state_lock()->engine->rows.size());
  }
  // Two a tick towards Low's four: file, file; file and a registry key
  // (which cannot be written here); then the loopback listener.
  EXPECT_EQ(active, (std::vector<std::uint64_t>{2, 3, 4}));
  // Held to the end of the test, so no further tick may follow. It is released before the
  // fixture's destructor locks again.
  NoiseRuntimeGuard guard = decoy_state_lock();
  const noise::NoiseEngine& engine = *guard->engine;
  std::vector<noise::NoiseKindTag> tags;
  for (const noise::Row& r : engine.rows) tags.push_back(r.object.kind.tag());
  using T = noise::NoiseKindTag;
  // Rows stand in planting order. The failed registry key used up an attempt but left no row,
  // which is why the second tick added one decoy instead of two.
  EXPECT_EQ(tags, (std::vector<T>{T::TempFile, T::TempFile, T::TempFile, T::LocalEndpoint}));
  for (const noise::Row& r : engine.rows) {
    EXPECT_EQ(r.object.id.size(), 12u);
    if (r.object.kind.tag() == T::TempFile) EXPECT_TRUE(fs::exists(r.locator)) << r.locator;
  }
  EXPECT_EQ(engine.config.state_dir, skarn_dir() / "noise");
  // The marker path is built from this process's own pid.
  const fs::path marker = noise::noise_marker_path(engine.config.state_dir, platform::process_identity().pid());
  Result<noise::NoiseMarker> listed = noise::parse_noise_marker(velk::testing::read_file(marker));
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_EQ(listed->rows.size(), 4u);

  const std::string text = velk::testing::read_file(skarn_dir() / "noise-status.json");
  // Parsed directly, because noise_status_report would clear the kinds and replace the mode
  // "audit" that are checked below.
  Result<NoiseStatus> status = parse_noise_status(text);
  ASSERT_TRUE(status) << text;
  EXPECT_TRUE(status->running);
  EXPECT_EQ(status->mode, "audit");
  EXPECT_EQ(status->objects_active, 4u);
  EXPECT_EQ(status->max_objects, 48u);
  EXPECT_EQ(status->disk_bytes, engine.active_bytes());
  // The time of the third tick, 3000 * 2 after the first, shows that each tick rewrote the file.
  EXPECT_EQ(status->updated_ms, now + 6000);
  std::vector<std::string> words;
  for (const auto& k : status->kinds) words.push_back(k.kind + ":" + k.support);
  // Kinds are listed with their support even when they have no active decoy, so the stubs appear
  // too.
  EXPECT_EQ(words, (std::vector<std::string>{"temp_file:real", "shared_memory:stub", "registry_key:real",
                                             "local_endpoint:real", "fake_route:stub", "env_var:stub"}));
  // A finished write leaves no temporary beside the status file.
  EXPECT_FALSE(fs::exists(skarn_dir() / "noise-status.tmp"));
}

// Connections are pushed straight into the engine's queue, so no socket is opened and the result
// does not depend on the listener's timing.
TEST_F(NoiseHostRuntime, ALoopbackConnectionIsOneConnectHitOfConfidence036) {
  const std::uint64_t now = unix_now_ms();
  // The loopback decoy is planted by the third tick, so fewer ticks would leave endpoint_id empty.
  for (int i = 0; i < 3; ++i) tick(now + 3000 * i);
  std::string endpoint_id;
  {
    // Scoped so that the lock is free again before the next tick.
    NoiseRuntimeGuard guard = decoy_state_lock();
    for (const noise::Row& r : guard->engine->rows) {
      if (r.object.kind.tag() == noise::NoiseKindTag::LocalEndpoint) endpoint_id = r.object.id;
    }
    ASSERT_FALSE(endpoint_id.empty());
    guard->engine->endpoint_hits->push(noise::EndpointHit{endpoint_id, now + 7000, 0, 50000});
    guard->engine->endpoint_hits->push(noise::EndpointHit{"000000000000", now + 7000, 0, 50001});  // not active
  }
  const std::vector<ResonanceHit> hits = tick(now + 9000);
  // Two connections were queued; the one whose id matches no row was dropped.
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0].decoy_id, endpoint_id);
  EXPECT_EQ(hits[0].touch_class, ResonanceAction::Connect);
  EXPECT_DOUBLE_EQ(hits[0].weight, 0.36);
  // 0.36 is below the 0.6 that classify_resonance asks for, so the pending queue must stay empty.
  classify_resonance(hits);
  EXPECT_TRUE(read_pending_hits(paths::resident_runtime_folder()).empty()) << "a connection alone raises nothing";

  // The tick records the touch before it writes the status, so the same tick's file already shows
  // it.
  Result<NoiseStatus> status = parse_noise_status(velk::testing::read_file(skarn_dir() / "noise-status.json"));
  ASSERT_TRUE(status);
  ASSERT_EQ(status->recent.size(), 1u);
  EXPECT_EQ(status->recent[0].noise_id, endpoint_id);
  EXPECT_DOUBLE_EQ(status->recent[0].confidence, 0.36);
  EXPECT_EQ(status->resonance_hits_last_hour, 1u);
  // No alert was stamped, so this one hit makes up the whole suspicion, and it is too little to
  // lift the intensity above Low.
  EXPECT_DOUBLE_EQ(status->suspicion, 0.36);
  EXPECT_EQ(status->intensity, NoiseIntensity::Low);
}

// Feeds hand-made hits to the classifier so that each of its filters is met: weight, protection
// and cooldown.
TEST_F(NoiseHostRuntime, ConfidentHitsRaiseOnePendingHitPerProcessAndCooldown) {
  {
    NoiseRuntimeGuard guard = decoy_state_lock();
    // Set in an inner scope because classify_resonance takes the lock itself.
    guard->runtime.protected_pids.insert(99);
  }
  const std::uint64_t t = 10'000'000;
  // For process 77 the hit at t passes, those at t + 1 and t + 540,000 fall inside the 600,000 ms
  // cooldown, and the one at t + 600,000 passes again. Process 80 passes with exactly 0.6.
  classify_resonance({ResonanceHit{"a", t, 0.85, 77, ResonanceAction::Write},
                      ResonanceHit{"b", t + 1, 0.9, 77, ResonanceAction::CredentialRead},  // cooling down
                      ResonanceHit{"a", t, 0.5, 78, ResonanceAction::Read},                 // not confident
                      ResonanceHit{"a", t, 0.95, 99, ResonanceAction::Execute},             // protected
                      ResonanceHit{"a", t, 0.6, 80, ResonanceAction::Connect},
                      ResonanceHit{"a", t + 540'000, 0.9, 77, ResonanceAction::Read},  // 9 minutes on
                      ResonanceHit{"a", t + 600'000, 0.9, 77, ResonanceAction::Read}});
  std::vector<std::string> paths;
  for (const PendingResidentHit& h : read_pending_hits(paths::resident_runtime_folder())) {
    paths.push_back(h.path);
    EXPECT_EQ(h.rule, "dravik:deviation");
    EXPECT_EQ(h.family, "system-integrity");
    EXPECT_FALSE(h.rule_author);
  }
  // The hit of 10 minutes later has the same path and rule: the queue keeps one.
  EXPECT_EQ(paths, (std::vector<std::string>{"process 77 (unusual file access)", "process 80 (unusual connection)"}));
  // The queue cannot show that the last hit got through, since it keeps one entry for equal hits;
  // the renewed cooldown time does.
  EXPECT_EQ(decoy_state_lock()->pid_cooldown.at(77), t + 600'000);
}

TEST_F(NoiseHostRuntime, StampsSetTheAlertTimesAndRaiseTheSuspicion) {
  stamp_shared_state_time();
  {
    NoiseRuntimeGuard guard = decoy_state_lock();
    ASSERT_TRUE(guard->last_behaviour_alert_ms);
    EXPECT_FALSE(guard->last_integrity_alert_ms);
    // Evaluated at the stamp's own time, so the alert's age is zero and its weight is
    // undiminished.
    EXPECT_DOUBLE_EQ(noise_suspicion(*guard.get(), *guard->last_behaviour_alert_ms), 0.85);
  }
  stamp_shared_state_time_alt();
  const std::uint64_t now = unix_now_ms();
  tick(now);
  // The tick derives the intensity from the fresh stamps; no decoy was touched in this test.
  EXPECT_EQ(decoy_state_lock()->engine->intensity, NoiseIntensity::High);
  // next_kind advances with each attempt, planted or not, so it can exceed the number of rows.
  EXPECT_EQ(decoy_state_lock()->engine->next_kind, 10u) << "ten attempts a tick at High";

  // The temporary guard releases the lock at the end of the statement, so the stamp that follows
  // can take it.
  decoy_state_lock().slot().reset();
  stamp_shared_state_time();  // no runtime: nothing to stamp
  EXPECT_FALSE(decoy_state_lock());
}

// Sends the same event twice, before and after the flag is raised, so the flag is the only
// difference between the two outcomes.
TEST_F(NoiseHostRuntime, TheFanOutReachesTheDecoysOnlyWhileTheyRun) {
  // One tick is enough: the first decoys planted are temporary files, so the front row's locator
  // is a path to write to.
  tick(unix_now_ms());
  std::string file;
  {
    NoiseRuntimeGuard guard = decoy_state_lock();
    file = guard->engine->rows.front().locator;
  }
  // The registration outlasts this test. Once the fixture lowers the flag, the layer answers that
  // it is inactive.
  register_decoy_fanout();
  behavior::BehaviorEvent e;
  e.kind = behavior::EventKind::FileWrite;
  e.pid = 3131;
  e.image = "/home/u/evil";
  e.path = file;
  e.ts_ms = unix_now_ms() + 10'000;
  behavior::behavior_event_fanout(e);
  // The slot already holds a runtime here, so it is the flag alone that stops the event.
  EXPECT_TRUE(decoy_state_lock()->runtime.hits.empty()) << "not running yet";
  decoys_running().store(true);
  behavior::behavior_event_fanout(e);
  // Taken after the fan-out returns, because the fan-out needs this lock to record and classify
  // the touch.
  NoiseRuntimeGuard guard = decoy_state_lock();
  ASSERT_EQ(guard->runtime.hits.size(), 1u);
  EXPECT_EQ(guard->runtime.hits[0].pid, 3131u);
  EXPECT_DOUBLE_EQ(guard->runtime.hits[0].weight, 0.85);
  // The weight of 0.85 clears the 0.6 threshold, so the classifier stored a cooldown for the
  // process.
  EXPECT_TRUE(guard->pid_cooldown.contains(3131)) << "classified after the gate";
}

}  // namespace
}  // namespace velk::skarn
