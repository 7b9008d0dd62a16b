// Which decoy touches become hits, how confident they are, and how hits and
// alerts add up to the decoy layer's suspicion.
#include "skarn/resonator/resonator.h"

#include <gtest/gtest.h>

#include <fake_process_identity.h>

#include <string>
#include <vector>

namespace velk::skarn {
namespace {

using A = ResonanceAction;

// Sets only what record_resonance reads from a row. Without a target the decoy accepts any
// process.
noise::Row row(std::string id, std::uint64_t created, std::optional<std::uint32_t> target = std::nullopt) {
  noise::Row r;
  r.object.id = std::move(id);
  r.object.created = created;
  r.object.target_pid = target;
  return r;
}

// The record is filled by position, and its order (id, image, time, process, action) differs from
// that of these parameters.
DecoyTouch touch(std::string id, std::uint32_t pid, std::uint64_t at, A action, std::string image = "") {
  return DecoyTouch{std::move(id), std::move(image), at, pid, action};
}

// The members are built in order before the constructor body runs, so the fake identity is already
// in place when new_skarn_runtime reads the process id 4242. `self` must stay declared ahead of
// `scoped`, which refers to it.
class Resonance : public ::testing::Test {
 protected:
  Resonance() {
    self.pid_value = 4242;
    self.executable = "/opt/velk/bin/velk-daemon";
    rt = new_skarn_runtime();
  }
  std::optional<ResonanceHit> rec(DecoyTouch t, bool is_signed = false, std::string_view signer = "") {
    return record_resonance(rt, rows, std::move(t), is_signed, signer);
  }
  platform::testing::FakeProcessIdentity self;
  ScopedOverride<platform::ProcessIdentity> scoped{self};
  SkarnRuntime rt;
  // Both decoys are planted at 1'000, so touches without a process id count from 3'500 on.
  std::vector<noise::Row> rows{row("d1", 1'000), row("d2", 1'000)};
};

TEST(ResonanceNames, ProcessBaseName) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"C:\\Windows\\System32\\SearchIndexer.EXE", "searchindexer"},
      {"/usr/bin/restic", "restic"},
      {"a.exe.exe", "a.exe"},
      {"dir/", ""},
      {"PLAIN", "plain"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(process_base_name(in), out) << in;
}

TEST(ResonanceNames, BenignNeedsASignatureOrASystemFolderAndScriptHostsNeverAre) {
  struct Case {
    std::string_view image;
    bool is_signed;
    std::string_view signer;
    bool benign;
  };
  // The same image can go either way: svchost is on no benign list and needs its signature even in
  // System32, while SearchIndexer is listed and needs only one of the two.
  const Case cases[] = {
      {"C:\\Windows\\System32\\svchost.exe", true, "Microsoft Windows", true},
      {"C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe", true, "Microsoft Windows", false},
      {"C:\\Windows\\System32\\svchost.exe", false, "", false},
      {"C:\\Users\\a\\svchost.exe", true, "Microsoft Windows", false},
      {"C:\\Windows\\SysWOW64\\x.exe", true, "Contoso Software Signing", true},
      {"/System/Library/x", true, "Apple Inc.", true},
      {"/System/Library/x", true, "apple inc. (dev)", false},
      {"C:\\Windows\\System32\\x.exe", true, "Contoso", false},
      // A listed benign name: only with a signature or from a system folder.
      {"C:\\Windows\\System32\\SearchIndexer.exe", false, "", true},
      {"D:\\tools\\SearchIndexer.exe", true, "Anyone", true},
      {"D:\\tools\\SearchIndexer.exe", false, "", false},
      {"/home/u/restic", false, "", false},
      {"/usr/sbin/restic", false, "", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_benign_process(process_base_name(c.image), c.image, c.is_signed, c.signer), c.benign) << c.image;
  }
}

TEST_F(Resonance, ConfidenceByActionPidAndSignature) {
  struct Case {
    A action;
    std::uint32_t pid;
    bool is_signed;
    double confidence;
  };
  // Signed Execute expects 0.66 because 0.95 * 0.7 falls just below 0.665 in floating point and so
  // rounds down.
  const Case cases[] = {
      {A::Enumerate, 10, false, 0.2}, {A::Read, 11, false, 0.5},   {A::CredentialRead, 12, false, 0.9},
      {A::Write, 13, false, 0.85},    {A::Execute, 14, false, 0.95}, {A::Connect, 0, false, 0.36},
      {A::Write, 15, true, 0.6},      {A::Execute, 16, true, 0.66},  {A::Read, 17, true, 0.35},
      {A::Write, 0, false, 0.51},     {A::CredentialRead, 0, true, 0.38},
  };
  std::uint64_t at = 10'000;
  for (const Case& c : cases) {
    // An unlisted name in a user folder keeps the signed cases from being benign, so the signature
    // only lowers the confidence. The times start at 15'000, past the settling time.
    auto hit = rec(touch("d1", c.pid, at += 5'000, c.action, "C:\\Users\\a\\tool.exe"), c.is_signed, "Contoso");
    ASSERT_TRUE(hit) << int(c.action) << " " << c.pid;
    EXPECT_DOUBLE_EQ(hit->weight, c.confidence) << int(c.action) << " " << c.pid;
    EXPECT_EQ(hit->touch_class, c.action);
    EXPECT_EQ(hit->decoy_id, "d1");
  }
  EXPECT_EQ(rt.hits.size(), std::size(cases));
  EXPECT_EQ(rt.hits_total, std::size(cases));
}

TEST_F(Resonance, DropsUnknownDecoysOwnProgramTargetsBenignAndRepeats) {
  EXPECT_FALSE(rec(touch("gone", 9, 10'000, A::Write)));
  EXPECT_FALSE(rec(touch("d1", 4242, 10'000, A::Write)));  // this process
  EXPECT_FALSE(rec(touch("d1", 9, 10'000, A::Write, "/opt/velk/bin/velk-daemon")));
  EXPECT_FALSE(rec(touch("d1", 9, 10'000, A::Write, "/opt/velk/bin/OSTEL")));  // ours, from our folder
  // This hit stores the key of d1, process 9 and Write. The next line uses d2, since on d1 it
  // would be dropped as a repeat and prove nothing about benign processes.
  EXPECT_TRUE(rec(touch("d1", 9, 10'000, A::Write, "/tmp/velk-daemon")));      // a name alone is not ours
  EXPECT_FALSE(rec(touch("d2", 9, 10'000, A::Write, "C:\\Windows\\System32\\svchost.exe"), true, "Microsoft Windows"));

  rows.push_back(row("aimed", 1'000, 77));
  EXPECT_FALSE(rec(touch("aimed", 78, 10'000, A::Read)));
  EXPECT_TRUE(rec(touch("aimed", 77, 10'000, A::Read)));

  // Repeats: same decoy, process and action within 2 s.
  EXPECT_TRUE(rec(touch("d2", 5, 20'000, A::Write)));
  EXPECT_FALSE(rec(touch("d2", 5, 21'999, A::Write)));
  EXPECT_TRUE(rec(touch("d2", 5, 21'999, A::Read)));
  // Exactly 2'000 ms after the hit at 20'000 is no longer a repeat. It also shows that the dropped
  // touch at 21'999 did not restart the time.
  EXPECT_TRUE(rec(touch("d2", 5, 22'000, A::Write)));
  EXPECT_FALSE(rec(touch("d2", 5, 21'000, A::Write))) << "a touch earlier than the last counts as a repeat";
}

TEST_F(Resonance, PidlessTouchesSettleAfterThePlantAndProtectedProcessesAreKept) {
  // One millisecond short of the settling time; the next touch falls exactly on its end and
  // counts.
  EXPECT_FALSE(rec(touch("d1", 0, 1'000 + 2'499, A::Write)));
  auto hit = rec(touch("d1", 0, 1'000 + 2'500, A::Write));
  ASSERT_TRUE(hit);
  EXPECT_DOUBLE_EQ(hit->weight, 0.51);
  EXPECT_TRUE(rec(touch("d2", 0, 1'001, A::Connect))) << "a connection needs no settling";

  // The touch of a protected process is a hit like any other, and its id is remembered as well.
  EXPECT_TRUE(rec(touch("d1", 1, 50'000, A::Write, "/sbin/init")));
  EXPECT_EQ(rt.protected_pids, (std::set<std::uint32_t>{1}));
}

TEST_F(Resonance, KeepsTheLast512HitsAndBoundsItsTables) {
  // 600 different process ids make 600 different keys, so no touch is a repeat although they come
  // 100 ms apart.
  for (std::uint32_t i = 0; i < 600; ++i) ASSERT_TRUE(rec(touch("d1", 100 + i, 10'000 + 100 * i, A::Read)));
  EXPECT_EQ(rt.hits.size(), kMaxResonanceHits);
  // The first 88 hits were pushed out, which leaves process 188 at the front.
  EXPECT_EQ(rt.hits.front().pid, 100u + 600 - 512);
  EXPECT_EQ(rt.hits_total, 600u);
  // The 513th key triggers the clean-up, which keeps the 21 keys of the last 2 seconds; the
  // remaining 87 touches bring the table to 108.
  EXPECT_LE(rt.touch_last.size(), kMaxTouchKeys) << "keys older than 2 s go once there are too many";
}

TEST(ResonanceSuspicion, HitsDecayAndAlertsRaise) {
  SkarnRuntime rt;
  // Large enough that the subtractions below cannot wrap around.
  const std::uint64_t now = 10'000'000;
  EXPECT_DOUBLE_EQ(resonance_suspicion(rt, {}, now), 0.0);
  // The behaviour alert gives 0.85 and outranks the 0.5 of the integrity alert; both being recent
  // adds 0.1.
  EXPECT_DOUBLE_EQ(resonance_suspicion(rt, {now - 60'000, now - 60'000}, now), 0.95);
  EXPECT_DOUBLE_EQ(resonance_suspicion(rt, {std::nullopt, now - 540'000}, now), 0.5);
  EXPECT_DOUBLE_EQ(resonance_suspicion(rt, {std::nullopt, now - 600'000}, now), 0.0);
  EXPECT_DOUBLE_EQ(resonance_suspicion(rt, {now + 5'000, std::nullopt}, now), 0.85) << "a future alert is recent";

  rt.hits.push_back(ResonanceHit{"d", now - 150'000, 0.9, 5, A::CredentialRead});
  // Half of the five minutes has passed, so half of 0.9 is left.
  EXPECT_DOUBLE_EQ(resonance_suspicion(rt, {}, now), 0.45);
  // At exactly five minutes the hit no longer counts.
  rt.hits.front().ts_ms = now - 300'000;
  EXPECT_DOUBLE_EQ(resonance_suspicion(rt, {}, now), 0.0);
  rt.hits.push_back(ResonanceHit{"e", now, 0.36, 0, A::Connect});
  EXPECT_DOUBLE_EQ(resonance_suspicion(rt, {}, now), 0.36);
  // The alert's 0.85 replaces the weaker 0.36 hit rather than adding to it, and the 0.1 for two
  // alerts comes on top.
  EXPECT_DOUBLE_EQ(resonance_suspicion(rt, {now, now}, now), 0.95);
}

}  // namespace
}  // namespace velk::skarn
