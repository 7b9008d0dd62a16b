// The correlation window and its expiry, the evidence summary, the
// attestation digest, the consumer bindings and the explainable finding.
#include <algorithm>

#include "vantrel/sense/defence.h"
#include "velk/base/bytes.h"
#include "velk/base/text.h"

namespace velk::sense {

namespace {

// Keeps a time-bounded window of scored events on the plane, counts the tags its entries share,
// and turns elevated entries into advisories. correlate_window fills the window and records cues
// for the result; expire_window drops entries by the caller's clock. The evidence summary,
// attestation digest and consumer binding read the plane without changing it, and push functions
// store their lines as cues. Each line is built before its push, so a cue does not count itself. A
// seal freezes the window, but the push functions and explain_finding still add cues.
std::string num(std::uint64_t v) { return std::to_string(v); }

bool holds(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Only these tags make two window entries peers.
bool counts_as_shared(std::string_view tag) {
  // Origin, mode, honesty and below-advisory tags are left out, so two events that share nothing
  // but an origin are not peers, while two of the same kind are.
  return tag == "corr.reason.degraded_snapshot" || tag == "corr.score.advisory_elevated" ||
         tag.starts_with("corr.kind.");
}

std::uint64_t elevated_in(const std::vector<WindowEntry>& window) {
  return static_cast<std::uint64_t>(
      std::count_if(window.begin(), window.end(), [](const WindowEntry& e) { return e.score.band == 2; }));
}

// Counts entries that have at least one peer, not pairs: two entries of the same kind give 2.
std::uint64_t shared_pairs_in(const std::vector<WindowEntry>& window) {
  return static_cast<std::uint64_t>(
      std::count_if(window.begin(), window.end(), [](const WindowEntry& e) { return e.shared_tag_count != 0; }));
}

// Recounts from zero, because entries may have left since the last pass. One is added per shared
// tag and peer, so two elevated entries of the same kind get 2 each.
void recount_shared_tags(std::vector<WindowEntry>& window) {
  for (std::size_t i = 0; i < window.size(); ++i) {
    std::uint64_t count = 0;
    for (const std::string& tag : window[i].score.reasons) {
      if (!counts_as_shared(tag)) continue;
      for (std::size_t j = 0; j < window.size(); ++j) {
        if (j != i && holds(window[j].score.reasons, tag)) saturating_inc(count);
      }
    }
    window[i].shared_tag_count = count;
  }
}

// Same rule as the settle_claim in defence_plane.cpp, which is local to that file; the two must
// change together.
void settle_claim(DefencePlane& plane) {
  plane.claims_available = false;
  if (plane.truth == PlaneTruth::Available) plane.truth = PlaneTruth::Scaffolding;
}

}  // namespace

// Events are taken in the order given, which affects which entries survive. With no events the
// window keeps its entries, yet the advisories are computed again and new cues are recorded.
CorrelationWindowResult correlate_window(DefencePlane& plane, const std::vector<SenseEvent>& events) {
  CorrelationWindowResult r;
  r.schema = plane.window_schema;
  r.window_ms = plane.window_ms;
  if (plane.sealed) {
    // The sealed path reports the frozen window, records no cue and leaves advisories empty, so
    // elevated_count can be above zero with no advisory listed.
    r.event_count = plane.window.size();
    r.elevated_count = elevated_in(plane.window);
    r.shared_tag_pair_count = shared_pairs_in(plane.window);
    r.truth = plane.truth;
    return r;
  }
  for (const SenseEvent& event : events) {
    ExplainableScore s = explain_score(event);
    // Age is measured from the incoming event. With window_ms 1000, an entry at 5000 stays for an
    // event at 6000 and goes for one at 6001. A late event at 4000 gives age 0; a bare unsigned
    // subtraction would wrap and drop the entry.
    std::erase_if(plane.window, [&](const WindowEntry& e) {
      const std::uint64_t age = s.observed_ms > e.score.observed_ms ? s.observed_ms - e.score.observed_ms : 0;
      return age > plane.window_ms;
    });
    while (!plane.window.empty() && plane.window.size() >= plane.window_cap) plane.window.erase(plane.window.begin());
    // The trim above drops the earliest arrivals to leave one place. With a window_cap of 0 it
    // empties the window, and this push still leaves one entry.
    plane.window.push_back(WindowEntry{.score = std::move(s), .shared_tag_count = 0});
  }
  // Must follow the last change to the window and precede the projection, which reads
  // shared_tag_count for its verdict and detail text.
  recount_shared_tags(plane.window);
  r.advisories = project_security_advisories(plane.window, plane.window_ms);
  r.event_count = plane.window.size();
  r.elevated_count = elevated_in(plane.window);
  r.shared_tag_pair_count = shared_pairs_in(plane.window);
  // Judged over the entire window, not this batch, so an older degraded entry keeps the result
  // degraded. An empty window gives Scaffolding.
  const bool degraded = std::any_of(plane.window.begin(), plane.window.end(),
                                    [](const WindowEntry& e) { return e.score.truth == PlaneTruth::Degraded; });
  r.truth = degraded ? PlaneTruth::Degraded : PlaneTruth::Scaffolding;

  evict_cues_to_cap(plane);
  Cue summary = make_cue(CueKind::CorrelationWindow, window_summary_line(r));
  summary.truth = r.truth;
  plane.cues.push_back(std::move(summary));
  for (const SecurityFindingAdvisory& a : r.advisories) {
    evict_cues_to_cap(plane);
    // Advisory cues keep make_cue's Scaffolding truth even when the window is degraded; the
    // summary cue carries r.truth.
    plane.cues.push_back(make_cue(CueKind::SecurityFindingAdvisory,
                                  "schema=" + a.schema + " id=" + a.id + " severity=" + a.severity +
                                      " confidence=" + a.confidence + " verdict=" + a.verdict +
                                      " tags=" + num(a.tags.size()) + " window_events=" + num(a.window_event_count) +
                                      " advisory_only=true claims_available=false"));
  }
  settle_claim(plane);
  // Raises the plane but has no step back: a later window without degraded entries leaves a
  // Degraded plane as it is.
  if (plane.truth == PlaneTruth::Scaffolding && r.truth == PlaneTruth::Degraded) plane.truth = PlaneTruth::Degraded;
  return r;
}

// Expects shared_tag_count to be set by recount_shared_tags. It stops at eight advisories, taken
// from the front of the window, so later elevated entries beyond that get none.
std::vector<SecurityFindingAdvisory> project_security_advisories(const std::vector<WindowEntry>& window,
                                                                 std::uint64_t window_ms) {
  std::vector<SecurityFindingAdvisory> out;
  for (std::size_t index = 0; index < window.size() && out.size() < 8; ++index) {
    const WindowEntry& e = window[index];
    const ExplainableScore& s = e.score;
    // For scores from explain_score the two tests agree, since band 2 and the elevated tag both
    // start at 0.7.
    if (s.band != 2 && !holds(s.reasons, "corr.score.advisory_elevated")) continue;
    // This turns on the window size: two elevated entries with nothing in common are both
    // suspicious, while a single one is unknown with low severity. Confidence follows the band
    // alone, so it is high in both cases.
    const bool lone = window.size() == 1 && e.shared_tag_count == 0;
    SecurityFindingAdvisory a;
    // The index keeps ids apart within one result when kind and milli repeat. It is a window
    // position and shifts as entries leave, so the same event can get another id later.
    a.id = "di-sf-adv-" + s.kind + "-" + num(s.milli) + "-" + num(index);
    a.title = "DI advisory: " + s.kind + " (" + std::string(band_word(s.band)) + ")";
    a.detail = "window_ms=" + num(window_ms) + " peers_sharing_tags=" + num(e.shared_tag_count) +
               " milli=" + num(s.milli) + " factors=" + num(s.evidence.size()) +
               " \xE2\x80\x94 advisory-only; no autonomous action";
    a.object_key = "di:" + s.origin + ":" + s.mode + ":" + s.kind;
    a.tags = s.reasons;
    a.window_event_count = window.size();
    a.verdict = lone ? "unknown" : "suspicious";
    a.severity = lone ? "low" : s.band == 2 ? "medium" : s.band == 1 ? "low" : "info";
    a.confidence = s.band == 2 ? "high" : s.band == 1 ? "medium" : "low";
    out.push_back(std::move(a));
  }
  return out;
}

std::string window_summary_line(const CorrelationWindowResult& r) {
  return "schema=" + r.schema + " window_ms=" + num(r.window_ms) + " events=" + num(r.event_count) +
         " elevated=" + num(r.elevated_count) + " shared_pairs=" + num(r.shared_tag_pair_count) +
         " advisories=" + num(r.advisories.size()) + " truth=" + std::string(plane_truth_word(r.truth)) +
         " advisory_only=true claims_available=false";
}

// Uses the caller's time, so a window can empty without new events. With window_ms 60000 and
// as_of_ms 100000, an entry at 40000 stays and one at 39999 goes; entries later than as_of_ms
// count as age 0 and stay.
WindowExpiryRecord expire_window(DefencePlane& plane, std::uint64_t as_of_ms) {
  WindowExpiryRecord r;
  r.as_of_ms = as_of_ms;
  r.window_ms = plane.window_ms;
  // The sealed_blocked flag tells this result apart from a pass that found nothing old enough to
  // drop.
  if (plane.sealed) {
    r.expired = 0;
    r.remaining = plane.window.size();
    r.window_expired_total = plane.window_expired_total;
    r.sealed_blocked = true;
    r.truth = plane.truth;
    r.summary_line = "di-window-expiry schema=" + r.schema + " sealed_blocked=true as_of=" + num(as_of_ms) +
                     " expired=0 remaining=" + num(r.remaining) + " total=" + num(r.window_expired_total) +
                     " claims_available=false";
    return r;
  }
  const std::size_t before = plane.window.size();
  std::erase_if(plane.window, [&](const WindowEntry& e) {
    const std::uint64_t age = as_of_ms > e.score.observed_ms ? as_of_ms - e.score.observed_ms : 0;
    return age > plane.window_ms;
  });
  r.expired = before - plane.window.size();
  r.remaining = plane.window.size();
  plane.window_expired_total = bin::sat_add(plane.window_expired_total, r.expired);
  r.window_expired_total = plane.window_expired_total;
  settle_claim(plane);
  // A pass that removes nothing adds no cue, so repeated calls do not push older cues out of the
  // ledger.
  if (r.expired > 0) {
    push_cue(plane, CueKind::WindowExpiry,
             "as_of=" + num(as_of_ms) + " window_ms=" + num(r.window_ms) + " expired=" + num(r.expired) +
                 " remaining=" + num(r.remaining) + " total_expired=" + num(r.window_expired_total));
  }
  r.truth = plane.truth;
  r.sealed_blocked = false;
  r.summary_line = "di-window-expiry schema=" + r.schema + " as_of=" + num(as_of_ms) + " window_ms=" + num(r.window_ms) +
                   " expired=" + num(r.expired) + " remaining=" + num(r.remaining) +
                   " total=" + num(r.window_expired_total) + " claims_available=false";
  return r;
}

// ---- evidence summary and attestation ----

EvidenceSummary summarise_evidence(const DefencePlane& plane) {
  // The per-kind counts come from cues still in the ledger, so they can fall when old cues are
  // evicted.
  EvidenceSummary s;
  s.truth = plane.truth;
  s.cue_count = plane.cues.size();
  s.window_event_count = plane.window.size();
  s.window_ms = plane.window_ms;
  for (const Cue& c : plane.cues) {
    switch (c.kind) {
      case CueKind::SenseEventNormalised: saturating_inc(s.normalised_cue_count); break;
      // Both correlation kinds share one counter: an ingested event with five tags and then one
      // correlate_window call add six. Kinds not listed here count in cue_count alone.
      case CueKind::CorrelationCue:
      case CueKind::CorrelationWindow: saturating_inc(s.correlation_cue_count); break;
      case CueKind::SecurityFindingAdvisory: saturating_inc(s.advisory_cue_count); break;
      case CueKind::EvidenceSummary: saturating_inc(s.evidence_summary_cue_count); break;
      default: break;
    }
  }
  return s;
}

std::string evidence_summary_line(const EvidenceSummary& s) {
  return "schema=" + s.schema + " cues=" + num(s.cue_count) + " window_events=" + num(s.window_event_count) +
         " window_ms=" + num(s.window_ms) + " normalised=" + num(s.normalised_cue_count) +
         " correlation=" + num(s.correlation_cue_count) + " advisories=" + num(s.advisory_cue_count) +
         " truth=" + std::string(plane_truth_word(s.truth)) + " consumer=" + s.consumer_hint +
         " advisory_only=true claims_available=false";
}

void push_evidence_summary_cue(DefencePlane& plane) {
  std::string line = evidence_summary_line(summarise_evidence(plane));
  push_cue(plane, CueKind::EvidenceSummary, std::move(line));
}

namespace {

// Reads both the tags and the raw evidence; a fact found in both is kept once.
std::vector<std::string> window_honesty_words(const std::vector<WindowEntry>& window) {
  std::vector<std::string> words;
  auto add = [&](std::string_view w) {
    if (!holds(words, w)) words.emplace_back(w);
  };
  for (const WindowEntry& e : window) {
    for (const std::string& t : e.score.reasons) {
      // Blind mode counts as NOT_IMPLEMENTED even if the event gave no such reason.
      if (t == "corr.mode.blind" || t == "corr.honesty.not_implemented") add("NOT_IMPLEMENTED");
      if (t == "corr.mode.degraded" || t == "corr.reason.degraded_snapshot") add("DEGRADED_AVAILABLE");
      if (t == "corr.honesty.privilege_required") add("PRIVILEGE_REQUIRED");
      if (t == "corr.honesty.entitlement_required") add("ENTITLEMENT_REQUIRED");
    }
    for (const std::string& t : e.score.evidence) {
      if (t == "PRIVILEGE_REQUIRED" || t == "ENTITLEMENT_REQUIRED" || t == "NOT_IMPLEMENTED") add(t);
      if (t == "DEGRADED_SNAPSHOT") add("DEGRADED_AVAILABLE");
    }
  }
  // Sorting makes the digest text independent of the order of the window entries.
  std::sort(words.begin(), words.end());
  return words;
}

std::string joined(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

// This is the digest's input, so changing a field's order, name or separator changes the text
// hashed for the same plane. It covers counts, truth and honesty words, not cue texts, so planes
// that agree on those give the same digest.
std::string attestation_canonical_text(const DefencePlane& plane) {
  const EvidenceSummary s = summarise_evidence(plane);
  return "schema=" + s.schema + "|truth=" + std::string(plane_truth_word(s.truth)) + "|cues=" + num(s.cue_count) +
         "|window_events=" + num(s.window_event_count) + "|window_ms=" + num(s.window_ms) +
         "|normalised=" + num(s.normalised_cue_count) + "|correlation=" + num(s.correlation_cue_count) +
         "|advisories=" + num(s.advisory_cue_count) + "|evidence_summary=" + num(s.evidence_summary_cue_count) +
         "|elevated=" + num(elevated_in(plane.window)) + "|honesty=" + joined(window_honesty_words(plane.window), ",") +
         "|consumer=" + s.consumer_hint +
         "|advisory_only=true|claims_available=false|autonomous=false|stage3=false";
}

AttestationDigest build_attestation_digest(const DefencePlane& plane) {
  const EvidenceSummary s = summarise_evidence(plane);
  AttestationDigest a;
  a.truth = s.truth;
  a.consumer_hint = s.consumer_hint;
  a.cue_count = s.cue_count;
  a.window_event_count = s.window_event_count;
  a.window_ms = s.window_ms;
  a.advisory_cue_count = s.advisory_cue_count;
  a.elevated_in_window = elevated_in(plane.window);
  a.honesty_tags = window_honesty_words(plane.window);
  a.digest_hex = fnv1a64_hex(attestation_canonical_text(plane));
  a.summary_line = "schema=" + a.schema + " digest=" + a.digest_hex + " truth=" + std::string(plane_truth_word(a.truth)) +
                   " cues=" + num(a.cue_count) + " window_events=" + num(a.window_event_count) +
                   " advisories=" + num(a.advisory_cue_count) + " elevated=" + num(a.elevated_in_window) +
                   " honesty=" + num(a.honesty_tags.size()) + " consumer=" + a.consumer_hint +
                   " advisory_only=true claims_available=false";
  return a;
}

// With room in the ledger, this cue raises the cue count, so a digest taken afterwards covers a
// different text from the one quoted here.
void push_attestation_cue(DefencePlane& plane) {
  std::string line = build_attestation_digest(plane).summary_line;
  push_cue(plane, CueKind::AttestationDigest, std::move(line));
}

// ---- consumer bindings ----

std::string advisory_title_of(std::string_view text) {
  // Text of up to 120 code points is kept whole. A longer one is cut to 117 plus a one-character
  // ellipsis, 118 in total; cutting by code points avoids splitting a UTF-8 sequence.
  if (first_code_points(text, 120).size() == text.size()) return std::string(text);
  return std::string(first_code_points(text, 117)) + "\xE2\x80\xA6";
}

// Takes titles from advisory cues in the ledger first, oldest first and eight at most. These are
// shortened cue texts; the ones correlate_window writes begin with schema=.
ConsumerBinding bind_consumer(const DefencePlane& plane, Consumer consumer) {
  const AttestationDigest a = build_attestation_digest(plane);
  ConsumerBinding b;
  for (const Cue& c : plane.cues) {
    if (b.advisory_titles.size() == 8) break;
    if (c.kind == CueKind::SecurityFindingAdvisory) b.advisory_titles.push_back(advisory_title_of(c.text));
  }
  // Reached when the ledger holds no advisory cue, for example after eviction. The advisories are
  // then projected anew from the window, and their own titles are used uncut.
  if (b.advisory_titles.empty()) {
    for (SecurityFindingAdvisory& adv : project_security_advisories(plane.window, plane.window_ms)) {
      if (b.advisory_titles.size() == 8) break;
      b.advisory_titles.push_back(std::move(adv.title));
    }
  }
  b.digest_hex = a.digest_hex;
  b.honesty_tags = a.honesty_tags;
  b.truth = plane.truth;
  b.window_event_count = plane.window.size();
  b.advisory_title_count = b.advisory_titles.size();
  if (consumer == Consumer::ThreatHunter) {
    b.schema = "velk.defence_intelligence.threat_hunter_hook.v1";
    b.consumer = "threat_hunter";
    b.consumer_hint = "threat_hunter_advisory_bind_only";
  } else {
    b.schema = "velk.defence_intelligence.security_centre_consumer.v1";
    b.consumer = "security_centre";
    b.consumer_hint = "security_centre_advisory_bind_only";
  }
  return b;
}

std::string binding_summary_line(const ConsumerBinding& b) {
  return "schema=" + b.schema + " consumer=" + b.consumer + " bindable=true persist=false truth=" +
         std::string(plane_truth_word(b.truth)) + " digest=" + b.digest_hex +
         " window_events=" + num(b.window_event_count) + " titles=" + num(b.advisory_title_count) +
         " honesty=" + num(b.honesty_tags.size()) + " hint=" + b.consumer_hint +
         " advisory_only=true claims_available=false";
}

void push_threat_hunter_cue(DefencePlane& plane) {
  std::string line = binding_summary_line(bind_threat_hunter(plane));
  push_cue(plane, CueKind::ThreatHunterConsumerHook, std::move(line));
}

void push_security_centre_cue(DefencePlane& plane) {
  std::string line = binding_summary_line(bind_security_centre(plane));
  push_cue(plane, CueKind::SecurityCentreConsumerHook, std::move(line));
}

void push_evidence_pack_cue(DefencePlane& plane, std::string text) {
  push_cue(plane, CueKind::EvidencePackDigest, std::move(text));
}

// ---- explainable finding ----

std::string_view confidence_label_of(GateDisposition d) {
  // The label follows the gate's disposition and not the score, so an event blocked by privilege
  // reads RESTRICTED_PRIVILEGE even with milli 900.
  switch (d) {
    case GateDisposition::AdmittedDegraded: return "DEGRADED_EVIDENCE";
    case GateDisposition::GateBlockedPrivilege: return "RESTRICTED_PRIVILEGE";
    case GateDisposition::GateBlockedEntitlement: return "RESTRICTED_ENTITLEMENT";
    case GateDisposition::GateBlockedFfi:
    case GateDisposition::GateBlockedPlatform: return "INCOMPLETE_CAPABILITY";
    case GateDisposition::ScaffoldingNative: return "SCAFFOLDING_NATIVE";
  }
  return "INCOMPLETE_CAPABILITY";
}

namespace {

// Groups differently from confidence_label_of: privilege and entitlement share one limitation here
// but have separate labels there.
std::string_view limitation_of(GateDisposition d) {
  switch (d) {
    case GateDisposition::AdmittedDegraded: return "degraded_poll_path";
    case GateDisposition::GateBlockedPrivilege:
    case GateDisposition::GateBlockedEntitlement: return "capability_gate_blocked";
    case GateDisposition::GateBlockedFfi:
    case GateDisposition::GateBlockedPlatform: return "telemetry_or_capability_incomplete";
    case GateDisposition::ScaffoldingNative: return "native_path_scaffolding_only";
  }
  return "telemetry_or_capability_incomplete";
}

}  // namespace

// Not a read-only query: it ingests the event, which adds cues and can degrade the plane, then
// adds a cue of its own. Calling it after ingest_gated for the same event records that event
// twice.
ExplainableFinding explain_finding(DefencePlane& plane, const SenseEvent& event) {
  const GatedIngestRecord ingest = ingest_gated(plane, event);
  const GateDecision& g = ingest.gate;
  ExplainableFinding f;
  // Taken after the ingest and before the finding's own cue, which is therefore not counted.
  f.cue_count = plane.cues.size();
  f.window_event_count = plane.window.size();
  // An ingest adds six to ten cues, but eight are listed. With six, two older cues are included if
  // present; with ten, the score cue and first tag fall outside. On a sealed plane they are all
  // earlier cues. The size test prevents an unsigned wrap.
  const std::size_t first = plane.cues.size() > 8 ? plane.cues.size() - 8 : 0;
  for (std::size_t i = first; i < plane.cues.size(); ++i) {
    const Cue& c = plane.cues[i];
    f.contributing_evidence.push_back(std::string(cue_kind_word(c.kind)) + ":" + std::string(plane_truth_word(c.truth)));
  }
  // Zero can mean a sealed plane as well as a score of zero; f.sealed tells them apart.
  f.confidence_milli = ingest.normalised ? ingest.normalised->milli : 0;
  f.confidence_label = std::string(confidence_label_of(g.disposition));
  f.disposition = std::string(disposition_word(g.disposition));
  f.honesty_tag = g.honesty_tag;
  f.truth = std::string(plane_truth_word(plane.truth));
  f.sealed = plane.sealed;
  f.capability_limitations = {"phase3_use_advisory_only", "no_native_live_subscribe_claim", "no_stage3_fuse",
                              "no_autonomous_action", "never_available_under_cvg16"};
  // The list ends with six entries, or seven when sealed, and the disposition's limitation stays
  // last.
  if (plane.sealed) f.capability_limitations.emplace_back("plane_sealed_handoff");
  f.capability_limitations.emplace_back(limitation_of(g.disposition));
  f.observed_summary = "gated origin=" + g.origin + " disposition=" + f.disposition + " honesty=" + g.honesty_tag;
  f.rationale = "deterministic DI bookkeeping under CVG-16 nine-path; confidence_label=" + f.confidence_label +
                " from evidence rules; refuses AVAILABLE";
  // Quotes the disposition, label, observed_summary and number of limits, so it must be built
  // after them.
  f.summary_line = "di-explain schema=" + f.schema + " observed=" + f.observed_summary +
                   " confidence=" + f.confidence_label + " milli=" + num(f.confidence_milli) +
                   " disposition=" + f.disposition + " truth=" + f.truth + " sealed=" + (f.sealed ? "true" : "false") +
                   " limits=" + num(f.capability_limitations.size()) + " claims_available=false";
  push_cue(plane, CueKind::ExplainableFinding, f.summary_line);
  return f;
}

}  // namespace velk::sense
