// This machine's own signals through a scripted PowerShell: the inventory
// rows as persistence signals, Defender's detections, and the snapshot.
#include "quarantine/threat_correlation/signals.h"

#include <gtest/gtest.h>

#include "scanning/threat_scan/threat_scan.h"
#include "shell/process_runner/testing/fake_powershell_runner.h"
#include "velk/base/scoped_override.h"

namespace velk::correlation {
namespace {

using velk::testing::CannedRun;
using velk::testing::FakePowerShellRunner;

// Five rows give three signals in their original order: the sentinel and cap rows describe the
// listing, not an autostart entry, and are dropped.
TEST(Signals, PersistenceRowsWithoutTheSentinels) {
  const std::vector<posture::PersistenceItem> rows = {
      posture::persistence_sentinel_item("why"),
      {.path = "HKCU\\Run\\A", .label = "[HKCU Run] A", .program = "\"C:\\Program Files\\a.exe\" --tray",
       .risk = "high", .reasons = {"unsigned", "user folder"}},
      {.path = "C:\\Startup\\b.lnk", .label = "[StartupFolder] b", .program = std::nullopt, .risk = "low"},
      {.path = "HKCU\\Run\\C", .label = "[HKCU Run] C", .program = "\"never closed", .risk = "low"},
      posture::persistence_cap_item(),
  };
  // A quoted command line yields only the text between the quotes, so the --tray argument goes. A
  // quote that is never closed yields no program, and the row is still kept. Reasons are joined
  // with "; ", and no reasons give an empty detail.
  const std::vector<PersistenceSignal> expected = {
      {"HKCU\\Run\\A", std::string("C:\\Program Files\\a.exe"), "[HKCU Run] A", std::string("high"),
       "unsigned; user folder"},
      {"C:\\Startup\\b.lnk", std::nullopt, "[StartupFolder] b", std::string("low"), ""},
      {"HKCU\\Run\\C", std::nullopt, "[HKCU Run] C", std::string("low"), ""},
  };
  EXPECT_EQ(persistence_signals(rows), expected);
}

TEST(Signals, DefenderDetectionsAsPathSignals) {
  FakePowerShellRunner ps;
  // Declared after the fake so that it is destroyed first, before the runner it refers to.
  ScopedOverride<PowerShellRunner> o(ps);
  // With no answer scripted yet, the result is an empty list, not an error.
  EXPECT_TRUE(defender_detection_signals().empty());
  ps.on_script(threat_scan::kDefenderDetectionScript,
               CannedRun::output(R"({"Rows":[{"ThreatName":"Trojan:X","Resources":"file:_C:\\x.exe; file:_C:\\y.exe",)"
                                 R"("Action":"Quarantine","InitialDetection":"t"},{"ThreatName":"B"}],"Error":null})"));
  const std::vector<PathSignal> got = defender_detection_signals();
  // The second row has only a threat name and still becomes a signal, with a placeholder for its
  // path.
  ASSERT_EQ(got.size(), 2u);
  // Several resources stay together in one path string; they are not split into separate signals.
  EXPECT_EQ(got[0].path, "file:_C:\\x.exe; file:_C:\\y.exe");
  EXPECT_EQ(got[0].sourceId, "Trojan:X");
  EXPECT_EQ(got[0].detail, "Detection: Trojan:X. Action recorded: Quarantine. First seen: t.");
  EXPECT_EQ(got[1].path, "(no resource path)");
}

TEST(Signals, SnapshotWithoutPowerShell) {
  FakePowerShellRunner ps;
  ScopedOverride<PowerShellRunner> o(ps);
  const CorrelationReport r = correlation_snapshot();
  // No detector gave any rows, so there are no objects, yet the three host entries are reported in
  // a fixed order.
  EXPECT_TRUE(r.objects.empty());
  ASSERT_EQ(r.hostContext.size(), 3u);
  EXPECT_EQ(r.hostContext[0].kind, SignalKind::DefenderHost);
  EXPECT_EQ(r.hostContext[1].kind, SignalKind::GatekeeperHost);
  EXPECT_EQ(r.hostContext[1].detail, "NotApplicable \u2014 Gatekeeper is macOS-only.");
  EXPECT_EQ(r.hostContext[2].sourceId, "not_applicable");
  // Present holds even for a Gatekeeper entry that does not apply on this platform. The scorer
  // leaves host kinds out, so this does not lower a score.
  for (const ContributingSignal& h : r.hostContext) EXPECT_EQ(h.presence, Presence::Present);
}

}  // namespace
}  // namespace velk::correlation
