// The benign behaviour profile: one point in the graph embedder's space and
// the largest cosine distance from it that still counts as benign.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "velk/base/json/codec.h"

namespace velk::mosk {

inline constexpr std::string_view kBenignProfileFileName = "benign-profile.json";
// The file comes from outside: a larger file or centroid means no profile.
inline constexpr std::uint64_t kBenignProfileMaxBytes = 1024 * 1024;
inline constexpr std::size_t kBenignProfileMaxCentroid = 4096;

struct BenignProfile {
  std::string embedder;
  std::vector<float> centroid;
  float threshold = 0;
};

// An object with the three keys (others ignored, a repeated key refused) or
// an array of exactly three values in this order, with only white space
// around it; the embedder must equal `embedder_name` byte for byte.
std::optional<BenignProfile> parse_benign_profile(std::string_view json, std::string_view embedder_name);
// Reads the file (at most kBenignProfileMaxBytes) and parses it; no profile
// when it cannot be read.
std::optional<BenignProfile> load_benign_profile(const std::filesystem::path& path, std::string_view embedder_name);

// Cosine distance in 32-bit floats; 2.0 when the lengths differ, the
// centroid is empty or either squared norm is 0.
float benign_distance(std::span<const float> embedding, std::span<const float> centroid);
// True when the distance is greater than the threshold; a distance that is
// not a number counts as benign.
bool unlike_benign(const BenignProfile& profile, std::span<const float> embedding);

}  // namespace velk::mosk

template <>
struct velk::json::RecordShape<velk::mosk::BenignProfile> {
  static constexpr std::string_view name = "BenignProfile";
  static constexpr bool accepts_array = true;
  static constexpr bool array_needs_every_value = true;
  static constexpr auto fields = std::tuple{field("embedder", &velk::mosk::BenignProfile::embedder),
                                            field("centroid", &velk::mosk::BenignProfile::centroid),
                                            field("threshold", &velk::mosk::BenignProfile::threshold)};
};
