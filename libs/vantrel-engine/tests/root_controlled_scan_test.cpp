// The controlled scan's risk model as pure functions: measures, the linear
// model with its neighbour votes, and the two score raises.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <span>
#include <string>

#include "vantrel/engine/controlled_scan.h"

namespace velk::engine {
namespace {

TEST(RiskModel, EmptyFileAndNeighbourVotes) {
  const engine::FeatureSample empty = measure_content(0, {});
  const FeatureVector x = engine::linear_feature_vector(empty);
  EXPECT_EQ(x, (FeatureVector{0, 0, 0, 0, 0, 0, 0, 1}));
  const double risk = model_risk(x, {});
  EXPECT_DOUBLE_EQ(risk, 1.0 / (1.0 + std::exp(1.4)));
  EXPECT_NEAR(risk, 0.198, 0.0005);

  // Samples at distance 0, all malicious: exactly +0.8.
  engine::LabelledSample same;
  same.malicious = true;
  EXPECT_DOUBLE_EQ(model_risk(x, {same, same}), 1.0 / (1.0 + std::exp(1.4 - 0.8)));
  // One benign neighbour at distance 0 and one malicious far away: the
  // kernel weights the vote.
  engine::LabelledSample benign;
  engine::LabelledSample far;
  far.malicious = true;
  far.printableRatio = 1.0;  // last feature 0: distance 1
  const double k = std::exp(-4.0);
  EXPECT_DOUBLE_EQ(model_risk(x, {benign, far}), 1.0 / (1.0 + std::exp(1.4 - (-0.8 + 0.8 * k) / (1.0 + k))));
}

TEST(RiskModel, MeasuresOfText) {
  const std::string text = "abab\n";
  const auto f = measure_content(5, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  EXPECT_DOUBLE_EQ(f.printableRatio, 1.0);
  EXPECT_NEAR(f.entropy, -(2 * 0.4 * std::log2(0.4) + 0.2 * std::log2(0.2)), 1e-12);
  EXPECT_FALSE(f.isPe || f.isElf || f.hotSection || f.rwxSection);
  const std::string bin("\x00\x01\xff", 3);
  EXPECT_DOUBLE_EQ(measure_content(3, std::span(reinterpret_cast<const std::uint8_t*>(bin.data()), 3)).printableRatio,
                   0.0);
}

TEST(RiskModel, BothRaisesInOrder) {
  struct Case {
    const char* status;
    std::uint32_t score;
    bool tells;
    double risk;
    std::uint32_t score_after;
    const char* status_after;
  };
  const Case cases[] = {
      {"clean", 0, true, 0.9, 65, "watch"},  {"clean", 40, true, 0.9, 80, "watch"},
      {"clean", 30, false, 0.9, 55, "watch"}, {"block", 85, true, 0.99, 85, "block"},
      {"clean", 10, false, 0.71, 10, "clean"}, {"watch", 79, false, 0.72, 100, "watch"},
      {"Clean", 0, true, 0.0, 40, "Clean"},
  };
  for (const Case& c : cases) {
    HouseholdReport r;
    r.status = c.status;
    r.score = c.score;
    apply_score_raises(r, c.tells, c.risk);
    EXPECT_EQ(r.score, c.score_after) << c.status << " " << c.score;
    EXPECT_EQ(r.status, c.status_after) << c.status << " " << c.score;
  }
}

}  // namespace
}  // namespace velk::engine
