/*
 * Tests the ransom detector and the entropy sampling. Observations are fed to observe_ransom with
 * a process id and a time in milliseconds; the detector keeps timed queues per process, counts
 * them over a short burst window and a long retention window, and returns the signals, score and
 * verdict so far. Time comes from the caller, so boundaries can be hit to the millisecond without
 * waiting. The entropy tests check the formula on known buffers, then which bytes of a real file
 * are sampled and which paths are refused.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <string>
#include <vector>

#include "velk/mosk/ransom_detector.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::mosk {
namespace {

using S = RansomSignal;
namespace obs = ransom_observation;

constexpr RansomObservation kHigh = obs::HighEntropyWrite{.high = true};
constexpr RansomObservation kRename = obs::ExtensionChange{.flagged = true};

// Runs the observations through a fresh detector under one process id and returns the signals of
// the last assessment. Signals build up, so the last one includes what earlier observations
// raised.
std::vector<S> signals_after(const std::vector<std::pair<std::uint64_t, RansomObservation>>& seen) {
  RansomDetector d;
  RansomAssessment a;
  for (const auto& [at, o] : seen) a = observe_ransom(d, 7, at, o);
  return a.signals;
}

// Makes n copies of one observation at start, start + step and so on; a step of 0 puts them all at
// the same moment.
std::vector<std::pair<std::uint64_t, RansomObservation>> repeated(RansomObservation o, std::size_t n,
                                                                   std::uint64_t step, std::uint64_t start = 0) {
  std::vector<std::pair<std::uint64_t, RansomObservation>> out;
  for (std::size_t i = 0; i < n; ++i) out.emplace_back(start + i * step, o);
  return out;
}

TEST(RansomDetector, WindowCountsAndBoundaries) {
  struct Case {
    std::string_view what;
    std::vector<std::pair<std::uint64_t, RansomObservation>> seen;
    std::vector<S> signals;
  };
  // Seven at time 0 and an eighth at the given time. At 10,000 ms all eight are inside the burst
  // window and reach the threshold of 8; at 10,001 ms the first seven have dropped out and only
  // one is left.
  auto seven_then = [](std::uint64_t last, RansomObservation o) {
    auto v = repeated(o, 7, 0);
    v.emplace_back(last, o);
    return v;
  };
  // The same idea for renames, whose burst threshold is 5: four at time 0, then one more.
  auto four_then = [](std::uint64_t last) {
    auto v = repeated(kRename, 4, 0);
    v.emplace_back(last, kRename);
    return v;
  };
  // The cumulative rows sit on the edge of the 1,800,000 ms retention window. 25 writes 75,000 ms
  // apart span 24 steps, exactly 1,800,000 ms, so all count; with 75,001 ms the span is 1,800,024
  // ms, the first is dropped and 24 are too few. Notes count distinct folders, so ten in one
  // folder raise nothing. The sabotage row feeds ShadowCopyDelete first but expects it last,
  // because signals come back ordered by name and not by arrival.
  const Case cases[] = {
      {"eight writes in 10 s", repeated(kHigh, 8, 1000), {S::HighEntropyBurst}},
      {"seven writes", repeated(kHigh, 7, 1000), {}},
      {"the oldest exactly 10,000 ms old counts", seven_then(10'000, kHigh), {S::HighEntropyBurst}},
      {"one 10,001 ms old does not", seven_then(10'001, kHigh), {}},
      {"25 kept writes over 30 minutes", repeated(kHigh, 25, 75'000), {S::HighEntropyCumulative}},
      {"the first left the retention window", repeated(kHigh, 25, 75'001), {}},
      {"low-entropy writes add nothing", repeated(obs::HighEntropyWrite{.high = false}, 100, 1), {}},
      {"five renames in 10 s", repeated(kRename, 5, 100), {S::ExtensionChangeBurst}},
      {"the fifth rename 10,001 ms after the first", four_then(10'001), {}},
      {"15 renames spread out", repeated(kRename, 15, 60'000), {S::ExtensionChangeCumulative}},
      {"unflagged renames add nothing", repeated(obs::ExtensionChange{.flagged = false}, 100, 1), {}},
      {"notes in one folder", repeated(obs::RansomNote{.folder_hash = 5}, 10, 1), {}},
      {"notes in two folders",
       {{0, obs::RansomNote{.folder_hash = 5}}, {1, obs::RansomNote{.folder_hash = 5}},
        {2, obs::RansomNote{.folder_hash = 6}}},
       {S::RansomNote}},
      {"a decoy touch at once", {{0, obs::DecoyTouched{}}}, {S::DecoyTouched}},
      {"a honey touch at once", {{0, obs::HoneyTouched{}}}, {S::HoneyTouched}},
      {"sabotage kinds map to signals 7 to 10",
       {{0, obs::BackupSabotage{.kind = DestructiveKind::ShadowCopyDelete}},
        {0, obs::BackupSabotage{.kind = DestructiveKind::BackupDelete}},
        {0, obs::BackupSabotage{.kind = DestructiveKind::RecoveryDisable}},
        {0, obs::BackupSabotage{.kind = DestructiveKind::ServiceStop}}},
       {S::BackupDelete, S::RecoveryDisable, S::ServiceStop, S::ShadowCopyDelete}},  // by name
      {"an out-of-range sabotage kind names nothing",
       {{0, obs::BackupSabotage{.kind = static_cast<DestructiveKind>(9)}}},
       {}},
  };
  for (const Case& c : cases) EXPECT_EQ(signals_after(c.seen), c.signals) << c.what;
}

TEST(RansomDetector, SignalsNeverClearAndEntriesAreKeptPerProcess) {
  RansomDetector d;
  // Eight writes within 7 ms raise the burst signal for process 1; process 2 gets only a decoy
  // touch, so a mix-up between the two would show.
  for (std::uint64_t t = 0; t < 8; ++t) observe_ransom(d, 1, t, kHigh);
  observe_ransom(d, 2, 0, obs::DecoyTouched{});
  // An hour later the writes have left every window; the signal stays.
  const RansomAssessment later = observe_ransom(d, 1, 3'600'000, obs::HighEntropyWrite{.high = false});
  EXPECT_EQ(later.signals, std::vector<S>{S::HighEntropyBurst});
  // The score of 60 lies between the suspect limit of 50 and the confirm limit of 100, hence
  // Suspected. A single decoy touch is enough for Confirmed.
  EXPECT_EQ(later.score, 60u);
  EXPECT_EQ(later.verdict, RansomVerdict::Suspected);
  EXPECT_EQ(assess_ransom_process(d, 1).signals, later.signals);
  EXPECT_EQ(assess_ransom_process(d, 2).verdict, RansomVerdict::Confirmed);

  const RansomAssessment unknown = assess_ransom_process(d, 99);
  EXPECT_TRUE(unknown.signals.empty());
  EXPECT_EQ(unknown.score, 0u);
  EXPECT_EQ(unknown.verdict, RansomVerdict::None);
  // Asking about an unknown process must not create an entry for it; otherwise mere queries would
  // make the detector grow.
  EXPECT_EQ(d.find(99), nullptr);

  d.forget(1);
  EXPECT_EQ(d.find(1), nullptr);
  // Only process 2 is left, so forgetting one process does not touch another.
  EXPECT_EQ(d.size(), 1u);
}

TEST(RansomDetector, QueuesStayWithinTheCapAndTheRetentionWindow) {
  RansomDetector d;
  // Five more than the cap, all at the same time, so age cannot remove them and the cap alone has
  // to hold the queue down.
  for (std::size_t i = 0; i < kRansomQueueCap + 5; ++i) observe_ransom(d, 3, 1'000, kHigh);
  ASSERT_NE(d.find(3), nullptr);
  EXPECT_EQ(d.find(3)->entropy_writes.size(), kRansomQueueCap);
  // One millisecond past the retention window: the whole full queue is dropped and just the new
  // write remains.
  observe_ransom(d, 3, 1'000 + 1'800'001, kHigh);
  EXPECT_EQ(d.find(3)->entropy_writes.size(), 1u);
  // A time before the newest counts as no time passed.
  observe_ransom(d, 3, 5, kHigh);
  EXPECT_EQ(d.find(3)->entropy_writes.size(), 2u);
}

TEST(RansomDetector, ConfigDefaultsAreTheRuntimes) {
  // The window tests above run with these defaults and have their times and counts worked out from
  // them, so changing a default means reworking those rows too.
  const RansomConfig c;
  EXPECT_EQ(c.burst_window_ms, 10'000u);
  EXPECT_EQ(c.retention_window_ms, 1'800'000u);
  EXPECT_EQ(c.entropy_burst, 8u);
  EXPECT_EQ(c.entropy_cumulative, 25u);
  EXPECT_EQ(c.extension_burst, 5u);
  EXPECT_EQ(c.extension_cumulative, 15u);
  EXPECT_EQ(c.note_folders, 2u);
  EXPECT_EQ(c.suspect_score, 50u);
  EXPECT_EQ(c.confirm_score, 100u);
}

TEST(Entropy, ShannonEntropyOfKnownBuffers) {
  // A single repeated value carries no information, so the entropy is 0.
  const std::vector<std::uint8_t> same(100, 0x41);
  EXPECT_EQ(shannon_entropy(same), 0.0);
  std::vector<std::uint8_t> all(256 * 4);
  // The cast wraps at 256, so 1,024 bytes hold each value four times. 256 equally likely values
  // give log2(256) = 8 bits, the maximum for bytes.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_DOUBLE_EQ(shannon_entropy(all), 8.0);
  EXPECT_DOUBLE_EQ(shannon_entropy(std::vector<std::uint8_t>{1, 2}), 1.0);
}

TEST(Entropy, SampleSizesAndOffsets) {
  testing::TempDir dir;
  // Writes a file and samples it at once. The result has two layers: an error when sampling
  // failed, and inside a good result an optional that is empty when the file is too small to
  // judge.
  const auto write = [&](const char* name, std::string content) {
    EXPECT_TRUE(testing::write_file(dir / name, content));
    return sample_entropy(dir / name);
  };
  auto short_file = write("511", std::string(511, 'a'));
  ASSERT_TRUE(short_file.ok()) << short_file.error();
  // At 511 bytes the file is too small, which is a good result without a value and not an error.
  EXPECT_EQ(*short_file, std::nullopt);

  // 512 bytes is the smallest size sampled. Two values in equal shares give exactly 1 bit, which
  // shows that both halves were read.
  std::string halves = std::string(256, 'a') + std::string(256, 'b');
  auto exact = write("512", halves);
  ASSERT_TRUE(exact.ok()) << exact.error();
  EXPECT_EQ(*exact, 1.0);  // sampled in full

  // 12,288 bytes: only the first 4,096 (all 'a') are read.
  auto whole = write("12288", std::string(4'096, 'a') + std::string(8'192, 'b'));
  ASSERT_TRUE(whole.ok()) << whole.error();
  // Had any of the 'b' bytes been read, the entropy would be above 0.
  EXPECT_EQ(*whole, 0.0);

  // 12,289 bytes: offsets 0, 4,096 and 8,193; byte 8,192 is never read.
  std::string three = std::string(4'096, 'a') + std::string(4'096, 'b') + "z" + std::string(4'096, 'c');
  auto sampled = write("12289", three);
  ASSERT_TRUE(sampled.ok()) << sampled.error();
  ASSERT_TRUE(sampled->has_value());
  // The middle piece starts at 12,289 / 2 - 2,048 = 4,096 and the last at 12,289 - 4,096 = 8,193,
  // which skips the single "z". Three values in equal shares give log2(3), about 1.585; one stray
  // "z" would move the result by more than the tolerance.
  EXPECT_NEAR(**sampled, std::log2(3.0), 1e-12);

  // A large file reads only its three pieces.
  std::string big(1 << 20, 'q');
  // In 1,048,576 bytes the pieces start at 0, 522,240 and 1,044,480. The rest is 'q', so reading
  // even a little outside them, or starting one at the wrong place, would change the result.
  big.replace(0, 4'096, std::string(4'096, 'a'));
  big.replace(big.size() / 2 - 2'048, 4'096, std::string(4'096, 'b'));
  big.replace(big.size() - 4'096, 4'096, std::string(4'096, 'c'));
  auto large = write("big", big);
  ASSERT_TRUE(large.ok()) << large.error();
  EXPECT_NEAR(**large, std::log2(3.0), 1e-12);
}

TEST(Entropy, FailedSamplesNeverWait) {
  testing::TempDir dir;
  const auto fifo = dir / "protected" / "pipe";
  std::filesystem::create_directories(fifo.parent_path());
  // Opening a pipe for reading normally blocks until a writer appears, and here none ever does.
  // The sampler must refuse it by its file type, or this test would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto from_fifo = sample_entropy(fifo);  // no writer: must answer at once
  ASSERT_FALSE(from_fifo.ok());
  EXPECT_NE(from_fifo.error().find("not a regular file"), std::string::npos) << from_fifo.error();

  // This device delivers zeros without end. It has to be refused for its type, not read and
  // reported as low entropy.
  const auto device = sample_entropy("/dev/zero");
  ASSERT_FALSE(device.ok());
  EXPECT_NE(device.error().find("not a regular file"), std::string::npos) << device.error();

  EXPECT_FALSE(sample_entropy(dir / "missing").ok());
  EXPECT_FALSE(sample_entropy(dir.path()).ok());  // a folder
}

}  // namespace
}  // namespace velk::mosk
