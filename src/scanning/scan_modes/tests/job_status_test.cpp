/*
 * Checks the JSON form of a scan job's status record and the shared store behind it. A stored
 * record replaces the previous one as a whole, and a snapshot gives it back.
 */
#include "scanning/scan_modes/job_status.h"

#include <gtest/gtest.h>

namespace velk::scan_modes {
namespace {

TEST(ScanJobStatus, InitialAndNotStartedRecordsInTheirJsonForm) {
  // Compares the complete text, so the order of the fields is fixed as well.
  EXPECT_EQ(scan_job_status_json(initial_scan_mode_status()),
            R"({"mode":"none","phase":"idle","messageCode":"idle","filesScanned":0,"bytesStreamed":0,)"
            R"("filesSkipped":0,"archiveRefusals":0,"skipLines":[],"hits":[],"running":false,"checkpointFiles":0})");
  const ScanJobStatus quick = not_started_status(ScanMode::Quick, "no_drives");
  EXPECT_EQ(quick.mode, "deep");
  EXPECT_EQ(quick.phase, "not_started");
  EXPECT_EQ(quick.messageCode, "no_drives");
  EXPECT_EQ(not_started_status(ScanMode::Extensive, "extensive_on_battery").mode, "extensive");
}

TEST(ScanJobStatus, StoreReplacesTheWholeRecordAndSnapshotsCopyIt) {
  ScanJobStatus s = initial_scan_mode_status();
  s.mode = "deep";
  s.phase = "finished";
  s.messageCode = "deep_finished";
  s.filesScanned = 3;
  s.skipLines = {"Couldn't check file contents (/x)"};
  ThreatHit hit;
  hit.id = "yara-1";
  hit.path = "/x#0";
  s.hits = {hit};
  scan_mode_status_store(s);
  ScanJobStatus snap = scan_mode_status_snapshot();
  EXPECT_EQ(scan_job_status_json(snap), scan_job_status_json(s));
  // The delimiter j is needed because the text itself contains a closing parenthesis followed by a
  // quote.
  EXPECT_NE(scan_job_status_json(snap).find(R"j("skipLines":["Couldn't check file contents (/x)"],"hits":[{"id":"yara-1")j"),
            std::string::npos);
  // The store outlives the test, so the initial record is put back.
  scan_mode_status_store(initial_scan_mode_status());
  EXPECT_EQ(scan_mode_status_snapshot().mode, "none");
}

}  // namespace
}  // namespace velk::scan_modes
