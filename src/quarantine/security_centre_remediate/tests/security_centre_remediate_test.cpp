// The remediation's gates in order, what it records, what it moves, and the
// same-file rule by which the re-gathered signals are kept.
#include "quarantine/security_centre_remediate/security_centre_remediate.h"
#include "support/version.h"

#include <gtest/gtest.h>

#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::remediation {
namespace {

using correlation::HostSignal;
using correlation::PathSignal;
using correlation::SignalKind;

// Collectors answering canned signals, a ledger and a quarantine that record
// what they were handed.
struct Fakes {
  std::vector<posture::PersistenceItem> persistence;
  std::vector<PathSignal> detections;
  std::vector<PathTriageFinding> triage;
  // While set, the ledger probe answers with this text, which stands for a ledger that cannot take
  // an entry.
  std::optional<std::string> probe_error;
  // While set, each append fails with this text, but only after the body was stored in `ledger`,
  // so a test can still inspect what was offered.
  std::optional<std::string> append_error;
  // Shared by the four collectors, so one complete gather adds 4 and a refusal ahead of the gather
  // adds 0.
  int collector_calls = 0;
  std::vector<evidence::EvidenceLedgerBody> ledger;
  // One inner list per quarantine call; an empty outer list proves that nothing was moved.
  std::vector<std::vector<std::string>> moved;

  // The callbacks capture `this`, so the Fakes object must outlive the services it returns. A
  // later call builds new callbacks over the same state, and changed canned answers take effect at
  // once.
  RemediationServices services() {
    RemediationServices s;
    s.persistence_audit = [this] { ++collector_calls; return persistence; };
    s.defender_detections = [this] { ++collector_calls; return detections; };
    s.path_triage = [this](const std::string&) { ++collector_calls; return triage; };
    s.defender_host = [this] {
      ++collector_calls;
      return HostSignal{SignalKind::DefenderHost, "Defender on", std::string("pass")};
    };
    s.probe_ledger = [this] { return probe_error; };
    // The id comes from the ledger size after the push, so the first stored body gets "entry-1".
    s.append_ledger = [this](const evidence::EvidenceLedgerBody& b) -> Result<std::string> {
      ledger.push_back(b);
      if (append_error) return err(*append_error);
      return std::string("entry-") + std::to_string(ledger.size());
    };
    s.quarantine_move = [this](const std::vector<std::string>& paths) {
      moved.push_back(paths);
      return QuarantineActionResult{true, "Quarantined 1 item.", "moved", "threat_quarantine", std::string("q-1")};
    };
    return s;
  }
};

// Gives each test a real two-byte file in its own temporary folder and a request helper around the
// fakes.
class Remediate : public ::testing::Test {
 protected:
  void SetUp() override {
    target = (dir.path() / "x.exe").string();
    velk::testing::write_file(target, "MZ");
  }
  // The fakes are not reset between runs in one test: ledger entries, moves and the collector
  // count add up, which is why later checks read `ledger.back()` or a running total.
  RemediateResult run(const std::string& key, bool confirmed = true) {
    return security_centre_remediate(RemediateRequest{key, confirmed}, fakes.services());
  }
  velk::testing::TempDir dir;
  std::string target;
  Fakes fakes;
};

// Walks the three earliest refusals in gate order: blank key, path guard, then a gather that
// yields no object for the path.
TEST_F(Remediate, RefusalsBeforeAnyScore) {
  const RemediateResult spaces = run("   ");
  EXPECT_TRUE(spaces.refused);
  EXPECT_FALSE(spaces.ok);
  EXPECT_EQ(spaces.refusalReason, "Refused: empty objectKey.");
  // The key counts as empty when it holds only spaces, yet the result and the ledger entry keep it
  // exactly as it was sent.
  EXPECT_EQ(spaces.objectKey, "   ");
  EXPECT_FALSE(spaces.scored.has_value());
  EXPECT_EQ(spaces.evidenceAttached, "no score produced");
  EXPECT_EQ(spaces.command, "security_centre_remediate");
  EXPECT_TRUE(spaces.ledgerRecorded);
  EXPECT_EQ(spaces.ledgerEntryId, "entry-1");
  ASSERT_EQ(fakes.ledger.size(), 1u);
  EXPECT_EQ(fakes.ledger[0].event, evidence::EvidenceLedgerEvent::RemediateRefused);
  EXPECT_EQ(fakes.ledger[0].objectKey, "   ");
  EXPECT_EQ(fakes.ledger[0].evidenceSnapshot, "no score produced");
  EXPECT_FALSE(fakes.ledger[0].verdict.has_value());
  EXPECT_EQ(fakes.ledger[0].appVersion, std::string(kProductVersion));
  // The ruleset version is spelled out here, so raising it means changing this expectation too.
  EXPECT_EQ(fakes.ledger[0].rulesetVersion, "2026.07.1");

  const RemediateResult dots = run((dir.path() / ".." / "x.exe").string());
  ASSERT_TRUE(dots.refusalReason.has_value());
  EXPECT_TRUE(dots.refusalReason->starts_with("Refused by path_guard / validate_quarantine_source: refused quarantine "
                                              "source (contains ..): "))
      << *dots.refusalReason;
  // Still zero after two refusals: the blank check and the path guard both come before the first
  // collector call.
  EXPECT_EQ(fakes.collector_calls, 0);

  // The file exists and passes the guard, but no canned signal names it. The host signal alone
  // does not make an object for a path.
  const RemediateResult nothing = run(target);
  EXPECT_EQ(nothing.refusalReason,
            "Refused: re-gather produced no path-keyed correlation object for " + target +
                ". Insufficient evidence to remediate.");
  EXPECT_EQ(fakes.collector_calls, 4);
  EXPECT_EQ(fakes.ledger.back().event, evidence::EvidenceLedgerEvent::RemediateRefused);
  EXPECT_TRUE(fakes.moved.empty());
}

TEST_F(Remediate, OnlySignalsNamingTheSameFileCount) {
  // A backup beside the file, a file below a folder, and a text that merely
  // mentions the path never make an object for it.
  fakes.detections = {PathSignal{target + ".bak", std::string("Trojan:X"), "d"},
                      PathSignal{"copy of " + target, std::string("Trojan:Y"), "d"}};
  fakes.triage = {PathTriageFinding{target + ".bak", "yara", "Rule", "hit"}};
  // The program is a quoted command line with an argument, and the file it names is the backup,
  // not the target.
  fakes.persistence = {{.path = "HKCU\\Run\\A", .label = "A", .program = "\"" + target + ".bak\" /x", .risk = "high"}};
  EXPECT_TRUE(run(target).refusalReason->starts_with("Refused: re-gather produced no path-keyed correlation object"));

  // The reverse case: the request names the folder and the detection names a file inside it, which
  // must not count as a signal for the folder.
  const std::string folder = dir.path().string();
  fakes.detections = {PathSignal{target, std::string("Trojan:X"), "d"}};
  EXPECT_TRUE(run(folder).refusalReason->starts_with("Refused: re-gather produced no path-keyed correlation object"));
  EXPECT_TRUE(fakes.moved.empty());
}

TEST_F(Remediate, QuarantinesTheOneFileAndReportsRelatedPaths) {
  const std::string other = (dir.path() / "y.dll").string();
  // One detection text listing two files. The target is one whole item of it, so the signal is
  // kept although the full text differs from the key.
  fakes.detections = {PathSignal{"file:_" + target + "; file:_" + other, std::string("Trojan:X"), "det"}};
  // The ServiceCore finding names the target as well but adds no present signal: the count below
  // stays at 2, from the detection and the yara hit.
  fakes.triage = {PathTriageFinding{target, "yara", "EvilRule", "rule hit"},
                  PathTriageFinding{target, "ServiceCore", "model", "unused"}};
  const RemediateResult r = run(target);
  EXPECT_TRUE(r.ok);
  EXPECT_FALSE(r.refused);
  EXPECT_FALSE(r.refusalReason.has_value());
  ASSERT_EQ(fakes.moved.size(), 1u);
  EXPECT_EQ(fakes.moved[0], std::vector<std::string>{target});
  // The related path is the detection's text as it came, not split into items, so it includes the
  // target itself.
  EXPECT_EQ(r.relatedPathsReported, std::vector<std::string>{"file:_" + target + "; file:_" + other});
  EXPECT_FALSE(r.relatedPathsActioned);
  ASSERT_TRUE(r.scored.has_value());
  // Full weight although persistence and signature reported nothing: a collector that answered
  // without a finding still counts towards completeness.
  EXPECT_EQ(r.scored->usedWeight, 100u);
  EXPECT_EQ(r.scored->evidenceCompleteness, "full");
  EXPECT_EQ(r.scored->presentSignalCount, 2u);
  EXPECT_EQ(r.evidenceAttached, evidence_snapshot_text(*r.scored));
  ASSERT_TRUE(r.quarantine.has_value());
  // The quarantine's own detail is kept in front and the evidence is appended to it.
  EXPECT_EQ(r.quarantine->detail, "moved\n\n--- Phase 6 evidence (re-derived server-side) ---\n" + r.evidenceAttached +
                                      "\nrelated_paths reported (NOT actioned): file:_" + target + "; file:_" + other);
  const evidence::EvidenceLedgerBody& e = fakes.ledger.back();
  EXPECT_EQ(e.event, evidence::EvidenceLedgerEvent::RemediateQuarantined);
  EXPECT_EQ(e.quarantineId, "q-1");
  EXPECT_EQ(e.quarantineOk, true);
  EXPECT_EQ(e.evidenceCompleteness, "full");
  // The ledger's snapshot is longer than `evidenceAttached`: the explanation of the score goes in
  // front.
  EXPECT_EQ(e.evidenceSnapshot, "howCalculated=" + r.scored->howCalculated + "\n" + r.evidenceAttached);
  EXPECT_EQ(e.relatedPathsReported, r.relatedPathsReported);
}

TEST_F(Remediate, UnconfirmedAndLedgerFailures) {
  // A present signature signal gives the object a score, so the missing confirmation is what
  // refuses the first run.
  fakes.triage = {PathTriageFinding{target, "authenticode", "signature_triage", "unsigned"}};
  const RemediateResult unconfirmed = run(target, false);
  EXPECT_EQ(unconfirmed.refusalReason,
            "Refused: confirmed=false. Remediation requires explicit ConfirmModal acknowledgement.");
  // The score is made before the confirmation gate, so even this refusal carries it into the
  // result and the ledger.
  ASSERT_TRUE(unconfirmed.scored.has_value());
  EXPECT_EQ(fakes.ledger.back().verdict, unconfirmed.scored->verdict);
  EXPECT_EQ(fakes.ledger.back().evidenceCompleteness, "full");

  // Two different texts keep the failures apart: the probe's ends up in the refusal reason, the
  // append's in `ledgerError`.
  fakes.probe_error = "disk full";
  fakes.append_error = "ledger locked";
  const RemediateResult no_ledger = run(target);
  EXPECT_EQ(no_ledger.refusalReason,
            "Refused: Evidence Ledger unavailable before quarantine (disk full). Remediation is not performed without "
            "an audit trail.");
  // Covers both runs: neither the unconfirmed request nor the one without a ledger reached the
  // move.
  EXPECT_TRUE(fakes.moved.empty());
  EXPECT_FALSE(no_ledger.ledgerRecorded);
  EXPECT_FALSE(no_ledger.ledgerEntryId.has_value());
  EXPECT_EQ(no_ledger.ledgerError, "ledger locked");
}

TEST(RemediateRules, SameFileMatching) {
  struct Case {
    const char* text;
    const char* key;
    bool match;
  };
  // The rows pair each match with a near miss: case is ignored for drive paths but not for "/home"
  // paths, and a list splits at "; " only, so "C:\b.exe;C:\a.exe" without the space is one text
  // that matches nothing.
  const Case cases[] = {
      {"C:\\a.exe", "C:\\a.exe", true},
      {"c:\\A.EXE", "C:\\a.exe", true},
      {"C:\\a.exe.bak", "C:\\a.exe", false},
      {"C:\\Users\\u\\Downloads\\a.exe", "C:\\Users\\u\\Downloads", false},
      {"file:_C:\\x.exe; file:_c:\\A.exe", "C:\\a.exe", true},
      {"C:\\b.exe; C:\\a.exe", "C:\\a.exe", true},
      {"C:\\b.exe;C:\\a.exe", "C:\\a.exe", false},
      {"/home/u/a.exe", "/home/u/a.exe", true},
      {"/home/u/A.exe", "/home/u/a.exe", false},
      {"", "C:\\a.exe", false},
  };
  for (const Case& c : cases) EXPECT_EQ(names_request_object(c.text, c.key), c.match) << c.text << " / " << c.key;
}

TEST(RemediateRules, EvidenceSnapshotText) {
  // Only two of the four channels are given. The expected text still prints persistence and
  // signature, as Unknown with score None, and they stay out of the used weight of 65.
  correlation::CorrelationResult object{"C:\\a.exe",
                                        {"C:\\a.exe"},
                                        {{SignalKind::Yara, correlation::Presence::Present, "hit", std::nullopt},
                                         {SignalKind::DefenderDetection, correlation::Presence::Absent, "none",
                                          std::nullopt}},
                                        ""};
  const std::string text = evidence_snapshot_text(correlation::correlation_channel_report(object));
  EXPECT_EQ(text,
            "objectKey=C:\\a.exe score=Some(46) verdict=critical evidenceCompleteness=Partial remediationEligible=true "
            "usedWeight=65/100 presentSignalCount=1 inputs=[\n"
            "  yara presence=Present available=true score=Some(0) detail=hit\n"
            "  defender_detection presence=Absent available=true score=Some(100) detail=none\n"
            "  persistence presence=Unknown available=false score=None detail=Channel not present on this "
            "CorrelationResult.\n"
            "  signature presence=Unknown available=false score=None detail=Channel not present on this "
            "CorrelationResult.\n]");
}

}  // namespace
}  // namespace velk::remediation
