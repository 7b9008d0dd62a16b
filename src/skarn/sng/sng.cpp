/*
 * Turns the saved security findings into signals and groups those into one cluster per object key.
 * project_sng loads the store and takes the time, project_findings converts and orders the
 * signals, then hands each run of equal keys to build_sng_cluster as pointers into the
 * projection's own signal list. That list must therefore be filled and sorted before grouping
 * starts, and stay unchanged while clusters are built. Clusters copy the texts they keep, so the
 * finished projection holds no pointers into itself.
 */
#include "skarn/sng/sng.h"

#include <algorithm>
#include <limits>
#include <numeric>
#include <utility>

#include "quarantine/findings/security_finding_store.h"
#include "support/clock.h"
#include "velk/base/json/words.h"

namespace velk::skarn {

namespace {

// Saturates instead of wrapping: a size above 4294967295 is reported as 4294967295.
std::uint32_t count_of(std::size_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

// The sort has to come first because std::unique drops only adjacent repeats: "b", "a", "b"
// becomes "a", "b", "b" and then "a", "b".
void sort_unique(std::vector<std::string>& words) {
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
}

template <class E>
std::vector<std::string> distinct_words(const std::vector<const SngSignal*>& signals, E SngSignal::*member) {
  std::vector<std::string> words;
  words.reserve(signals.size());
  for (const SngSignal* s : signals) {
    // A value without a word is left out of the list, though its signal still counts in
    // signal_count.
    if (auto word = json::word_of(s->*member)) words.emplace_back(*word);
  }
  sort_unique(words);
  return words;
}

SngSignal signal_of(SecurityFinding&& f) {
  SngSignal s;
  // Built before the next line moves f.id away; in the other order the id could be lost from the
  // text.
  s.signal_id = "sng:" + f.id;
  s.finding_id = std::move(f.id);
  s.object_key = std::move(f.objectKey);
  s.severity = f.severity;
  s.confidence = f.confidence;
  s.verdict = f.verdict;
  s.source_kind = std::move(f.provenance.sourceKind);
  s.collector_id = std::move(f.provenance.collectorId);
  s.source_id = std::move(f.provenance.sourceId);
  s.engine = std::move(f.provenance.engine);
  s.rule = std::move(f.provenance.rule);
  s.observed_at = std::move(f.provenance.observedAt);
  s.created_at = std::move(f.createdAt);
  return s;
}

}  // namespace

SngCluster build_sng_cluster(std::string key, const std::vector<const SngSignal*>& signals) {
  SngCluster c;
  c.object_key = std::move(key);
  c.signal_ids.reserve(signals.size());
  c.finding_ids.reserve(signals.size());
  // Views into the signals' own strings, which the caller keeps alive for the whole call, so no
  // text is copied just to be counted.
  std::vector<std::pair<std::string_view, std::string_view>> pairs;
  pairs.reserve(signals.size());
  for (const SngSignal* s : signals) {
    c.signal_ids.push_back(s->signal_id);
    c.finding_ids.push_back(s->finding_id);
    c.source_kinds.push_back(s->source_kind);
    c.collector_ids.push_back(s->collector_id);
    if (s->engine) c.engines.push_back(*s->engine);
    pairs.emplace_back(s->source_kind, s->collector_id);
  }
  sort_unique(c.source_kinds);
  sort_unique(c.collector_ids);
  sort_unique(c.engines);
  c.observed_severities = distinct_words(signals, &SngSignal::severity);
  c.observed_confidences = distinct_words(signals, &SngSignal::confidence);
  c.observed_verdicts = distinct_words(signals, &SngSignal::verdict);
  // Sorting brings equal pairs together so that the distance to std::unique's new end is the
  // number of distinct pairs. The leftover tail need not be erased, as pairs is not used again.
  std::sort(pairs.begin(), pairs.end());
  c.source_diversity_count = count_of(static_cast<std::size_t>(std::unique(pairs.begin(), pairs.end()) - pairs.begin()));
  c.signal_count = count_of(signals.size());
  c.explanation = std::to_string(c.signal_count) + " canonical signal(s) share exact object_key " + c.object_key +
                  "; grouping is exact-key only; no fuzzy correlation; no verdict promotion.";
  return c;
}

SngProjection project_findings(std::vector<SecurityFinding> findings, std::uint32_t loaded_count,
                               std::uint32_t rejected_count, std::string generated_at) {
  SngProjection p;
  p.generated_at = std::move(generated_at);
  p.loaded_finding_count = loaded_count;
  p.rejected_store_record_count = rejected_count;

  p.signals.reserve(findings.size());
  for (SecurityFinding& f : findings) p.signals.push_back(signal_of(std::move(f)));
  // Findings that share an id also share a signal id, so such repeats compare equal and the stable
  // sort leaves them in store order.
  std::stable_sort(p.signals.begin(), p.signals.end(), [](const SngSignal& a, const SngSignal& b) {
    if (a.finding_id != b.finding_id) return a.finding_id < b.finding_id;
    return a.signal_id < b.signal_id;
  });

  // The signals grouped by exact key bytes, keys ascending; within a key the
  // signals keep the order above.
  std::vector<std::size_t> order(p.signals.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // Sorts indices rather than signals, so p.signals stays in finding id order while the groups
  // come out in key order.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return p.signals[a].object_key < p.signals[b].object_key; });
  std::vector<const SngSignal*> group;
  // Each pass takes one run of equal keys and jumps past it: for keys a, a, b, i goes 0, 2, 3 and
  // two clusters result. The inner loop always accepts the element at i, so a group is never empty
  // and i always advances.
  for (std::size_t i = 0; i < order.size();) {
    const std::string& key = p.signals[order[i]].object_key;
    group.clear();
    std::size_t j = i;
    for (; j < order.size() && p.signals[order[j]].object_key == key; ++j) group.push_back(&p.signals[order[j]]);
    p.clusters.push_back(build_sng_cluster(key, group));
    i = j;
  }

  p.signal_count = count_of(p.signals.size());
  p.cluster_count = count_of(p.clusters.size());
  return p;
}

velk::Result<SngProjection> project_sng() {
  auto load = findings::load_security_findings();
  if (!load) return velk::err(load.error());
  std::string generated_at = now_rfc3339_exact();
  return project_findings(std::move(load->findings), load->loadedCount, load->rejectedCount, std::move(generated_at));
}

}  // namespace velk::skarn
