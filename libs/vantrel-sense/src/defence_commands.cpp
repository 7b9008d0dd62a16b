#include "vantrel/sense/defence_commands.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "velk/base/scoped_override.h"

namespace velk::sense {

// ---- JSON texts ----

namespace {

// A compact JSON object written in the order of the calls; texts through
// json_quote.
class Obj {
 public:
  Obj& str(std::string_view k, std::string_view v) { return raw(k, json_quote(v)); }
  Obj& num(std::string_view k, std::uint64_t v) { return raw(k, std::to_string(v)); }
  Obj& flag(std::string_view k, bool v) { return raw(k, v ? "true" : "false"); }
  Obj& opt(std::string_view k, const std::optional<std::string>& v) { return v ? str(k, *v) : raw(k, "null"); }
  Obj& strs(std::string_view k, const std::vector<std::string>& v) {
    std::string a = "[";
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i != 0) a += ',';
      a += json_quote(v[i]);
    }
    a += ']';
    return raw(k, a);
  }
  Obj& raw(std::string_view k, std::string_view json) {
    out_ += first_ ? "" : ",";
    first_ = false;
    out_ += json_quote(k);
    out_ += ':';
    out_ += json;
    return *this;
  }
  std::string done() { return out_ + "}"; }

 private:
  std::string out_ = "{";
  bool first_ = true;
};

template <class T, class F>
std::string array_of(const std::vector<T>& items, F&& write) {
  std::string a = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) a += ',';
    a += write(items[i]);
  }
  return a + "]";
}

// The four flags at the end of most records.
template <class R>
Obj& honesty_flags(Obj& o, const R& r) {
  return o.flag("advisoryOnly", r.advisoryOnly)
      .flag("autonomousAction", r.autonomousAction)
      .flag("stage3Fuse", r.stage3Fuse)
      .flag("claimsAvailable", r.claimsAvailable);
}


}  // namespace

std::string gated_ingest_json(const GatedIngestRecord& r) {
  const GateDecision& g = r.gate;
  Obj o;
  o.str("schema", r.schema)
      .str("disposition", disposition_word(g.disposition))
      .str("honestyTag", g.honesty_tag)
      .str("capabilityTruth", g.capability_truth)
      .str("gate", g.gate)
      .str("origin", g.origin)
      .opt("adapterId", g.adapter_id)
      .str("mode", g.mode)
      .flag("admitsDegradedNormalise", g.admits_degraded_normalise)
      .flag("admitsNativeClaim", g.admits_native_claim);
  if (r.normalised) {
    const ExplainableScore& s = *r.normalised;
    o.raw("normalised", Obj()
                            .str("kind", s.kind)
                            .str("origin", s.origin)
                            .str("mode", s.mode)
                            .str("truth", plane_truth_word(s.truth))
                            .flag("claimsAvailable", s.claims_available)
                            .done());
  } else {
    o.raw("normalised", "null");
  }
  o.strs("optionalMitreTags", r.optional_mitre_tags)
      .strs("optionalStaveTags", r.optional_stave_tags)
      .flag("advisoryOnly", r.advisory_only)
      .flag("autonomousAction", r.autonomous_action)
      .flag("stage3Fuse", r.stage3_fuse)
      .flag("claimsAvailable", r.claims_available)
      .str("summaryLine", "schema=" + r.schema + " disposition=" + std::string(disposition_word(g.disposition)) +
                              " honesty=" + g.honesty_tag + " normalised=" + (r.normalised ? "true" : "false") +
                              " mitre=" + std::to_string(r.optional_mitre_tags.size()) +
                              " staves=" + std::to_string(r.optional_stave_tags.size()) + " claims_available=false");
  return o.done();
}

std::string correlation_json(const CorrelationWindowResult& r) {
  const std::string advisories = array_of(r.advisories, [](const SecurityFindingAdvisory& a) {
    return Obj()
        .str("id", a.id)
        .str("title", a.title)
        .str("severity", a.severity)
        .str("confidence", a.confidence)
        .str("verdict", a.verdict)
        .flag("claimsAvailable", a.claims_available)
        .flag("advisoryOnly", a.advisory_only)
        .flag("autonomousAction", a.autonomous_action)
        .done();
  });
  return Obj()
      .str("schema", r.schema)
      .num("windowMs", r.window_ms)
      .num("eventCount", r.event_count)
      .num("elevatedCount", r.elevated_count)
      .num("sharedTagPairCount", r.shared_tag_pair_count)
      .raw("advisories", advisories)
      .str("truth", plane_truth_word(r.truth))
      .flag("advisoryOnly", r.advisory_only)
      .flag("claimsAvailable", r.claims_available)
      .str("summaryLine", window_summary_line(r))
      .done();
}

std::string window_expiry_json(const WindowExpiryRecord& r) {
  return Obj()
      .str("schema", r.schema)
      .num("asOfUnixMs", r.as_of_ms)
      .num("windowMs", r.window_ms)
      .num("expiredCount", r.expired)
      .num("remainingCount", r.remaining)
      .num("windowExpiredTotal", r.window_expired_total)
      .flag("sealedBlocked", r.sealed_blocked)
      .str("planeTruth", plane_truth_word(r.truth))
      .flag("advisoryOnly", r.advisory_only)
      .flag("autonomousAction", r.autonomous_action)
      .flag("stage3Fuse", r.stage3_fuse)
      .flag("claimsAvailable", r.claims_available)
      .str("summaryLine", r.summary_line)
      .done();
}

std::string evidence_summary_json(const EvidenceSummary& s) {
  return Obj()
      .str("schema", s.schema)
      .num("cueCount", s.cue_count)
      .num("windowEventCount", s.window_event_count)
      .num("windowMs", s.window_ms)
      .num("normalisedCueCount", s.normalised_cue_count)
      .num("correlationCueCount", s.correlation_cue_count)
      .num("advisoryCueCount", s.advisory_cue_count)
      .num("evidenceSummaryCueCount", s.evidence_summary_cue_count)
      .str("planeTruth", plane_truth_word(s.truth))
      .str("consumerHint", s.consumer_hint)
      .flag("advisoryOnly", s.advisory_only)
      .flag("autonomousAction", s.autonomous_action)
      .flag("stage3Fuse", s.stage3_fuse)
      .flag("claimsAvailable", s.claims_available)
      .str("summaryLine", evidence_summary_line(s))
      .done();
}

std::string binding_json(const ConsumerBinding& b) {
  return Obj()
      .str("schema", b.schema)
      .str("consumer", b.consumer)
      .flag("bindableAdvisory", b.bindable_advisory)
      .flag("persistAllowed", b.persist_allowed)
      .str("planeTruth", plane_truth_word(b.truth))
      .str("attestationDigestHex", b.digest_hex)
      .num("windowEventCount", b.window_event_count)
      .num("advisoryTitleCount", b.advisory_title_count)
      .strs("advisoryTitles", b.advisory_titles)
      .strs("honestyTags", b.honesty_tags)
      .str("consumerHint", b.consumer_hint)
      .flag("advisoryOnly", b.advisory_only)
      .flag("autonomousAction", b.autonomous_action)
      .flag("stage3Fuse", b.stage3_fuse)
      .flag("claimsAvailable", b.claims_available)
      .str("summaryLine", binding_summary_line(b))
      .done();
}

std::string explainable_finding_json(const ExplainableFinding& f) {
  return Obj()
      .str("schema", f.schema)
      .str("observedSummary", f.observed_summary)
      .strs("contributingEvidence", f.contributing_evidence)
      .str("rationale", f.rationale)
      .str("confidenceLabel", f.confidence_label)
      .num("confidenceMilli", f.confidence_milli)
      .strs("capabilityLimitations", f.capability_limitations)
      .str("disposition", f.disposition)
      .str("honestyTag", f.honesty_tag)
      .str("planeTruth", f.truth)
      .flag("sealed", f.sealed)
      .num("windowEventCount", f.window_event_count)
      .num("cueCount", f.cue_count)
      .flag("advisoryOnly", f.advisory_only)
      .flag("autonomousAction", f.autonomous_action)
      .flag("stage3Fuse", f.stage3_fuse)
      .flag("claimsAvailable", f.claims_available)
      .str("summaryLine", f.summary_line)
      .done();
}

std::string attestation_json(const AttestationDigest& a) {
  return Obj()
      .str("schema", a.schema)
      .str("contentDigestHex", a.digest_hex)
      .str("planeTruth", plane_truth_word(a.truth))
      .num("cueCount", a.cue_count)
      .num("windowEventCount", a.window_event_count)
      .num("windowMs", a.window_ms)
      .num("advisoryCueCount", a.advisory_cue_count)
      .num("elevatedInWindow", a.elevated_in_window)
      .strs("honestyTags", a.honesty_tags)
      .str("consumerHint", a.consumer_hint)
      .flag("advisoryOnly", a.advisory_only)
      .flag("autonomousAction", a.autonomous_action)
      .flag("stage3Fuse", a.stage3_fuse)
      .flag("claimsAvailable", a.claims_available)
      .str("summaryLine", a.summary_line)
      .done();
}

std::string evidence_pack_json(const EvidencePack& p) {
  Obj o;
  o.str("schema", p.schema)
      .num("exportedAtUnixMs", p.exportedAtUnixMs)
      .str("hostPlatform", p.hostPlatform)
      .str("contentDigestHex", p.contentDigestHex)
      .str("planeTruth", p.planeTruth)
      .num("cueCount", p.cueCount)
      .num("windowEventCount", p.windowEventCount)
      .num("readinessRowCount", p.readinessRowCount)
      .num("honestyFixtureCount", p.honestyFixtureCount)
      .str("attestationDigestHex", p.attestationDigestHex)
      .str("timingReadiness", p.timingReadiness)
      .num("gatedIngestCueCount", p.gatedIngestCueCount)
      .strs("dispositionLabels", p.dispositionLabels)
      .strs("honestyTags", p.honestyTags);
  return honesty_flags(o, p).str("summaryLine", p.summaryLine).done();
}

std::string plane_seal_json(const PlaneSeal& s) {
  Obj o;
  o.str("schema", s.schema)
      .flag("sealed", s.sealed)
      .num("cueCount", s.cueCount)
      .num("windowEventCount", s.windowEventCount)
      .num("cueEvictedTotal", s.cueEvictedTotal)
      .num("windowExpiredTotal", s.windowExpiredTotal)
      .str("planeTruth", s.planeTruth);
  return honesty_flags(o, s).str("summaryLine", s.summaryLine).done();
}

std::string honesty_fixtures_json(const HonestyFixtureList& rows) {
  const std::string fixtures = array_of(rows, [](const HonestyFixture& f) {
    return Obj()
        .str("id", f.id)
        .str("honestyTag", f.honestyTag)
        .str("origin", f.origin)
        .str("mode", f.mode)
        .str("detail", f.detail)
        .flag("claimsAvailable", f.claimsAvailable)
        .done();
  });
  const bool claims = std::any_of(rows.begin(), rows.end(), [](const HonestyFixture& f) { return f.claimsAvailable; });
  return Obj()
      .str("schema", "velk.defence_intelligence.honesty_fixtures.v1")
      .num("count", rows.size())
      .flag("claimsAvailable", claims)
      .raw("fixtures", fixtures)
      .done();
}

std::string timing_snapshot_json(const TimingSnapshot& t) {
  Obj o;
  o.str("schema", t.schema)
      .num("capturedAtUnixMs", t.capturedAtUnixMs)
      .str("hostPlatform", t.hostPlatform)
      .num("fixtureCount", t.fixtureCount)
      .num("constructNs", t.constructNs)
      .num("ingestCorrelateNs", t.ingestCorrelateNs)
      .num("evidenceSummaryNs", t.evidenceSummaryNs)
      .num("attestationNs", t.attestationNs)
      .num("threatHunterHookNs", t.threatHunterHookNs)
      .num("securityCentreConsumerNs", t.securityCentreConsumerNs)
      .num("pipelineNs", t.pipelineNs)
      .str("planeTruth", t.planeTruth)
      .str("readiness", t.readiness);
  return honesty_flags(o, t).str("summaryLine", t.summaryLine).done();
}

std::string fixture_pipeline_json(const FixturePipelineRun& run) {
  const FixturePipeline& p = run.pipeline;
  Obj o;
  o.str("schema", p.schema)
      .num("fixtureCount", p.fixtureCount)
      .num("catalogCount", p.catalogCount)
      .num("windowEventCount", p.windowEventCount)
      .num("elevatedCount", p.elevatedCount)
      .num("advisoryCount", p.advisoryCount)
      .str("attestationDigestHex", p.attestationDigestHex)
      .flag("thBindable", p.thBindable)
      .flag("scBindable", p.scBindable)
      .str("planeTruth", p.planeTruth)
      .str("readiness", p.readiness)
      .num("timingPipelineNs", p.timingPipelineNs)
      .str("consumerHint", p.consumerHint);
  return honesty_flags(o, p)
      .str("summaryLine", pipeline_summary_line(p))
      .raw("timing", timing_snapshot_json(run.timing))
      .done();
}

std::string regression_json(const MultiFixtureRegression& m) {
  const std::string rows = array_of(m.rows, [](const RegressionRow& r) {
    return Obj()
        .str("fixtureId", r.fixtureId)
        .str("honestyTag", r.honestyTag)
        .str("disposition", r.disposition)
        .str("gateEvaluateDisposition", r.gateEvaluateDisposition)
        .flag("dispositionConsistent", r.dispositionConsistent)
        .flag("resultRefusesAvailable", r.resultRefusesAvailable)
        .flag("planeRefusesAvailable", r.planeRefusesAvailable)
        .done();
  });
  Obj o;
  o.str("schema", m.schema)
      .num("fixtureCount", m.fixtureCount)
      .raw("rows", rows)
      .flag("allRefusedAvailable", m.allRefusedAvailable)
      .flag("allDispositionsConsistent", m.allDispositionsConsistent)
      .str("evidencePackDigestHex", m.evidencePackDigestHex)
      .num("readinessItemCount", m.readinessItemCount)
      .num("cueEvictedTotal", m.cueEvictedTotal)
      .str("evictionPolicy", m.evictionPolicy)
      .flag("resetAfterHarness", m.resetAfterHarness);
  return honesty_flags(o, m).str("summaryLine", m.summaryLine).done();
}

std::string use_readiness_json(const UseReadiness& r) {
  const std::string items = array_of(r.items, [](const UseReadinessItem& i) {
    return Obj().str("id", i.id).str("status", use_readiness_status_word(i.status)).str("detail", i.detail).done();
  });
  Obj o;
  o.str("schema", r.schema)
      .str("overallTruth", plane_truth_word(r.overallTruth))
      .str("readiness", r.readiness)
      .num("itemCount", r.items.size())
      .raw("items", items)
      .num("cueEvictedTotal", r.cueEvictedTotal)
      .str("cueEvictionPolicy", r.cueEvictionPolicy);
  return honesty_flags(o, r).str("summaryLine", r.summaryLine).done();
}

std::string plane_reset_json(const PlaneReset& r) {
  Obj o;
  o.str("schema", r.schema)
      .num("cuesCleared", r.cuesCleared)
      .num("windowEntriesCleared", r.windowEntriesCleared)
      .num("priorEvictedTotal", r.priorEvictedTotal)
      .str("priorTruth", r.priorTruth)
      .str("planeTruth", r.planeTruth)
      .num("cueCountAfter", r.cueCountAfter);
  return honesty_flags(o, r).str("summaryLine", r.summaryLine).done();
}

std::string mitre_tags_json(const MitreTagList& tags) {
  return Obj()
      .str("schema", "velk.defence_intelligence.optional_mitre_tags.v1")
      .num("count", tags.size())
      .strs("tags", tags)
      .flag("claimsAvailable", false)
      .flag("advisoryOnly", true)
      .done();
}

// ---- the frame ----

namespace {

// One command's parts: its telemetry name, its refusal texts, whether it
// reads "rawLines", its work on a fresh plane, its own checks and its JSON.
struct Frame {
  std::string_view telemetry;
  std::string_view refusal;      // empty: the command never refuses
  std::string_view needs_event;  // empty: no events is fine
  bool reads_raw_lines = true;
};

template <class Record>
struct Worked {
  DefencePlane plane;
  Record record;
};

template <class Record>
void apply_tamper(DefencePlane& plane, Record& record) {
  if (auto* seam = velk::overridden<RecordTamper<Record>>(); seam != nullptr && seam->tamper) {
    seam->tamper(plane, record);
  }
}

template <class Work>
auto work_on_fresh_plane(const std::vector<SenseEvent>& events, const DiArgs& args, Work& work) {
  using Record = decltype(work(std::declval<DefencePlane&>(), events, args));
  Worked<Record> w{.plane = new_defence_plane(), .record = {}};
  w.record = work(w.plane, events, args);
  apply_tamper(w.plane, w.record);
  return w;
}

template <class Record, class Check, class Write>
velk::Result<std::string> answer(const Frame& frame, const Worked<Record>& w, Check& check, Write& write) {
  if (!frame.refusal.empty() && (!plane_refuses_available(w.plane) || !check(w.plane, w.record))) {
    return velk::err(std::string(frame.refusal));
  }
  return write(w.record);
}

velk::Result<bool> events_refusal(const Frame& frame, const std::vector<SenseEvent>& events) {
  if (events.empty() && !frame.needs_event.empty()) return velk::err(std::string(frame.needs_event));
  return true;
}

template <class Work, class Check, class Write>
velk::Result<std::string> framed(const Frame& frame, std::string_view raw_lines, const DiArgs& args, Work work,
                                 Check check, Write write) {
  auto handle = sensor_plane_handle();
  if (!handle) return velk::err(handle.error());
  std::vector<SenseEvent> events;
  if (frame.reads_raw_lines) events = load_sense_lines(raw_lines);
  if (auto ok = events_refusal(frame, events); !ok) return velk::err(ok.error());
  using Done = decltype(work_on_fresh_plane(events, args, work));
  std::optional<Done> done;
  {
    auto guard = lock_plane(*handle);
    if (!guard) return velk::err(guard.error());
    append_plane_telemetry(**guard, frame.telemetry);
    done.emplace(work_on_fresh_plane(events, args, work));
  }
  return answer(frame, *done, check, write);
}

template <class Work, class Check, class Write>
velk::Result<std::string> unframed(const Frame& frame, const std::vector<SenseEvent>& events, const DiArgs& args,
                                   Work work, Check check, Write write) {
  if (auto ok = events_refusal(frame, events); !ok) return velk::err(ok.error());
  auto done = work_on_fresh_plane(events, args, work);
  return answer(frame, done, check, write);
}

template <class R>
bool flags_refuse(const R& r) {
  return !r.claims_available && r.advisory_only && !r.autonomous_action && !r.stage3_fuse;
}

template <class R>
bool camel_flags_refuse(const R& r) {
  return !r.claimsAvailable && r.advisoryOnly && !r.autonomousAction && !r.stage3Fuse;
}

bool binding_refuses(const ConsumerBinding& b) {
  return b.bindable_advisory && !b.persist_allowed && flags_refuse(b);
}

using Events = std::vector<SenseEvent>;

// Runs `mode` (framed or unframed) with the parts of one command.
template <class Mode>
velk::Result<std::string> with_parts(DiCommand command, const DiArgs& args, Mode&& mode) {
  switch (command) {
    case DiCommand::GatedIngest:
      return mode(
          Frame{.telemetry = "defence_intelligence_gated_ingest_sense",
                .refusal = "DI gated ingest must refuse AVAILABLE",
                .needs_event = "gated ingest requires at least one SenseEvent", .reads_raw_lines = true},
          [](DefencePlane& plane, const Events& events, const DiArgs&) {
            GatedIngestRecord r = ingest_gated(plane, events.front());
            fill_ingest_tags(r, events.front());
            return r;
          },
          [](const DefencePlane&, const GatedIngestRecord& r) {
            return flags_refuse(r) && result_refuses_available(r);
          },
          gated_ingest_json);
    case DiCommand::CorrelateWindow:
      return mode(
          Frame{.telemetry = "defence_intelligence_correlate_window",
                .refusal = "DI correlate window must refuse AVAILABLE", .needs_event = "", .reads_raw_lines = true},
          [](DefencePlane& plane, const Events& events, const DiArgs&) { return correlate_window(plane, events); },
          [](const DefencePlane&, const CorrelationWindowResult& r) {
            if (!r.advisory_only || r.claims_available || r.truth == PlaneTruth::Available) return false;
            return std::all_of(r.advisories.begin(), r.advisories.end(), [](const SecurityFindingAdvisory& a) {
              return a.advisory_only && !a.claims_available && !a.autonomous_action;
            });
          },
          correlation_json);
    case DiCommand::ExpireCorrelationWindow:
      return mode(
          Frame{.telemetry = "defence_intelligence_expire_correlation_window",
                .refusal = "DI window expiry must refuse AVAILABLE", .needs_event = "", .reads_raw_lines = true},
          [](DefencePlane& plane, const Events& events, const DiArgs& a) {
            (void)correlate_window(plane, events);
            return expire_window(plane, a.as_of_unix_ms);
          },
          [](const DefencePlane&, const WindowExpiryRecord& r) {
            return flags_refuse(r) && r.truth != PlaneTruth::Available;
          },
          window_expiry_json);
    case DiCommand::EvidenceSummary:
      return mode(
          Frame{.telemetry = "defence_intelligence_evidence_summary",
                .refusal = "DI evidence summary must refuse AVAILABLE", .needs_event = "", .reads_raw_lines = true},
          [](DefencePlane& plane, const Events& events, const DiArgs&) {
            (void)correlate_window(plane, events);
            push_evidence_summary_cue(plane);
            return summarise_evidence(plane);
          },
          [](const DefencePlane&, const EvidenceSummary& s) { return flags_refuse(s); }, evidence_summary_json);
    case DiCommand::ThreatHunterHook:
    case DiCommand::SecurityCentreConsumer: {
      const bool hunter = command == DiCommand::ThreatHunterHook;
      return mode(
          Frame{.telemetry = hunter ? "defence_intelligence_threat_hunter_hook"
                                    : "defence_intelligence_security_centre_consumer",
                .refusal = hunter ? "DI Threat Hunter hook must refuse AVAILABLE"
                                  : "DI Security Centre consumer must refuse AVAILABLE",
                .needs_event = "", .reads_raw_lines = true},
          [hunter](DefencePlane& plane, const Events& events, const DiArgs&) {
            (void)correlate_window(plane, events);
            push_evidence_summary_cue(plane);
            if (hunter) {
              push_threat_hunter_cue(plane);
              return bind_threat_hunter(plane);
            }
            push_security_centre_cue(plane);
            return bind_security_centre(plane);
          },
          [](const DefencePlane&, const ConsumerBinding& b) { return binding_refuses(b); }, binding_json);
    }
    case DiCommand::ExplainableFinding:
      return mode(
          Frame{.telemetry = "defence_intelligence_explainable_finding",
                .refusal = "DI explainable finding must refuse AVAILABLE",
                .needs_event = "explainable finding requires at least one SenseEvent", .reads_raw_lines = true},
          [](DefencePlane& plane, const Events& events, const DiArgs&) {
            return explain_finding(plane, events.front());
          },
          [](const DefencePlane&, const ExplainableFinding& f) {
            return flags_refuse(f) && f.truth != "AVAILABLE" && f.confidence_label != "AVAILABLE";
          },
          explainable_finding_json);
    case DiCommand::AttestationDigest:
      return mode(
          Frame{.telemetry = "defence_intelligence_attestation_digest",
                .refusal = "DI attestation digest must refuse AVAILABLE", .needs_event = "", .reads_raw_lines = true},
          [](DefencePlane& plane, const Events& events, const DiArgs&) {
            if (!events.empty()) (void)correlate_window(plane, events);
            push_evidence_summary_cue(plane);
            push_attestation_cue(plane);
            return build_attestation_digest(plane);
          },
          [](const DefencePlane&, const AttestationDigest& a) { return flags_refuse(a); }, attestation_json);
    case DiCommand::EvidencePackDigest:
      return mode(
          Frame{.telemetry = "defence_intelligence_evidence_pack_digest",
                .refusal = "DI evidence pack digest must refuse AVAILABLE", .needs_event = "",
                .reads_raw_lines = true},
          [](DefencePlane& plane, const Events& events, const DiArgs& a) {
            for (const SenseEvent& e : events) (void)ingest_gated(plane, e);
            push_evidence_summary_cue(plane);
            push_attestation_cue(plane);
            std::optional<std::string> timing;
            if (a.include_timing) timing = timing_snapshot(events).readiness;
            EvidencePack pack = evidence_pack(plane, timing);
            push_evidence_pack_cue(plane, pack.summaryLine);
            return pack;
          },
          [](const DefencePlane&, const EvidencePack& p) { return pack_refuses_available(p); }, evidence_pack_json);
    case DiCommand::SealPlane:
      return mode(
          Frame{.telemetry = "defence_intelligence_seal_plane", .refusal = "DI plane seal must refuse AVAILABLE",
                .needs_event = "", .reads_raw_lines = false},
          [](DefencePlane& plane, const Events&, const DiArgs&) {
            (void)ingest_gated(plane, *fixture_event("degraded_tcp_elevated"));
            return seal_plane(plane);
          },
          [](const DefencePlane&, const PlaneSeal& s) { return camel_flags_refuse(s) && s.planeTruth != "AVAILABLE"; },
          plane_seal_json);
    case DiCommand::HonestyFixtures:
      return mode(
          Frame{.telemetry = "defence_intelligence_honesty_fixtures",
                .refusal = "DI honesty fixtures must refuse AVAILABLE", .needs_event = "", .reads_raw_lines = false},
          [](DefencePlane&, const Events&, const DiArgs&) { return honesty_fixtures(); },
          [](const DefencePlane&, const HonestyFixtureList& rows) {
            return std::none_of(rows.begin(), rows.end(), [](const HonestyFixture& f) { return f.claimsAvailable; });
          },
          honesty_fixtures_json);
    case DiCommand::FixturePipeline:
      return mode(
          Frame{.telemetry = "defence_intelligence_fixture_pipeline",
                .refusal = "DI fixture pipeline must refuse AVAILABLE", .needs_event = "", .reads_raw_lines = false},
          [](DefencePlane& plane, const Events&, const DiArgs&) {
            FixturePipelineRun run = fixture_pipeline();
            plane = run.plane;
            return run;
          },
          [](const DefencePlane&, const FixturePipelineRun& run) {
            const FixturePipeline& p = run.pipeline;
            return camel_flags_refuse(p) && p.readiness == "PARTIAL" && p.thBindable && p.scBindable &&
                   timing_refuses_available(run.timing);
          },
          fixture_pipeline_json);
    case DiCommand::TimingSnapshot:
      return mode(
          Frame{.telemetry = "defence_intelligence_timing_snapshot",
                .refusal = "DI timing snapshot must refuse AVAILABLE", .needs_event = "", .reads_raw_lines = true},
          [](DefencePlane& plane, const Events& events, const DiArgs&) {
            if (events.empty()) {
              FixturePipelineRun run = fixture_pipeline();
              plane = std::move(run.plane);
              return run.timing;
            }
            return run_timed_stages(plane, events).timing;
          },
          [](const DefencePlane&, const TimingSnapshot& t) { return timing_refuses_available(t); },
          timing_snapshot_json);
    case DiCommand::MultiFixtureRegression:
      return mode(
          Frame{.telemetry = "defence_intelligence_multi_fixture_regression",
                .refusal = "DI multi-fixture regression must refuse AVAILABLE", .needs_event = "",
                .reads_raw_lines = false},
          [](DefencePlane& plane, const Events&, const DiArgs&) { return multi_fixture_regression(plane); },
          [](const DefencePlane&, const MultiFixtureRegression& m) {
            return camel_flags_refuse(m) && m.allRefusedAvailable &&
                   std::all_of(m.rows.begin(), m.rows.end(), [](const RegressionRow& r) {
                     return r.resultRefusesAvailable && r.planeRefusesAvailable;
                   });
          },
          regression_json);
    case DiCommand::UseReadinessChecklist:
      return mode(
          Frame{.telemetry = "defence_intelligence_phase3_use_readiness_checklist",
                .refusal = "DI Phase-3 USE readiness checklist must refuse AVAILABLE", .needs_event = "",
                .reads_raw_lines = false},
          [](DefencePlane& plane, const Events&, const DiArgs&) { return use_readiness_checklist(plane); },
          [](const DefencePlane&, const UseReadiness& r) { return readiness_refuses_available(r); },
          use_readiness_json);
    case DiCommand::ResetPlane:
      return mode(
          Frame{.telemetry = "defence_intelligence_reset_plane", .refusal = "DI plane reset must refuse AVAILABLE",
                .needs_event = "", .reads_raw_lines = false},
          [](DefencePlane& plane, const Events&, const DiArgs&) {
            (void)ingest_gated(plane, *fixture_event("degraded_tcp_elevated"));
            return plane_reset(plane);
          },
          [](const DefencePlane&, const PlaneReset& r) { return camel_flags_refuse(r) && r.planeTruth != "AVAILABLE"; },
          plane_reset_json);
    case DiCommand::OptionalMitreTags:
      return mode(
          Frame{.telemetry = "defence_intelligence_optional_mitre_tags", .refusal = "", .needs_event = "",
                .reads_raw_lines = false},
          [](DefencePlane&, const Events&, const DiArgs& a) { return optional_mitre_tags(a.rules); },
          [](const DefencePlane&, const MitreTagList&) { return true; }, mitre_tags_json);
  }
  (void)args;
  return velk::err(std::string("unknown defence-intelligence command"));
}

}  // namespace

velk::Result<std::string> run_defence_command(DiCommand command, std::string_view raw_lines, const DiArgs& args) {
  return with_parts(command, args, [&](const Frame& frame, auto work, auto check, auto write) {
    return framed(frame, raw_lines, args, work, check, write);
  });
}

velk::Result<std::string> defence_command_body(DiCommand command, const std::vector<SenseEvent>& events,
                                               const DiArgs& args) {
  return with_parts(command, args, [&](const Frame& frame, auto work, auto check, auto write) {
    return unframed(frame, events, args, work, check, write);
  });
}

}  // namespace velk::sense
