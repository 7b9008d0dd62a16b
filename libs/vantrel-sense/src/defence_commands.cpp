/*
 * Runs one defence-intelligence command and returns its result as compact JSON, or an error.
 * with_parts chooses a Frame, a work function, a check and a JSON writer for the command and
 * passes them to a mode: framed parses raw lines and adds telemetry to the shared sensor plane
 * under its lock, while unframed takes ready events and leaves that plane alone. Either way the
 * work runs on a new DefencePlane, and answer checks plane and record before any JSON is written.
 * The JSON comes from constexpr key tables that put_keys walks in order.
 */
#include "vantrel/sense/defence_commands.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>

#include "velk/base/scoped_override.h"

namespace velk::sense {

// ---- JSON texts ----

namespace {

// A JSON array of the items, each written by `write`.
template <class T, class F>
std::string array_of(const std::vector<T>& items, F&& write) {
  // An empty list gives "[]". The comma goes before each item but the first, so none trails.
  std::string a = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i != 0) a += ',';
    a += write(items[i]);
  }
  return a + "]";
}

// A compact JSON object written in the order of the calls; texts through
// json_quote.
class Obj {
 public:
  // Each typed writer only prepares its value and leaves commas and key quoting to raw. For
  // example str("a", "x") then num("b", 2) then done() gives {"a":"x","b":2}.
  Obj& str(std::string_view k, std::string_view v) { return raw(k, json_quote(v)); }
  // The value is taken as unsigned 64-bit, so a negative number would wrap to a huge one. Tables
  // should name only counts, sizes and times that cannot go below zero.
  Obj& num(std::string_view k, std::uint64_t v) { return raw(k, std::to_string(v)); }
  Obj& flag(std::string_view k, bool v) { return raw(k, v ? "true" : "false"); }
  // An absent text is still written, as null, so the set of keys stays the same for each record.
  Obj& opt(std::string_view k, const std::optional<std::string>& v) { return v ? str(k, *v) : raw(k, "null"); }
  Obj& strs(std::string_view k, const std::vector<std::string>& v) { return raw(k, array_of(v, json_quote)); }
  // Expects json to be valid JSON already, since it is copied in without quoting. Only the key is
  // quoted here.
  Obj& raw(std::string_view k, std::string_view json) {
    out_ += first_ ? "" : ",";
    first_ = false;
    out_ += json_quote(k);
    out_ += ':';
    out_ += json;
    return *this;
  }
  // The closing brace goes onto a copy, so out_ stays open. With no keys written the result is
  // "{}".
  std::string done() { return out_ + "}"; }

 private:
  std::string out_ = "{";
  bool first_ = true;
};

// A record's JSON text is a table of its keys in the order they are written:
// a tuple of
//   key(k, get)        the value of `get`: a member, a function of the record
//                      or a fixed value; its type picks its form (a boolean, a
//                      number, an enumeration's word, a text, a text or null,
//                      a list of texts)
//   key(k, get, keys)  the record (an optional one: or null; a list of them:
//                      an array) that `get` gives, written with its own table
//   part(get, keys)    the keys of the part that `get` gives, in place
//   a tuple of these   its keys, in place

template <class Get>
struct Key {
  // A view, not a copy: the key text has to outlive the table. The tables below pass string
  // literals.
  std::string_view key;
  Get get;
};
// Kept apart from Key by type, so that overload choice in put_key, and not a runtime test, decides
// between a plain value and an object of its own.
template <class Get, class Keys>
struct Nested {
  std::string_view key;
  Get get;
  Keys keys;
};
// Has no key name, because its keys land in the object that is already open.
template <class Get, class Keys>
struct Part {
  Get get;
  Keys keys;
};

template <class Get>
constexpr Key<Get> key(std::string_view k, Get get) {
  return {k, get};
}
// The third argument must be a std::tuple, which makes this the nested form; two arguments give a
// plain Key.
template <class Get, class... Keys>
constexpr Nested<Get, std::tuple<Keys...>> key(std::string_view k, Get get, std::tuple<Keys...> keys) {
  return {k, get, keys};
}
template <class Get, class... Keys>
constexpr Part<Get, std::tuple<Keys...>> part(Get get, std::tuple<Keys...> keys) {
  return {get, keys};
}

// decltype(auto) keeps a reference where `get` yields one, so a member pointer reads the record
// without copying it. A function that returns by value gives a temporary, which lives until the
// put_value or nested_json call using it has finished.
template <class R, class Get>
decltype(auto) value_of(const R& r, const Get& get) {
  // Member pointers, plain functions, lambdas and std::identity can all be invoked with the
  // record. Whatever cannot, such as `false` or a string_view, is the value itself.
  if constexpr (std::is_invocable_v<const Get&, const R&>) {
    return std::invoke(get, r);
  } else {
    // The brackets matter: under decltype(auto) they return a reference to the stored value, and
    // without them it would be copied.
    return (get);
  }
}

// An enumeration used in a table needs an overload here, ahead of put_value. These sit in an
// unnamed namespace, where argument-dependent lookup on the enumeration's own namespace would not
// find one declared later.
std::string_view word_of(PlaneTruth t) { return plane_truth_word(t); }
std::string_view word_of(GateDisposition d) { return disposition_word(d); }
std::string_view word_of(UseReadinessStatus s) { return use_readiness_status_word(s); }

template <class V>
void put_value(Obj& o, std::string_view k, const V& v) {
  // bool has to be tested before the integral branch, because it is an integral type too and would
  // otherwise be written as 1 or 0.
  if constexpr (std::is_same_v<V, bool>) {
    o.flag(k, v);
  } else if constexpr (std::is_integral_v<V>) {
    o.num(k, v);
  } else if constexpr (std::is_enum_v<V>) {
    o.str(k, word_of(v));
  } else if constexpr (std::is_same_v<V, std::optional<std::string>>) {
    o.opt(k, v);
  } else if constexpr (std::is_same_v<V, std::vector<std::string>>) {
    o.strs(k, v);
  } else {
    // What is left must convert to a string_view. A type that does not fails to compile here,
    // which is how an unsupported member type in a table shows up.
    o.str(k, v);
  }
}

// Declared ahead because tables nest: put_keys calls put_key, which comes back to put_keys for
// parts and inner tuples.
template <class R, class... Keys>
void put_keys(Obj& o, const R& r, const std::tuple<Keys...>& keys);

// The object of `r` with the table `keys`.
template <class R, class Keys>
std::string json_of(const R& r, const Keys& keys) {
  Obj o;
  put_keys(o, r, keys);
  return o.done();
}

// The general form writes one object. The optional and vector overloads below are more
// specialised, so overload resolution prefers them for those types.
template <class R, class Keys>
std::string nested_json(const R& r, const Keys& keys) {
  return json_of(r, keys);
}
// An empty optional becomes null instead of an object with blank fields.
template <class R, class Keys>
std::string nested_json(const std::optional<R>& r, const Keys& keys) {
  return r ? json_of(*r, keys) : "null";
}
// Every element is written with the same table, and an empty list gives "[]".
template <class R, class Keys>
std::string nested_json(const std::vector<R>& items, const Keys& keys) {
  return array_of(items, [&](const R& r) { return json_of(r, keys); });
}

template <class R, class Get>
void put_key(Obj& o, const R& r, const Key<Get>& k) {
  put_value(o, k.key, value_of(r, k.get));
}
// The inner object is built as a complete text by its own Obj, then inserted raw, so it is not
// quoted a second time.
template <class R, class Get, class Keys>
void put_key(Obj& o, const R& r, const Nested<Get, Keys>& k) {
  o.raw(k.key, nested_json(value_of(r, k.get), k.keys));
}
// Passes the same Obj on with the part as the new record, so the part's keys continue the current
// object and its comma handling.
template <class R, class Get, class Keys>
void put_key(Obj& o, const R& r, const Part<Get, Keys>& k) {
  put_keys(o, value_of(r, k.get), k.keys);
}
// Lets a table hold another table for the same record, as the tables below do with honesty_keys.
template <class R, class... Keys>
void put_key(Obj& o, const R& r, const std::tuple<Keys...>& keys) {
  put_keys(o, r, keys);
}

template <class R, class... Keys>
void put_keys(Obj& o, const R& r, const std::tuple<Keys...>& keys) {
  // The comma fold runs left to right, so the JSON keys come out in table order. Moving an entry
  // in a table therefore changes the text that is produced.
  std::apply([&](const auto&... k) { (put_key(o, r, k), ...); }, keys);
}

// ---- the records' tables ----

// The four flags at the end of most records, under either spelling of their
// members.
template <class R>
constexpr auto honesty_keys() {
  // Tests which spelling the record type has at compile time. The JSON keys are identical in both
  // branches, so readers of the JSON cannot tell the two kinds of record apart. A record with
  // neither spelling fails to compile.
  if constexpr (requires { &R::advisoryOnly; }) {
    return std::tuple{key("advisoryOnly", &R::advisoryOnly), key("autonomousAction", &R::autonomousAction),
                      key("stage3Fuse", &R::stage3Fuse), key("claimsAvailable", &R::claimsAvailable)};
  } else {
    return std::tuple{key("advisoryOnly", &R::advisory_only), key("autonomousAction", &R::autonomous_action),
                      key("stage3Fuse", &R::stage3_fuse), key("claimsAvailable", &R::claims_available)};
  }
}

// Builds the line that gated_ingest_keys writes under "summaryLine". Tags appear only as counts,
// and normalised only as whether a score is present. The closing claims_available=false is fixed
// text, not read from the record.
std::string ingest_summary_line(const GatedIngestRecord& r) {
  return "schema=" + r.schema + " disposition=" + std::string(disposition_word(r.gate.disposition)) +
         " honesty=" + r.gate.honesty_tag + " normalised=" + (r.normalised ? "true" : "false") +
         " mitre=" + std::to_string(r.optional_mitre_tags.size()) +
         " staves=" + std::to_string(r.optional_stave_tags.size()) + " claims_available=false";
}

constexpr auto gated_ingest_keys() {
  using R = GatedIngestRecord;
  using G = GateDecision;
  using S = ExplainableScore;
  // The gate's keys sit directly in the outer object, after "schema", because they go through
  // part. The score goes through a nested key, so "normalised" is an object, or null when there is
  // no score.
  return std::tuple{
      key("schema", &R::schema),
      part(&R::gate,
           std::tuple{key("disposition", &G::disposition), key("honestyTag", &G::honesty_tag),
                      key("capabilityTruth", &G::capability_truth), key("gate", &G::gate), key("origin", &G::origin),
                      key("adapterId", &G::adapter_id), key("mode", &G::mode),
                      key("admitsDegradedNormalise", &G::admits_degraded_normalise),
                      key("admitsNativeClaim", &G::admits_native_claim)}),
      key("normalised", &R::normalised,
          std::tuple{key("kind", &S::kind), key("origin", &S::origin), key("mode", &S::mode), key("truth", &S::truth),
                     key("claimsAvailable", &S::claims_available)}),
      key("optionalMitreTags", &R::optional_mitre_tags), key("optionalStaveTags", &R::optional_stave_tags),
      honesty_keys<R>(), key("summaryLine", ingest_summary_line)};
}

constexpr auto correlation_keys() {
  using R = CorrelationWindowResult;
  using A = SecurityFindingAdvisory;
  // Each advisory is written as an object with its own three flags, and the record's flags follow
  // after the list. The record has no autonomousAction or stage3Fuse entry here, which is why
  // honesty_keys is not used.
  return std::tuple{
      key("schema", &R::schema), key("windowMs", &R::window_ms), key("eventCount", &R::event_count),
      key("elevatedCount", &R::elevated_count), key("sharedTagPairCount", &R::shared_tag_pair_count),
      key("advisories", &R::advisories,
          std::tuple{key("id", &A::id), key("title", &A::title), key("severity", &A::severity),
                     key("confidence", &A::confidence), key("verdict", &A::verdict),
                     key("claimsAvailable", &A::claims_available), key("advisoryOnly", &A::advisory_only),
                     key("autonomousAction", &A::autonomous_action)}),
      key("truth", &R::truth), key("advisoryOnly", &R::advisory_only), key("claimsAvailable", &R::claims_available),
      key("summaryLine", window_summary_line)};
}

constexpr auto window_expiry_keys() {
  using R = WindowExpiryRecord;
  // Several JSON names differ from the members they read: expired becomes "expiredCount" and
  // as_of_ms becomes "asOfUnixMs". Renaming a member leaves the JSON alone; renaming a key does
  // not.
  return std::tuple{key("schema", &R::schema), key("asOfUnixMs", &R::as_of_ms), key("windowMs", &R::window_ms),
                    key("expiredCount", &R::expired), key("remainingCount", &R::remaining),
                    key("windowExpiredTotal", &R::window_expired_total), key("sealedBlocked", &R::sealed_blocked),
                    key("planeTruth", &R::truth), honesty_keys<R>(), key("summaryLine", &R::summary_line)};
}

constexpr auto evidence_summary_keys() {
  using R = EvidenceSummary;
  // The summary line is computed from the record by evidence_summary_line at the time of writing,
  // so it reflects the record as it stands after the work.
  return std::tuple{key("schema", &R::schema), key("cueCount", &R::cue_count),
                    key("windowEventCount", &R::window_event_count), key("windowMs", &R::window_ms),
                    key("normalisedCueCount", &R::normalised_cue_count),
                    key("correlationCueCount", &R::correlation_cue_count),
                    key("advisoryCueCount", &R::advisory_cue_count),
                    key("evidenceSummaryCueCount", &R::evidence_summary_cue_count), key("planeTruth", &R::truth),
                    key("consumerHint", &R::consumer_hint), honesty_keys<R>(),
                    key("summaryLine", evidence_summary_line)};
}

constexpr auto binding_keys() {
  using R = ConsumerBinding;
  // One table serves both consumers, the Threat Hunter hook and the Security Centre; the
  // "consumer" value tells them apart.
  return std::tuple{key("schema", &R::schema), key("consumer", &R::consumer),
                    key("bindableAdvisory", &R::bindable_advisory), key("persistAllowed", &R::persist_allowed),
                    key("planeTruth", &R::truth), key("attestationDigestHex", &R::digest_hex),
                    key("windowEventCount", &R::window_event_count),
                    key("advisoryTitleCount", &R::advisory_title_count), key("advisoryTitles", &R::advisory_titles),
                    key("honestyTags", &R::honesty_tags), key("consumerHint", &R::consumer_hint), honesty_keys<R>(),
                    key("summaryLine", binding_summary_line)};
}

constexpr auto explainable_finding_keys() {
  using R = ExplainableFinding;
  // The truth is a text in this record, not an enumeration, so it is written as it stands and not
  // through word_of.
  return std::tuple{key("schema", &R::schema), key("observedSummary", &R::observed_summary),
                    key("contributingEvidence", &R::contributing_evidence), key("rationale", &R::rationale),
                    key("confidenceLabel", &R::confidence_label), key("confidenceMilli", &R::confidence_milli),
                    key("capabilityLimitations", &R::capability_limitations), key("disposition", &R::disposition),
                    key("honestyTag", &R::honesty_tag), key("planeTruth", &R::truth), key("sealed", &R::sealed),
                    key("windowEventCount", &R::window_event_count), key("cueCount", &R::cue_count),
                    honesty_keys<R>(), key("summaryLine", &R::summary_line)};
}

constexpr auto attestation_keys() {
  using R = AttestationDigest;
  // digest_hex is written as "contentDigestHex" here, whereas binding_keys writes its member of
  // that name as "attestationDigestHex".
  return std::tuple{key("schema", &R::schema), key("contentDigestHex", &R::digest_hex), key("planeTruth", &R::truth),
                    key("cueCount", &R::cue_count), key("windowEventCount", &R::window_event_count),
                    key("windowMs", &R::window_ms), key("advisoryCueCount", &R::advisory_cue_count),
                    key("elevatedInWindow", &R::elevated_in_window), key("honestyTags", &R::honesty_tags),
                    key("consumerHint", &R::consumer_hint), honesty_keys<R>(), key("summaryLine", &R::summary_line)};
}

constexpr auto evidence_pack_keys() {
  using R = EvidencePack;
  return std::tuple{key("schema", &R::schema), key("exportedAtUnixMs", &R::exportedAtUnixMs),
                    key("hostPlatform", &R::hostPlatform), key("contentDigestHex", &R::contentDigestHex),
                    key("planeTruth", &R::planeTruth), key("cueCount", &R::cueCount),
                    key("windowEventCount", &R::windowEventCount), key("readinessRowCount", &R::readinessRowCount),
                    key("honestyFixtureCount", &R::honestyFixtureCount),
                    key("attestationDigestHex", &R::attestationDigestHex),
                    key("timingReadiness", &R::timingReadiness), key("gatedIngestCueCount", &R::gatedIngestCueCount),
                    key("dispositionLabels", &R::dispositionLabels), key("honestyTags", &R::honestyTags),
                    honesty_keys<R>(), key("summaryLine", &R::summaryLine)};
}

constexpr auto plane_seal_keys() {
  using R = PlaneSeal;
  return std::tuple{key("schema", &R::schema), key("sealed", &R::sealed), key("cueCount", &R::cueCount),
                    key("windowEventCount", &R::windowEventCount), key("cueEvictedTotal", &R::cueEvictedTotal),
                    key("windowExpiredTotal", &R::windowExpiredTotal), key("planeTruth", &R::planeTruth),
                    honesty_keys<R>(), key("summaryLine", &R::summaryLine)};
}

constexpr auto honesty_fixtures_keys() {
  using R = HonestyFixtureList;
  using F = HonestyFixture;
  // The record is the whole fixture list, so functions supply the values that are not members.
  // "count" is its size, and "claimsAvailable" is true as soon as one fixture claims it.
  // std::identity hands the list back, and nested_json writes it as an array.
  return std::tuple{
      key("schema", std::string_view("velk.defence_intelligence.honesty_fixtures.v1")),
      key("count", [](const R& rows) { return rows.size(); }),
      key("claimsAvailable",
          [](const R& rows) {
            return std::any_of(rows.begin(), rows.end(), [](const F& f) { return f.claimsAvailable; });
          }),
      key("fixtures", std::identity{},
          std::tuple{key("id", &F::id), key("honestyTag", &F::honestyTag), key("origin", &F::origin),
                     key("mode", &F::mode), key("detail", &F::detail), key("claimsAvailable", &F::claimsAvailable)})};
}

constexpr auto timing_snapshot_keys() {
  using R = TimingSnapshot;
  return std::tuple{key("schema", &R::schema), key("capturedAtUnixMs", &R::capturedAtUnixMs),
                    key("hostPlatform", &R::hostPlatform), key("fixtureCount", &R::fixtureCount),
                    key("constructNs", &R::constructNs), key("ingestCorrelateNs", &R::ingestCorrelateNs),
                    key("evidenceSummaryNs", &R::evidenceSummaryNs), key("attestationNs", &R::attestationNs),
                    key("threatHunterHookNs", &R::threatHunterHookNs),
                    key("securityCentreConsumerNs", &R::securityCentreConsumerNs), key("pipelineNs", &R::pipelineNs),
                    key("planeTruth", &R::planeTruth), key("readiness", &R::readiness), honesty_keys<R>(),
                    key("summaryLine", &R::summaryLine)};
}

constexpr auto fixture_pipeline_keys() {
  using R = FixturePipelineRun;
  using P = FixturePipeline;
  // The pipeline's keys are spread into the outer object, while its timing becomes an object under
  // "timing" with the same table that the timing snapshot command uses.
  return std::tuple{
      part(&R::pipeline,
           std::tuple{key("schema", &P::schema), key("fixtureCount", &P::fixtureCount),
                      key("catalogCount", &P::catalogCount), key("windowEventCount", &P::windowEventCount),
                      key("elevatedCount", &P::elevatedCount), key("advisoryCount", &P::advisoryCount),
                      key("attestationDigestHex", &P::attestationDigestHex), key("thBindable", &P::thBindable),
                      key("scBindable", &P::scBindable), key("planeTruth", &P::planeTruth),
                      key("readiness", &P::readiness), key("timingPipelineNs", &P::timingPipelineNs),
                      key("consumerHint", &P::consumerHint), honesty_keys<P>(),
                      key("summaryLine", pipeline_summary_line)}),
      key("timing", &R::timing, timing_snapshot_keys())};
}

constexpr auto regression_keys() {
  using R = MultiFixtureRegression;
  using Row = RegressionRow;
  // The rows carry one verdict per fixture, and the two "all" flags after them give the verdict
  // for the whole run. These are separate members, so the JSON does not derive one from the other.
  return std::tuple{
      key("schema", &R::schema), key("fixtureCount", &R::fixtureCount),
      key("rows", &R::rows,
          std::tuple{key("fixtureId", &Row::fixtureId), key("honestyTag", &Row::honestyTag),
                     key("disposition", &Row::disposition),
                     key("gateEvaluateDisposition", &Row::gateEvaluateDisposition),
                     key("dispositionConsistent", &Row::dispositionConsistent),
                     key("resultRefusesAvailable", &Row::resultRefusesAvailable),
                     key("planeRefusesAvailable", &Row::planeRefusesAvailable)}),
      key("allRefusedAvailable", &R::allRefusedAvailable),
      key("allDispositionsConsistent", &R::allDispositionsConsistent),
      key("evidencePackDigestHex", &R::evidencePackDigestHex), key("readinessItemCount", &R::readinessItemCount),
      key("cueEvictedTotal", &R::cueEvictedTotal), key("evictionPolicy", &R::evictionPolicy),
      key("resetAfterHarness", &R::resetAfterHarness), honesty_keys<R>(), key("summaryLine", &R::summaryLine)};
}

constexpr auto use_readiness_keys() {
  using R = UseReadiness;
  using I = UseReadinessItem;
  // "itemCount" is taken from the list at the time of writing, so it always agrees with the length
  // of "items".
  return std::tuple{
      key("schema", &R::schema), key("overallTruth", &R::overallTruth), key("readiness", &R::readiness),
      key("itemCount", [](const R& r) { return r.items.size(); }),
      key("items", &R::items, std::tuple{key("id", &I::id), key("status", &I::status), key("detail", &I::detail)}),
      key("cueEvictedTotal", &R::cueEvictedTotal), key("cueEvictionPolicy", &R::cueEvictionPolicy),
      honesty_keys<R>(), key("summaryLine", &R::summaryLine)};
}

constexpr auto plane_reset_keys() {
  using R = PlaneReset;
  // The prior values describe the plane before the reset, and planeTruth and cueCountAfter
  // describe it afterwards; both come from the one record.
  return std::tuple{key("schema", &R::schema), key("cuesCleared", &R::cuesCleared),
                    key("windowEntriesCleared", &R::windowEntriesCleared),
                    key("priorEvictedTotal", &R::priorEvictedTotal), key("priorTruth", &R::priorTruth),
                    key("planeTruth", &R::planeTruth), key("cueCountAfter", &R::cueCountAfter), honesty_keys<R>(),
                    key("summaryLine", &R::summaryLine)};
}

constexpr auto mitre_tags_keys() {
  // The list has no flags of its own, so both flags are fixed values. value_of returns them
  // unchanged because a bool cannot be invoked.
  return std::tuple{key("schema", std::string_view("velk.defence_intelligence.optional_mitre_tags.v1")),
                    key("count", [](const MitreTagList& tags) { return tags.size(); }), key("tags", std::identity{}),
                    key("claimsAvailable", false), key("advisoryOnly", true)};
}

}  // namespace

// These writers are the last of the four parts in with_parts. Each only pairs a record type with
// its table, and does no refusal check, so a caller that uses one directly gets the record as it
// is.
std::string gated_ingest_json(const GatedIngestRecord& r) { return json_of(r, gated_ingest_keys()); }
std::string correlation_json(const CorrelationWindowResult& r) { return json_of(r, correlation_keys()); }
std::string window_expiry_json(const WindowExpiryRecord& r) { return json_of(r, window_expiry_keys()); }
std::string evidence_summary_json(const EvidenceSummary& s) { return json_of(s, evidence_summary_keys()); }
std::string binding_json(const ConsumerBinding& b) { return json_of(b, binding_keys()); }
std::string explainable_finding_json(const ExplainableFinding& f) { return json_of(f, explainable_finding_keys()); }
std::string attestation_json(const AttestationDigest& a) { return json_of(a, attestation_keys()); }
std::string evidence_pack_json(const EvidencePack& p) { return json_of(p, evidence_pack_keys()); }
std::string plane_seal_json(const PlaneSeal& s) { return json_of(s, plane_seal_keys()); }
std::string honesty_fixtures_json(const HonestyFixtureList& rows) { return json_of(rows, honesty_fixtures_keys()); }
std::string timing_snapshot_json(const TimingSnapshot& t) { return json_of(t, timing_snapshot_keys()); }
std::string fixture_pipeline_json(const FixturePipelineRun& run) { return json_of(run, fixture_pipeline_keys()); }
std::string regression_json(const MultiFixtureRegression& m) { return json_of(m, regression_keys()); }
std::string use_readiness_json(const UseReadiness& r) { return json_of(r, use_readiness_keys()); }
std::string plane_reset_json(const PlaneReset& r) { return json_of(r, plane_reset_keys()); }
std::string mitre_tags_json(const MitreTagList& tags) { return json_of(tags, mitre_tags_keys()); }

// ---- the frame ----

namespace {

// One command's parts: its telemetry name, its refusal texts, whether it
// reads "rawLines", its work on a fresh plane, its own checks and its JSON.
struct Frame {
  // The views are not copied, so the texts must outlive the command; with_parts supplies string
  // literals.
  std::string_view telemetry;
  std::string_view refusal;      // empty: the command never refuses
  std::string_view needs_event;  // empty: no events is fine
  // When this is false framed passes on an empty event list, so such a command must leave
  // needs_event empty or it would refuse each time.
  bool reads_raw_lines = true;
};

// Keeps the plane beside the record, since answer judges both and the plane as the work left it is
// part of the verdict.
template <class Record>
struct Worked {
  DefencePlane plane;
  Record record;
};

template <class Record>
void apply_tamper(DefencePlane& plane, Record& record) {
  // Acts only when an override for this record type is in place and holds a function. It may
  // change both the plane and the record, and because it runs before answer, the refusal checks
  // see the changed values.
  if (auto* seam = velk::overridden<RecordTamper<Record>>(); seam != nullptr && seam->tamper) {
    seam->tamper(plane, record);
  }
}

// The record type is whatever the work returns, so a command's lambda also fixes which types its
// check and its writer must accept.
template <class Work>
auto work_on_fresh_plane(const std::vector<SenseEvent>& events, const DiArgs& args, Work& work) {
  using Record = decltype(work(std::declval<DefencePlane&>(), events, args));
  // The plane is put in its final place first, so the work changes the very plane that is returned
  // with the record. Record has to be default-constructible for this.
  Worked<Record> w{.plane = new_defence_plane(), .record = {}};
  w.record = work(w.plane, events, args);
  apply_tamper(w.plane, w.record);
  return w;
}

template <class Record, class Check, class Write>
velk::Result<std::string> answer(const Frame& frame, const Worked<Record>& w, Check& check, Write& write) {
  // An empty refusal skips both tests. Otherwise the plane is tested first and the command's own
  // check runs only if the plane passes; either failure returns the refusal text and no JSON.
  if (!frame.refusal.empty() && (!plane_refuses_available(w.plane) || !check(w.plane, w.record))) {
    return velk::err(std::string(frame.refusal));
  }
  return write(w.record);
}

// Gives an error only when the list is empty and the command names a text for that case. The true
// it returns otherwise carries no meaning beyond "go on".
velk::Result<bool> events_refusal(const Frame& frame, const std::vector<SenseEvent>& events) {
  if (events.empty() && !frame.needs_event.empty()) return velk::err(std::string(frame.needs_event));
  return true;
}

// The order sets what each failure leaves behind. A missing handle or a refused empty list returns
// before the lock, so no telemetry is written. A refusal in answer comes later, when the telemetry
// has already been added.
template <class Work, class Check, class Write>
velk::Result<std::string> framed(const Frame& frame, std::string_view raw_lines, const DiArgs& args, Work work,
                                 Check check, Write write) {
  auto handle = sensor_plane_handle();
  if (!handle) return velk::err(handle.error());
  std::vector<SenseEvent> events;
  // Parsing happens before the lock is taken, so long input does not keep the shared plane locked.
  if (frame.reads_raw_lines) events = load_sense_lines(raw_lines);
  if (auto ok = events_refusal(frame, events); !ok) return velk::err(ok.error());
  using Done = decltype(work_on_fresh_plane(events, args, work));
  // Declared outside the locked block so that the result outlives the guard. It is an optional
  // because there is nothing to put in it until the lock has been taken.
  std::optional<Done> done;
  {
    auto guard = lock_plane(*handle);
    if (!guard) return velk::err(guard.error());
    // The shared plane behind the guard receives only this entry. The command's work below is
    // given a plane of its own.
    append_plane_telemetry(**guard, frame.telemetry);
    done.emplace(work_on_fresh_plane(events, args, work));
  }
  // The guard's scope has ended by now, so the checks and the JSON writing run without it.
  return answer(frame, *done, check, write);
}

// The same steps as framed without the handle, lock, parsing and telemetry. The caller's events
// are used as given, and frame.reads_raw_lines is not consulted.
template <class Work, class Check, class Write>
velk::Result<std::string> unframed(const Frame& frame, const std::vector<SenseEvent>& events, const DiArgs& args,
                                   Work work, Check check, Write write) {
  if (auto ok = events_refusal(frame, events); !ok) return velk::err(ok.error());
  auto done = work_on_fresh_plane(events, args, work);
  return answer(frame, done, check, write);
}

// True only for the one honest combination: advisory_only set, and the other three flags clear.
// Any other mix makes the command refuse.
template <class R>
bool flags_refuse(const R& r) {
  return !r.claims_available && r.advisory_only && !r.autonomous_action && !r.stage3_fuse;
}

// The same rule for records whose members are spelled in camel case.
template <class R>
bool camel_flags_refuse(const R& r) {
  return !r.claimsAvailable && r.advisoryOnly && !r.autonomousAction && !r.stage3Fuse;
}

// A binding must be offered as advisory and must not allow persisting. A binding that is not
// bindable fails this check even if its flags are right.
bool binding_refuses(const ConsumerBinding& b) {
  return b.bindable_advisory && !b.persist_allowed && flags_refuse(b);
}

using Events = std::vector<SenseEvent>;

// Runs `mode` (framed or unframed) with the parts of one command.
template <class Mode>
velk::Result<std::string> with_parts(DiCommand command, const DiArgs& args, Mode&& mode) {
  // Each case calls `mode` with differently typed lambdas, so `mode` must be a generic callable,
  // and every call has to return the same Result type. The command's arguments reach the work
  // through what `mode` captured. A new command needs a case here with all four parts.
  switch (command) {
    case DiCommand::GatedIngest:
      return mode(
          Frame{.telemetry = "defence_intelligence_gated_ingest_sense",
                .refusal = "DI gated ingest must refuse AVAILABLE",
                .needs_event = "gated ingest requires at least one SenseEvent", .reads_raw_lines = true},
          [](DefencePlane& plane, const Events& events, const DiArgs&) {
            // front() is valid because needs_event is set, so an empty list has been turned away
            // earlier. Only the first event is used and later ones are ignored. The tags are
            // filled in after ingest, from the same event.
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
            // The record is tested first, then each advisory inside it. all_of is true for an
            // empty list, so a window without advisories passes.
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
            // The window starts out empty on a fresh plane, so the events are correlated first and
            // only then expired against as_of_unix_ms. The correlation result itself is not
            // needed.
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
            // The cue goes in before the summary is taken, so summarise_evidence sees a plane that
            // already holds it.
            push_evidence_summary_cue(plane);
            return summarise_evidence(plane);
          },
          [](const DefencePlane&, const EvidenceSummary& s) { return flags_refuse(s); }, evidence_summary_json);
    case DiCommand::ThreatHunterHook:
    case DiCommand::SecurityCentreConsumer: {
      // Both consumers share this case, and the flag picks their texts, their cue and their
      // binding. It is captured by value in the work below, and both branches there return the
      // same record type.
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
              // The consumer's own cue follows the evidence summary cue and comes before the bind,
              // so the binding is made from a plane that holds both.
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
            // Truth and confidence label are texts here, so both are compared with the exact word
            // in addition to the flags.
            return flags_refuse(f) && f.truth != "AVAILABLE" && f.confidence_label != "AVAILABLE";
          },
          explainable_finding_json);
    case DiCommand::AttestationDigest:
      return mode(
          Frame{.telemetry = "defence_intelligence_attestation_digest",
                .refusal = "DI attestation digest must refuse AVAILABLE", .needs_event = "", .reads_raw_lines = true},
          [](DefencePlane& plane, const Events& events, const DiArgs&) {
            // With no events the correlation is skipped, and the digest is built over the two cues
            // alone.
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
            // Each event is ingested on its own and the records are dropped, because the pack is
            // drawn from what they leave on the plane.
            for (const SenseEvent& e : events) (void)ingest_gated(plane, e);
            push_evidence_summary_cue(plane);
            push_attestation_cue(plane);
            std::optional<std::string> timing;
            // Timing is taken only on request. Without it the optional stays empty, and
            // evidence_pack is told that there is no timing readiness.
            if (a.include_timing) timing = timing_snapshot(events).readiness;
            EvidencePack pack = evidence_pack(plane, timing);
            // The cue carries the pack's summary line, so it can only follow the pack. The pack
            // returned here was therefore made before its own cue was pushed.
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
            // The pipeline runs on a plane of its own. Copying that plane over the fresh one lets
            // answer judge the plane that was really used; it is not moved, because the whole run
            // is returned as the record.
            plane = run.plane;
            return run;
          },
          [](const DefencePlane&, const FixturePipelineRun& run) {
            const FixturePipeline& p = run.pipeline;
            // Readiness has to be exactly "PARTIAL", so a fully ready result is refused as well.
            // Both consumers must be bindable, and the timing must pass its own check.
            return camel_flags_refuse(p) && p.readiness == "PARTIAL" && p.thBindable && p.scBindable &&
                   timing_refuses_available(run.timing);
          },
          fixture_pipeline_json);
    case DiCommand::TimingSnapshot:
      return mode(
          Frame{.telemetry = "defence_intelligence_timing_snapshot",
                .refusal = "DI timing snapshot must refuse AVAILABLE", .needs_event = "", .reads_raw_lines = true},
          [](DefencePlane& plane, const Events& events, const DiArgs&) {
            // With no events the built-in fixture pipeline is timed instead. Its plane can be
            // moved out, since only the timing is returned. With events the stages run directly on
            // the given plane.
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
            // The overall flag and each row must agree that nothing claims to be available.
            // Whether the dispositions are consistent is reported in the JSON but does not decide
            // the refusal.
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
  // Every case above returns, so this is reached only when the command holds a value outside the
  // cases.
  return velk::err(std::string("unknown defence-intelligence command"));
}

}  // namespace

velk::Result<std::string> run_defence_command(DiCommand command, std::string_view raw_lines, const DiArgs& args) {
  // The parts arrive as `auto` because each command brings its own lambda types, so framed is
  // instantiated once per set of parts. The references captured here are used only while
  // with_parts is running.
  return with_parts(command, args, [&](const Frame& frame, auto work, auto check, auto write) {
    return framed(frame, raw_lines, args, work, check, write);
  });
}

// For callers that already hold events. The result is checked and refused by the same rules as in
// run_defence_command.
velk::Result<std::string> defence_command_body(DiCommand command, const std::vector<SenseEvent>& events,
                                               const DiArgs& args) {
  return with_parts(command, args, [&](const Frame& frame, auto work, auto check, auto write) {
    return unframed(frame, events, args, work, check, write);
  });
}

}  // namespace velk::sense
