// The value ledger's reclaim recording: the comparison line, the entry line
// that points at it, the metric keys, and what a failed append leaves.

#include "maintenance/value_ledger/value_ledger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <velk/platform/process_identity.h>
#include "fake_clock.h"

#include "velk/testing/files.h"
#include "velk/testing/scoped_env.h"
#include "velk/testing/temp_dir.h"

namespace fs = std::filesystem;
using namespace velk::value_ledger;
using velk::testing::read_file;

namespace {

struct ValueLedger : ::testing::Test {
  velk::testing::TempDir home;
  velk::testing::ScopedEnv root{"OSTEL_LEDGER_ROOT", (home.path() / "ledger").string()};
  velk::platform::testing::FakeClock clock{std::chrono::system_clock::time_point(std::chrono::milliseconds(1741255200500))};
  velk::ScopedOverride<velk::platform::Clock> use_clock{clock};
};

TEST_F(ValueLedger, ReclaimWritesTheComparisonThenTheEntryThatNamesIt) {
  auto entry = record_reclaim_outcome("quarantine-1", "opt-b", 1048576, "moved", std::nullopt);
  ASSERT_TRUE(entry) << entry.error();
  const std::string cmp = read_file(home.path() / "ledger" / "comparisons.jsonl");
  const std::string pid = std::to_string(velk::platform::process_identity().pid());
  EXPECT_EQ(cmp, "{\"id\":\"cmp-1741255200500-" + pid +
                     "\",\"sessionId\":\"quarantine-1\",\"interventionId\":\"opt-b\",\"domain\":\"storageReclaimedBytes\","
                     "\"beforeValue\":0,\"afterValue\":1048576,\"unit\":\"bytes\",\"outcome\":\"improved\","
                     "\"material\":true,\"recordedAt\":\"2025-03-06T10:00:00.500+00:00\",\"note\":\"moved\"}\n");
  EXPECT_EQ(read_file(home.path() / "ledger" / "entries.jsonl"),
            "{\"id\":\"le-1741255200500-" + pid +
                "\",\"recordedAt\":\"2025-03-06T10:00:00.500+00:00\",\"kind\":\"measured\",\"domain\":"
                "\"storageReclaimedBytes\",\"amount\":1048576,\"unit\":\"bytes\",\"titleMetricKey\":"
                "\"storage.reclaimed_bytes.measured\",\"evidenceSummary\":\"moved\",\"assumptionLabel\":null,"
                "\"source\":{\"comparisonId\":\"cmp-1741255200500-" +
                pid + "\",\"sessionId\":\"quarantine-1\",\"interventionId\":\"opt-b\"}}\n");
  EXPECT_EQ(entry->source.comparisonId, "cmp-1741255200500-" + pid);
}

TEST_F(ValueLedger, MetricKeys) {
  EXPECT_EQ(record_reclaim_outcome("s", "i", 1, "e", std::string("   "))->titleMetricKey,
            "storage.reclaimed_bytes.measured");
  EXPECT_EQ(record_reclaim_outcome("s", "i", 1, "e", std::string(" m26.space_map.reclaimed_bytes.measured"))
                ->titleMetricKey,
            " m26.space_map.reclaimed_bytes.measured");
  EXPECT_EQ(reclaim_metric_key("space_map"), "m26.space_map.reclaimed_bytes.measured");
  EXPECT_EQ(reclaim_metric_key("cloud_storage"), "m28.cloud_storage.reclaimed_bytes.measured");
  EXPECT_EQ(reclaim_metric_key("email_optimizer"), "m32.email_optimizer.reclaimed_bytes.measured");
  EXPECT_EQ(reclaim_metric_key("Space_Map"), std::nullopt);
  EXPECT_EQ(default_metric_key(LedgerDomain::ChecksRun, LedgerEntryKind::Restraint), "visit.restraint.checks_run");
  EXPECT_EQ(default_metric_key(LedgerDomain::StorageReclaimedBytes, LedgerEntryKind::Restraint), "ledger.generic");
}

TEST_F(ValueLedger, AFailedAppendStopsTheRecording) {
  // The entries file cannot be appended to: the comparison stays, alone.
  fs::create_directories(home.path() / "ledger" / "entries.jsonl");
  EXPECT_FALSE(record_reclaim_outcome("s", "i", 5, "e", std::nullopt));
  EXPECT_NE(read_file(home.path() / "ledger" / "comparisons.jsonl").find("\"afterValue\":5"), std::string::npos);

  // The folder cannot be made: nothing at all.
  velk::testing::write_file(home.path() / "blocker", "x");
  velk::testing::ScopedEnv blocked{"OSTEL_LEDGER_ROOT", (home.path() / "blocker" / "ledger").string()};
  auto failed = record_reclaim_outcome("s", "i", 5, "e", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().empty());
}

}  // namespace
