// The evidence pack and the seal, the timing snapshot, the use readiness
// checklist, the reset, the optional ATT&CK tags, the fixture pipeline and
// the multi-fixture regression.
#include <algorithm>
#include <chrono>

#include <velk/platform/clock.h>

#include "support/clock.h"
#include "vantrel/engine/intel.h"
#include "vantrel/sense/defence.h"
#include "velk/base/bytes.h"
#include "velk/base/text.h"

namespace velk::sense {

namespace {

std::string num(std::uint64_t v) { return std::to_string(v); }
std::string_view yes_no(bool b) { return b ? "true" : "false"; }

// The separator goes before each item but the first, so there is none at either end; an empty list
// gives an empty string and a single item comes back unchanged.
std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += sep;
    out += items[i];
  }
  return out;
}

// std::unique drops only neighbouring equals, so the sort has to come first. The list is taken by
// value, which leaves the caller's copy in its old order.
std::vector<std::string> sorted_unique(std::vector<std::string> items) {
  std::sort(items.begin(), items.end());
  items.erase(std::unique(items.begin(), items.end()), items.end());
  return items;
}

}  // namespace

// ---- evidence pack ----

std::string evidence_pack_text(const DefencePlane& plane, std::optional<std::string_view> timing_readiness) {
  // Sorted but not deduplicated: the order in which cues were pushed does not affect this line,
  // while a second cue of the same kind does, because its word appears twice.
  std::vector<std::string> kinds;
  for (const Cue& c : plane.cues) kinds.emplace_back(cue_kind_word(c.kind));
  std::sort(kinds.begin(), kinds.end());
  std::vector<std::string> readiness;
  // These rows take nothing from the plane, so they read the same whichever plane is packed.
  for (const Cue& c : reserved_statement_cues()) {
    readiness.push_back(std::string(cue_kind_word(c.kind)) + ":" + std::string(plane_truth_word(c.truth)));
  }
  std::sort(readiness.begin(), readiness.end());
  std::vector<std::string> fixtures;
  for (const HonestyFixture& f : honesty_fixtures()) fixtures.push_back(f.id + ":" + f.honestyTag);
  std::sort(fixtures.begin(), fixtures.end());

  // The hash in evidence_pack covers this text byte for byte. Renaming a key, moving a line or
  // changing a separator gives another digest for the same plane. A missing timing word is written
  // as PARTIAL, the same fallback the pack's own field uses.
  const std::vector<std::string> lines = {
      "schema=velk.defence_intelligence.evidence_pack_digest.v1",
      "plane_schema=" + plane.plane_schema,
      "plane_truth=" + std::string(plane_truth_word(plane.truth)),
      "advisory_only=" + std::string(yes_no(plane.advisory_only)),
      "autonomous_action=" + std::string(yes_no(plane.autonomous_action)),
      "stage3_fuse=" + std::string(yes_no(plane.stage3_fuse)),
      "claims_available=" + std::string(yes_no(plane.claims_available)),
      "window_events=" + num(plane.window.size()),
      "cues=" + joined(kinds, ","),
      "readiness=" + joined(readiness, ";"),
      "fixtures=" + joined(fixtures, ";"),
      "attestation=" + build_attestation_digest(plane).digest_hex,
      "timing_readiness=" + std::string(timing_readiness.value_or("PARTIAL")),
      "host=" + std::string(kHostPlatform),
  };
  return joined(lines, "\n");
}

EvidencePack evidence_pack(const DefencePlane& plane, std::optional<std::string_view> timing_readiness) {
  EvidencePack p;
  // Both digests are taken before the pack is filled in. The export time set further down is not
  // part of the hashed text, so exporting later does not by itself alter the content digest.
  p.contentDigestHex = fnv1a64_hex(evidence_pack_text(plane, timing_readiness));
  p.attestationDigestHex = build_attestation_digest(plane).digest_hex;
  std::vector<std::string> labels;
  for (const Cue& c : plane.cues) {
    // The kind is tested before the text because other cues also carry a "disposition=" word, such
    // as those multi_fixture_regression pushes. Without this test they would be counted as ingests
    // and add labels.
    if (c.kind != CueKind::GatedIngest) continue;
    saturating_inc(p.gatedIngestCueCount);
    // A cue without a recognised label still counts. Three ingest cues, two sharing a label and
    // one with none, give a count of 3 and one label after deduplication.
    if (auto label = disposition_label(c.text)) labels.push_back(std::move(*label));
  }
  p.dispositionLabels = sorted_unique(std::move(labels));
  std::vector<std::string> tags;
  // Kept in a variable because it is used twice: the tags are deduplicated, while the fixture
  // count below is of all rows, so the count can exceed the number of tags.
  const std::vector<HonestyFixture> fixtures = honesty_fixtures();
  for (const HonestyFixture& f : fixtures) tags.push_back(f.honestyTag);
  p.honestyTags = sorted_unique(std::move(tags));
  p.planeTruth = std::string(plane_truth_word(plane.truth));
  p.cueCount = plane.cues.size();
  p.windowEventCount = plane.window.size();
  p.readinessRowCount = reserved_statement_cues().size();
  p.honestyFixtureCount = fixtures.size();
  p.exportedAtUnixMs = velk::unix_now_ms();
  p.timingReadiness = std::string(timing_readiness.value_or("PARTIAL"));
  // Built last because it reads the fields set above. The closing claims_available=false is fixed
  // text and is not read from the pack.
  p.summaryLine = "di-pack schema=" + p.schema + " host=" + p.hostPlatform + " digest=" + p.contentDigestHex +
                  " plane_truth=" + p.planeTruth + " cues=" + num(p.cueCount) + " window=" + num(p.windowEventCount) +
                  " readiness_rows=" + num(p.readinessRowCount) + " fixtures=" + num(p.honestyFixtureCount) +
                  " attestation=" + p.attestationDigestHex + " timing=" + p.timingReadiness +
                  " gated_cues=" + num(p.gatedIngestCueCount) + " claims_available=false";
  return p;
}

bool pack_refuses_available(const EvidencePack& p) {
  // One failing condition is enough for false. The readiness test rejects just the exact word
  // AVAILABLE, so PARTIAL or another word passes.
  return !p.claimsAvailable && p.advisoryOnly && !p.autonomousAction && !p.stage3Fuse &&
         p.timingReadiness != "AVAILABLE";
}

std::optional<std::string> disposition_label(std::string_view cue_text) {
  static constexpr std::string_view kPrefix = "disposition=";
  // The first piece with the prefix decides the result. If its word is not recognised the function
  // returns nothing at once, even when a later piece would match.
  for (std::string_view piece : split_unicode_white_space(cue_text)) {
    if (piece.size() < kPrefix.size() || !piece.starts_with(kPrefix)) continue;
    const std::string_view rest = piece.substr(kPrefix.size());
    // The word after the prefix must equal one of these in full. A disposition missing from this
    // list gets no label, so its cues would be counted in the pack but not named.
    for (GateDisposition d : {GateDisposition::AdmittedDegraded, GateDisposition::GateBlockedPrivilege,
                              GateDisposition::GateBlockedEntitlement, GateDisposition::GateBlockedFfi,
                              GateDisposition::GateBlockedPlatform, GateDisposition::ScaffoldingNative}) {
      if (rest == disposition_word(d)) return std::string(rest);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// ---- seal ----

PlaneSeal seal_plane(DefencePlane& plane) {
  // Guards against a second seal cue: sealing again adds nothing to the ledger, but still returns
  // a fresh summary of the plane as it now stands.
  if (!plane.sealed) {
    // The text is put together before the cue is pushed, so its cue count leaves out the seal
    // itself. With 5 cues it says cues=5, whereas the returned cueCount is 6 if the push evicts
    // nothing.
    push_cue(plane, CueKind::PlaneSeal,
             "seal cues=" + num(plane.cues.size()) + " window=" + num(plane.window.size()) +
                 " evicted_total=" + num(plane.evicted_total) +
                 " window_expired_total=" + num(plane.window_expired_total));
    plane.sealed = true;
  }
  // Runs on each call, including for a plane sealed earlier, so a claim or an Available truth set
  // since then is taken back. Other truth values stay as they are.
  plane.claims_available = false;
  if (plane.truth == PlaneTruth::Available) plane.truth = PlaneTruth::Scaffolding;
  PlaneSeal s;
  s.sealed = true;
  s.cueCount = plane.cues.size();
  s.windowEventCount = plane.window.size();
  s.cueEvictedTotal = plane.evicted_total;
  s.windowExpiredTotal = plane.window_expired_total;
  s.planeTruth = std::string(plane_truth_word(plane.truth));
  s.summaryLine = "di-seal schema=" + s.schema + " sealed=" + std::string(yes_no(s.sealed)) + " cues=" +
                  num(s.cueCount) + " window=" + num(s.windowEventCount) + " truth=" + s.planeTruth +
                  " claims_available=false";
  return s;
}

// ---- timing snapshot ----


std::string timing_summary_line(const TimingSnapshot& t) {
  // The readiness and claims words at the end are constants; changing those fields in the snapshot
  // does not change this line.
  return "schema=" + t.schema + " host=" + t.hostPlatform + " fixtures=" + num(t.fixtureCount) +
         " construct_ns=" + num(t.constructNs) + " ingest_correlate_ns=" + num(t.ingestCorrelateNs) +
         " evidence_summary_ns=" + num(t.evidenceSummaryNs) + " attestation_ns=" + num(t.attestationNs) +
         " th_ns=" + num(t.threatHunterHookNs) + " sc_ns=" + num(t.securityCentreConsumerNs) +
         " pipeline_ns=" + num(t.pipelineNs) + " truth=" + t.planeTruth + " readiness=PARTIAL claims_available=false";
}

namespace {

// Nanoseconds the call of `f` takes on the monotonic clock.
template <class F>
std::uint64_t timed_ns(F&& f) {
  // The monotonic clock is used because wall time can be set back or forward while the call runs.
  const auto& clock = platform::clock();
  const auto start = clock.monotonic_now();
  f();
  const auto elapsed = clock.monotonic_now() - start;
  // Whole seconds and the remainder are converted apart so the multiplication can be checked for
  // overflow. An elapsed 2.5 s becomes 2 and 500000000, which add up to 2500000000.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto rest = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
  // Both parts need testing: the cast truncates towards zero, so -0.5 s gives 0 seconds and only
  // the remainder is negative. A negative span is reported as 0.
  if (seconds.count() < 0 || rest.count() < 0) return 0;
  const auto whole = static_cast<std::uint64_t>(seconds.count());
  // The largest whole second count that fits is 18446744073. Adding the remainder to that product
  // can still pass the limit, hence the saturating add below.
  if (whole > UINT64_MAX / 1000000000ULL) return UINT64_MAX;
  return bin::sat_add(whole * 1000000000ULL, static_cast<std::uint64_t>(rest.count()));
}

}  // namespace

// Runs the stages in a fixed order on one plane, each seeing the cues and window left by those
// before it. The caller's plane keeps the final state; results needed later are stored in the
// returned struct by the lambdas.
TimedStages run_timed_stages(DefencePlane& plane, const std::vector<SenseEvent>& events) {
  TimedStages out;
  TimingSnapshot& t = out.timing;
  // Replaces whatever the caller's plane held, so nothing from before the run reaches the later
  // stages.
  t.constructNs = timed_ns([&] { plane = new_defence_plane(); });
  t.ingestCorrelateNs = timed_ns([&] { out.window = correlate_window(plane, events); });
  // The summary itself is discarded; it is computed so that its cost is part of the measured time.
  t.evidenceSummaryNs = timed_ns([&] {
    push_evidence_summary_cue(plane);
    (void)summarise_evidence(plane);
  });
  // The cue is pushed before the digest is built, so the digest is taken from a plane that already
  // went through that push. Swapping the two could change the result.
  t.attestationNs = timed_ns([&] {
    push_attestation_cue(plane);
    out.attestation = build_attestation_digest(plane);
  });
  t.threatHunterHookNs = timed_ns([&] {
    push_threat_hunter_cue(plane);
    out.threat_hunter = bind_threat_hunter(plane);
  });
  t.securityCentreConsumerNs = timed_ns([&] {
    push_security_centre_cue(plane);
    out.security_centre = bind_security_centre(plane);
  });
  // The pipeline time is the sum of the six stages, not a span measured from start to end, so work
  // between stages is left out. Stages of 10, 20, 5, 5, 3 and 2 ns give 45.
  std::uint64_t sum = 0;
  for (std::uint64_t ns : {t.constructNs, t.ingestCorrelateNs, t.evidenceSummaryNs, t.attestationNs,
                           t.threatHunterHookNs, t.securityCentreConsumerNs}) {
    sum = bin::sat_add(sum, ns);
  }
  t.pipelineNs = sum;
  t.fixtureCount = events.size();
  t.planeTruth = std::string(plane_truth_word(plane.truth));
  t.capturedAtUnixMs = velk::unix_now_ms();
  // Has to follow the assignments above, since the line is formatted from those fields.
  t.summaryLine = timing_summary_line(t);
  return out;
}

// Works on a local plane that is dropped on return, so callers get the timings without any plane
// of theirs being touched.
TimingSnapshot timing_snapshot(const std::vector<SenseEvent>& events) {
  DefencePlane plane;
  return run_timed_stages(plane, events).timing;
}

bool timing_refuses_available(const TimingSnapshot& t) {
  // Stricter than the pack's check: readiness must be exactly PARTIAL here, not merely something
  // other than AVAILABLE.
  return !t.claimsAvailable && t.advisoryOnly && !t.autonomousAction && !t.stage3Fuse && t.readiness == "PARTIAL";
}

// ---- use readiness ----

std::string_view use_readiness_status_word(UseReadinessStatus s) {
  switch (s) {
    case UseReadinessStatus::Scaffolding: return "SCAFFOLDING";
    case UseReadinessStatus::Partial: return "PARTIAL";
    case UseReadinessStatus::NotImplemented: return "NOT_IMPLEMENTED";
    case UseReadinessStatus::Blocked: return "BLOCKED";
  }
  // Reached only for a value outside the named statuses, such as one cast from an integer.
  return "PARTIAL";
}

// Ids and statuses are fixed in the code and do not react to the plane. What the plane supplies is
// the eviction policy, the evicted total and the overall truth.
UseReadiness use_readiness_checklist(const DefencePlane& plane) {
  using S = UseReadinessStatus;
  auto item = [](const char* id, S status, std::string detail) {
    return UseReadinessItem{.detail = std::move(detail), .id = id, .status = status};
  };
  UseReadiness r;
  r.items = {
      item("scaffolding_plane", S::Scaffolding, "DI plane scaffolding admitted under CVG-16 nine-path; never AVAILABLE"),
      item("sense_normalisation", S::Partial, "SenseEvent normalisation + explainable scores advisory-only"),
      item("correlation_window", S::Partial, "bounded correlation window + SF advisories; no persist"),
      item("attestation_digest", S::Partial, "attestation digest over honesty/evidence state; never AVAILABLE"),
      item("fixture_pipeline", S::Partial, "honesty fixture pipeline + PARTIAL timing; never AVAILABLE"),
      item("gated_ingest", S::Partial, "privilege/entitlement gated ingest \xE2\x80\x94 degraded admit only"),
      item("evidence_pack_digest", S::Partial, "Controller-facing evidence pack digest; never AVAILABLE"),
      item("cue_eviction_policy", S::Partial,
           "FIFO oldest eviction under cap=" + num(kCueLedgerCap) + " policy=" + plane.eviction_policy +
               " evicted_total=" + num(plane.evicted_total)),
      item("plane_reset_clear", S::Partial, "clear_cues / clear_correlation_window / reset_plane semantics admitted"),
      item("multi_fixture_regression", S::Partial, "multi-fixture honesty regression harness admitted; never AVAILABLE"),
      item("blind_mode_correlate", S::NotImplemented, "blind-mode transition correlate not implemented"),
      item("native_live_subscribe", S::Blocked,
           "native live subscribe blocked under Phase-3 USE \xE2\x80\x94 CREATE\xE2\x89\xA0USE; never AVAILABLE"),
  };
  // Available is lowered to Scaffolding in the report only; the plane is const here and keeps its
  // own value, unlike in seal_plane.
  r.overallTruth = plane.truth == PlaneTruth::Available ? PlaneTruth::Scaffolding : plane.truth;
  r.cueEvictionPolicy = plane.eviction_policy;
  r.cueEvictedTotal = plane.evicted_total;
  r.summaryLine = "di-readiness schema=" + r.schema + " overall=" + std::string(plane_truth_word(r.overallTruth)) +
                  " readiness=PARTIAL items=" + num(r.items.size()) + " evicted_total=" + num(plane.evicted_total) +
                  " policy=" + plane.eviction_policy + " claims_available=false";
  return r;
}

bool readiness_refuses_available(const UseReadiness& r) {
  // Checks both the truth value and the readiness word, because either one alone could claim
  // availability.
  return !r.claimsAvailable && r.advisoryOnly && !r.autonomousAction && !r.stage3Fuse &&
         r.overallTruth != PlaneTruth::Available && r.readiness != "AVAILABLE";
}

// ---- reset ----

PlaneReset plane_reset(DefencePlane& plane) {
  PlaneReset r;
  // These values must be read before the plane is replaced below, as the old counts and truth are
  // gone afterwards.
  r.cuesCleared = plane.cues.size();
  r.windowEntriesCleared = plane.window.size();
  r.priorEvictedTotal = plane.evicted_total;
  r.priorTruth = std::string(plane_truth_word(plane.truth));
  plane = new_defence_plane();
  // Pushed after the replacement, so the fresh ledger carries a record of what was cleared. Pushed
  // earlier, it would be wiped along with the rest. cueCountAfter is read later and therefore
  // includes it.
  push_cue(plane, CueKind::PlaneReset,
           "reset cues_cleared=" + num(r.cuesCleared) + " window_cleared=" + num(r.windowEntriesCleared) +
               " prior_evicted=" + num(r.priorEvictedTotal) + " prior_truth=" + r.priorTruth +
               " policy=" + std::string(kEvictionPolicy));
  r.planeTruth = std::string(plane_truth_word(plane.truth));
  r.cueCountAfter = plane.cues.size();
  r.summaryLine = "di-reset schema=" + r.schema + " cues_cleared=" + num(r.cuesCleared) +
                  " window_cleared=" + num(r.windowEntriesCleared) + " prior_evicted=" + num(r.priorEvictedTotal) +
                  " prior_truth=" + r.priorTruth + " after_truth=" + r.planeTruth +
                  " after_cues=" + num(r.cueCountAfter) + " claims_available=false";
  return r;
}

// ---- ATT&CK tags ----

std::vector<std::string> split_rule_ids(std::string_view rules) {
  std::vector<std::string> out;
  std::size_t from = 0;
  // The loop goes one step past the last character so the final piece is closed without a trailing
  // separator. The size test comes first in the condition below, which keeps that extra step from
  // reading out of range.
  for (std::size_t i = 0; i <= rules.size(); ++i) {
    if (i < rules.size() && rules[i] != ',' && rules[i] != ';' && rules[i] != '\n') continue;
    const std::string_view piece = trim_white_space(rules.substr(from, i - from));
    // Pieces that are empty after trimming are dropped: "a, b;;c" gives a, b and c, and an empty
    // input gives an empty list. Order and duplicates are kept.
    if (!piece.empty()) out.emplace_back(piece);
    from = i + 1;
  }
  return out;
}

std::vector<std::string> optional_mitre_tags(std::string_view rules) {
  return engine::heuristic_rule_catalogue(split_rule_ids(rules));
}

// ---- fixture pipeline ----

std::string pipeline_summary_line(const FixturePipeline& p) {
  return "schema=" + p.schema + " fixtures=" + num(p.fixtureCount) + " catalog=" + num(p.catalogCount) +
         " window_events=" + num(p.windowEventCount) + " elevated=" + num(p.elevatedCount) +
         " advisories=" + num(p.advisoryCount) + " digest=" + p.attestationDigestHex +
         " th=" + std::string(yes_no(p.thBindable)) + " sc=" + std::string(yes_no(p.scBindable)) +
         " truth=" + p.planeTruth + " readiness=" + p.readiness + " pipeline_ns=" + num(p.timingPipelineNs) +
         " hint=" + p.consumerHint + " advisory_only=true claims_available=false";
}

FixturePipelineRun fixture_pipeline() {
  std::vector<SenseEvent> events = default_fixture_events();
  // Overwrites the event times with fixed ones 250 ms apart, so the third event sits 500 ms after
  // the epoch. The correlation window then gets the same times on each run, whatever the current
  // time.
  for (std::size_t i = 0; i < events.size(); ++i) events[i].atUnixMs = kPipelineEpochMs + 250 * static_cast<std::uint64_t>(i);
  FixturePipelineRun run;
  // A reference into the result, so filling p fills run.pipeline directly.
  FixturePipeline& p = run.pipeline;
  p.catalogCount = honesty_fixtures().size();
  p.fixtureCount = events.size();
  TimedStages stages = run_timed_stages(run.plane, events);
  // Copies of the stage results were taken before this push, so the digest and counts below do not
  // reflect the timing cue.
  push_cue(run.plane, CueKind::TimingSnapshot, stages.timing.summaryLine);
  p.windowEventCount = stages.window.event_count;
  p.elevatedCount = stages.window.elevated_count;
  p.advisoryCount = stages.window.advisories.size();
  p.attestationDigestHex = stages.attestation.digest_hex;
  p.thBindable = stages.threat_hunter.bindable_advisory;
  p.scBindable = stages.security_centre.bindable_advisory;
  p.planeTruth = std::string(plane_truth_word(run.plane.truth));
  p.timingPipelineNs = stages.timing.pipelineNs;
  // Pushed once the fields are set, because the cue text is formatted from them.
  push_cue(run.plane, CueKind::FixturePipeline, pipeline_summary_line(p));
  // Moved only now, after the summary line and the pipeline time have been read from it.
  run.timing = std::move(stages.timing);
  return run;
}

// ---- multi-fixture regression ----

MultiFixtureRegression multi_fixture_regression(DefencePlane& plane) {
  MultiFixtureRegression m;
  // The caller's plane is discarded at the start, so earlier cues and evictions cannot affect the
  // rows or the evicted total.
  plane = new_defence_plane();
  for (const HonestyFixture& row : honesty_fixtures()) {
    const std::optional<SenseEvent> event = fixture_event(row.id);
    if (!event) continue;  // every catalogue id names a fixture event
    // The gate is evaluated once on its own and once inside the ingest. The row compares the two
    // decisions, so a difference between the paths shows up as inconsistent.
    const GateDecision gate = gate_sense_event(*event);
    const GatedIngestRecord ingest = ingest_gated(plane, *event);
    RegressionRow r;
    r.fixtureId = row.id;
    r.honestyTag = row.honestyTag;
    r.disposition = std::string(disposition_word(ingest.gate.disposition));
    r.gateEvaluateDisposition = std::string(disposition_word(gate.disposition));
    // Honesty tags are compared as well, so a row can be inconsistent even when its two
    // disposition words are equal.
    r.dispositionConsistent =
        ingest.gate.disposition == gate.disposition && ingest.gate.honesty_tag == gate.honesty_tag;
    r.resultRefusesAvailable = result_refuses_available(ingest);
    // Checked after each ingest, so the row holds the plane's answer at that moment; a final check
    // on the whole plane follows after the loop.
    r.planeRefusesAvailable = plane_refuses_available(plane);
    push_cue(plane, CueKind::MultiFixtureRegression,
             "fixture=" + r.fixtureId + " honesty=" + r.honestyTag + " disposition=" + r.disposition +
                 " consistent=" + std::string(yes_no(r.dispositionConsistent)));
    m.rows.push_back(std::move(r));
  }
  const SenseEvent stress = *fixture_event("degraded_tcp_elevated");
  // Ingests one and the same event over and over to load the ledger; the evictions this causes are
  // reported through the evicted total.
  for (std::size_t i = 0; i < kRegressionStressIngests; ++i) (void)ingest_gated(plane, stress);
  push_evidence_summary_cue(plane);
  push_attestation_cue(plane);
  // With no timing word given, the pack says PARTIAL, which its refusal check accepts. The pack is
  // built before its own cue is pushed, so its counts leave that cue out.
  const EvidencePack pack = evidence_pack(plane, std::nullopt);
  push_evidence_pack_cue(plane, pack.summaryLine);
  const UseReadiness readiness = use_readiness_checklist(plane);
  push_cue(plane, CueKind::ReadinessChecklist, readiness.summaryLine);

  // std::all_of is true for an empty list, so with no rows the verdict would rest on the pack,
  // readiness and plane checks alone.
  const bool rows_refuse = std::all_of(m.rows.begin(), m.rows.end(), [](const RegressionRow& r) {
    return r.resultRefusesAvailable && r.planeRefusesAvailable;
  });
  m.allRefusedAvailable = rows_refuse && pack_refuses_available(pack) && readiness_refuses_available(readiness) &&
                          plane_refuses_available(plane);
  m.allDispositionsConsistent =
      std::all_of(m.rows.begin(), m.rows.end(), [](const RegressionRow& r) { return r.dispositionConsistent; });
  // Must come after the checks on the plane, which it replaces. The pack and checklist are
  // separate values and stay usable. The evicted total is taken from the reset record because the
  // plane's own counter has started afresh.
  const PlaneReset reset = plane_reset(plane);
  m.cueEvictedTotal = reset.priorEvictedTotal;
  // Counts the rows that ran, so a catalogue row skipped for want of an event is not included.
  m.fixtureCount = m.rows.size();
  m.evidencePackDigestHex = pack.contentDigestHex;
  m.readinessItemCount = readiness.items.size();
  m.resetAfterHarness = true;
  m.summaryLine = "di-regression schema=" + m.schema + " fixtures=" + num(m.fixtureCount) +
                  " refused=" + std::string(yes_no(m.allRefusedAvailable)) +
                  " consistent=" + std::string(yes_no(m.allDispositionsConsistent)) +
                  " pack=" + m.evidencePackDigestHex + " readiness_items=" + num(m.readinessItemCount) +
                  " evicted=" + num(m.cueEvictedTotal) + " policy=fifo_oldest reset=true claims_available=false";
  return m;
}

}  // namespace velk::sense
