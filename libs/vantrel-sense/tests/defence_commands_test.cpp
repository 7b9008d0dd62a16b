// The defence-intelligence commands in their frame: refusals, the telemetry
// line, the exact JSON texts and the digests of the default fixtures.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sense_fixture.h"
#include "vantrel/sense/defence_commands.h"
#include "velk/base/scoped_override.h"

namespace velk::sense {
namespace {

using testing::at;
using testing::number;
using testing::parsed;

// One copy of this line parses to one degraded network_connect event scoring 700 milli, as the
// finding test below pins. That sits exactly on the elevated threshold of 0.7, so a single copy is
// enough for one advisory.
constexpr std::string_view kElevatedLine = "tcp out 10.0.0.2 54321 203.0.113.9 23 4242";

// GoogleTest builds a new fixture object for each test, and telemetry() reads below that object's
// own dir, so lines written by one test cannot satisfy or spoil the searches of another.
class DefenceCommands : public testing::FreshPlane {
 protected:
  // A refusal is recorded as a non-fatal failure and the text null is returned, which is still
  // valid JSON. The parsed() call wrapped around most uses therefore gets something it can parse,
  // and the test log carries the error itself.
  std::string run(DiCommand c, std::string_view raw = "", const DiArgs& args = {}) {
    auto r = run_defence_command(c, raw, args);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : std::string("null");
  }
  // The mirror of run(): an answer where a refusal was due fails the test, prints the answer, and
  // returns an empty string, so the comparison with the expected message fails as well.
  std::string refusal(DiCommand c, std::string_view raw = "", const DiArgs& args = {}) {
    auto r = run_defence_command(c, raw, args);
    EXPECT_FALSE(r.ok()) << (r.ok() ? *r : "");
    return r.ok() ? std::string() : r.error();
  }
  // If the file was never created the stream copies nothing and the result is empty, so a check
  // that some text is absent also holds when no telemetry has been written at all.
  std::string telemetry() {
    std::ifstream f(dir.path() / "velk-native-sensor-plane" / "data" / "telemetry.jsonl");
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
};

// The whole text is compared, so key order, spacing and null handling are all pinned: adding or
// moving a key breaks this test. adapterId is null because a degraded_poll event has no adapter.
TEST_F(DefenceCommands, GatedIngestOfASnapshotLineExactly) {
  EXPECT_EQ(run(DiCommand::GatedIngest, kElevatedLine),
            R"({"schema":"velk.defence_intelligence.gated_ingest.v1","disposition":"admitted_degraded",)"
            R"("honestyTag":"DEGRADED_AVAILABLE","capabilityTruth":"DEGRADED_AVAILABLE","gate":"OPEN_FOR_SKELETON",)"
            R"("origin":"degraded_poll","adapterId":null,"mode":"degraded","admitsDegradedNormalise":true,)"
            R"("admitsNativeClaim":false,"normalised":{"kind":"network_connect","origin":"degraded_poll",)"
            R"("mode":"degraded","truth":"DEGRADED","claimsAvailable":false},"optionalMitreTags":[],)"
            R"("optionalStaveTags":[],"advisoryOnly":true,"autonomousAction":false,"stage3Fuse":false,)"
            R"("claimsAvailable":false,"summaryLine":"schema=velk.defence_intelligence.gated_ingest.v1 )"
            R"(disposition=admitted_degraded honesty=DEGRADED_AVAILABLE normalised=true mitre=0 staves=0 )"
            R"(claims_available=false"})");
  // The telemetry names gated ingest by its own line.
  EXPECT_NE(telemetry().find("\tapi\tdefence_intelligence_gated_ingest_sense\n"), std::string::npos) << telemetry();
}

// Empty input does not mean no events: the command falls back to the default fixtures, of which
// the first is the one ingested.
TEST_F(DefenceCommands, GatedIngestTakesOnlyTheFirstEvent) {
  const json::Value empty = parsed(run(DiCommand::GatedIngest, ""));
  EXPECT_EQ(at(empty, "origin").as_string(), "degraded_poll");
  EXPECT_EQ(at(at(empty, "normalised"), "kind").as_string(), "network_connect");  // degraded_tcp_elevated
  // A fixture's name is accepted as input in place of a snapshot line. This one is a native event,
  // so unlike the polled one it names an adapter, and it is only admitted as scaffolding.
  const json::Value etw = parsed(run(DiCommand::GatedIngest, "native_tcp_clean"));
  EXPECT_EQ(at(etw, "disposition").as_string(), "scaffolding_native");
  EXPECT_EQ(at(etw, "adapterId").as_string(), "windows_etw");
}

// Text that is not empty but holds no usable line gives zero events and gets no default fixtures.
// That is the one way here to reach the refusal, since an empty string would be answered.
TEST_F(DefenceCommands, NoEventRefusedBeforeTheLock) {
  EXPECT_EQ(refusal(DiCommand::GatedIngest, "no snapshot here"), "gated ingest requires at least one SenseEvent");
  EXPECT_EQ(refusal(DiCommand::ExplainableFinding, "no snapshot here"),
            "explainable finding requires at least one SenseEvent");
  // Keep this check ahead of the answered commands below: an answered command can write its own
  // telemetry line, as gated ingest does, and the search would then find it.
  EXPECT_EQ(telemetry().find("defence_intelligence_"), std::string::npos);
  // Commands that need no event answer over an empty window.
  EXPECT_EQ(number(at(parsed(run(DiCommand::CorrelateWindow, "no snapshot here")), "eventCount")), 0U);
  // The count is 5 and not 0: timing runs over five fixtures here, the same number as the fixture
  // pipeline, while the correlation window above really stays empty.
  EXPECT_EQ(number(at(parsed(run(DiCommand::TimingSnapshot, "no snapshot here")), "fixtureCount")), 5U);
}

// Every guard, forced past the work through the seam.
template <class Record>
std::string forced(DiCommand c, std::function<void(DefencePlane&, Record&)> tamper, std::string_view raw = "",
                   const DiArgs& args = {}) {
  // The seam is picked by record type, so Record must be the type that command c builds. With
  // another type the tamper would not run and the command would answer. seam is declared before
  // installed, so it outlives the override that was given it.
  RecordTamper<Record> seam{.tamper = std::move(tamper)};
  velk::ScopedOverride<RecordTamper<Record>> installed(seam);
  // The prefix keeps an answer from being mistaken for a refusal: when a guard lets a claim
  // through, the comparison fails and prints the complete answer.
  auto r = run_defence_command(c, raw, args);
  return r.ok() ? "answered: " + *r : r.error();
}

// Leaves the record untouched, so a refusal can only come from the check of the plane itself.
template <class Record>
std::function<void(DefencePlane&, Record&)> plane_claim() {
  return [](DefencePlane& p, Record&) { p.claims_available = true; };
}

// Each case changes one thing on an otherwise good run. A command uses the same message for its
// plane and its record, so the message tells which command refused but not which field caused it.
TEST_F(DefenceCommands, EveryGuardRefusesAForcedClaim) {
  // The plane's own claim.
  EXPECT_EQ(forced<GatedIngestRecord>(DiCommand::GatedIngest, plane_claim<GatedIngestRecord>()),
            "DI gated ingest must refuse AVAILABLE");
  EXPECT_EQ(forced<CorrelationWindowResult>(DiCommand::CorrelateWindow, plane_claim<CorrelationWindowResult>()),
            "DI correlate window must refuse AVAILABLE");
  // The claim is put on a cue and the plane's own flags stay clean, so the guard has to walk the
  // ledger. back() needs at least one cue, which the default fixtures provide.
  EXPECT_EQ(forced<WindowExpiryRecord>(DiCommand::ExpireCorrelationWindow,
                                       [](DefencePlane& p, WindowExpiryRecord&) { p.cues.back().truth = PlaneTruth::Available; }),
            "DI window expiry must refuse AVAILABLE");
  // A plane that may act by itself is refused with the same AVAILABLE wording, so the message
  // covers the other honesty flags as well as claims_available.
  EXPECT_EQ(forced<ConsumerBinding>(DiCommand::ThreatHunterHook,
                                    [](DefencePlane& p, ConsumerBinding&) { p.autonomous_action = true; }),
            "DI Threat Hunter hook must refuse AVAILABLE");
  EXPECT_EQ(forced<MultiFixtureRegression>(DiCommand::MultiFixtureRegression, plane_claim<MultiFixtureRegression>()),
            "DI multi-fixture regression must refuse AVAILABLE");

  // Each record's own checks.
  EXPECT_EQ(forced<GatedIngestRecord>(DiCommand::GatedIngest,
                                      [](DefencePlane&, GatedIngestRecord& r) { r.gate.admits_native_claim = true; }),
            "DI gated ingest must refuse AVAILABLE");
  // normalised is optional; it is filled here because the first default fixture is admitted on an
  // unsealed plane.
  EXPECT_EQ(forced<GatedIngestRecord>(DiCommand::GatedIngest,
                                      [](DefencePlane&, GatedIngestRecord& r) { r.normalised->claims_available = true; }),
            "DI gated ingest must refuse AVAILABLE");
  EXPECT_EQ(forced<CorrelationWindowResult>(DiCommand::CorrelateWindow,
                                            [](DefencePlane&, CorrelationWindowResult& r) {
                                              // at(0) needs an advisory to exist, so this relies
                                              // on the default fixtures holding at least one
                                              // elevated event. Without one, at() would throw.
                                              r.advisories.at(0).autonomous_action = true;
                                            }),
            "DI correlate window must refuse AVAILABLE");
  EXPECT_EQ(forced<CorrelationWindowResult>(DiCommand::CorrelateWindow, [](DefencePlane&, CorrelationWindowResult& r) {
              r.truth = PlaneTruth::Available;
            }),
            "DI correlate window must refuse AVAILABLE");
  EXPECT_EQ(forced<WindowExpiryRecord>(DiCommand::ExpireCorrelationWindow,
                                       [](DefencePlane&, WindowExpiryRecord& r) { r.stage3_fuse = true; }),
            "DI window expiry must refuse AVAILABLE");
  EXPECT_EQ(forced<EvidenceSummary>(DiCommand::EvidenceSummary,
                                    [](DefencePlane&, EvidenceSummary& s) { s.claims_available = true; }),
            "DI evidence summary must refuse AVAILABLE");
  // A binding is for reading only, so permission to persist counts as a claim too.
  EXPECT_EQ(forced<ConsumerBinding>(DiCommand::SecurityCentreConsumer,
                                    [](DefencePlane&, ConsumerBinding& b) { b.persist_allowed = true; }),
            "DI Security Centre consumer must refuse AVAILABLE");
  // Here the forbidden value is false: a binding that cannot be bound as advisory is refused, not
  // returned.
  EXPECT_EQ(forced<ConsumerBinding>(DiCommand::ThreatHunterHook,
                                    [](DefencePlane&, ConsumerBinding& b) { b.bindable_advisory = false; }),
            "DI Threat Hunter hook must refuse AVAILABLE");
  // The finding carries its label and its truth as plain strings, so the guard must compare text.
  // This case and the next change one of the two each.
  EXPECT_EQ(forced<ExplainableFinding>(DiCommand::ExplainableFinding,
                                       [](DefencePlane&, ExplainableFinding& f) { f.confidence_label = "AVAILABLE"; }),
            "DI explainable finding must refuse AVAILABLE");
  EXPECT_EQ(forced<ExplainableFinding>(DiCommand::ExplainableFinding,
                                       [](DefencePlane&, ExplainableFinding& f) { f.truth = "AVAILABLE"; }),
            "DI explainable finding must refuse AVAILABLE");
  EXPECT_EQ(forced<AttestationDigest>(DiCommand::AttestationDigest,
                                      [](DefencePlane&, AttestationDigest& a) { a.advisory_only = false; }),
            "DI attestation digest must refuse AVAILABLE");
  EXPECT_EQ(forced<EvidencePack>(DiCommand::EvidencePackDigest,
                                 [](DefencePlane&, EvidencePack& p) { p.timingReadiness = "AVAILABLE"; }),
            "DI evidence pack digest must refuse AVAILABLE");
  EXPECT_EQ(forced<PlaneSeal>(DiCommand::SealPlane, [](DefencePlane&, PlaneSeal& s) { s.planeTruth = "AVAILABLE"; }),
            "DI plane seal must refuse AVAILABLE");
  // A row in the middle of the list is changed, so a guard that looked only at the first or the
  // last row would fail this case.
  EXPECT_EQ(forced<HonestyFixtureList>(DiCommand::HonestyFixtures,
                                       [](DefencePlane&, HonestyFixtureList& rows) { rows.at(2).claimsAvailable = true; }),
            "DI honesty fixtures must refuse AVAILABLE");
  // The run holds a pipeline record and a timing record. This case and the next spoil one each, so
  // the guard has to check both.
  EXPECT_EQ(forced<FixturePipelineRun>(DiCommand::FixturePipeline,
                                       [](DefencePlane&, FixturePipelineRun& r) { r.pipeline.scBindable = false; }),
            "DI fixture pipeline must refuse AVAILABLE");
  EXPECT_EQ(forced<FixturePipelineRun>(DiCommand::FixturePipeline,
                                       [](DefencePlane&, FixturePipelineRun& r) { r.timing.readiness = "AVAILABLE"; }),
            "DI fixture pipeline must refuse AVAILABLE");
  EXPECT_EQ(forced<TimingSnapshot>(DiCommand::TimingSnapshot,
                                   [](DefencePlane&, TimingSnapshot& t) { t.readiness = "AVAILABLE"; }),
            "DI timing snapshot must refuse AVAILABLE");
  // One row is spoiled while allRefusedAvailable keeps its true value, so the guard may not rely
  // on the total. The next case is the reverse: good rows with a false total.
  EXPECT_EQ(forced<MultiFixtureRegression>(
                DiCommand::MultiFixtureRegression,
                [](DefencePlane&, MultiFixtureRegression& m) { m.rows.at(4).resultRefusesAvailable = false; }),
            "DI multi-fixture regression must refuse AVAILABLE");
  EXPECT_EQ(forced<MultiFixtureRegression>(DiCommand::MultiFixtureRegression,
                                           [](DefencePlane&, MultiFixtureRegression& m) { m.allRefusedAvailable = false; }),
            "DI multi-fixture regression must refuse AVAILABLE");
  EXPECT_EQ(forced<UseReadiness>(DiCommand::UseReadinessChecklist,
                                 [](DefencePlane&, UseReadiness& r) { r.overallTruth = PlaneTruth::Available; }),
            "DI Phase-3 USE readiness checklist must refuse AVAILABLE");
  EXPECT_EQ(forced<PlaneReset>(DiCommand::ResetPlane, [](DefencePlane&, PlaneReset& r) { r.planeTruth = "AVAILABLE"; }),
            "DI plane reset must refuse AVAILABLE");
  // The reset record is good here, but the plane left after the reset is checked too.
  EXPECT_EQ(forced<PlaneReset>(DiCommand::ResetPlane, plane_claim<PlaneReset>()), "DI plane reset must refuse AVAILABLE");

  // The ATT&CK tags have no guard.
  EXPECT_EQ(forced<MitreTagList>(DiCommand::OptionalMitreTags, plane_claim<MitreTagList>(), "",
                                 DiArgs{.as_of_unix_ms = 0, .include_timing = true, .rules = "cmd-fetch"})
                .rfind("answered: ", 0),
            0U);
}

TEST_F(DefenceCommands, CorrelationAndExpiry) {
  std::string twenty;
  // Twenty copies exceed both limits: the window keeps 16 events, and although all of them are
  // elevated only 8 advisories are made.
  for (int i = 0; i < 20; ++i) twenty += std::string(kElevatedLine) + "\n";
  const json::Value w = parsed(run(DiCommand::CorrelateWindow, twenty));
  EXPECT_EQ(number(at(w, "eventCount")), 16U);
  EXPECT_EQ(at(w, "advisories").as_array().size(), 8U);

  const json::Value lone = parsed(run(DiCommand::CorrelateWindow, kElevatedLine));
  ASSERT_EQ(at(lone, "advisories").as_array().size(), 1U);
  const json::Value& a = at(lone, "advisories").as_array()[0];
  // With no second event to share tags with, the verdict stays unknown and the severity low.
  // Confidence follows the score band, so 700 milli still reads high.
  EXPECT_EQ(at(a, "verdict").as_string(), "unknown");
  EXPECT_EQ(at(a, "severity").as_string(), "low");
  EXPECT_EQ(at(a, "confidence").as_string(), "high");

  // The clock value is 1700000600000 plus 60001, so an event stamped at that base time is one
  // millisecond past the 60000 ms window and expires.
  const json::Value expired = parsed(run(DiCommand::ExpireCorrelationWindow, kElevatedLine,
                                         DiArgs{.as_of_unix_ms = 1700000660001ULL, .include_timing = true, .rules = {}}));
  EXPECT_EQ(number(at(expired, "expiredCount")), 1U);
  // The running total equals this call's own count, so nothing was carried over from the commands
  // run above.
  EXPECT_EQ(number(at(expired, "windowExpiredTotal")), 1U);
  EXPECT_FALSE(at(expired, "sealedBlocked").as_bool());
}

TEST_F(DefenceCommands, SummaryBindingsAndFinding) {
  const json::Value s = parsed(run(DiCommand::EvidenceSummary, kElevatedLine));
  // The command pushes its summary cue before it counts, so the summary includes itself.
  EXPECT_EQ(number(at(s, "evidenceSummaryCueCount")), 1U);
  const json::Value th = parsed(run(DiCommand::ThreatHunterHook, ""));
  EXPECT_EQ(at(th, "consumer").as_string(), "threat_hunter");
  EXPECT_FALSE(at(th, "persistAllowed").as_bool());
  EXPECT_EQ(at(th, "honestyTags").as_array().size(), 4U);
  // Two events are given and the first decides. The native one would have led to a scaffolding
  // label, and 700 is the milli score of the snapshot line.
  const json::Value f = parsed(run(DiCommand::ExplainableFinding, std::string(kElevatedLine) + "\nnative_tcp_clean"));
  EXPECT_EQ(at(f, "confidenceLabel").as_string(), "DEGRADED_EVIDENCE");
  EXPECT_EQ(number(at(f, "confidenceMilli")), 700U);
}

// A digest may depend on the input and on the plane's contents but not on measured times, or the
// pinned values below could not hold from run to run.
TEST_F(DefenceCommands, DigestsAreDeterministicAndPinned) {
  const json::Value a1 = parsed(run(DiCommand::AttestationDigest, kElevatedLine));
  const json::Value a2 = parsed(run(DiCommand::AttestationDigest, kElevatedLine));
  EXPECT_EQ(at(a1, "contentDigestHex").as_string(), at(a2, "contentDigestHex").as_string());
  const json::Value p1 = parsed(run(DiCommand::EvidencePackDigest, kElevatedLine));
  // Timing is switched off here and the digest must not move: the pack text uses the readiness
  // word, which is PARTIAL either way, and no nanosecond values.
  const json::Value p2 = parsed(run(DiCommand::EvidencePackDigest, kElevatedLine,
                                    DiArgs{.as_of_unix_ms = 0, .include_timing = false, .rules = {}}));
  EXPECT_EQ(at(p1, "contentDigestHex").as_string(), at(p2, "contentDigestHex").as_string());
  EXPECT_EQ(at(p1, "timingReadiness").as_string(), "PARTIAL");

  // The default fixtures (empty rawLines) give fixed digests on every build.
  EXPECT_EQ(at(parsed(run(DiCommand::AttestationDigest, "")), "contentDigestHex").as_string(), "3e537fd82f84f311");
  const json::Value pack = parsed(run(DiCommand::EvidencePackDigest, ""));
  EXPECT_EQ(at(pack, "contentDigestHex").as_string(), "3f5b8b3dc5ba1d12");
  // This differs from the digest of the attestation command because the canonical text counts
  // cues, and the two commands digest planes with different contents.
  EXPECT_EQ(at(pack, "attestationDigestHex").as_string(), "783c406326ee2243");
  // Equal to the attestation command's digest above, so both must digest the same canonical text.
  // A change to the fixtures or to the order of steps in only one of them shows up here.
  EXPECT_EQ(at(parsed(run(DiCommand::FixturePipeline)), "attestationDigestHex").as_string(), "3e537fd82f84f311");
  EXPECT_EQ(at(parsed(run(DiCommand::MultiFixtureRegression)), "evidencePackDigestHex").as_string(), "dfc65e105b1192d8");
}

TEST_F(DefenceCommands, FixedTexts) {
  // Comma and semicolon both separate, blanks are trimmed, and the unknown rule is dropped without
  // an error, so three names give a count of 2.
  EXPECT_EQ(run(DiCommand::OptionalMitreTags, "", DiArgs{.as_of_unix_ms = 0, .include_timing = true,
                                                         .rules = "cmd-fetch, packed-elf;unknown"}),
            R"({"schema":"velk.defence_intelligence.optional_mitre_tags.v1","count":2,"tags":["T1105","T1027"],)"
            R"("claimsAvailable":false,"advisoryOnly":true})");
  const std::string fixtures = run(DiCommand::HonestyFixtures);
  // rfind with position 0 can match only at the start, so this is a prefix test. It stops at the
  // first detail key and leaves the rest of the text unpinned.
  EXPECT_EQ(fixtures.rfind(R"({"schema":"velk.defence_intelligence.honesty_fixtures.v1","count":6,"claimsAvailable":false,)"
                           R"("fixtures":[{"id":"degraded_tcp_elevated","honestyTag":"DEGRADED_AVAILABLE",)"
                           R"("origin":"degraded_poll","mode":"degraded","detail":)",
                           0),
            0U)
      << fixtures;
  // The seven cleared cues are what one gated ingest of a snapshot event leaves. Ingest never
  // fills the window, hence 0 entries, and the one cue afterwards records the reset.
  EXPECT_EQ(run(DiCommand::ResetPlane),
            R"({"schema":"velk.defence_intelligence.plane_reset.v1","cuesCleared":7,"windowEntriesCleared":0,)"
            R"("priorEvictedTotal":0,"priorTruth":"DEGRADED","planeTruth":"SCAFFOLDING","cueCountAfter":1,)"
            R"("advisoryOnly":true,"autonomousAction":false,"stage3Fuse":false,"claimsAvailable":false,)"
            R"("summaryLine":"di-reset schema=velk.defence_intelligence.plane_reset.v1 cues_cleared=7 )"
            R"(window_cleared=0 prior_evicted=0 prior_truth=DEGRADED after_truth=SCAFFOLDING after_cues=1 )"
            R"(claims_available=false"})");
  // Seven ingest cues and the seal's own cue make 8. Had the plane of the reset above been reused,
  // its remaining cue would have made 9, so each command works on its own plane.
  EXPECT_EQ(run(DiCommand::SealPlane),
            R"({"schema":"velk.defence_intelligence.plane_seal.v1","sealed":true,"cueCount":8,"windowEventCount":0,)"
            R"("cueEvictedTotal":0,"windowExpiredTotal":0,"planeTruth":"DEGRADED","advisoryOnly":true,)"
            R"("autonomousAction":false,"stage3Fuse":false,"claimsAvailable":false,"summaryLine":"di-seal )"
            R"(schema=velk.defence_intelligence.plane_seal.v1 sealed=true cues=8 window=0 truth=DEGRADED )"
            R"(claims_available=false"})");
}

// The body the fuzzer drives answers as the framed command does.
TEST_F(DefenceCommands, BodyMatchesTheFramedCommand) {
  // The line is parsed once and the same events go to every body, while run() parses the text
  // again, so the comparison also covers the frame's own parsing.
  const auto events = load_sense_lines(kElevatedLine);
  // TimingSnapshot is not in the list: its measured nanoseconds would differ between two runs, and
  // the texts are compared whole.
  for (DiCommand c : {DiCommand::GatedIngest, DiCommand::CorrelateWindow, DiCommand::EvidenceSummary,
                      DiCommand::ThreatHunterHook, DiCommand::SecurityCentreConsumer, DiCommand::ExplainableFinding,
                      DiCommand::AttestationDigest}) {
    auto body = defence_command_body(c, events);
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(*body, run(c, kElevatedLine)) << static_cast<int>(c);
  }
  // The body refuses an empty list by itself. The fallback from empty text to the default fixtures
  // does not happen at this level.
  EXPECT_FALSE(defence_command_body(DiCommand::GatedIngest, {}).ok());
}

}  // namespace
}  // namespace velk::sense
