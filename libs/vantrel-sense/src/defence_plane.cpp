// The normalised sense record, the defence plane and its cue ledger, the
// honesty guard, the capability gate and gated ingest.
#include <algorithm>
#include <cmath>
#include <span>

#include "vantrel/engine/intel.h"
#include "vantrel/sense/defence.h"

namespace velk::sense {

// Scores sense events, decides how an adapter's capability gates them, and records the results as
// cues in a bounded ledger on the plane. ingest_gated joins the steps: gate_sense_event first,
// then explain_score, then cues for the score, its tags and the gate decision. The plane is the
// shared state; its oldest cues are dropped before a new one goes in. Ledger writes lower a plane
// at Available to Scaffolding, and a degraded score or an admitted event can then turn it
// Degraded. A sealed plane still gets a gate decision, but ingest adds no cues to it.
std::string_view plane_truth_word(PlaneTruth t) {
  switch (t) {
    case PlaneTruth::Scaffolding: return "SCAFFOLDING";
    case PlaneTruth::NotImplemented: return "NOT_IMPLEMENTED";
    case PlaneTruth::Degraded: return "DEGRADED";
    case PlaneTruth::Available: return "AVAILABLE";
  }
  return "SCAFFOLDING";
}

std::string_view band_word(std::uint8_t band) {
  switch (band) {
    case 0: return "low";
    case 1: return "medium";
    default: return "high";
  }
}

namespace {

bool has_reason(const SenseEvent& e, std::string_view reason) {
  return std::find(e.reasons.begin(), e.reasons.end(), reason) != e.reasons.end();
}

}  // namespace

// Yields four to eight tags in reasons: kind, mode, origin and one score tag, then up to four for
// known event reasons. A reason the event repeats still gives one tag, while evidence keeps the
// duplicates.
ExplainableScore explain_score(const SenseEvent& event) {
  ExplainableScore s;
  s.kind = std::string(sense_kind_word(event.kind()));
  s.origin = std::string(origin_word(event.origin));
  s.mode = std::string(sense_mode_word(event.mode));
  s.evidence = event.reasons;
  s.evidence.push_back("origin=" + s.origin);
  s.evidence.push_back("mode=" + s.mode);
  s.evidence.push_back("kind=" + s.kind);

  float score = event.score;
  // The negated test catches negatives as well as NaN; a plain score < 0 would let NaN through to
  // the integer cast below.
  if (!(score >= 0.0F)) score = 0.0F;  // NaN counts as nothing seen
  if (score > 1.0F) score = 1.0F;
  s.score = score;
  // 32-bit arithmetic throughout: 1000 x 0.2345f is 234.5f, which rounds up.
  const float thousandths = std::round(1000.0F * score);
  const float limited = std::clamp(thousandths, 0.0F, 65535.0F);
  s.milli = static_cast<std::uint16_t>(std::min(static_cast<std::uint32_t>(limited), 1000U));
  // The band comes from the unrounded score, not from milli: 0.6996 gives milli 700 yet band 1,
  // because it is below 0.7.
  s.band = score < 0.3F ? 0 : score < 0.7F ? 1 : 2;

  s.reasons.push_back("corr.kind." + s.kind);
  s.reasons.push_back("corr.mode." + s.mode);
  s.reasons.push_back("corr.origin." + s.origin);
  // Reads the raw score but agrees with the band: NaN gives below_advisory with band 0, and 1.5
  // gives advisory_elevated with band 2.
  s.reasons.emplace_back(event.score >= 0.7F ? "corr.score.advisory_elevated" : "corr.score.below_advisory");
  if (has_reason(event, "DEGRADED_SNAPSHOT")) s.reasons.emplace_back("corr.reason.degraded_snapshot");
  if (has_reason(event, "PRIVILEGE_REQUIRED")) s.reasons.emplace_back("corr.honesty.privilege_required");
  if (has_reason(event, "ENTITLEMENT_REQUIRED")) s.reasons.emplace_back("corr.honesty.entitlement_required");
  if (has_reason(event, "NOT_IMPLEMENTED")) s.reasons.emplace_back("corr.honesty.not_implemented");

  s.observed_ms = event.atUnixMs;
  s.native_claim = false;
  s.advisory_only = true;
  s.claims_available = false;
  // ingest_gated and correlate_window use this value to decide whether the plane turns degraded,
  // so a native event's score does not degrade it.
  s.truth = event.mode == SenseMode::Native ? PlaneTruth::Scaffolding : PlaneTruth::Degraded;
  return s;
}

// ---- the plane and its ledger ----

std::string_view cue_kind_word(CueKind k) {
  switch (k) {
    case CueKind::SensorPlaneHealth: return "sensor_plane_health";
    case CueKind::ValidationEvidenceDigest: return "validation_evidence_digest";
    case CueKind::PerformanceSnapshot: return "performance_snapshot";
    case CueKind::BlindModeTransition: return "blind_mode_transition";
    case CueKind::OperatorAnnotation: return "operator_annotation";
    case CueKind::SenseEventNormalised: return "sense_event_normalised";
    case CueKind::CorrelationCue: return "correlation_cue";
    case CueKind::CorrelationWindow: return "correlation_window";
    case CueKind::SecurityFindingAdvisory: return "security_finding_advisory";
    case CueKind::EvidenceSummary: return "evidence_summary";
    case CueKind::AttestationDigest: return "attestation_digest";
    case CueKind::ThreatHunterConsumerHook: return "threat_hunter_consumer_hook";
    case CueKind::FixturePipeline: return "fixture_pipeline";
    case CueKind::SecurityCentreConsumerHook: return "security_centre_consumer_hook";
    case CueKind::TimingSnapshot: return "timing_snapshot";
    case CueKind::GatedIngest: return "gated_ingest";
    case CueKind::EvidencePackDigest: return "evidence_pack_digest";
    case CueKind::CueEviction: return "cue_eviction";
    case CueKind::PlaneReset: return "plane_reset";
    case CueKind::MultiFixtureRegression: return "multi_fixture_regression";
    case CueKind::ReadinessChecklist: return "readiness_checklist";
    case CueKind::WindowExpiry: return "window_expiry";
    case CueKind::PlaneSeal: return "plane_seal";
    case CueKind::ExplainableFinding: return "explainable_finding";
  }
  // Reached for a value outside the enumerators. The switch has no default, so a compiler can warn
  // when a new kind lacks a word.
  return "sensor_plane_health";
}

DefencePlane new_defence_plane() { return DefencePlane{}; }

Cue make_cue(CueKind kind, std::string text) {
  return Cue{.text = std::move(text), .schema = std::string(kCueSchema), .claims_available = false,
             .truth = PlaneTruth::Scaffolding, .kind = kind};
}

namespace {

// Clears a claim: no claim of availability survives a ledger change.
void settle_claim(DefencePlane& plane) {
  plane.claims_available = false;
  if (plane.truth == PlaneTruth::Available) plane.truth = PlaneTruth::Scaffolding;
}

// A scaffolding plane turns degraded when `degraded` holds.
void settle_degraded(DefencePlane& plane, bool degraded) {
  // Settling the claim first lets a plane at Available drop to Scaffolding and turn Degraded in
  // the same call. A plane at NotImplemented stays there.
  settle_claim(plane);
  if (plane.truth == PlaneTruth::Scaffolding && degraded) plane.truth = PlaneTruth::Degraded;
}

// Eviction, then the cue with its truth; no after-push rule.
void append_cue(DefencePlane& plane, CueKind kind, std::string text, PlaneTruth truth) {
  evict_cues_to_cap(plane);
  Cue c = make_cue(kind, std::move(text));
  c.truth = truth;
  plane.cues.push_back(std::move(c));
}

}  // namespace

// Leaves at least one free place, since callers push straight afterwards: with a cap of 4 and 4
// cues, one goes and the push restores 4. The claim is settled even when nothing is evicted.
void evict_cues_to_cap(DefencePlane& plane) {
  while (plane.cues.size() >= kCueLedgerCap) {
    // The kind must be read before pop_front destroys the cue. If several are dropped, the field
    // ends with the last one's kind.
    plane.last_evicted_kind = plane.cues.front().kind;
    plane.cues.pop_front();
    saturating_inc(plane.evicted_total);
  }
  settle_claim(plane);
}

// The given truth goes on the cue, not the plane, so a Degraded cue pushed here does not degrade
// the plane. The seal is not consulted: a sealed plane still takes cues this way.
void push_cue(DefencePlane& plane, CueKind kind, std::string text, PlaneTruth truth) {
  append_cue(plane, kind, std::move(text), truth);
  settle_claim(plane);
}

// Builds a fresh list and touches no plane. The last two statements carry NotImplemented; the
// others keep the lambda's Scaffolding default.
std::vector<Cue> reserved_statement_cues() {
  auto cue = [](CueKind kind, const char* text, PlaneTruth truth = PlaneTruth::Scaffolding) {
    Cue c = make_cue(kind, text);
    c.truth = truth;
    return c;
  };
  return {
      cue(CueKind::SensorPlaneHealth, "native sensor plane health wire reserved; fusion not live"),
      cue(CueKind::ValidationEvidenceDigest, "validation evidence digest consumer reserved; no live correlate"),
      cue(CueKind::PerformanceSnapshot, "performance snapshot consumer reserved; no live correlate"),
      cue(CueKind::TimingSnapshot,
          "DI timing snapshot PARTIAL only \xE2\x80\x94 PerformanceSnapshot-adjacent; never AVAILABLE"),
      cue(CueKind::FixturePipeline,
          "honesty fixture pipeline reserved \xE2\x80\x94 advisory e2e only; never AVAILABLE"),
      cue(CueKind::SecurityCentreConsumerHook,
          "Security Centre consumer hook reserved \xE2\x80\x94 advisory bind only; never AVAILABLE"),
      cue(CueKind::GatedIngest,
          "privilege/entitlement gated DI ingest \xE2\x80\x94 degraded admit only; never AVAILABLE"),
      cue(CueKind::EvidencePackDigest,
          "DI evidence pack export digest reserved \xE2\x80\x94 Controller-facing; never AVAILABLE"),
      cue(CueKind::CueEviction,
          "bounded FIFO cue eviction policy \xE2\x80\x94 ledger cap enforced; never AVAILABLE"),
      cue(CueKind::PlaneReset,
          "plane reset/clear semantics reserved \xE2\x80\x94 advisory bookkeeping; never AVAILABLE"),
      cue(CueKind::MultiFixtureRegression,
          "multi-fixture honesty regression harness reserved \xE2\x80\x94 advisory e2e; never AVAILABLE"),
      cue(CueKind::ReadinessChecklist, "Phase-3 USE readiness checklist documents BUILD depth; refuses AVAILABLE"),
      cue(CueKind::WindowExpiry,
          "correlation-window TTL expiry \xE2\x80\x94 Controller as_of clock; never AVAILABLE"),
      cue(CueKind::PlaneSeal, "plane seal freezes ingest/window mutation until reset; never AVAILABLE"),
      cue(CueKind::ExplainableFinding,
          "explainable finding \xE2\x80\x94 what/why/evidence/confidence/limits; never AVAILABLE"),
      cue(CueKind::BlindModeTransition, "blind-mode transition correlate not implemented", PlaneTruth::NotImplemented),
      cue(CueKind::OperatorAnnotation, "operator annotation ingest not implemented", PlaneTruth::NotImplemented),
  };
}

// One cue at Available is enough to return false. The walk covers cues still in the ledger, so
// evicted ones have no say, and window entries are not examined.
bool plane_refuses_available(const DefencePlane& plane) {
  if (plane.claims_available || plane.truth == PlaneTruth::Available) return false;
  for (const Cue& c : plane.cues) {
    if (c.claims_available || c.truth == PlaneTruth::Available) return false;
  }
  return plane.advisory_only && !plane.autonomous_action && !plane.stage3_fuse;
}

// ---- gate and gated ingest ----

std::string_view disposition_word(GateDisposition d) {
  switch (d) {
    case GateDisposition::AdmittedDegraded: return "admitted_degraded";
    case GateDisposition::GateBlockedPrivilege: return "gate_blocked_privilege";
    case GateDisposition::GateBlockedEntitlement: return "gate_blocked_entitlement";
    case GateDisposition::GateBlockedFfi: return "gate_blocked_ffi";
    case GateDisposition::GateBlockedPlatform: return "gate_blocked_platform";
    case GateDisposition::ScaffoldingNative: return "scaffolding_native";
  }
  return "gate_blocked_ffi";
}

namespace {

// DegradedPoll has no adapter, so gate_sense_event keeps its degraded defaults and leaves
// adapter_id unset for it.
std::optional<AdapterId> origin_adapter(SenseOrigin o) {
  switch (o) {
    case SenseOrigin::WindowsEtw: return AdapterId::WindowsEtw;
    case SenseOrigin::WindowsWfp: return AdapterId::WindowsWfp;
    case SenseOrigin::WindowsAmsi: return AdapterId::WindowsAmsi;
    case SenseOrigin::MacEs: return AdapterId::MacosEndpointSecurity;
    case SenseOrigin::MacNet: return AdapterId::MacosNetworkExtension;
    case SenseOrigin::DegradedPoll: return std::nullopt;
  }
  return std::nullopt;
}

// Available maps to the same gate as NotImplemented, so a capability reported as present does not
// open a native path. DegradedAvailable is the one truth that maps to OpenForSkeleton.
SessionGate gate_of_truth(CapabilityTruth t) {
  switch (t) {
    case CapabilityTruth::Available: return SessionGate::FfiNotWired;
    case CapabilityTruth::EntitlementRequired: return SessionGate::EntitlementRequired;
    case CapabilityTruth::PrivilegeRequired: return SessionGate::PrivilegeRequired;
    case CapabilityTruth::PlatformRestricted: return SessionGate::PlatformRestricted;
    case CapabilityTruth::DegradedAvailable: return SessionGate::OpenForSkeleton;
    case CapabilityTruth::NotImplemented: return SessionGate::FfiNotWired;
  }
  return SessionGate::FfiNotWired;
}

}  // namespace

// The gate and capability words come from the adapter's row, while the disposition follows the
// event's reasons first and falls back on that row. They can differ: a DegradedPoll event with
// PRIVILEGE_REQUIRED keeps the OpenForSkeleton gate word but is disposed as GateBlockedPrivilege.
GateDecision gate_sense_event(const SenseEvent& event) {
  GateDecision g;
  g.origin = std::string(origin_word(event.origin));
  g.mode = std::string(sense_mode_word(event.mode));
  CapabilityTruth truth = CapabilityTruth::DegradedAvailable;
  SessionGate gate = SessionGate::OpenForSkeleton;
  if (const auto adapter = origin_adapter(event.origin)) {
    truth = adapter_truth_row(*adapter).truth;
    gate = gate_of_truth(truth);
    g.adapter_id = std::string(adapter_word(*adapter));
  }
  g.capability_truth = std::string(truth_word(truth));
  g.gate = std::string(gate_word(gate));

  auto decide = [&](GateDisposition d, std::string_view tag) {
    g.disposition = d;
    g.honesty_tag = std::string(tag);
  };
  // The order is the precedence. Blocking reasons come before degraded ones, so an event with both
  // NOT_IMPLEMENTED and DEGRADED_SNAPSHOT is blocked, and privilege wins over entitlement.
  if (has_reason(event, "PRIVILEGE_REQUIRED")) {
    decide(GateDisposition::GateBlockedPrivilege, "PRIVILEGE_REQUIRED");
  } else if (has_reason(event, "ENTITLEMENT_REQUIRED")) {
    decide(GateDisposition::GateBlockedEntitlement, "ENTITLEMENT_REQUIRED");
  } else if (has_reason(event, "NOT_IMPLEMENTED")) {
    decide(GateDisposition::GateBlockedFfi, "NOT_IMPLEMENTED");
  } else if (event.origin == SenseOrigin::DegradedPoll || has_reason(event, "DEGRADED_AVAILABLE") ||
             has_reason(event, "DEGRADED_SNAPSHOT")) {
    decide(GateDisposition::AdmittedDegraded, "DEGRADED_AVAILABLE");
  } else {
    switch (truth) {
      // A row at Available is still not admitted; it gets the scaffolding disposition, in line
      // with gate_of_truth.
      case CapabilityTruth::Available: decide(GateDisposition::ScaffoldingNative, "NOT_IMPLEMENTED"); break;
      case CapabilityTruth::EntitlementRequired:
        decide(GateDisposition::GateBlockedEntitlement, "ENTITLEMENT_REQUIRED");
        break;
      case CapabilityTruth::PrivilegeRequired: decide(GateDisposition::GateBlockedPrivilege, "PRIVILEGE_REQUIRED"); break;
      case CapabilityTruth::PlatformRestricted: decide(GateDisposition::GateBlockedPlatform, "NOT_IMPLEMENTED"); break;
      case CapabilityTruth::DegradedAvailable: decide(GateDisposition::AdmittedDegraded, "DEGRADED_AVAILABLE"); break;
      case CapabilityTruth::NotImplemented:
        decide(event.mode == SenseMode::Native ? GateDisposition::ScaffoldingNative : GateDisposition::GateBlockedFfi,
               "NOT_IMPLEMENTED");
        break;
    }
  }
  // These flags do not depend on the disposition. admits_degraded_normalise stays true for a
  // blocked event, which matches ingest_gated scoring and recording blocked events too.
  g.admits_degraded_normalise = true;
  g.admits_native_claim = false;
  g.claims_available = false;
  g.advisory_only = true;
  return g;
}

// Adds six to ten cues to an unsealed plane: one for the score, one per tag and one for the gate.
// Blocked events are recorded like admitted ones. plane.window is not touched; correlate_window
// fills it.
GatedIngestRecord ingest_gated(DefencePlane& plane, const SenseEvent& event) {
  GatedIngestRecord r;
  r.gate = gate_sense_event(event);
  // The gate is already filled in here but normalised is empty, so callers must test normalised
  // before reading a score.
  if (plane.sealed) return r;

  ExplainableScore s = explain_score(event);
  append_cue(plane, CueKind::SenseEventNormalised,
             "schema=" + s.normalised_schema + " kind=" + s.kind + " origin=" + s.origin + " mode=" + s.mode +
                 " milli=" + std::to_string(s.milli) + " band=" + std::string(band_word(s.band)) +
                 " tags=" + std::to_string(s.reasons.size()) + " truth=" + std::string(plane_truth_word(s.truth)) +
                 " advisory_only=true claims_available=false",
             s.truth);
  for (const std::string& tag : s.reasons) append_cue(plane, CueKind::CorrelationCue, tag, s.truth);
  // Score and admission can each degrade the plane. A non-native event blocked by privilege does
  // so here; a native one admitted for DEGRADED_SNAPSHOT has a Scaffolding score and does so in
  // the second call.
  settle_degraded(plane, s.truth == PlaneTruth::Degraded);

  const GateDecision& g = r.gate;
  const bool admitted = g.disposition == GateDisposition::AdmittedDegraded;
  // The admits_ and claims_ words in this text are literals that mirror the constant flags from
  // gate_sense_event, so the two must change together. An unset adapter_id is written as
  // degraded_poll.
  append_cue(plane, CueKind::GatedIngest,
             "schema=" + g.schema + " origin=" + g.origin + " adapter=" + g.adapter_id.value_or("degraded_poll") +
                 " truth=" + g.capability_truth + " gate=" + g.gate +
                 " disposition=" + std::string(disposition_word(g.disposition)) + " honesty=" + g.honesty_tag +
                 " mode=" + g.mode + " admits_degraded=true admits_native=false claims_available=false",
             admitted ? PlaneTruth::Degraded : PlaneTruth::Scaffolding);
  settle_degraded(plane, admitted);
  // Moved last, because the cue text, the tag loop and the first settle_degraded call read s.
  r.normalised = std::move(s);
  return r;
}

// A record from a sealed plane has no score and is judged on its own flags and its gate. The plane
// itself is checked separately by plane_refuses_available.
bool result_refuses_available(const GatedIngestRecord& r) {
  if (r.claims_available || !r.advisory_only || r.autonomous_action || r.stage3_fuse) return false;
  if (r.gate.admits_native_claim || r.gate.claims_available || !r.gate.advisory_only) return false;
  if (r.normalised) {
    const ExplainableScore& s = *r.normalised;
    if (!s.advisory_only || s.claims_available || s.native_claim || s.truth == PlaneTruth::Available) return false;
  }
  return true;
}

// ingest_gated does not write these two tag fields. This call replaces both from the event's raw
// reasons, so it also works on a sealed plane's record.
void fill_ingest_tags(GatedIngestRecord& r, const SenseEvent& event) {
  r.optional_mitre_tags = engine::heuristic_rule_catalogue(event.reasons);
  std::string joined;
  for (std::size_t i = 0; i < event.reasons.size(); ++i) {
    // The newline keeps the end of one reason from running into the start of the next: ab and cd
    // are scanned as ab, newline, cd.
    if (i != 0) joined += '\n';
    joined += event.reasons[i];
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(joined.data());
  r.optional_stave_tags =
      engine::match_intel_tells(std::span<const std::uint8_t>(bytes, joined.size()), engine::builtin_intel_tells());
}

}  // namespace velk::sense
