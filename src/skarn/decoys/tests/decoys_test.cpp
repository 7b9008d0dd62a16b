// The decoy layer's side of the fan-out: slash normalisation, the resonance
// gate's drops and weights, and one event through the registered layer.
#include "skarn/decoys/decoys.h"

#include <gtest/gtest.h>

#include <fake_process_identity.h>

#include "velk/platform/process_identity.h"

namespace velk::skarn {
namespace {

using behavior::DecoyTouch;
using behavior::TouchClass;

// Covers a root that must keep its one slash and a letter outside ASCII, which a plain ASCII
// lower-casing would leave as it is.
TEST(DecoyLayer, NormalizeSlashes) {
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\Users\\A\\Temp\\", "c:/users/a/temp"},
      {"///", "/"},
      {"/", "/"},
      {"", ""},
      {"HKCU\\Software\\ÄBC", "hkcu/software/äbc"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_slashes(in), out) << in;
}

TEST(DecoyLayer, GateWeighsDropsRepeatsAndKeepsTheLast512) {
  ResonanceTracker tracker;
  const std::vector<NoiseObject> planted;
  auto touch = [](std::string id, std::uint32_t pid, std::uint64_t ts, TouchClass c) {
    return DecoyTouch{std::move(id), "x.exe", ts, pid, c};
  };
  struct Case {
    TouchClass cls;
    std::uint32_t pid;
    bool is_signed;
    double weight;
  };
  const Case cases[] = {
      {TouchClass::Enumerate, 10, false, 0.2},   {TouchClass::Read, 11, false, 0.5},
      {TouchClass::CredentialRead, 12, false, 0.9}, {TouchClass::Write, 13, false, 0.85},
      {TouchClass::Execute, 14, false, 0.95},    {TouchClass::Connect, 15, false, 0.6},
      {TouchClass::Write, 0, false, 0.51},       {TouchClass::Write, 16, true, 0.6},   // 0.595
      {TouchClass::CredentialRead, 0, true, 0.38},                                    // 0.378
  };
  std::uint64_t ts = 0;
  for (const Case& c : cases) {
    // Steps of 5000 ms keep the repeat rule out of the weight checks. It matters for process id 0,
    // which comes twice with the same decoy, at 35000 and 45000 ms.
    auto obs = is_benign_process(tracker, planted, touch("d", c.pid, ts += 5000, c.cls), c.is_signed, "");
    ASSERT_TRUE(obs.has_value());
    EXPECT_DOUBLE_EQ(obs->weight, c.weight) << int(c.cls) << " " << c.pid;
    EXPECT_EQ(obs->touch_class, c.cls);
  }
  // The same decoy and process within 2 s is dropped; another decoy is not.
  EXPECT_FALSE(is_benign_process(tracker, planted, touch("d", 0, ts + 1999, TouchClass::Read), false, ""));
  EXPECT_TRUE(is_benign_process(tracker, planted, touch("e", 15, ts + 1999, TouchClass::Read), false, ""));
  // Process 15 last touched "d" at 30000 ms and this touch comes at 52000, so it passes. Its touch
  // of "e" just before does not count against it.
  EXPECT_TRUE(is_benign_process(tracker, planted, touch("d", 15, ts + 7000, TouchClass::Read), false, ""));

  // This program itself is never reported.
  platform::testing::FakeProcessIdentity self;
  platform::ScopedOverride<platform::ProcessIdentity> use(self);
  EXPECT_FALSE(is_benign_process(tracker, planted, touch("d", self.pid(), ts + 9000, TouchClass::Write), false, ""));

  // The 600 process ids differ, so equal times are no repeats. With the 11 observations already
  // kept, 611 go in and the oldest 99 fall out. The fake identity is still in force here, so its
  // process id must lie outside 1000 to 1599.
  for (std::uint32_t i = 0; i < 600; ++i) {
    ASSERT_TRUE(is_benign_process(tracker, planted, touch("d", 1000 + i, 1, TouchClass::Read), false, ""));
  }
  EXPECT_EQ(tracker.recent.size(), kResonanceTrackerSize);
  EXPECT_EQ(tracker.recent.back().pid, 1599u);
}

// Works on the process-wide state, flag and registration, so it installs them itself and takes
// them back at the end.
TEST(DecoyLayer, AnEventThroughTheRegisteredLayerRaisesSuspicion) {
  {
    // The block frees the lock before the fan-out runs. The layer takes the same mutex, and a
    // guard still held on this thread would block it.
    DecoyStateGuard g = decoy_state_lock();
    g->state.emplace();
    g->state->planted.push_back(NoiseObject{"reg", NoiseKind::RegistryKey, "HKCU\\Software\\VelkTrap",
                                            {"hkcu/software/velktrap"}});
    g->state->planted.push_back(NoiseObject{"port", NoiseKind::LocalEndpoint, "127.0.0.1:47011", {}, 47011});
  }
  register_decoy_fanout();
  behavior::BehaviorEvent e;
  e.kind = behavior::EventKind::RegistryWrite;
  e.pid = 777;
  e.ts_ms = 10;
  // The key lies below the planted one, so a child of a decoy key has to match as well.
  e.registry_key = "HKCU\\Software\\VelkTrap\\Run";

  decoy_layer_active().store(false);
  behavior::behavior_event_fanout(e);
  EXPECT_TRUE(decoy_state_lock()->state->events.empty());

  decoy_layer_active().store(true);
  // The same event with the same time passes now, because the run with the flag off left nothing
  // in the tracker to make it a repeat.
  behavior::behavior_event_fanout(e);
  e.kind = behavior::EventKind::NetworkConnect;
  e.registry_key.clear();
  e.path = "127.0.0.1:47011";
  behavior::behavior_event_fanout(e);
  {
    DecoyStateGuard g = decoy_state_lock();
    ASSERT_EQ(g->state->events.size(), 2u);
    EXPECT_EQ(g->state->events[0].kind, kResonanceIntegrity);
    EXPECT_EQ(g->state->events[1].kind, kResonanceConnection);
    // One registry write (0.85) and one connection (0.6) by the same process add up to 1.45.
    EXPECT_DOUBLE_EQ(g->state->suspicion.at(777), 0.85 + 0.6);
    g->state.reset();
  }
  decoy_layer_active().store(false);
  behavior::register_decoy_layer(nullptr);
}

}  // namespace
}  // namespace velk::skarn
