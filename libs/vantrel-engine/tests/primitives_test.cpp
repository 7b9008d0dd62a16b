// Shared records, the hash ladder, behaviour rules and AMTSO lines.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "vantrel/engine/amtso.h"
#include "vantrel/engine/behavior.h"
#include "vantrel/engine/hash_ladder.h"
#include "vantrel/engine/records.h"
#include "vantrel/engine/service_core.h"
#include "velk/base/hex.h"
#include "velk/testing/files.h"
#include "velk/testing/samples.h"
#include "velk/testing/temp_dir.h"

using namespace velk::engine;
using velk::testing::TempDir;

// The engine's self-test text has to match the EICAR test string byte for byte, since digests are
// compared later. Hex output is lower case with two digits per byte, so 0x00 gives 00.
TEST(EngineRecords, SelfTestStringAndHex) {
  EXPECT_EQ(self_test_string(), velk::testing::eicar());
  const std::uint8_t b[] = {0x00, 0xAB, 0xFF};
  EXPECT_EQ(velk::to_hex(b), "00abff");
  EXPECT_EQ(velk::to_hex({}), "");
}

TEST(EngineRecords, FileDigestStreamsAndReportsOpenFailure) {
  TempDir dir;
  velk::testing::write_file(dir / "empty", "");
  auto empty = sha256_file_hex(dir / "empty");
  ASSERT_TRUE(empty.ok());
  // This is the SHA-256 digest of zero bytes. An empty file is a valid input, not a read error.
  EXPECT_EQ(*empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  auto missing = sha256_file_hex(dir / "missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().is_io());
  EXPECT_EQ(engine_error_display(missing.error()), std::generic_category().message(ENOENT));
}

TEST(EngineRecords, TimestampTruncatesMilliseconds) {
  using namespace std::chrono;
  // 2024-02-29T12:05:09.9999Z
  const sys_time<microseconds> t = sys_days{year{2024} / 2 / 29} + hours{12} + minutes{5} + seconds{9} + microseconds{999900};
  // 999900 microseconds are 999.9 milliseconds. Rounding would give 1000 and carry into the next
  // second; truncation keeps .999.
  EXPECT_EQ(utc_timestamp(t), "2024-02-29T12:05:09.999Z");
  // Times before 1970 are held at the epoch instead of being printed as a 1969 date.
  EXPECT_EQ(utc_timestamp(system_clock::time_point{} - seconds{5}), "1970-01-01T00:00:00.000Z");
}

// The exception leaves the block while the guard is alive, so the guard is destroyed during
// unwinding and marks the lock. Trying twice shows that a refused attempt does not clear the mark.
TEST(EngineRecords, LockStaysPoisonedAfterAFailedHolder) {
  EngineLock<int> state(1);
  try {
    auto g = lock_engine(state);
    ASSERT_TRUE(g.ok());
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  for (int i = 0; i < 2; ++i) {
    auto again = lock_engine(state);
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error().display(), "engine lock poisoned");
  }
}

TEST(HashLadder, ProbePositionsFollowTheDigestBytes) {
  velk::Digest32 d{};
  // Every byte equals its own position, so reading the wrong bytes or the wrong byte order changes
  // the result. Probe i takes the 8 bytes from position 4 × i; the seventh ends at byte 31, the
  // last of the digest.
  for (int i = 0; i < 32; ++i) d[i] = static_cast<std::uint8_t>(i);
  const std::uint64_t expected[7] = {506112, 242249, 502674, 472283, 499236, 695381, 700598};
  for (unsigned i = 0; i < 7; ++i) EXPECT_EQ(bloom_bit_index(d, i), expected[i]) << i;
}

TEST(HashLadder, SeededCoreFindsBothSelfTestDigestsOnce) {
  auto core = open_service_core({});
  // The seeds are the digests of the test string with and without a final line feed, since files
  // holding it come in both forms.
  EXPECT_EQ(known_bad_count(core->ladder), 2u);
  const std::string e = velk::testing::eicar();
  auto hit = hash_ladder_check(core->ladder, velk::sha256(e));
  ASSERT_TRUE(hit);
  const auto& p = std::get<velk::ScanPrevention>(*hit);
  EXPECT_EQ(p.reason, "KnownMaliciousHash");
  ASSERT_EQ(p.rules.size(), 1u);
  EXPECT_EQ(p.rules[0], "sha256:275a021bbfb6489e54d471899f7db9d1663fc695ec2fe2a2c4538aabf651fd0f");
  EXPECT_EQ(p.score, 1.0f);
  EXPECT_TRUE(hash_ladder_check(core->ladder, velk::sha256(e + "\n")));
  // Inserting a known digest again leaves the count at 2, so the count is of distinct digests.
  hash_ladder_insert(core->ladder, velk::sha256(e));
  EXPECT_EQ(known_bad_count(core->ladder), 2u);
}

TEST(HashLadder, BloomFalsePositiveIsNotAVerdict) {
  HashLadder ladder;
  velk::Digest32 target{};
  for (int i = 0; i < 32; ++i) target[i] = static_cast<std::uint8_t>(0xA0 + i);
  // Each helper shares the 8 bytes that decide one probe of the target.
  for (unsigned i = 0; i < 7; ++i) {
    velk::Digest32 helper{};
    // The fill values 1 to 7 differ from each other and from the target's bytes, which start at
    // 0xA0. That makes seven distinct helpers, none of them the target.
    helper.fill(static_cast<std::uint8_t>(i + 1));
    for (unsigned k = 0; k < 8; ++k) helper[4 * i + k] = target[4 * i + k];
    ASSERT_NE(helper, target);
    ladder.insert(helper);
  }
  for (unsigned i = 0; i < 7; ++i) ASSERT_TRUE(ladder.bloom_bit(bloom_bit_index(target, i)));
  // All seven bits of the target are set, so the Bloom filter alone would say it is known. The
  // verdict needs an exact match as well.
  EXPECT_FALSE(ladder.check(target));
  EXPECT_EQ(ladder.known_bad_count(), 7u);
}

TEST(BehaviourRules, Table) {
  struct Case {
    BehaviorObservation obs;
    bool valid;
    std::string want;  // "clean", an inconclusive message, or the joined rule texts
    float score;
  };
  // The hits are sums of counters, and one counter can feed two rules: in the third case 4 + 2 = 6
  // hits for one rule, and the same 2 for the other. One matching rule scores 0.85, two score 1.0.
  // An invalid signature outweighs even counters that are all 9.
  const Case cases[] = {
      {{1, 1, 1, 0, 0, 0}, true, "ransom-mass:T1486 hits=3", 0.85f},
      {{0, 0, 0, 0, 2, 0}, true, "rootkit-hide:T1014 hits=2", 0.85f},
      {{0, 0, 0, 4, 2, 0}, true, "botnet-beacon:T1071 hits=6|rootkit-hide:T1014 hits=2", 1.0f},
      {{0, 0, 0, 0, 0, 0}, true, "clean", 0},
      {{9, 9, 9, 9, 9, 9}, false, "behaviour rules signature invalid", 0},
  };
  for (const auto& c : cases) {
    auto set = builtin_behavior_rules();
    set.signatureValid = c.valid;
    const auto out = evaluate_behavior_rules(set, c.obs);
    if (const auto* p = std::get_if<velk::ScanPrevention>(&out)) {
      EXPECT_EQ(p->reason, "behavioural prevention");
      std::string joined;
      for (const auto& r : p->rules) joined += (joined.empty() ? "" : "|") + r;
      EXPECT_EQ(joined, c.want);
      EXPECT_EQ(p->score, c.score);
    } else if (const auto* i = std::get_if<velk::ScanInconclusive>(&out)) {
      EXPECT_EQ(i->message, c.want);
    } else {
      EXPECT_EQ(c.want, "clean");
    }
  }
}

TEST(Amtso, JsonLineIsByteExact) {
  AmtsoRecord r;
  r.timestamp = "2024-02-29T12:05:09.007Z";
  r.test_run_id = "0f0e0d0c-0b0a-4908-8706-050403020100";
  r.threat_hash = "ab";
  r.pid = 42;
  r.ppid = 1;
  r.path = "C:\\a \"b\".exe";
  r.cmdline = "run\tnow\x01\xC2\x85";
  r.evaluation_latency_ms = 12.5;
  r.blocked = true;
  r.detection_stage = DetectionStage::StructuralElf;
  r.quarantine_status = QuarantineState::EncryptedChaCha20;
  EXPECT_EQ(amtso_json_line(r),
            "{\"timestamp\":\"2024-02-29T12:05:09.007Z\",\"test_run_id\":\"0f0e0d0c-0b0a-4908-8706-050403020100\","
            "\"threat_hash\":\"ab\",\"execution_context\":{\"pid\":42,\"ppid\":1,\"path\":\"C:\\\\a \\\"b\\\".exe\","
            "\"cmdline\":\"run\\tnow\\u0001\\u0085\"},\"evaluation_latency_ms\":12.500000,\"verdict\":\"Block\","
            "\"detection_stage\":\"StructuralElf\",\"quarantine_status\":\"EncryptedChaCha20\"}");
  // The latency always carries six decimals, so zero is written as 0.000000 and not as 0.
  r.evaluation_latency_ms = 0;
  r.blocked = false;
  EXPECT_NE(amtso_json_line(r).find("\"evaluation_latency_ms\":0.000000,\"verdict\":\"Allow\""), std::string::npos);
}

TEST(Amtso, LoggerCountsAndRunId) {
  AmtsoLogger logger;
  const std::string& id = logger.test_run_id();
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[8], '-');
  // Version 4 of the UUID format puts a 4 at this position and one of 8, 9, a or b at position 19.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  // A default record is not blocked, so a and c count as allowed.
  AmtsoRecord a, b, c;
  b.blocked = true;
  logger.log_event(a);
  logger.log_event(b);
  logger.log_event(c);
  EXPECT_EQ(logger.records().size(), 3u);
  EXPECT_EQ(logger.allow_count(), 2u);
  EXPECT_EQ(logger.block_count(), 1u);
  std::array<std::uint8_t, 16> zero{};
  // With all-zero input, the only nonzero digits left are the version and variant bits that the
  // formatter forces in.
  EXPECT_EQ(amtso_uuid_text(zero), "00000000-0000-4000-8000-000000000000");
}
