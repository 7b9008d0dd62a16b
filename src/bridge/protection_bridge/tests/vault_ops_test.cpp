/*
 * Follows a file through the quarantine vault: a blocked path is moved in, listed, checked against
 * the ledger, aged, and finally purged. It also covers enrolling a digest so that later scans
 * block it. The commands share the bridge state behind one lock, and the tests read its counters
 * and evidence log to see what a command left behind. Quarantining has to come first, since the
 * other item commands need the id it returns.
 */
#include "bridge/protection_bridge/vault_ops.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bridge/protection_bridge/bridge_scan.h"
#include "bridge/protection_bridge/tests/bridge_fixture.h"
#include "support/hash.h"
#include "velk/base/hex.h"
#include "velk/base/strings.h"

namespace velk::bridge {
namespace {

using ::testing::HasSubstr;

// A token check that records its calls and answers as told.
struct TokenCheck {
  // The check is handed over as a plain function address and cannot carry an object, so its
  // records and its answer are static.
  static inline std::vector<std::string> subjects;
  static inline std::optional<std::string> refusal;
  static Status check(std::string_view subject, std::string_view token) {
    // Recorded before the refusal, so a refused call shows up too.
    subjects.emplace_back(std::string(subject) + "|" + std::string(token));
    if (refusal) return err(*refusal);
    return {};
  }
};

class VaultOpsTest : public BridgeTest {
 protected:
  // The static records outlive a test; without this reset one test would see the calls and the
  // refusal of another.
  void SetUp() override {
    BridgeTest::SetUp();
    TokenCheck::subjects.clear();
    TokenCheck::refusal.reset();
  }
  // Uses EXPECT because a fatal assertion cannot be used in a function that returns a value. On
  // failure the id is empty and the caller carries on.
  std::string quarantined_eicar() {
    auto r = quarantine_blocked_path(eicar_file());
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? r->id : std::string();
  }
};

TEST_F(VaultOpsTest, EmptyVaultListsReconcilesAndAgesToZero) {
  auto listed = list_quarantine();
  ASSERT_TRUE(listed.ok());
  EXPECT_TRUE(listed->empty());
  auto rec = reconcile_quarantine_ledger();
  ASSERT_TRUE(rec.ok()) << rec.error();
  EXPECT_EQ(json::encode(*rec), R"({"rows":0,"vaultPresent":0,"vaultMissing":0,"destroyed":0,"mismatches":[],"ok":true})");
  EXPECT_THAT(velk::testing::read_file(evidence()),
              HasSubstr(R"("kind":"quarantine_reconcile","summary":"rows=0 present=0 missing=0"})"));
  // Reconciling leaves one evidence line even when the vault is empty.
  EXPECT_EQ(counters().evidenceAppends, 1u);
  auto ages = quarantine_age_report();
  ASSERT_TRUE(ages.ok());
  EXPECT_EQ(json::encode(*ages), std::string(R"({"rows":0,"oldestAgeSecs":0,"newestAgeSecs":0,"destroyed":0,"statement":")") +
                                     std::string(kAgeStatement) + "\"}");
  EXPECT_EQ(ages->rows, 0u);
  EXPECT_EQ(ages->oldestAgeSecs, 0u);
  EXPECT_EQ(ages->statement, kAgeStatement);
}

// The current time is an argument here, so the ages are exact and do not depend on the clock.
TEST(QuarantineAges, FromTheRowTimes) {
  auto row = [](std::uint64_t when, bool destroyed) {
    engine::StallRecord r;
    r.when = when;
    r.destroyed = destroyed;
    return r;
  };
  auto one = quarantine_age_report_at({row(900, false)}, 1000);
  EXPECT_EQ(one.oldestAgeSecs, 100u);
  EXPECT_EQ(one.newestAgeSecs, 100u);
  // A destroyed row counts in rows but not in the ages: the row from time 1 would be 999 seconds
  // old, yet the oldest is 1000 - 100 = 900. The row from time 2000 would wrap around in an
  // unsigned subtraction, so it is held at 0.
  auto mixed = quarantine_age_report_at({row(100, false), row(990, false), row(2000, false), row(1, true)}, 1000);
  EXPECT_EQ(mixed.rows, 4u);
  EXPECT_EQ(mixed.destroyed, 1u);
  EXPECT_EQ(mixed.oldestAgeSecs, 900u);
  EXPECT_EQ(mixed.newestAgeSecs, 0u);  // a time in the future counts 0
}

TEST_F(VaultOpsTest, QuarantineBlockedPathRefusesWhatIsNotBlocked) {
  EXPECT_EQ(quarantine_blocked_path(clean_file()).error(),
            "refuse quarantine: path is not Block (verdict may_execute=true)");
  // A file that cannot be read may not execute either, but that is still not a Block verdict, and
  // only Block permits quarantine.
  EXPECT_EQ(quarantine_blocked_path((files() / "missing").string()).error(),
            "refuse quarantine: path is not Block (verdict may_execute=false)");
  // This file does get a Block verdict, so the refusal comes from the separate rule on source
  // locations. The file has to stay where it is.
  const fs::path guarded = system_folder() / "eicar.com";
  velk::testing::write_file(guarded, velk::testing::eicar());
  EXPECT_EQ(quarantine_blocked_path(guarded.string()).error(),
            "refused quarantine source (forbidden): " + guarded.string());
  EXPECT_TRUE(fs::exists(guarded));
  EXPECT_EQ(counters().quarantines, 0u);
}

TEST_F(VaultOpsTest, QuarantinedItemIsListedReconciledAndAged) {
  const std::string id = quarantined_eicar();
  EXPECT_FALSE(fs::exists(files() / "eicar.com"));
  // The scan made while quarantining is not counted as a scan and writes no evidence.
  const BridgeCounters c = counters();
  EXPECT_EQ(c.quarantines, 1u);
  EXPECT_EQ(c.scans, 0u);
  EXPECT_EQ(c.evidenceAppends, 0u);
  auto listed = list_quarantine();
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].id, id);
  EXPECT_EQ((*listed)[0].score, 100u);

  auto rec = reconcile_quarantine_ledger();
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->vaultPresent, 1u);
  EXPECT_TRUE(rec->ok);
  // Deletes the stored file behind the vault's back. The ledger row remains, and reconciling
  // reports the difference as a mismatch without failing.
  fs::remove((*listed)[0].stalled);
  rec = reconcile_quarantine_ledger();
  ASSERT_TRUE(rec.ok());
  EXPECT_EQ(rec->vaultMissing, 1u);
  EXPECT_EQ(rec->mismatches, std::vector<std::string>{"missing vault blob for id=" + id});
  EXPECT_FALSE(rec->ok);

  auto ages = quarantine_age_report();
  ASSERT_TRUE(ages.ok());
  // Ages come from the ledger rows, so the item still counts although its file is gone.
  EXPECT_EQ(ages->rows, 1u);
  // Leaves a few seconds for a slow test run.
  EXPECT_LE(ages->oldestAgeSecs, 5u);
}

TEST_F(VaultOpsTest, RestoreOfAnUnknownIdFailsWithTheVaultsText) {
  EXPECT_EQ(restore_quarantine_item("nope").error(), "unknown stall id");
}

TEST_F(VaultOpsTest, PurgeNeedsConsentBeforeTheTokenAndThenDestroysOnce) {
  const std::string id = quarantined_eicar();
  auto refused = purge_quarantine_item(id, false, "tok", &TokenCheck::check);
  EXPECT_EQ(refused.error(), kPurgeConsentRefused);
  EXPECT_TRUE(TokenCheck::subjects.empty());  // the token is not looked at

  TokenCheck::refusal = "permanent delete refused: confirmation token does not match this item";
  EXPECT_EQ(purge_quarantine_item(id, true, "tok", &TokenCheck::check).error(), *TokenCheck::refusal);
  // The token is checked against a subject that contains the item's id, so the check can tell a
  // token for one item from a token for another.
  EXPECT_EQ(TokenCheck::subjects, std::vector<std::string>{"av-stall:" + id + "|tok"});
  // A refused token leaves the item in the vault.
  ASSERT_EQ(list_quarantine()->size(), 1u);

  TokenCheck::refusal.reset();
  auto purged = purge_quarantine_item(id, true, "tok", &TokenCheck::check);
  ASSERT_TRUE(purged.ok()) << purged.error();
  EXPECT_TRUE(purged->destroyed);
  EXPECT_EQ(purged->id, id);
  EXPECT_TRUE(list_quarantine()->empty());
  EXPECT_EQ(counters().purges, 1u);
  EXPECT_FALSE(fs::exists(evidence()));  // a purge writes no evidence line
  // The token passes again, so this error comes from the vault, which no longer knows the id.
  EXPECT_EQ(purge_quarantine_item(id, true, "tok", &TokenCheck::check).error(), "unknown stall id");
}

TEST_F(VaultOpsTest, EnrolledDigestBlocksFromThenOn) {
  const std::string path = put("sample.bin", "harmless until enrolled");
  // This first scan puts an allow verdict in the cache, which the enrolment has to override.
  auto before = bridge_scan_path(path, false);
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(before->verdict, "allow");
  const std::string hex = to_hex(sha256("harmless until enrolled"));
  std::uint64_t known = 0;
  {
    // The guard lives in its own scope because enrolling takes the same lock.
    auto a = lock_bridge();
    ASSERT_TRUE(a.ok());
    known = engine::known_bad_count((*a)->core->ladder);
  }
  // Surrounding white space and upper case are accepted; the evidence line shows the digest in
  // lower case.
  auto n = enrol_known_bad_digest("  " + to_upper_ascii(hex) + "\t");
  ASSERT_TRUE(n.ok()) << n.error();
  EXPECT_EQ(*n, known + 1);
  EXPECT_THAT(velk::testing::read_file(evidence()), HasSubstr(R"("kind":"enrol_digest","summary":")" + hex + "\"}"));
  EXPECT_EQ(counters().evidenceAppends, 1u);
  auto after = bridge_scan_path(path, false);
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(after->verdict, "block");  // not the verdict cached before the enrolment

  // These are 63 digits, a 0x prefix within the right length of 64, 64 characters that are not
  // hex, and nothing at all. Length alone is therefore not enough.
  for (const std::string& bad : {hex.substr(1), "0x" + hex.substr(2), std::string(64, 'g'), std::string()}) {
    EXPECT_EQ(enrol_known_bad_digest(bad).error(), "sha256_hex must be 64 hex chars") << bad;
  }
}

TEST_F(VaultOpsTest, PoisonedLockFailsTheVaultCommands) {
  testing::poison_bridge_lock();
  EXPECT_EQ(list_quarantine().error(), "av_bridge lock poisoned");
  EXPECT_EQ(restore_quarantine_item("x").error(), "av_bridge lock poisoned");
  // Consent is given and the token check accepts, so neither of those refusals can hide the lock
  // error.
  EXPECT_EQ(purge_quarantine_item("x", true, "t", &TokenCheck::check).error(), "av_bridge lock poisoned");
  EXPECT_EQ(reconcile_quarantine_ledger().error(), "av_bridge lock poisoned");
  EXPECT_EQ(enrol_known_bad_digest(std::string(64, 'a')).error(), "av_bridge lock poisoned");
}

}  // namespace
}  // namespace velk::bridge
