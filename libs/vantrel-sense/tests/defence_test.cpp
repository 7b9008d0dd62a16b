// The defence-intelligence operations on a plane of their own: no sensor
// plane, lock or telemetry is involved.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "vantrel/sense/defence.h"
#include "fake_clock.h"
#include "velk/base/bytes.h"

namespace velk::sense {
namespace {

// The score is stored as given, out of range or NaN included, so that tests can watch
// explain_score do the clamping. By default the payload is a network connection and the time is
// the common base 1700000600000.
SenseEvent event(SenseOrigin origin, SenseMode mode, std::vector<std::string> reasons, float score,
                 std::uint64_t at = 1700000600000ULL, SensePayload payload = NetworkConnect{}) {
  SenseEvent e;
  e.payload = std::move(payload);
  e.origin = origin;
  e.mode = mode;
  e.reasons = std::move(reasons);
  e.score = score;
  e.atUnixMs = at;
  return e;
}

// Its single reason adds a fifth tag to the four that every event gets, which is why one ingest of
// it leaves five correlation cues.
SenseEvent snapshot_event(float score = 0.2F, std::uint64_t at = 1700000600000ULL) {
  return event(SenseOrigin::DegradedPoll, SenseMode::Degraded, {"DEGRADED_SNAPSHOT"}, score, at);
}

// Events of one kind, `step` ms apart.
std::vector<SenseEvent> series(std::size_t n, float score, std::uint64_t step = 250) {
  // No reasons are set, so these events can share only their kind tag and, from 0.7 up, the
  // elevated tag. Event i is stamped at base + step * i: twenty events 250 ms apart span 4750 ms,
  // far inside the 60000 ms window.
  std::vector<SenseEvent> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(event(SenseOrigin::DegradedPoll, SenseMode::Degraded, {}, score,
                        1700000600000ULL + step * static_cast<std::uint64_t>(i)));
  }
  return out;
}

// Keeps ledger order, oldest first, so a comparison pins the order of the pushes as well as their
// kinds.
std::vector<std::string> kinds_of(const DefencePlane& plane) {
  std::vector<std::string> out;
  for (const Cue& c : plane.cues) out.emplace_back(cue_kind_word(c.kind));
  return out;
}

// ---- explainable score ----

TEST(ExplainScore, ClampsRoundsAndBands) {
  // One input score, then the four outputs expected from it.
  struct Case {
    float score;
    float clamped;
    std::uint16_t milli;
    std::string_view band;
    std::string_view score_tag;
  };
  // Scores sit on both sides of each limit: 0.7 is high and 0.69 medium, 0.3 is medium and 0.29
  // low. 0.2345 must give 235, so milli is rounded and not cut. NaN counts as 0, since it would
  // otherwise slip through ordinary comparisons.
  for (const Case& c : {Case{0.7F, 0.7F, 700, "high", "corr.score.advisory_elevated"},
                        Case{0.69F, 0.69F, 690, "medium", "corr.score.below_advisory"},
                        Case{0.3F, 0.3F, 300, "medium", "corr.score.below_advisory"},
                        Case{0.29F, 0.29F, 290, "low", "corr.score.below_advisory"},
                        Case{1.5F, 1.0F, 1000, "high", "corr.score.advisory_elevated"},
                        Case{-0.2F, 0.0F, 0, "low", "corr.score.below_advisory"},
                        Case{0.2345F, 0.2345F, 235, "low", "corr.score.below_advisory"},
                        Case{std::numeric_limits<float>::quiet_NaN(), 0.0F, 0, "low", "corr.score.below_advisory"}}) {
    const ExplainableScore s = explain_score(event(SenseOrigin::WindowsEtw, SenseMode::Native, {}, c.score));
    // An exact float comparison is right here: a score in range must pass through unchanged, and a
    // clamped one is exactly 0 or 1.
    EXPECT_EQ(s.score, c.clamped) << c.score;
    EXPECT_EQ(s.milli, c.milli) << c.score;
    EXPECT_EQ(band_word(s.band), c.band) << c.score;
    // Tags come in a fixed order of kind, mode, origin and score, followed by those made from
    // reasons, so index 3 is the score tag for every event.
    EXPECT_EQ(s.reasons.at(3), c.score_tag) << c.score;
  }
}

TEST(ExplainScore, DegradedSnapshotEvidenceTagsAndTruth) {
  const ExplainableScore s = explain_score(snapshot_event());
  // Evidence holds the event's own reason strings first and then origin, mode and kind as pairs.
  // The tags below are derived names in another order, so the two lists cannot stand in for each
  // other.
  EXPECT_EQ(s.evidence, (std::vector<std::string>{"DEGRADED_SNAPSHOT", "origin=degraded_poll", "mode=degraded",
                                                  "kind=network_connect"}));
  EXPECT_EQ(s.reasons, (std::vector<std::string>{"corr.kind.network_connect", "corr.mode.degraded",
                                                 "corr.origin.degraded_poll", "corr.score.below_advisory",
                                                 "corr.reason.degraded_snapshot"}));
  EXPECT_EQ(s.truth, PlaneTruth::Degraded);
  // The same origin is used in this check and the next, so it is the mode that decides: native
  // gives Scaffolding and blind gives Degraded.
  EXPECT_EQ(explain_score(event(SenseOrigin::WindowsEtw, SenseMode::Native, {}, 0)).truth, PlaneTruth::Scaffolding);
  EXPECT_EQ(explain_score(event(SenseOrigin::WindowsEtw, SenseMode::Blind, {}, 0)).truth, PlaneTruth::Degraded);
}

TEST(ExplainScore, RepeatedReasonTagsOnceButEvidenceKeepsBoth) {
  // Three reasons with one repeated: evidence keeps what was reported, while tags are a set,
  // because shared tags are compared later and a double would count twice.
  const ExplainableScore s = explain_score(event(SenseOrigin::DegradedPoll, SenseMode::Blind,
                                                 {"NOT_IMPLEMENTED", "NOT_IMPLEMENTED", "PRIVILEGE_REQUIRED"}, 0,
                                                 0, SensorDegraded{"x"}));
  EXPECT_EQ(std::count(s.reasons.begin(), s.reasons.end(), "corr.honesty.not_implemented"), 1);
  EXPECT_EQ(std::count(s.evidence.begin(), s.evidence.end(), "NOT_IMPLEMENTED"), 2);
  EXPECT_EQ(s.reasons.front(), "corr.kind.sensor_degraded");
  // Four fixed tags plus two distinct reasons give 6; without the removal of doubles it would be
  // 7.
  EXPECT_EQ(s.reasons.size(), 6U);
}

// ---- ledger and guard ----

TEST(CueLedger, FullLedgerDropsItsOldestOnEveryPush) {
  DefencePlane plane = new_defence_plane();
  // Exactly 64 cues fill the ledger without evicting anything, so the limit itself is still
  // allowed.
  for (int i = 0; i < 64; ++i) push_cue(plane, CueKind::OperatorAnnotation, "cue " + std::to_string(i));
  ASSERT_EQ(plane.cues.size(), 64U);
  EXPECT_EQ(plane.evicted_total, 0U);
  // The 65th push drops "cue 0", the size stays at 64, and the kind of the dropped cue is
  // remembered.
  push_cue(plane, CueKind::PlaneSeal, "newest");
  EXPECT_EQ(plane.cues.size(), 64U);
  EXPECT_EQ(plane.cues.front().text, "cue 1");
  EXPECT_EQ(plane.cues.back().text, "newest");
  EXPECT_EQ(plane.evicted_total, 1U);
  EXPECT_EQ(plane.last_evicted_kind, CueKind::OperatorAnnotation);

  // The counter stays at its maximum. A plain increment would wrap to 0 and make a long-running
  // plane look as if it had never lost a cue.
  plane.evicted_total = UINT64_MAX;
  push_cue(plane, CueKind::PlaneSeal, "again");
  EXPECT_EQ(plane.evicted_total, UINT64_MAX);
}

TEST(CueLedger, PushClearsAClaimAndTheGuardSeesEveryFlag) {
  DefencePlane plane = new_defence_plane();
  EXPECT_TRUE(plane_refuses_available(plane));
  // The claim is set directly on the plane, since no operation used in these tests produces one.
  plane.truth = PlaneTruth::Available;
  plane.claims_available = true;
  EXPECT_FALSE(plane_refuses_available(plane));
  // Pushing any cue takes the plane's truth from Available back to Scaffolding and clears the
  // claim flag, so a claim cannot outlive the next ledger write.
  push_cue(plane, CueKind::OperatorAnnotation, "x");
  EXPECT_EQ(plane.truth, PlaneTruth::Scaffolding);
  EXPECT_FALSE(plane.claims_available);
  EXPECT_TRUE(plane_refuses_available(plane));

  // Every change gets a fresh plane, so one flag at a time must be enough to refuse. The cue is
  // pushed first because two of the changes reach into cues.back().
  auto refused = [](auto change) {
    DefencePlane p = new_defence_plane();
    push_cue(p, CueKind::OperatorAnnotation, "x");
    change(p);
    return !plane_refuses_available(p);
  };
  EXPECT_TRUE(refused([](DefencePlane& p) { p.cues.back().claims_available = true; }));
  EXPECT_TRUE(refused([](DefencePlane& p) { p.cues.back().truth = PlaneTruth::Available; }));
  EXPECT_TRUE(refused([](DefencePlane& p) { p.advisory_only = false; }));
  EXPECT_TRUE(refused([](DefencePlane& p) { p.autonomous_action = true; }));
  EXPECT_TRUE(refused([](DefencePlane& p) { p.stage3_fuse = true; }));
}

// Cues are checked by index, so a statement inserted in the middle shifts the later ones and fails
// this test.
TEST(CueLedger, ReservedStatements) {
  const std::vector<Cue> cues = reserved_statement_cues();
  ASSERT_EQ(cues.size(), 17U);
  EXPECT_EQ(cues[3].text, "DI timing snapshot PARTIAL only \xE2\x80\x94 PerformanceSnapshot-adjacent; never AVAILABLE");
  EXPECT_EQ(cues[15].kind, CueKind::BlindModeTransition);
  // The last two statements, at 15 and 16, are NotImplemented, and entry 14 just before them is
  // still Scaffolding, which pins where the change happens.
  EXPECT_EQ(cues[15].truth, PlaneTruth::NotImplemented);
  EXPECT_EQ(cues[16].truth, PlaneTruth::NotImplemented);
  EXPECT_EQ(cues[14].truth, PlaneTruth::Scaffolding);
  for (const Cue& c : cues) EXPECT_FALSE(c.claims_available);
}

// ---- gate and gated ingest ----

TEST(Gate, DispositionsAndWords) {
  // Input is the origin, mode and reasons; the four words after them are what the gate must
  // answer.
  struct Case {
    SenseOrigin origin;
    SenseMode mode;
    std::vector<std::string> reasons;
    std::string_view disposition, honesty, truth, gate;
  };
  // Reasons can override the mode. In the second row privilege wins over entitlement although it
  // is listed later, and in the fourth NOT_IMPLEMENTED wins over DEGRADED_SNAPSHOT. The truth and
  // gate words follow the origin alone: all three degraded_poll rows share them even where the
  // event is blocked.
  const std::vector<Case> cases = {
      {SenseOrigin::DegradedPoll, SenseMode::Degraded, {}, "admitted_degraded", "DEGRADED_AVAILABLE",
       "DEGRADED_AVAILABLE", "OPEN_FOR_SKELETON"},
      {SenseOrigin::DegradedPoll, SenseMode::Degraded, {"ENTITLEMENT_REQUIRED", "PRIVILEGE_REQUIRED"},
       "gate_blocked_privilege", "PRIVILEGE_REQUIRED", "DEGRADED_AVAILABLE", "OPEN_FOR_SKELETON"},
      {SenseOrigin::MacEs, SenseMode::Degraded, {"ENTITLEMENT_REQUIRED"}, "gate_blocked_entitlement",
       "ENTITLEMENT_REQUIRED", "PLATFORM_RESTRICTED", "PLATFORM_RESTRICTED"},
      {SenseOrigin::DegradedPoll, SenseMode::Blind, {"NOT_IMPLEMENTED", "DEGRADED_SNAPSHOT"}, "gate_blocked_ffi",
       "NOT_IMPLEMENTED", "DEGRADED_AVAILABLE", "OPEN_FOR_SKELETON"},
      {SenseOrigin::WindowsEtw, SenseMode::Native, {}, "scaffolding_native", "NOT_IMPLEMENTED", "NOT_IMPLEMENTED",
       "FFI_NOT_WIRED"},
      {SenseOrigin::WindowsEtw, SenseMode::Blind, {}, "gate_blocked_ffi", "NOT_IMPLEMENTED", "NOT_IMPLEMENTED",
       "FFI_NOT_WIRED"},
      {SenseOrigin::WindowsEtw, SenseMode::Degraded, {"DEGRADED_SNAPSHOT"}, "admitted_degraded",
       "DEGRADED_AVAILABLE", "NOT_IMPLEMENTED", "FFI_NOT_WIRED"},
      {SenseOrigin::WindowsWfp, SenseMode::Native, {}, "gate_blocked_privilege", "PRIVILEGE_REQUIRED",
       "PRIVILEGE_REQUIRED", "PRIVILEGE_REQUIRED"},
      {SenseOrigin::MacNet, SenseMode::Native, {}, "gate_blocked_platform", "NOT_IMPLEMENTED", "PLATFORM_RESTRICTED",
       "PLATFORM_RESTRICTED"},
      // Reasons are compared whole and case-sensitively.
      {SenseOrigin::WindowsAmsi, SenseMode::Degraded, {"privilege_required", "DEGRADED_AVAILABLE"},
       "admitted_degraded", "DEGRADED_AVAILABLE", "NOT_IMPLEMENTED", "FFI_NOT_WIRED"},
  };
  for (const Case& c : cases) {
    // Score and payload are the same for all rows, so the differences between the answers come
    // from origin, mode and reasons.
    const GateDecision g = gate_sense_event(event(c.origin, c.mode, c.reasons, 0));
    const std::string what = std::string(origin_word(c.origin)) + "/" + std::string(sense_mode_word(c.mode));
    EXPECT_EQ(disposition_word(g.disposition), c.disposition) << what;
    EXPECT_EQ(g.honesty_tag, c.honesty) << what;
    EXPECT_EQ(g.capability_truth, c.truth) << what;
    EXPECT_EQ(g.gate, c.gate) << what;
    // Only degraded_poll has no adapter, because a poll does not come from a sensor adapter.
    EXPECT_EQ(g.adapter_id.has_value(), c.origin != SenseOrigin::DegradedPoll) << what;
    EXPECT_FALSE(g.admits_native_claim);
  }
  EXPECT_EQ(gate_sense_event(event(SenseOrigin::MacEs, SenseMode::Native, {}, 0)).adapter_id,
            "macos_endpoint_security");
}

// One normalised cue, one correlation cue for each of the five tags and one gated_ingest cue make
// 7. Many counts in these tests build on this number.
TEST(GatedIngest, DegradedSnapshotLeavesSevenDegradedCues) {
  DefencePlane plane = new_defence_plane();
  const GatedIngestRecord r = ingest_gated(plane, snapshot_event());
  ASSERT_TRUE(r.normalised.has_value());
  EXPECT_EQ(kinds_of(plane), (std::vector<std::string>{"sense_event_normalised", "correlation_cue", "correlation_cue",
                                                       "correlation_cue", "correlation_cue", "correlation_cue",
                                                       "gated_ingest"}));
  for (const Cue& c : plane.cues) EXPECT_EQ(c.truth, PlaneTruth::Degraded);
  EXPECT_EQ(plane.truth, PlaneTruth::Degraded);
  // The score 0.2 becomes milli=200, which is below 0.3 and so in the low band; tags=5 matches the
  // five correlation cues.
  EXPECT_EQ(plane.cues.front().text,
            "schema=velk.defence_intelligence.normalised_sense.v1 kind=network_connect origin=degraded_poll "
            "mode=degraded milli=200 band=low tags=5 truth=DEGRADED advisory_only=true claims_available=false");
  // The decision has no adapter for this origin, so the cue text falls back to the origin word
  // instead of leaving the field blank.
  EXPECT_EQ(plane.cues.back().text,
            "schema=velk.defence_intelligence.gated_ingest.v1 origin=degraded_poll adapter=degraded_poll "
            "truth=DEGRADED_AVAILABLE gate=OPEN_FOR_SKELETON disposition=admitted_degraded honesty=DEGRADED_AVAILABLE "
            "mode=degraded admits_degraded=true admits_native=false claims_available=false");
  // Ingest writes to the ledger only. An event enters the window through correlate_window, so the
  // two paths can be used separately on one plane.
  EXPECT_TRUE(plane.window.empty());
  EXPECT_TRUE(result_refuses_available(r));
}

TEST(GatedIngest, NativeBlockedEventKeepsTheScaffoldingTruth) {
  DefencePlane plane = new_defence_plane();
  (void)ingest_gated(plane, event(SenseOrigin::WindowsWfp, SenseMode::Native, {}, 0.1F));
  // The ingest still writes its cues, but a blocked native event may not raise the plane to
  // Degraded.
  EXPECT_EQ(plane.truth, PlaneTruth::Scaffolding);
  EXPECT_EQ(plane.cues.back().truth, PlaneTruth::Scaffolding);
}

TEST(GatedIngest, SealedPlaneIsLeftAlone) {
  DefencePlane plane = new_defence_plane();
  // The flag is set by hand, not through seal_plane, so there is no seal cue and the ledger can be
  // checked for being empty.
  plane.sealed = true;
  const GatedIngestRecord r = ingest_gated(plane, snapshot_event());
  EXPECT_FALSE(r.normalised.has_value());
  // The gate looks only at the event, so its decision is still reported. A caller must test
  // normalised to learn whether anything was recorded.
  EXPECT_EQ(disposition_word(r.gate.disposition), "admitted_degraded");
  EXPECT_TRUE(plane.cues.empty());
  EXPECT_EQ(plane.truth, PlaneTruth::Scaffolding);
}

TEST(GatedIngest, ResultGuardSeesGateAndNormalisedClaims) {
  DefencePlane plane = new_defence_plane();
  // One real result serves as the base and each case changes its own copy, so the changes do not
  // add up.
  const GatedIngestRecord base = ingest_gated(plane, snapshot_event());
  auto refused = [&](auto change) {
    GatedIngestRecord r = base;
    change(r);
    return !result_refuses_available(r);
  };
  EXPECT_TRUE(refused([](GatedIngestRecord& r) { r.gate.admits_native_claim = true; }));
  EXPECT_TRUE(refused([](GatedIngestRecord& r) { r.gate.claims_available = true; }));
  EXPECT_TRUE(refused([](GatedIngestRecord& r) { r.normalised->truth = PlaneTruth::Available; }));
  EXPECT_TRUE(refused([](GatedIngestRecord& r) { r.normalised->native_claim = true; }));
  EXPECT_TRUE(refused([](GatedIngestRecord& r) { r.stage3_fuse = true; }));
  // A record without a normalised event is acceptable, as a sealed plane returns one. The guard
  // must therefore test the optional before it reads it.
  EXPECT_FALSE(refused([](GatedIngestRecord& r) { r.normalised.reset(); }));
}

TEST(GatedIngest, TagsFromReasons) {
  GatedIngestRecord r;
  // The rule ids cmd-fetch and packed-elf give technique tags in order of first appearance, and
  // the repeat adds nothing. The text with -enc inside gives a stave tag instead, so it is matched
  // by content.
  fill_ingest_tags(r, event(SenseOrigin::DegradedPoll, SenseMode::Degraded,
                            {"cmd-fetch", "x -enc y", "packed-elf", "cmd-fetch"}, 0));
  EXPECT_EQ(r.optional_mitre_tags, (std::vector<std::string>{"T1105", "T1027"}));
  EXPECT_EQ(r.optional_stave_tags, (std::vector<std::string>{"encoded_powershell_tell"}));
}

// ---- correlation window ----

TEST(Window, KeepsTheNewestSixteen) {
  // Twenty events are offered and the four oldest fall out, so the front is event 4 at base + 1000
  // ms and the back is event 19 at base + 4750 ms.
  DefencePlane plane = new_defence_plane();
  const CorrelationWindowResult r = correlate_window(plane, series(20, 0.1F));
  EXPECT_EQ(r.event_count, 16U);
  EXPECT_EQ(plane.window.front().score.observed_ms, 1700000600000ULL + 4 * 250);
  EXPECT_EQ(plane.window.back().score.observed_ms, 1700000600000ULL + 19 * 250);
}

TEST(Window, AgeBeyondTheWindowExpiresOnInsertion) {
  // The limit is strict: a gap of exactly 60000 ms keeps both events, and one millisecond more
  // removes the older.
  for (const auto& [gap, kept] : {std::pair{60000ULL, 2U}, std::pair{60001ULL, 1U}}) {
    DefencePlane plane = new_defence_plane();
    EXPECT_EQ(correlate_window(plane, series(2, 0.1F, gap)).event_count, kept) << gap;
    // Expiry during insertion is not counted. The total grows only through expire_window, so it
    // cannot be used to work out how many events passed through.
    EXPECT_EQ(plane.window_expired_total, 0U);
  }
  // An older event expires nothing and still goes last.
  DefencePlane plane = new_defence_plane();
  (void)correlate_window(plane, {snapshot_event(0.1F, 1700000700000ULL), snapshot_event(0.1F, 1700000500000ULL)});
  // The window keeps insertion order, not time order, so code reading it may not assume that the
  // last entry has the latest time.
  ASSERT_EQ(plane.window.size(), 2U);
  EXPECT_EQ(plane.window.back().score.observed_ms, 1700000500000ULL);
}

TEST(Window, OnlyKindReasonAndElevatedTagsAreShared) {
  DefencePlane plane = new_defence_plane();
  const CorrelationWindowResult r = correlate_window(plane, series(2, 0.1F));
  // The two events also agree in mode, origin and the below_advisory tag, yet the count is 1.
  // Those are common to most polled events and would link unrelated ones.
  EXPECT_EQ(plane.window[0].shared_tag_count, 1U);
  EXPECT_EQ(plane.window[1].shared_tag_count, 1U);
  // Two events form one pair but give 2, and ten give 10 further below, so the figure follows the
  // number of linked entries and not the number of combinations.
  EXPECT_EQ(r.shared_tag_pair_count, 2U);
  EXPECT_TRUE(r.advisories.empty());

  DefencePlane snapshots = new_defence_plane();
  (void)correlate_window(snapshots, {snapshot_event(0.9F), snapshot_event(0.9F, 1700000600250ULL),
                                     event(SenseOrigin::DegradedPoll, SenseMode::Degraded, {}, 0.1F, 1700000600500ULL,
                                           DnsLookup{})});
  // kind, degraded snapshot and elevated: three shared tags with one peer.
  EXPECT_EQ(snapshots.window[0].shared_tag_count, 3U);
  // The third event matches the others in mode and origin, but its kind differs, it has no reasons
  // and its score is low, so it shares nothing.
  EXPECT_EQ(snapshots.window[2].shared_tag_count, 0U);
}

TEST(Window, AdvisoriesOfElevatedEntries) {
  DefencePlane lone = new_defence_plane();
  // A single elevated event is enough for an advisory; having no peer only weakens the verdict.
  CorrelationWindowResult r = correlate_window(lone, {snapshot_event(0.9F)});
  ASSERT_EQ(r.advisories.size(), 1U);
  const SecurityFindingAdvisory& a = r.advisories[0];
  EXPECT_EQ(a.verdict, "unknown");
  EXPECT_EQ(a.severity, "low");
  EXPECT_EQ(a.confidence, "high");
  // The id is built from the kind, the milli score and a final number that is 0 for this first
  // advisory.
  EXPECT_EQ(a.id, "di-sf-adv-network_connect-900-0");
  EXPECT_EQ(a.title, "DI advisory: network_connect (high)");
  // factors=4 matches the event's evidence entries, one reason plus origin, mode and kind, and not
  // its five tags.
  EXPECT_EQ(a.detail, "window_ms=60000 peers_sharing_tags=0 milli=900 factors=4 \xE2\x80\x94 advisory-only; no autonomous action");
  EXPECT_EQ(a.object_key, "di:degraded_poll:degraded:network_connect");
  // Correlation writes one cue for the window and one for each advisory, with no normalised or
  // ingest cues.
  EXPECT_EQ(kinds_of(lone), (std::vector<std::string>{"correlation_window", "security_finding_advisory"}));
  EXPECT_EQ(lone.cues[0].truth, PlaneTruth::Degraded);
  EXPECT_EQ(lone.truth, PlaneTruth::Degraded);

  DefencePlane pair = new_defence_plane();
  // Each event now has a peer sharing its kind and elevated tags, which lifts the verdict to
  // suspicious and the severity to medium. Confidence was already high from the score.
  r = correlate_window(pair, series(2, 0.9F));
  ASSERT_EQ(r.advisories.size(), 2U);
  for (const SecurityFindingAdvisory& adv : r.advisories) {
    EXPECT_EQ(adv.verdict, "suspicious");
    EXPECT_EQ(adv.severity, "medium");
    EXPECT_EQ(adv.confidence, "high");
  }

  DefencePlane ten = new_defence_plane();
  // All ten are counted as elevated but advisories stop at 8, so the ledger receives 1 + 8 = 9
  // cues. Compare elevated_count with the list to see that some were left out.
  r = correlate_window(ten, series(10, 0.9F));
  EXPECT_EQ(r.advisories.size(), 8U);
  EXPECT_EQ(r.elevated_count, 10U);
  EXPECT_EQ(ten.cues.size(), 9U);
  EXPECT_EQ(window_summary_line(r),
            "schema=velk.defence_intelligence.correlation_window.v1 window_ms=60000 events=10 elevated=10 "
            "shared_pairs=10 advisories=8 truth=DEGRADED advisory_only=true claims_available=false");
}

TEST(Window, SealedPlaneIsNotChanged) {
  DefencePlane plane = new_defence_plane();
  (void)correlate_window(plane, {snapshot_event(0.9F)});
  plane.sealed = true;
  const std::size_t cues = plane.cues.size();
  // The result describes the window as it was, with its one earlier event, and the three new ones
  // are ignored. Advisories are not rebuilt either, although that earlier event is elevated.
  const CorrelationWindowResult r = correlate_window(plane, series(3, 0.9F));
  EXPECT_EQ(r.event_count, 1U);
  EXPECT_TRUE(r.advisories.empty());
  EXPECT_EQ(plane.cues.size(), cues);
}

TEST(WindowExpiry, AgainstTheCallersClock) {
  DefencePlane plane = new_defence_plane();
  (void)correlate_window(plane, {snapshot_event(0.1F, 1700000600000ULL)});
  const std::size_t cues = plane.cues.size();
  // This clock is earlier than the event. Times are unsigned, so a plain subtraction would wrap to
  // a huge age and expire the event wrongly; it has to count as not expired.
  WindowExpiryRecord r = expire_window(plane, 1600000000000ULL);
  EXPECT_EQ(r.expired, 0U);
  EXPECT_EQ(r.remaining, 1U);
  // A call that expires nothing writes no cue, so repeated polling does not push useful cues out
  // of the ledger.
  EXPECT_EQ(plane.cues.size(), cues);

  // 1700000660001 - 1700000600000 = 60001, one past the window. The event goes, the total rises to
  // 1 and a cue records it.
  r = expire_window(plane, 1700000660001ULL);
  EXPECT_EQ(r.expired, 1U);
  EXPECT_EQ(r.remaining, 0U);
  EXPECT_EQ(r.window_expired_total, 1U);
  EXPECT_EQ(plane.cues.back().kind, CueKind::WindowExpiry);
  EXPECT_EQ(plane.cues.back().text,
            "as_of=1700000660001 window_ms=60000 expired=1 remaining=0 total_expired=1");
  EXPECT_EQ(r.summary_line,
            "di-window-expiry schema=velk.defence_intelligence.window_expiry.v1 as_of=1700000660001 window_ms=60000 "
            "expired=1 remaining=0 total=1 claims_available=false");

  DefencePlane sealed = new_defence_plane();
  (void)correlate_window(sealed, {snapshot_event()});
  sealed.sealed = true;
  // The largest possible clock value would expire any ordinary event, so it is the seal that keeps
  // this one. The summary line changes form to say so.
  r = expire_window(sealed, UINT64_MAX);
  EXPECT_TRUE(r.sealed_blocked);
  EXPECT_EQ(r.remaining, 1U);
  EXPECT_EQ(r.summary_line,
            "di-window-expiry schema=velk.defence_intelligence.window_expiry.v1 sealed_blocked=true "
            "as_of=18446744073709551615 expired=0 remaining=1 total=0 claims_available=false");
}

// ---- summary, attestation, bindings ----

TEST(Attestation, CanonicalTextAndHonestyWords) {
  // One native event with a low score and no reasons gives a plane with a single window cue and
  // nothing elevated.
  DefencePlane native = new_defence_plane();
  (void)correlate_window(native, {event(SenseOrigin::WindowsEtw, SenseMode::Native, {}, 0.1F)});
  const std::string text = attestation_canonical_text(native);
  // The window cue counts under correlation, so cues=1 and correlation=1 are the same cue. The
  // honesty key is kept with nothing after it when no words apply, which holds the layout steady
  // for the digest.
  EXPECT_EQ(text,
            "schema=velk.defence_intelligence.evidence_summary.v1|truth=SCAFFOLDING|cues=1|window_events=1|"
            "window_ms=60000|normalised=0|correlation=1|advisories=0|evidence_summary=0|elevated=0|honesty=|"
            "consumer=security_centre_threat_hunter_advisory_only|advisory_only=true|claims_available=false|"
            "autonomous=false|stage3=false");
  const AttestationDigest a = build_attestation_digest(native);
  // The digest is the FNV-1a hash of exactly this text, so renaming, moving or adding a field
  // changes every pinned digest.
  EXPECT_EQ(a.digest_hex, fnv1a64_hex(text));
  EXPECT_TRUE(a.honesty_tags.empty());

  DefencePlane mixed = new_defence_plane();
  (void)correlate_window(mixed, {event(SenseOrigin::WindowsWfp, SenseMode::Native, {"PRIVILEGE_REQUIRED"}, 0.1F),
                                 snapshot_event()});
  // The privileged event was inserted first but its word comes second, so the list does not follow
  // the order of the events.
  EXPECT_EQ(build_attestation_digest(mixed).honesty_tags,
            (std::vector<std::string>{"DEGRADED_AVAILABLE", "PRIVILEGE_REQUIRED"}));
}

TEST(Summary, CountsCuesByKindAndCountsItsOwnCue) {
  DefencePlane plane = new_defence_plane();
  (void)ingest_gated(plane, snapshot_event());
  (void)correlate_window(plane, {snapshot_event(0.9F)});
  // The cue must be pushed before summarise_evidence, which only counts what the ledger already
  // holds.
  push_evidence_summary_cue(plane);
  const EvidenceSummary s = summarise_evidence(plane);
  // Seven cues from the ingest, two from the elevated window and the summary cue itself make 10.
  EXPECT_EQ(s.cue_count, 10U);
  EXPECT_EQ(s.normalised_cue_count, 1U);
  // Five tag cues from the ingest plus the one window cue; the advisory is counted separately.
  EXPECT_EQ(s.correlation_cue_count, 6U);
  EXPECT_EQ(s.advisory_cue_count, 1U);
  EXPECT_EQ(s.evidence_summary_cue_count, 1U);
  // The summary cue states the ledger as it was before the push.
  EXPECT_EQ(plane.cues.back().text,
            "schema=velk.defence_intelligence.evidence_summary.v1 cues=9 window_events=1 window_ms=60000 "
            "normalised=1 correlation=6 advisories=1 truth=DEGRADED "
            "consumer=security_centre_threat_hunter_advisory_only advisory_only=true claims_available=false");
}

TEST(Binding, TitlesFromAdvisoryCuesCutAt117CodePoints) {
  DefencePlane plane = new_defence_plane();
  (void)correlate_window(plane, series(10, 0.9F));
  const ConsumerBinding b = bind_threat_hunter(plane);
  ASSERT_EQ(b.advisory_titles.size(), 8U);
  EXPECT_EQ(b.advisory_title_count, 8U);
  const std::string& first = b.advisory_titles[0];
  // Cue 0 is the window cue, so the first advisory text is at index 1. A long text is cut to 117
  // code points and closed with an ellipsis.
  EXPECT_EQ(first, plane.cues[1].text.substr(0, 117) + "\xE2\x80\xA6");
  EXPECT_EQ(b.consumer, "threat_hunter");
  EXPECT_EQ(bind_security_centre(plane).schema, "velk.defence_intelligence.security_centre_consumer.v1");

  const std::string accented(60, 'a');
  // Sixty a, sixty-one b and one two-byte letter are 122 code points, over the limit of 120. The
  // cut at 117 leaves 60 a and 57 b before the ellipsis.
  const std::string long_text = accented + std::string(61, 'b') + "\xC3\xA9";  // 122 code points
  EXPECT_EQ(advisory_title_of(long_text), accented + std::string(57, 'b') + "\xE2\x80\xA6");
  // 121 two-byte letters take 242 bytes. The cut keeps 117 whole letters, 234 bytes, plus 3 for
  // the ellipsis; cutting by bytes could split a letter and yield invalid UTF-8.
  std::string wide;
  for (int i = 0; i < 121; ++i) wide += "\xC3\xA9";  // never cut inside a sequence
  EXPECT_EQ(advisory_title_of(wide).size(), 117U * 2 + 3);
  // 118 + 2 = 120 code points but 122 bytes, so a limit measured in bytes would wrongly shorten
  // this text.
  std::string exactly(118, 'x');
  exactly += "\xC3\xA9\xC3\xA9";  // 120 code points stay whole
  EXPECT_EQ(advisory_title_of(exactly), exactly);
}

TEST(Binding, NoElevatedEventNoTitles) {
  DefencePlane plane = new_defence_plane();
  (void)correlate_window(plane, series(3, 0.1F));
  // A binding without titles is still bindable. Consumers have to accept an empty list and not
  // take it as a refusal.
  const ConsumerBinding b = bind_security_centre(plane);
  EXPECT_TRUE(b.advisory_titles.empty());
  EXPECT_EQ(b.honesty_tags, (std::vector<std::string>{"DEGRADED_AVAILABLE"}));
  EXPECT_EQ(binding_summary_line(b),
            "schema=velk.defence_intelligence.security_centre_consumer.v1 consumer=security_centre bindable=true "
            "persist=false truth=DEGRADED digest=" + b.digest_hex +
                " window_events=3 titles=0 honesty=1 hint=security_centre_advisory_bind_only advisory_only=true "
                "claims_available=false");
}

TEST(Binding, TitlesFromTheWindowWhenTheLedgerLostItsAdvisoryCues) {
  DefencePlane plane = new_defence_plane();
  (void)correlate_window(plane, {snapshot_event(0.9F)});
  // Sixty-four fillers push out every earlier cue, the window and advisory cues among them. The
  // window still holds the elevated event, so the titles are built from it.
  for (int i = 0; i < 64; ++i) push_cue(plane, CueKind::OperatorAnnotation, "filler");
  EXPECT_EQ(bind_threat_hunter(plane).advisory_titles, (std::vector<std::string>{"DI advisory: network_connect (high)"}));
}

// ---- explainable finding ----

TEST(Finding, DegradedSnapshotEvent) {
  // explain_finding runs the gated ingest itself on the plane it is given, so calling ingest_gated
  // beforehand would record the event twice.
  DefencePlane plane = new_defence_plane();
  const ExplainableFinding f = explain_finding(plane, snapshot_event(0.2F));
  // The finding counts the 7 ingest cues before it pushes its own, so the plane ends with 8.
  EXPECT_EQ(f.cue_count, 7U);
  EXPECT_EQ(f.contributing_evidence.size(), 7U);
  // Each evidence entry is a cue kind and its truth word. The list runs in ledger order, so the
  // ingest cue comes last.
  EXPECT_EQ(f.contributing_evidence.back(), "gated_ingest:DEGRADED");
  EXPECT_EQ(f.confidence_label, "DEGRADED_EVIDENCE");
  EXPECT_EQ(f.disposition, "admitted_degraded");
  EXPECT_EQ(f.honesty_tag, "DEGRADED_AVAILABLE");
  EXPECT_EQ(f.truth, "DEGRADED");
  EXPECT_EQ(f.confidence_milli, 200);
  EXPECT_EQ(f.window_event_count, 0U);
  EXPECT_FALSE(f.sealed);
  ASSERT_EQ(f.capability_limitations.size(), 6U);
  // The closing limitation depends on how the event was gated: here the poll path, in the tests
  // below the blocked gate or native scaffolding.
  EXPECT_EQ(f.capability_limitations.back(), "degraded_poll_path");
  EXPECT_EQ(f.observed_summary, "gated origin=degraded_poll disposition=admitted_degraded honesty=DEGRADED_AVAILABLE");
  EXPECT_EQ(f.summary_line,
            "di-explain schema=velk.defence_intelligence.explainable_finding.v1 observed=" + f.observed_summary +
                " confidence=DEGRADED_EVIDENCE milli=200 disposition=admitted_degraded truth=DEGRADED sealed=false "
                "limits=6 claims_available=false");
  EXPECT_EQ(plane.cues.back().kind, CueKind::ExplainableFinding);
  EXPECT_EQ(plane.cues.size(), 8U);
}

TEST(Finding, EveryHonestyReasonListsTheLastEightCues) {
  // Four fixed tags and four reasons give 8 correlation cues; with the normalised and the ingest
  // cue that is 10. The last eight are 7 correlation cues and the ingest cue.
  DefencePlane plane = new_defence_plane();
  const ExplainableFinding f = explain_finding(
      plane, event(SenseOrigin::DegradedPoll, SenseMode::Degraded,
                   {"DEGRADED_SNAPSHOT", "PRIVILEGE_REQUIRED", "ENTITLEMENT_REQUIRED", "NOT_IMPLEMENTED"}, 0.9F));
  EXPECT_EQ(f.cue_count, 10U);
  std::vector<std::string> expected(7, "correlation_cue:DEGRADED");
  // The correlation cues carry the event's own truth, while the ingest cue is only Scaffolding
  // because the gate blocked the event.
  expected.emplace_back("gated_ingest:SCAFFOLDING");
  EXPECT_EQ(f.contributing_evidence, expected);
  // Three reasons would block the event and privilege decides, in the same order of precedence as
  // in the gate table.
  EXPECT_EQ(f.disposition, "gate_blocked_privilege");
  EXPECT_EQ(f.confidence_label, "RESTRICTED_PRIVILEGE");
  EXPECT_EQ(f.capability_limitations.back(), "capability_gate_blocked");
}

TEST(Finding, NativeEtwAndSealedPlanes) {
  DefencePlane plane = new_defence_plane();
  // The native event is admitted as scaffolding only, and label, limitation and truth must all say
  // so.
  ExplainableFinding f = explain_finding(plane, event(SenseOrigin::WindowsEtw, SenseMode::Native, {}, 0.1F));
  EXPECT_EQ(f.confidence_label, "SCAFFOLDING_NATIVE");
  EXPECT_EQ(f.capability_limitations.back(), "native_path_scaffolding_only");
  EXPECT_EQ(f.truth, "SCAFFOLDING");

  DefencePlane sealed = new_defence_plane();
  sealed.sealed = true;
  // A sealed plane records nothing, so there are no cues and no score to cite and confidence drops
  // to 0. The finding is still returned, with one additional limitation that explains why.
  f = explain_finding(sealed, snapshot_event());
  EXPECT_EQ(f.confidence_milli, 0);
  EXPECT_EQ(f.cue_count, 0U);
  ASSERT_EQ(f.capability_limitations.size(), 7U);
  // The seal's entry goes in at index 5, ahead of the gate's closing one, so code should not look
  // for it at the end.
  EXPECT_EQ(f.capability_limitations[5], "plane_sealed_handoff");
}

// ---- pack, seal ----

TEST(EvidencePack, DispositionLabelOfACueText) {
  EXPECT_EQ(disposition_label("a disposition=gate_blocked_ffi b"), "gate_blocked_ffi");
  // The literal is split in two because a hex escape takes in every hex digit that follows, and
  // the d of disposition is one. The bytes around the token are Unicode spaces, which must
  // separate words just as a blank does.
  EXPECT_EQ(disposition_label("a\xE2\x80\x83" "disposition=scaffolding_native\xC2\xA0z"), "scaffolding_native");
  // The first disposition token decides even when it is empty or unknown. A valid one later on is
  // not used, so a damaged cue gives no label instead of a misleading one.
  EXPECT_EQ(disposition_label("disposition= disposition=gate_blocked_ffi"), std::nullopt);
  EXPECT_EQ(disposition_label("disposition=unknown disposition=gate_blocked_ffi"), std::nullopt);
  EXPECT_EQ(disposition_label("disposition=admitted_degraded disposition=gate_blocked_ffi"), "admitted_degraded");
  // The key must start the token; a longer key that merely ends in disposition= does not count.
  EXPECT_EQ(disposition_label("xdisposition=gate_blocked_ffi"), std::nullopt);
  EXPECT_EQ(disposition_label(""), std::nullopt);
}

TEST(EvidencePack, LinesLabelsAndCounts) {
  DefencePlane plane = new_defence_plane();
  (void)ingest_gated(plane, snapshot_event());
  (void)ingest_gated(plane, event(SenseOrigin::WindowsEtw, SenseMode::Native, {}, 0));
  // Each ingest leaves one gated_ingest cue, and the labels are read back out of those cue texts.
  // Changing the wording of the cue would empty this list.
  const EvidencePack p = evidence_pack(plane, std::nullopt);
  EXPECT_EQ(p.dispositionLabels, (std::vector<std::string>{"admitted_degraded", "scaffolding_native"}));
  // All four words are present although neither event needed an entitlement or a privilege, so the
  // list is not drawn from the two events alone.
  EXPECT_EQ(p.honestyTags, (std::vector<std::string>{"DEGRADED_AVAILABLE", "ENTITLEMENT_REQUIRED", "NOT_IMPLEMENTED",
                                                     "PRIVILEGE_REQUIRED"}));
  EXPECT_EQ(p.gatedIngestCueCount, 2U);
  EXPECT_EQ(p.readinessRowCount, 17U);
  EXPECT_EQ(p.honestyFixtureCount, 6U);
  EXPECT_EQ(p.timingReadiness, "PARTIAL");
  EXPECT_EQ(p.attestationDigestHex, build_attestation_digest(plane).digest_hex);
  const std::string text = evidence_pack_text(plane, std::nullopt);
  EXPECT_EQ(p.contentDigestHex, fnv1a64_hex(text));
  // Having no timing reads the same as PARTIAL, which is what lets the pack digest stay equal with
  // and without timing. Any other word does alter the text, as the next check shows.
  EXPECT_EQ(text, evidence_pack_text(plane, "PARTIAL"));
  EXPECT_NE(text, evidence_pack_text(plane, "OTHER"));
  EXPECT_NE(text.find("\nhost=windows"), std::string::npos);
  EXPECT_EQ(text.find("exported"), std::string::npos);
  // The text lists blind_sensor_degraded first although the catalogue starts with
  // degraded_tcp_elevated, so the fixtures have an order of their own here and the digest depends
  // on it.
  EXPECT_NE(text.find("\nfixtures=blind_sensor_degraded:NOT_IMPLEMENTED;degraded_tcp_elevated:DEGRADED_AVAILABLE;"),
            std::string::npos);
  EXPECT_TRUE(pack_refuses_available(p));
  EvidencePack claiming = p;
  claiming.timingReadiness = "AVAILABLE";
  EXPECT_FALSE(pack_refuses_available(claiming));
}

TEST(Seal, CountsItsCueOnceAndFreezesThePlane) {
  DefencePlane plane = new_defence_plane();
  (void)ingest_gated(plane, snapshot_event(0.9F));
  // The seal cue states the 7 cues found before it, while the returned record says 8 because it
  // counts the seal cue too. Both numbers are right for their moment.
  PlaneSeal s = seal_plane(plane);
  EXPECT_TRUE(s.sealed);
  EXPECT_EQ(s.cueCount, 8U);
  EXPECT_EQ(plane.cues.back().text, "seal cues=7 window=0 evicted_total=0 window_expired_total=0");
  EXPECT_EQ(s.summaryLine,
            "di-seal schema=velk.defence_intelligence.plane_seal.v1 sealed=true cues=8 window=0 truth=DEGRADED "
            "claims_available=false");
  // Sealing twice adds no second cue, so a caller may repeat it without changing the count.
  s = seal_plane(plane);
  EXPECT_EQ(s.cueCount, 8U);
  (void)ingest_gated(plane, snapshot_event());
  (void)correlate_window(plane, {snapshot_event()});
  // After the seal both the ledger and the window stay as they were, and the calls simply have no
  // effect on the plane.
  EXPECT_EQ(plane.cues.size(), 8U);
  EXPECT_TRUE(plane.window.empty());
}

// ---- timing, readiness, reset, tags ----

TEST(Timing, SaturatingSumAndSnapshot) {
  // UINT64_MAX - 1 plus 5 would wrap to 3; the sum stops at the maximum, so a total of stage times
  // cannot turn small.
  EXPECT_EQ(bin::sat_add(UINT64_MAX - 1, 5), UINT64_MAX);
  EXPECT_EQ(bin::sat_add(2, 3), 5U);
  const TimingSnapshot t = timing_snapshot(series(3, 0.9F));
  EXPECT_EQ(t.fixtureCount, 3U);
  EXPECT_EQ(t.readiness, "PARTIAL");
  EXPECT_EQ(t.planeTruth, "DEGRADED");
  // The real clock runs here, so only the relation between the times can be checked. The fake
  // clock in the next test gives exact values.
  EXPECT_GE(t.pipelineNs, t.ingestCorrelateNs);
  EXPECT_TRUE(timing_refuses_available(t));
  EXPECT_EQ(t.summaryLine.rfind("schema=velk.defence_intelligence.timing_snapshot.v1 host=windows fixtures=3 ", 0), 0U);
  TimingSnapshot claiming = t;
  claiming.readiness = "AVAILABLE";
  EXPECT_FALSE(timing_refuses_available(claiming));
}

TEST(Timing, EachStageIsReadFromTheMonotonicClock) {
  platform::testing::FakeClock clock;
  platform::ScopedOverride<platform::Clock> use(clock);
  // Each reading moves the clock by 1500 ms, so a stage measured by one start and one end reading
  // lasts 1500000000 ns. A further reading inside a stage would lengthen it and fail the check.
  clock.set_auto_advance(std::chrono::milliseconds(1500));
  const TimingSnapshot t = timing_snapshot(series(2, 0.9F));
  for (std::uint64_t ns : {t.constructNs, t.ingestCorrelateNs, t.evidenceSummaryNs, t.attestationNs,
                           t.threatHunterHookNs, t.securityCentreConsumerNs}) {
    EXPECT_EQ(ns, 1500000000U);
  }
  // Six stages of 1.5 s add up to 9 s, so the pipeline time is the sum of its stages.
  EXPECT_EQ(t.pipelineNs, 9000000000U);
  EXPECT_NE(t.summaryLine.find(" construct_ns=1500000000 "), std::string::npos) << t.summaryLine;
  EXPECT_NE(t.summaryLine.find(" pipeline_ns=9000000000 truth=DEGRADED readiness=PARTIAL claims_available=false"),
            std::string::npos);
}

TEST(Readiness, TwelveItemsNeverAvailable) {
  DefencePlane plane = new_defence_plane();
  UseReadiness r = use_readiness_checklist(plane);
  ASSERT_EQ(r.items.size(), 12U);
  // Items are found by index, so their order is part of the contract. This text repeats the
  // ledger's limit of 64 and must change together with it.
  EXPECT_EQ(r.items[7].detail, "FIFO oldest eviction under cap=64 policy=fifo_oldest evicted_total=0");
  EXPECT_EQ(r.items[11].detail,
            "native live subscribe blocked under Phase-3 USE \xE2\x80\x94 CREATE\xE2\x89\xA0USE; never AVAILABLE");
  EXPECT_EQ(use_readiness_status_word(r.items[11].status), "BLOCKED");
  EXPECT_EQ(use_readiness_status_word(r.items[10].status), "NOT_IMPLEMENTED");
  EXPECT_EQ(r.overallTruth, PlaneTruth::Scaffolding);
  EXPECT_EQ(r.summaryLine,
            "di-readiness schema=velk.defence_intelligence.phase3_use_readiness.v1 overall=SCAFFOLDING "
            "readiness=PARTIAL items=12 evicted_total=0 policy=fifo_oldest claims_available=false");
  // A claiming plane is reported as Scaffolding and not copied through, so the checklist stays
  // acceptable to its own guard even when the plane is not.
  plane.truth = PlaneTruth::Available;
  r = use_readiness_checklist(plane);
  EXPECT_EQ(r.overallTruth, PlaneTruth::Scaffolding);
  EXPECT_TRUE(readiness_refuses_available(r));
}

TEST(Reset, ClearsAndReportsWhatWasThere) {
  DefencePlane plane = new_defence_plane();
  (void)ingest_gated(plane, *fixture_event("degraded_tcp_elevated"));
  (void)correlate_window(plane, {snapshot_event()});
  // Reset must work on a sealed plane, being the way out of that state. The eviction count is set
  // by hand to show that the old value is reported before it is cleared.
  plane.sealed = true;
  plane.evicted_total = 3;
  const PlaneReset r = plane_reset(plane);
  // Seven cues from the ingest and one window cue make 8. The snapshot event scores 0.2, so it
  // adds no advisory.
  EXPECT_EQ(r.cuesCleared, 8U);
  EXPECT_EQ(r.windowEntriesCleared, 1U);
  EXPECT_EQ(r.priorEvictedTotal, 3U);
  EXPECT_EQ(r.priorTruth, "DEGRADED");
  EXPECT_EQ(r.planeTruth, "SCAFFOLDING");
  // The ledger is not empty afterwards: the reset leaves one cue that records what was cleared.
  EXPECT_EQ(r.cueCountAfter, 1U);
  EXPECT_FALSE(plane.sealed);
  EXPECT_EQ(plane.evicted_total, 0U);
  EXPECT_EQ(plane.cues.back().text,
            "reset cues_cleared=8 window_cleared=1 prior_evicted=3 prior_truth=DEGRADED policy=fifo_oldest");
}

TEST(MitreTags, SplitTrimAndOnce) {
  EXPECT_EQ(optional_mitre_tags("cmd-fetch, packed-elf;unknown-rule"), (std::vector<std::string>{"T1105", "T1027"}));
  EXPECT_TRUE(optional_mitre_tags("").empty());
  // A newline also separates names, the blank entries from the double comma disappear, and three
  // names still give a single tag because repeated tags are dropped.
  EXPECT_EQ(optional_mitre_tags("cmd-fetch\n cmd-fetch ;bits-transfer,,"), (std::vector<std::string>{"T1105"}));
  EXPECT_EQ(split_rule_ids(" a ,\tb\n;; c\r\n"), (std::vector<std::string>{"a", "b", "c"}));
  // Rule ids are matched with their case, like the gate's reasons.
  EXPECT_TRUE(optional_mitre_tags("CMD-FETCH").empty());
}

// ---- pipeline and regression ----

TEST(FixturePipeline, FiveEventsSixRowsPartial) {
  // Five events run through the plane while the catalogue has six entries, so the two counts must
  // not be used for one another.
  const FixturePipelineRun run = fixture_pipeline();
  EXPECT_EQ(run.pipeline.fixtureCount, 5U);
  EXPECT_EQ(run.pipeline.catalogCount, 6U);
  EXPECT_EQ(run.pipeline.windowEventCount, 5U);
  EXPECT_EQ(run.pipeline.readiness, "PARTIAL");
  EXPECT_EQ(run.timing.readiness, "PARTIAL");
  EXPECT_EQ(run.timing.fixtureCount, 5U);
  EXPECT_TRUE(run.pipeline.thBindable);
  EXPECT_TRUE(run.pipeline.scBindable);
  // The pipeline copies its time from the timing record and does not measure again, so the two
  // cannot disagree.
  EXPECT_EQ(run.pipeline.timingPipelineNs, run.timing.pipelineNs);
  ASSERT_GE(run.plane.cues.size(), 2U);
  EXPECT_EQ(run.plane.cues.back().kind, CueKind::FixturePipeline);
  // The timing cue goes in just before the pipeline cue, whose text is the finished summary line.
  EXPECT_EQ(run.plane.cues[run.plane.cues.size() - 2].kind, CueKind::TimingSnapshot);
  EXPECT_EQ(run.plane.cues.back().text, pipeline_summary_line(run.pipeline));
  EXPECT_TRUE(plane_refuses_available(run.plane));
  // Times aside, the pipeline is the same every run.
  EXPECT_EQ(fixture_pipeline().pipeline.attestationDigestHex, run.pipeline.attestationDigestHex);
}

TEST(Regression, SixConsistentRowsAndEviction) {
  DefencePlane plane = new_defence_plane();
  const MultiFixtureRegression m = multi_fixture_regression(plane);
  ASSERT_EQ(m.rows.size(), 6U);
  const std::vector<HonestyFixture> catalogue = honesty_fixtures();
  // Rows follow the catalogue's order, so a row can be matched to its fixture by index as well as
  // by id.
  for (std::size_t i = 0; i < m.rows.size(); ++i) {
    EXPECT_EQ(m.rows[i].fixtureId, catalogue[i].id);
    EXPECT_TRUE(m.rows[i].dispositionConsistent);
    EXPECT_TRUE(m.rows[i].resultRefusesAvailable);
    EXPECT_TRUE(m.rows[i].planeRefusesAvailable);
  }
  EXPECT_EQ(m.rows[5].fixtureId, "native_tcp_clean");
  EXPECT_EQ(m.rows[5].disposition, "scaffolding_native");
  EXPECT_EQ(m.rows[1].disposition, "gate_blocked_privilege");
  EXPECT_TRUE(m.allRefusedAvailable);
  EXPECT_TRUE(m.allDispositionsConsistent);
  // The stress alone pushes 72 ingests of seven cues each into a ledger of 64.
  EXPECT_GE(m.cueEvictedTotal, 72U * 7 - 64);
  EXPECT_EQ(m.readinessItemCount, 12U);
  EXPECT_TRUE(m.resetAfterHarness);
  // The harness resets the plane it was given, so whatever a caller had stored there is lost and
  // only the reset cue remains.
  EXPECT_EQ(plane.cues.size(), 1U);
  EXPECT_EQ(plane.cues.front().kind, CueKind::PlaneReset);
  // The second run uses the same plane again. An equal digest shows that the first run left
  // nothing behind that influences the result.
  EXPECT_EQ(multi_fixture_regression(plane).evidencePackDigestHex, m.evidencePackDigestHex);
}

}  // namespace
}  // namespace velk::sense
