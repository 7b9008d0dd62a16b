// The controlled scan of one file: the household report with technique
// tags, tell matches and a risk estimate. The estimate takes raw measures of
// the file's first bytes, a small linear model corrected by the engine
// root's labelled samples, and the two score raises for strong signals.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "vantrel/engine/engine_root.h"
#include "vantrel/engine/household.h"

namespace velk::engine {

inline constexpr double kModelBias = -2.1;
inline constexpr std::array<double, 8> kModelWeights = {1.4, 0.3, 0.4, 0.2, 1.6, 1.1, 0.8, 0.7};
inline constexpr double kNeighbourVote = 0.8;
inline constexpr double kRiskRaiseThreshold = 0.72;
inline constexpr std::size_t kMeasureLimit = 4'000'000;

using FeatureVector = std::array<double, 8>;

// The measures of a file of `size` bytes whose first bytes are `examined`
// (at most kMeasureLimit of them are looked at).
FeatureSample measure_content(std::uint64_t size, std::span<const std::uint8_t> examined);

FeatureVector labelled_vector(const LabelledSample& s);

// min(1, sigmoid(bias + w·x + neighbour correction)).
double model_risk(const FeatureVector& x, const std::vector<LabelledSample>& labels);

// The tell raise (when `tells_matched`) and then the risk raise; each turns
// a "clean" status into "watch".
void apply_score_raises(HouseholdReport& r, bool tells_matched, double risk);

// Under the engine lock: the household rules of the file, its measures and
// risk (as modelScore, inspector "linear-brain"), the technique tags of its
// hits, the tells found in its first kHouseholdSizeLimit bytes, then the
// score raises. One read of the file serves the measures and the tells.
EngineResult<HouseholdReport> controlled_scan_report(EngineLock<EngineState>& engine,
                                                     const std::filesystem::path& path);

}  // namespace velk::engine
