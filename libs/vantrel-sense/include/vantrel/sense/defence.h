// The advisory-only defence-intelligence layer over sense events: the
// normalised sense record and its explainable score, the defence plane with
// its bounded cue ledger and honesty guard, the capability gate and gated
// ingest, the correlation window and its expiry, the evidence summary,
// attestation digest and consumer bindings, the explainable finding, the
// evidence pack and the seal, the timing snapshot, the use readiness
// checklist, the reset, the optional ATT&CK tags, the fixture pipeline and
// the multi-fixture regression.
//
// Nothing here acts or persists: every record states that it is advisory
// only and claims no capability, and a plane lives for one command.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/sense/plane.h"
#include "vantrel/sense/queue.h"

namespace velk::sense {

// ---- normalised sense and explainable score ----

enum class PlaneTruth : std::uint8_t { Scaffolding, NotImplemented, Degraded, Available };
std::string_view plane_truth_word(PlaneTruth t);

inline constexpr std::string_view kExplainableScoreSchema = "velk.defence_intelligence.explainable_score.v1";
inline constexpr std::string_view kNormalisedSenseSchema = "velk.defence_intelligence.normalised_sense.v1";

struct ExplainableScore {
  std::vector<std::string> evidence;
  std::string schema = std::string(kExplainableScoreSchema);
  float score = 0.0F;
  std::uint16_t milli = 0;
  bool native_claim = false;
  std::uint8_t band = 0;  // 0 low, 1 medium, 2 high
  std::vector<std::string> reasons;
  std::string normalised_schema = std::string(kNormalisedSenseSchema);
  std::string kind;
  std::string origin;
  std::string mode;
  std::uint64_t observed_ms = 0;
  bool advisory_only = true;
  bool claims_available = false;
  PlaneTruth truth = PlaneTruth::Scaffolding;
};

std::string_view band_word(std::uint8_t band);
ExplainableScore explain_score(const SenseEvent& event);

// ---- the defence plane and its cue ledger ----

enum class CueKind : std::uint8_t {
  SensorPlaneHealth,
  ValidationEvidenceDigest,
  PerformanceSnapshot,
  BlindModeTransition,
  OperatorAnnotation,
  SenseEventNormalised,
  CorrelationCue,
  CorrelationWindow,
  SecurityFindingAdvisory,
  EvidenceSummary,
  AttestationDigest,
  ThreatHunterConsumerHook,
  FixturePipeline,
  SecurityCentreConsumerHook,
  TimingSnapshot,
  GatedIngest,
  EvidencePackDigest,
  CueEviction,
  PlaneReset,
  MultiFixtureRegression,
  ReadinessChecklist,
  WindowExpiry,
  PlaneSeal,
  ExplainableFinding,
};
std::string_view cue_kind_word(CueKind k);

inline constexpr std::string_view kCueSchema = "velk.defence_intelligence.cue.v1";
inline constexpr std::size_t kCueLedgerCap = 64;
inline constexpr std::uint64_t kWindowMs = 60000;
inline constexpr std::uint64_t kWindowCap = 16;
inline constexpr std::string_view kEvictionPolicy = "fifo_oldest";

struct Cue {
  std::string text;
  std::string schema = std::string(kCueSchema);
  bool claims_available = false;
  PlaneTruth truth = PlaneTruth::Scaffolding;
  CueKind kind = CueKind::SensorPlaneHealth;
};

struct WindowEntry {
  ExplainableScore score;
  std::uint64_t shared_tag_count = 0;
};

struct DefencePlane {
  std::deque<Cue> cues;
  std::vector<WindowEntry> window;
  std::string window_schema = "velk.defence_intelligence.correlation_window.v1";
  std::uint64_t window_ms = kWindowMs;
  std::uint64_t window_cap = kWindowCap;
  std::string plane_schema = "velk.defence_intelligence.plane.v1";
  std::string eviction_policy = std::string(kEvictionPolicy);
  std::uint64_t evicted_total = 0;
  std::optional<CueKind> last_evicted_kind;
  std::uint64_t window_expired_total = 0;
  bool advisory_only = true;
  bool autonomous_action = false;
  bool stage3_fuse = false;
  bool claims_available = false;
  bool sealed = false;
  PlaneTruth truth = PlaneTruth::Scaffolding;
};

DefencePlane new_defence_plane();
Cue make_cue(CueKind kind, std::string text);
// Drops the oldest cues until fewer than 64 remain, then clears a claim.
void evict_cues_to_cap(DefencePlane& plane);
// Eviction, the cue (truth SCAFFOLDING unless given), then the after-push rule.
void push_cue(DefencePlane& plane, CueKind kind, std::string text, PlaneTruth truth = PlaneTruth::Scaffolding);
// The 17 statements of what is reserved and not live.
std::vector<Cue> reserved_statement_cues();
// The honesty guard: true when the plane claims nothing and acts on nothing.
bool plane_refuses_available(const DefencePlane& plane);

// ---- gate and gated ingest ----

enum class GateDisposition : std::uint8_t {
  AdmittedDegraded,
  GateBlockedPrivilege,
  GateBlockedEntitlement,
  GateBlockedFfi,
  GateBlockedPlatform,
  ScaffoldingNative,
};
std::string_view disposition_word(GateDisposition d);
inline constexpr std::string_view kGatedIngestSchema = "velk.defence_intelligence.gated_ingest.v1";

struct GateDecision {
  std::string schema = std::string(kGatedIngestSchema);
  std::string origin;
  std::string capability_truth;
  std::string gate;
  std::string honesty_tag;
  std::string mode;
  std::optional<std::string> adapter_id;
  bool admits_degraded_normalise = true;
  bool admits_native_claim = false;
  bool claims_available = false;
  bool advisory_only = true;
  GateDisposition disposition = GateDisposition::AdmittedDegraded;
};

struct GatedIngestRecord {
  GateDecision gate;
  std::vector<std::string> optional_mitre_tags;
  std::vector<std::string> optional_stave_tags;
  std::optional<ExplainableScore> normalised;
  std::string schema = std::string(kGatedIngestSchema);
  bool advisory_only = true;
  bool autonomous_action = false;
  bool stage3_fuse = false;
  bool claims_available = false;
};

GateDecision gate_sense_event(const SenseEvent& event);
GatedIngestRecord ingest_gated(DefencePlane& plane, const SenseEvent& event);
// The record's own honesty: flags, gate and normalised score claim nothing.
bool result_refuses_available(const GatedIngestRecord& r);
// The technique ids of the reasons (rule catalogue) and the intel tells found
// in the reasons joined with "\n".
void fill_ingest_tags(GatedIngestRecord& r, const SenseEvent& event);

// ---- correlation window and expiry ----

inline constexpr std::string_view kAdvisorySchema = "velk.defence_intelligence.security_finding_advisory.v1";

struct SecurityFindingAdvisory {
  std::string id;
  std::string title;
  std::string detail;
  std::string object_key;
  std::vector<std::string> tags;
  std::string schema = std::string(kAdvisorySchema);
  std::string source_kind = "defence_intelligence";
  std::string collector_id = "vantrel-sense.di.correlation_window";
  std::string rule = "defence_intelligence_advisory";
  std::uint64_t window_event_count = 0;
  bool advisory_only = true;
  bool claims_available = false;
  bool autonomous_action = false;
  std::string verdict;
  std::string severity;
  std::string confidence;
};

struct CorrelationWindowResult {
  std::vector<SecurityFindingAdvisory> advisories;
  std::string schema;
  std::uint64_t window_ms = 0;
  std::uint64_t event_count = 0;
  std::uint64_t elevated_count = 0;
  std::uint64_t shared_tag_pair_count = 0;
  bool advisory_only = true;
  bool claims_available = false;
  PlaneTruth truth = PlaneTruth::Scaffolding;
};

struct WindowExpiryRecord {
  std::string summary_line;
  std::string schema = "velk.defence_intelligence.window_expiry.v1";
  PlaneTruth truth = PlaneTruth::Scaffolding;
  std::uint64_t as_of_ms = 0;
  std::uint64_t window_ms = 0;
  std::uint64_t expired = 0;
  std::uint64_t remaining = 0;
  std::uint64_t window_expired_total = 0;
  bool sealed_blocked = false;
  bool claims_available = false;
  bool advisory_only = true;
  bool autonomous_action = false;
  bool stage3_fuse = false;
};

CorrelationWindowResult correlate_window(DefencePlane& plane, const std::vector<SenseEvent>& events);
std::vector<SecurityFindingAdvisory> project_security_advisories(const std::vector<WindowEntry>& window,
                                                                 std::uint64_t window_ms);
std::string window_summary_line(const CorrelationWindowResult& r);
WindowExpiryRecord expire_window(DefencePlane& plane, std::uint64_t as_of_ms);

// ---- evidence summary, attestation digest and consumer bindings ----

inline constexpr std::string_view kConsumerHint = "security_centre_threat_hunter_advisory_only";

struct EvidenceSummary {
  std::string schema = "velk.defence_intelligence.evidence_summary.v1";
  PlaneTruth truth = PlaneTruth::Scaffolding;
  std::string consumer_hint = std::string(kConsumerHint);
  std::uint64_t cue_count = 0;
  std::uint64_t window_event_count = 0;
  std::uint64_t window_ms = 0;
  std::uint64_t normalised_cue_count = 0;
  std::uint64_t correlation_cue_count = 0;
  std::uint64_t advisory_cue_count = 0;
  std::uint64_t evidence_summary_cue_count = 0;
  bool advisory_only = true;
  bool autonomous_action = false;
  bool stage3_fuse = false;
  bool claims_available = false;
};

struct AttestationDigest {
  std::string digest_hex;
  std::vector<std::string> honesty_tags;
  std::string summary_line;
  std::string schema = "velk.defence_intelligence.attestation_digest.v1";
  PlaneTruth truth = PlaneTruth::Scaffolding;
  std::string consumer_hint = std::string(kConsumerHint);
  std::uint64_t cue_count = 0;
  std::uint64_t window_event_count = 0;
  std::uint64_t window_ms = 0;
  std::uint64_t advisory_cue_count = 0;
  std::uint64_t elevated_in_window = 0;
  bool advisory_only = true;
  bool autonomous_action = false;
  bool stage3_fuse = false;
  bool claims_available = false;
};

enum class Consumer : std::uint8_t { ThreatHunter, SecurityCentre };

struct ConsumerBinding {
  std::string digest_hex;
  std::vector<std::string> advisory_titles;
  std::vector<std::string> honesty_tags;
  std::string schema;
  std::string consumer;
  std::string consumer_hint;
  PlaneTruth truth = PlaneTruth::Scaffolding;
  std::uint64_t window_event_count = 0;
  std::uint64_t advisory_title_count = 0;
  bool bindable_advisory = true;
  bool persist_allowed = false;
  bool advisory_only = true;
  bool autonomous_action = false;
  bool stage3_fuse = false;
  bool claims_available = false;
};

EvidenceSummary summarise_evidence(const DefencePlane& plane);
std::string evidence_summary_line(const EvidenceSummary& s);
void push_evidence_summary_cue(DefencePlane& plane);
// The canonical text the digest is taken over (kept for tests).
std::string attestation_canonical_text(const DefencePlane& plane);
AttestationDigest build_attestation_digest(const DefencePlane& plane);
void push_attestation_cue(DefencePlane& plane);
ConsumerBinding bind_consumer(const DefencePlane& plane, Consumer consumer);
inline ConsumerBinding bind_threat_hunter(const DefencePlane& plane) { return bind_consumer(plane, Consumer::ThreatHunter); }
inline ConsumerBinding bind_security_centre(const DefencePlane& plane) {
  return bind_consumer(plane, Consumer::SecurityCentre);
}
std::string binding_summary_line(const ConsumerBinding& b);
void push_threat_hunter_cue(DefencePlane& plane);
void push_security_centre_cue(DefencePlane& plane);
void push_evidence_pack_cue(DefencePlane& plane, std::string text);
// A text of more than 120 code points as its first 117 and "…".
std::string advisory_title_of(std::string_view text);

// ---- explainable finding ----

struct ExplainableFinding {
  std::string observed_summary;
  std::vector<std::string> contributing_evidence;
  std::string rationale;
  std::vector<std::string> capability_limitations;
  std::string summary_line;
  std::string schema = "velk.defence_intelligence.explainable_finding.v1";
  std::string confidence_label;
  std::string truth;
  std::string disposition;
  std::string honesty_tag;
  std::uint64_t window_event_count = 0;
  std::uint64_t cue_count = 0;
  std::uint16_t confidence_milli = 0;
  bool sealed = false;
  bool claims_available = false;
  bool advisory_only = true;
  bool autonomous_action = false;
  bool stage3_fuse = false;
};

std::string_view confidence_label_of(GateDisposition d);
// Ingests the event, explains it and pushes the finding's own cue.
ExplainableFinding explain_finding(DefencePlane& plane, const SenseEvent& event);

// ---- evidence pack and seal ----

struct EvidencePack {
  std::string contentDigestHex;
  std::string attestationDigestHex;
  std::vector<std::string> dispositionLabels;
  std::vector<std::string> honestyTags;
  std::string summaryLine;
  std::string schema = "velk.defence_intelligence.evidence_pack_digest.v1";
  std::string hostPlatform = std::string(kHostPlatform);
  std::string planeTruth;
  std::string timingReadiness;
  std::uint64_t exportedAtUnixMs = 0;
  std::uint64_t cueCount = 0;
  std::uint64_t windowEventCount = 0;
  std::uint64_t readinessRowCount = 0;
  std::uint64_t honestyFixtureCount = 0;
  std::uint64_t gatedIngestCueCount = 0;
  bool claimsAvailable = false;
  bool advisoryOnly = true;
  bool autonomousAction = false;
  bool stage3Fuse = false;
};

struct PlaneSeal {
  std::string summaryLine;
  std::string schema = "velk.defence_intelligence.plane_seal.v1";
  std::string planeTruth;
  std::uint64_t cueCount = 0;
  std::uint64_t windowEventCount = 0;
  std::uint64_t cueEvictedTotal = 0;
  std::uint64_t windowExpiredTotal = 0;
  bool sealed = false;
  bool claimsAvailable = false;
  bool advisoryOnly = true;
  bool autonomousAction = false;
  bool stage3Fuse = false;
};

// The fourteen lines the pack's content digest is taken over, joined by "\n".
std::string evidence_pack_text(const DefencePlane& plane, std::optional<std::string_view> timing_readiness);
EvidencePack evidence_pack(const DefencePlane& plane, std::optional<std::string_view> timing_readiness);
bool pack_refuses_available(const EvidencePack& p);
// The disposition named by the first white-space piece of at least 12 bytes
// that begins "disposition=", when it is a known disposition word.
std::optional<std::string> disposition_label(std::string_view cue_text);
PlaneSeal seal_plane(DefencePlane& plane);

// ---- timing snapshot, use readiness, reset, ATT&CK tags ----

struct TimingSnapshot {
  std::string summaryLine;
  std::string schema = "velk.defence_intelligence.timing_snapshot.v1";
  std::string hostPlatform = std::string(kHostPlatform);
  std::string planeTruth;
  std::string readiness = "PARTIAL";
  std::uint64_t capturedAtUnixMs = 0;
  std::uint64_t fixtureCount = 0;
  std::uint64_t constructNs = 0;
  std::uint64_t ingestCorrelateNs = 0;
  std::uint64_t evidenceSummaryNs = 0;
  std::uint64_t attestationNs = 0;
  std::uint64_t threatHunterHookNs = 0;
  std::uint64_t securityCentreConsumerNs = 0;
  std::uint64_t pipelineNs = 0;
  bool claimsAvailable = false;
  bool advisoryOnly = true;
  bool autonomousAction = false;
  bool stage3Fuse = false;
};

// What the timed stages leave behind besides their durations.
struct TimedStages {
  CorrelationWindowResult window;
  AttestationDigest attestation;
  ConsumerBinding threat_hunter;
  ConsumerBinding security_centre;
  TimingSnapshot timing;
};

std::string timing_summary_line(const TimingSnapshot& t);
// Builds `plane` afresh and runs the six timed stages over the events on it.
TimedStages run_timed_stages(DefencePlane& plane, const std::vector<SenseEvent>& events);
TimingSnapshot timing_snapshot(const std::vector<SenseEvent>& events);
bool timing_refuses_available(const TimingSnapshot& t);

enum class UseReadinessStatus : std::uint8_t { Scaffolding, Partial, NotImplemented, Blocked };
std::string_view use_readiness_status_word(UseReadinessStatus s);

struct UseReadinessItem {
  std::string detail;
  std::string id;
  UseReadinessStatus status = UseReadinessStatus::Partial;
};

struct UseReadiness {
  std::vector<UseReadinessItem> items;
  std::string summaryLine;
  std::string schema = "velk.defence_intelligence.phase3_use_readiness.v1";
  std::string readiness = "PARTIAL";
  std::string cueEvictionPolicy;
  std::uint64_t cueEvictedTotal = 0;
  bool claimsAvailable = false;
  bool advisoryOnly = true;
  bool autonomousAction = false;
  bool stage3Fuse = false;
  PlaneTruth overallTruth = PlaneTruth::Scaffolding;
};

UseReadiness use_readiness_checklist(const DefencePlane& plane);
bool readiness_refuses_available(const UseReadiness& r);

struct PlaneReset {
  std::string summaryLine;
  std::string schema = "velk.defence_intelligence.plane_reset.v1";
  std::string priorTruth;
  std::string planeTruth;
  std::uint64_t cuesCleared = 0;
  std::uint64_t windowEntriesCleared = 0;
  std::uint64_t priorEvictedTotal = 0;
  std::uint64_t cueCountAfter = 0;
  bool claimsAvailable = false;
  bool advisoryOnly = true;
  bool autonomousAction = false;
  bool stage3Fuse = false;
};

PlaneReset plane_reset(DefencePlane& plane);

// The rule ids of a text split at ",", ";" and line feeds, trimmed, empty
// pieces dropped.
std::vector<std::string> split_rule_ids(std::string_view rules);
std::vector<std::string> optional_mitre_tags(std::string_view rules);

// ---- fixture pipeline and multi-fixture regression ----

inline constexpr std::uint64_t kPipelineEpochMs = 1700000700000ULL;

struct FixturePipeline {
  std::string attestationDigestHex;
  std::string schema = "velk.defence_intelligence.fixture_pipeline.v1";
  std::string planeTruth;
  std::string readiness = "PARTIAL";
  std::string consumerHint = "security_centre_threat_hunter_fixture_pipeline_advisory_only";
  std::uint64_t fixtureCount = 0;
  std::uint64_t catalogCount = 0;
  std::uint64_t windowEventCount = 0;
  std::uint64_t elevatedCount = 0;
  std::uint64_t advisoryCount = 0;
  std::uint64_t timingPipelineNs = 0;
  bool thBindable = false;
  bool scBindable = false;
  bool advisoryOnly = true;
  bool autonomousAction = false;
  bool stage3Fuse = false;
  bool claimsAvailable = false;
};

struct FixturePipelineRun {
  FixturePipeline pipeline;
  TimingSnapshot timing;
  DefencePlane plane;
};

std::string pipeline_summary_line(const FixturePipeline& p);
FixturePipelineRun fixture_pipeline();

struct RegressionRow {
  std::string fixtureId;
  std::string honestyTag;
  std::string disposition;
  std::string gateEvaluateDisposition;
  bool dispositionConsistent = false;
  bool resultRefusesAvailable = false;
  bool planeRefusesAvailable = false;
};

struct MultiFixtureRegression {
  std::vector<RegressionRow> rows;
  std::string evidencePackDigestHex;
  std::string summaryLine;
  std::string schema = "velk.defence_intelligence.multi_fixture_regression.v1";
  std::string evictionPolicy = std::string(kEvictionPolicy);
  std::uint64_t fixtureCount = 0;
  std::uint64_t readinessItemCount = 0;
  std::uint64_t cueEvictedTotal = 0;
  bool allRefusedAvailable = false;
  bool allDispositionsConsistent = false;
  bool resetAfterHarness = true;
  bool claimsAvailable = false;
  bool advisoryOnly = true;
  bool autonomousAction = false;
  bool stage3Fuse = false;
};

inline constexpr std::size_t kRegressionStressIngests = 72;
// Runs the regression on `plane` (reset at its end).
MultiFixtureRegression multi_fixture_regression(DefencePlane& plane);

}  // namespace velk::sense
