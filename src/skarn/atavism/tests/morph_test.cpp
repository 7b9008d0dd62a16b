// The morph layer: the chooser, rotation and its limit, restores, the kill
// switch, the log, and the status with its view.
#include "skarn/atavism/morph.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace velk::skarn {
namespace {

// The second argument picks the profile. Up to and including 0.6 the results here fit the
// remainder by 3: 4 leaves 1 (plan9_flavoured), 3 leaves 0 (posix_standard), 5 leaves 2
// (vms_echo). Above 0.6 the random profiles take over: the odd 3 gives Hallucinated and the even
// numbers below give OffsetShift.
TEST(ProfileChooser, ThresholdPicksCyclicOrRandomProfiles) {
  XorshiftProfileChooser chooser(12345);
  EXPECT_EQ(profile_word(chooser.choose_profile(0.6, 4)), "plan9_flavoured");
  EXPECT_EQ(profile_word(chooser.choose_profile(0.0, 3)), "posix_standard");
  EXPECT_EQ(profile_word(chooser.choose_profile(0.2, 5)), "vms_echo");
  EXPECT_EQ(chooser.state(), 12345u) << "no step at or below 0.6";

  const MorphProfile h = chooser.choose_profile(0.61, 3);
  ASSERT_TRUE(std::holds_alternative<Hallucinated>(h));
  const auto& names = std::get<Hallucinated>(h).names;
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(std::regex_match(names[0].first, std::regex("atavism-[0-9a-f]{1,4}"))) << names[0].first;
  EXPECT_FALSE(names[0].second);
  EXPECT_NE(chooser.state(), 12345u);

  // The xorshift step of 12345, by hand.
  std::uint64_t x = 12345;
  // The three shifts must run in this order on a 64-bit unsigned value. The first one turns 12345
  // into 12346, since 12345 >> 12 is 3. The seed is the stepped state times the constant, with the
  // product wrapping at 64 bits, so the low-level calls above must not have stepped the generator.
  x ^= x >> 12;
  x ^= x << 25;
  x ^= x >> 27;
  EXPECT_EQ(std::get<Hallucinated>(h).seed, x * 0x2545F4914F6CDD1Dull);

  // Even numbers only, because an odd one gave Hallucinated above. The 199 draws share one
  // generator, so each starts from the state the last one left; the bounds are 16 plus an offset
  // of 0 to 4095.
  for (std::uint64_t r = 2; r < 400; r += 2) {
    const MorphProfile p = chooser.choose_profile(0.9, r);
    ASSERT_TRUE(std::holds_alternative<OffsetShift>(p));
    const std::uint32_t shift = std::get<OffsetShift>(p).shift;
    EXPECT_GE(shift, 16u);
    EXPECT_LE(shift, 4111u);
  }
}

// Follows one state from switched off to the limit of 60 rotations in a sliding minute, with times
// chosen by the test instead of read from a clock.
TEST(AtavismState, StartsOffAndRotatesOnlyWhenEnabledWithinTheLimit) {
  AtavismState s = make_atavism_state(0);
  // A seed of 0 is replaced, because an xorshift state of 0 can only ever step to 0 again.
  EXPECT_EQ(static_cast<XorshiftProfileChooser&>(*s.chooser).state(), kChooserFallbackSeed);
  EXPECT_FALSE(s.enabled);
  EXPECT_TRUE(s.sandbox_only);
  EXPECT_FALSE(rotate_profile(s, 1000, 0.5));
  EXPECT_TRUE(s.log.empty());

  s.enabled = true;
  ASSERT_TRUE(rotate_profile(s, 1000, 0.5));
  // A level of 0.5 keeps the chooser on its cyclic branch, where sequence number 1 gives
  // plan9_flavoured.
  EXPECT_EQ(s.log.back(), "t=1000 rotate seq=1 profile=plan9_flavoured suspicion=0.50");
  EXPECT_EQ(profile_word(s.current_profile), "plan9_flavoured");
  // 59 more rotations at 1001 to 1059 fill the limit. All 60 still count at 1100. At 61000 the one
  // from 1000 is exactly 60000 ms old and has left the window, which frees one place.
  for (int i = 1; i < 60; ++i) ASSERT_TRUE(rotate_profile(s, 1000 + i, 0.0));
  EXPECT_EQ(rotations_in_last_minute(s, 1100), 60u);
  EXPECT_FALSE(rotate_profile(s, 1100, 0.0)) << "60 rotations in the last minute";
  EXPECT_TRUE(rotate_profile(s, 61'000, 0.0)) << "the first rotation is a minute old";
  // 1 + 59 + 1: the refused calls are not counted.
  EXPECT_EQ(s.rotations_total, 61u);
}

// A backend whose restore fails for pid 2 alone. An empty optional means the restore worked; a
// string is the reason it failed. It also counts the calls to restore_all, which the kill switch
// must make.
class FailingRestore final : public MorphBackend {
 public:
  std::string backend_name() const override { return "linux_user_mode"; }
  bool is_stub() const override { return false; }
  std::string apply_morph(std::uint32_t, const MorphProfile&) override { return "applied"; }
  std::optional<std::string> restore_morph(std::uint32_t pid) override {
    if (pid == 2) return "gone";
    return std::nullopt;
  }
  void restore_all() override { ++restored_all; }
  int restored_all = 0;
};

TEST(AtavismState, ExpiredMorphsAreRestoredAndTheKillSwitchRestoresAll) {
  AtavismState s = make_atavism_state(1);
  auto backend = std::make_unique<FailingRestore>();
  // Moving the unique_ptr passes on ownership but leaves the object where it is, so this reference
  // stays valid while the state keeps the backend.
  FailingRestore& b = *backend;
  s.morph_backend = std::move(backend);
  s.enabled = true;
  s.current_profile = VmsEcho{};
  // The last value is the expiry time. At 100, pid 1 is due exactly then and pid 2 is overdue,
  // while pid 3 waits until 500. A failed restore is logged but its row still goes, so pid 2 is
  // not tried again on the next call.
  s.morphed = {{1, PosixStandard{}, 100}, {2, VmsEcho{}, 50}, {3, VmsEcho{}, 500}};
  restore_expired_morphs(s, 100);
  ASSERT_EQ(s.morphed.size(), 1u);
  EXPECT_EQ(s.morphed[0].pid, 3u);
  EXPECT_EQ(std::vector<std::string>(s.log.begin(), s.log.end()),
            (std::vector<std::string>{"t=100 revert pid=1", "t=100 restore_failed pid=2 reason=gone",
                                      "t=100 revert pid=2"}));
  // Pid 3 has not expired, yet its row must go too.
  kill_switch(s);
  EXPECT_EQ(b.restored_all, 1);
  EXPECT_FALSE(s.enabled);
  EXPECT_TRUE(s.morphed.empty());
  EXPECT_FALSE(s.current_profile);
  EXPECT_EQ(s.log.back(), "kill_switch: Atavism off, all morphs restored");

  for (int i = 0; i < 600; ++i) append_atavism_log(s, "line " + std::to_string(i));
  EXPECT_EQ(s.log.size(), kAtavismKept);
  EXPECT_EQ(s.log.front(), "line 88");
}

TEST(AtavismStatus, TheEmptySlotIsTheNotSetUpRecord) {
  atavism_kill_switch();  // nothing to switch off: the same record follows
  const AtavismStatus view = atavism_status_view(atavism_status_snapshot());
  std::string text = json::encode(view);
  // The text is compared only up to updatedMs, which comes from the clock and differs on each run.
  const auto at = text.find(",\"updatedMs\":");
  ASSERT_NE(at, std::string::npos);
  EXPECT_GT(view.updated_ms, 0u);
  EXPECT_EQ(text.substr(0, at),
            R"({"enabled":false,"sandboxOnly":true,"enforcement":"User-mode view layer for programs VELK launched )"
            R"(or is examining. Off by default.","backend":"not set up","backendSupport":"stub",)"
            R"("currentProfile":"none","rotationsTotal":0,"rotationsLastMinute":0,"rotationLimitPerMinute":60,)"
            R"("morphedPids":0,"inducedFaultsLastHour":0,"exemptPids":[],"recentFaults":[],"recentLog":[],)"
            R"("highSuspicionThreshold":0.6,"llmArchitect":false)");
}

TEST(AtavismStatus, AFilledStateShowsItsCountsAndTheViewHidesDetail) {
  AtavismState s = make_atavism_state(1);
  s.enabled = true;
  s.current_profile = OffsetShift{20};
  s.exempt_pids = {9, 3};
  s.morphed = {{5, PosixStandard{}, 0}};
  // The fault at 1000 + i has age 3600010 - i. For i = 10 that is exactly one hour, which no
  // longer counts, so 11 to 24 give 14 and the future fault makes 15.
  for (std::uint32_t i = 0; i < 25; ++i) s.faults.push_back({i, "vms_echo", "crash " + std::to_string(i), 1000 + i});
  s.faults.push_back({99, "none", "late", 9'000'000});  // in the future: age 0
  for (int i = 0; i < 60; ++i) append_atavism_log(s, "l" + std::to_string(i));
  const std::uint64_t now = 3'601'010;

  const AtavismStatus raw = atavism_status_of(s, now);
  EXPECT_EQ(raw.backend, "windows_stub");
  EXPECT_EQ(raw.backend_support, "stub");
  EXPECT_EQ(raw.current_profile, "offset_shift");
  EXPECT_EQ(raw.exempt_pids, (std::vector<std::uint32_t>{3, 9}));
  EXPECT_EQ(raw.morphed_pids, 1u);
  EXPECT_EQ(raw.induced_faults_last_hour, 15u) << "faults 11 to 24 (age below an hour) and the future one";
  // Both lists are cut and run newest first: 20 of 26 faults, starting with the last one added,
  // and 50 of 60 log lines.
  ASSERT_EQ(raw.recent_faults.size(), 20u);
  EXPECT_EQ(raw.recent_faults.front().pid, 99u);
  ASSERT_EQ(raw.recent_log.size(), 50u);
  EXPECT_EQ(raw.recent_log.front(), "l59");

  const AtavismStatus view = atavism_status_view(raw);
  EXPECT_EQ(view.backend, "Windows");
  EXPECT_EQ(view.current_profile, "on");
  EXPECT_EQ(view.recent_faults[0].profile_at_time, "none");
  EXPECT_EQ(view.recent_faults[1].profile_at_time, "on");
  EXPECT_EQ(view.recent_faults[1].fault_summary, "a program stopped while VELK was checking it");
  EXPECT_TRUE(view.recent_log.empty());
  AtavismStatus other = raw;
  other.backend = "macos_stub";
  EXPECT_EQ(atavism_status_view(other).backend, "macOS");
  other.backend = "something_else";
  EXPECT_EQ(atavism_status_view(other).backend, "this device");
}

}  // namespace
}  // namespace velk::skarn
