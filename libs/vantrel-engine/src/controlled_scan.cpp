/*
 * Scans one file and merges three judgements into a report: the household rules, a linear model
 * adjusted by labelled samples, and the intel tells found in the content. The rules produce the
 * base report; a single read of the file then feeds both the measures and the tell match, and the
 * score is raised last. If that read fails, the report still comes back, without tell matches and
 * with a model score based on little more than the size.
 */
#include "vantrel/engine/controlled_scan.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "support/files.h"
#include "vantrel/engine/binary_inspector.h"
#include "vantrel/engine/intel.h"

namespace velk::engine {

// `size` is that of the whole file, while the other measures come from the examined bytes alone,
// cut to kMeasureLimit.
FeatureSample measure_content(std::uint64_t size, std::span<const std::uint8_t> examined) {
  if (examined.size() > kMeasureLimit) examined = examined.first(kMeasureLimit);
  FeatureSample f;
  f.size = size;
  if (examined.empty()) return f;

  std::array<std::uint32_t, 256> histogram{};
  std::uint32_t printable = 0;
  for (std::uint8_t b : examined) {
    ++histogram[b];
    if (b == 9 || b == 10 || b == 13 || (b >= 32 && b <= 126)) ++printable;
  }
  const double n = static_cast<double>(examined.size());
  double entropy = 0.0;
  for (std::uint32_t count : histogram) {
    // A zero count would give 0 times minus infinity, which is not a number. The sum is in bits
    // per byte, from 0 to 8: two values with equal counts give 1.0.
    if (count == 0) continue;
    const double p = static_cast<double>(count) / n;
    entropy -= p * std::log2(p);
  }
  f.entropy = entropy;
  f.printableRatio = static_cast<double>(printable) / n;

  if (auto info = inspect_binary(examined)) {
    f.isPe = info->format == "pe";
    f.isElf = info->format == "elf";
    for (const SectionInfo& s : info->sections) {
      if (entropy_counts(*info, s) && s.entropy >= 7.2 && s.rawSize >= 2048) f.hotSection = true;
      // In PE section flags the top three bits are execute, read and write, so this comparison
      // holds exactly when all three are set.
      if (s.characteristics >= 0xE0000000u) f.rwxSection = true;
    }
    f.overlayRatio = info->length == 0 ? 0.0 : static_cast<double>(info->overlay) / static_cast<double>(info->length);
    f.bits = info->bits;
    f.sectionCount = static_cast<std::uint32_t>(std::min<std::size_t>(info->sections.size(), UINT32_MAX));
  }
  return f;
}

FeatureVector labelled_vector(const LabelledSample& s) {
  FeatureSample f;
  f.size = s.size;
  f.entropy = s.entropy;
  f.overlayRatio = s.overlayRatio;
  f.printableRatio = s.printableRatio;
  f.isPe = s.isPe;
  f.isElf = s.isElf;
  f.hotSection = s.hotSection;
  f.rwxSection = s.writableExecutable;
  return linear_feature_vector(f);
}

// A logistic score over the weighted features, shifted by a vote in which nearer labels weigh
// more. With a malicious label at distance 0 (weight 1) and a benign one at 0.5 (weight about
// 0.135), the shift is about 0.76 of kNeighbourVote.
double model_risk(const FeatureVector& x, const std::vector<LabelledSample>& labels) {
  double z = kModelBias;
  for (std::size_t i = 0; i < x.size(); ++i) z += kModelWeights[i] * x[i];
  if (!labels.empty()) {
    double sum = 0.0;
    double total = 0.0;
    for (const LabelledSample& s : labels) {
      const FeatureVector v = labelled_vector(s);
      double d2 = 0.0;
      for (std::size_t i = 0; i < v.size(); ++i) d2 += (v[i] - x[i]) * (v[i] - x[i]);
      const double k = std::exp(-4.0 * std::sqrt(d2));
      sum += (s.malicious ? kNeighbourVote : -kNeighbourVote) * k;
      total += k;
    }
    // Very distant labels can all underflow to weight 0; the vote is then left out instead of
    // dividing by zero.
    if (total != 0.0) z += sum / total;
  }
  return std::min(1.0, 1.0 / (1.0 + std::exp(-z)));
}

// The caps keep the result at 100 or less: a tell lifts 30 to 70 and 70 to 100. The raises can add
// up, 30 to 70 to 95, but a score of 50 reaches 90 and skips the second.
void apply_score_raises(HouseholdReport& r, bool tells_matched, double risk) {
  if (tells_matched && r.score < 80) {
    r.score = std::min<std::uint32_t>(r.score, 60) + 40;
    if (r.status == "clean") r.status = "watch";
  }
  if (risk >= kRiskRaiseThreshold && r.score <= 79) {
    r.score = std::min<std::uint32_t>(r.score, 75) + 25;
    if (r.status == "clean") r.status = "watch";
  }
}

EngineResult<HouseholdReport> controlled_scan_report(EngineLock<EngineState>& engine,
                                                     const std::filesystem::path& path) {
  auto guard = lock_engine(engine);
  if (!guard) return Err{std::move(guard).error()};
  EngineState& state = **guard;

  HouseholdReport report = household_rules_scan(path, state.indicators);

  // One read serves the measures (first 4,000,000 bytes) and the tell
  // match, which is bounded like every other read of the engine.
  const FileFacts facts = file_facts(path);
  const auto read = read_file_start(path, kHouseholdSizeLimit);
  const auto content = read ? std::optional<std::vector<std::uint8_t>>(std::move(*read)) : std::nullopt;
  FeatureSample sample;
  if (facts.readable) {
    sample.size = facts.size;
    if (content) sample = measure_content(facts.size, *content);
  }
  const double risk = model_risk(linear_feature_vector(sample), state.labels);
  report.modelScore = risk;
  report.inspector = "linear-brain";

  std::vector<std::string> ids;
  ids.reserve(report.hits.size());
  for (const RuleHit& h : report.hits) ids.push_back(h.id);
  report.techniques = heuristic_rule_catalogue(ids);

  bool tells_matched = false;
  if (content) {
    report.intelHits = match_intel_tells(*content, state.tells);
    tells_matched = !report.intelHits.empty();
  }
  apply_score_raises(report, tells_matched, risk);
  return report;
}

}  // namespace velk::engine
