/*
 * Covers the benign profile from text to verdict. Parsing takes JSON in two shapes and yields
 * either a complete profile or nothing, loading adds a size bound on the file, and benign_distance
 * with unlike_benign compares an embedding with the profile's centroid. A distance that cannot be
 * worked out from the vectors' shape falls back to 2.0, the largest value, so it counts as unlike
 * unless the threshold is 2.0 or more.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "velk/mosk/profile.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::mosk {
namespace {

constexpr std::string_view kEmbedder = "wl-hash-v1";

TEST(BenignProfile, LoadsAsObjectOrAsThreeElementArray) {
  // The object form may carry unknown keys such as "extra", nested values included, and they are
  // skipped. The array form has no keys, so the order embedder, centroid, threshold is fixed.
  const auto obj = parse_benign_profile(
      R"({"embedder": "wl-hash-v1", "centroid": [1, 0.5, -2e-1], "extra": {"x": [1]}, "threshold": 0.5})", kEmbedder);
  const auto arr = parse_benign_profile(" [\"wl-hash-v1\", [1, 0.5, -2e-1], 0.5]\n", kEmbedder);
  ASSERT_TRUE(obj.has_value());
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(obj->embedder, "wl-hash-v1");
  EXPECT_EQ(obj->centroid, (std::vector<float>{1.0f, 0.5f, -0.2f}));
  EXPECT_EQ(obj->threshold, 0.5f);
  EXPECT_EQ(arr->centroid, obj->centroid);
  EXPECT_EQ(arr->threshold, obj->threshold);

  // The three-value centroid against a 128-value embedding: distance 2.0.
  const std::vector<float> embedding(128, 1.0f);
  // The lengths 3 and 128 differ, so no angle can be computed and the fallback applies; 2.0 is
  // above the threshold of 0.5, which makes the embedding unlike benign.
  EXPECT_EQ(benign_distance(embedding, obj->centroid), 2.0f);
  EXPECT_TRUE(unlike_benign(*obj, embedding));
}

TEST(BenignProfile, AnyFaultMeansNoProfile) {
  // One "0" followed by kBenignProfileMaxCentroid times ",0" makes exactly one value too many.
  const std::string too_long_centroid = [] {
    std::string s = R"({"embedder":"wl-hash-v1","threshold":1,"centroid":[0)";
    for (std::size_t i = 1; i <= kBenignProfileMaxCentroid; ++i) s += ",0";
    return s + "]}";
  }();
  // The embedder must match exactly, so another letter case or a trailing space refuses the
  // profile. A repeated key is refused rather than letting one value win, and so are a wrong
  // element count in the array form and text after the closing brace.
  const std::string_view refused[] = {
      R"({"embedder": "WL-HASH-V1", "centroid": [1], "threshold": 0.5})",
      R"({"embedder": "wl-hash-v1 ", "centroid": [1], "threshold": 0.5})",
      R"({"embedder": "wl-hash-v1", "centroid": [1], "threshold": 0.5, "threshold": 0.7})",
      R"({"embedder": "wl-hash-v1", "centroid": [1]})",
      R"({"embedder": "wl-hash-v1", "centroid": [1, "2"], "threshold": 0.5})",
      R"({"embedder": "wl-hash-v1", "centroid": [1], "threshold": "0.5"})",
      R"(["wl-hash-v1", [1]])",
      R"(["wl-hash-v1", [1], 0.5, 1])",
      R"({"embedder": "wl-hash-v1", "centroid": [1], "threshold": 0.5} x)",
      "",
      "null",
      too_long_centroid,
  };
  for (std::string_view json : refused) EXPECT_FALSE(parse_benign_profile(json, kEmbedder).has_value()) << json;
  // The longest centroid allowed still loads.
  std::string at_limit = too_long_centroid;
  // Removing the last ",0" leaves exactly the maximum number of values, which also proves that the
  // length alone caused the refusal above.
  at_limit.erase(at_limit.rfind(",0"), 2);
  EXPECT_TRUE(parse_benign_profile(at_limit, kEmbedder).has_value());
}

TEST(BenignProfile, FileIsReadWithABound) {
  testing::TempDir dir;
  const auto path = dir / "benign-profile.json";
  EXPECT_FALSE(load_benign_profile(path, kEmbedder).has_value());  // missing

  ASSERT_TRUE(testing::write_file(path, R"({"embedder":"wl-hash-v1","centroid":[1,2],"threshold":0.25})"));
  const auto p = load_benign_profile(path, kEmbedder);
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->threshold, 0.25f);

  // Over the size bound: white space after a valid profile is still too much.
  std::string big = R"({"embedder":"wl-hash-v1","centroid":[1,2],"threshold":0.25})";
  // The padding alone equals the bound, so the file exceeds it by the length of the profile text.
  big.append(kBenignProfileMaxBytes, ' ');
  ASSERT_TRUE(testing::write_file(path, big));
  EXPECT_FALSE(load_benign_profile(path, kEmbedder).has_value());
}

TEST(BenignDistance, FallbacksAndTheThresholdRule) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Row {
    std::vector<float> embedding, centroid;
    float distance;
  };
  // The distance is one minus the cosine of the angle: 0 for the same direction, 1 for a right
  // angle, 2 for opposite directions. The last four rows have no usable angle, because a vector is
  // empty, the lengths differ or one side is all zeros, and they give 2.0 as well.
  const Row rows[] = {
      {{1, 0}, {1, 0}, 0.0f},
      {{1, 0}, {0, 1}, 1.0f},
      {{1, 0}, {-1, 0}, 2.0f},
      {{1, 2}, {}, 2.0f},
      {{1, 2}, {1, 2, 3}, 2.0f},
      {{1, 2}, {0, 0}, 2.0f},
      {{0, 0}, {1, 2}, 2.0f},
  };
  for (const Row& r : rows) EXPECT_FLOAT_EQ(benign_distance(r.embedding, r.centroid), r.distance);

  BenignProfile p{.embedder = "wl-hash-v1", .centroid = {0, 0, 0}, .threshold = 0.5f};
  EXPECT_TRUE(unlike_benign(p, std::vector<float>{1, 2, 3}));  // all-zero centroid: 2.0
  // The all-zero centroid still gives 2.0, now equal to the threshold. Only a distance strictly
  // above it is unlike benign.
  p.threshold = 2.0f;
  EXPECT_FALSE(unlike_benign(p, std::vector<float>{1, 2, 3}));  // equal counts as benign
  p.centroid = {1, 0};
  p.threshold = 0.0f;
  // A comparison with a value that is not a number is false, so "distance above threshold" answers
  // benign. Turning the test round to "not at or below" would flip this result.
  EXPECT_FALSE(unlike_benign(p, std::vector<float>{nan, 1}));  // not a number: benign
  EXPECT_TRUE(std::isnan(benign_distance(std::vector<float>{nan, 1}, p.centroid)));
  // The right angle gives 1.0, above the threshold of 0, so the benign answer before came from the
  // missing number and not from this profile.
  EXPECT_TRUE(unlike_benign(p, std::vector<float>{0, 1}));
}

}  // namespace
}  // namespace velk::mosk
