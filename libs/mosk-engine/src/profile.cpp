/*
 * Loads a profile of benign behaviour and tests whether an embedding lies too far from its
 * centroid. Any failure to read, decode or accept the profile gives an empty result with no
 * reason.
 */
#include "velk/mosk/profile.h"

#include <cmath>

#include "support/files.h"

namespace velk::mosk {

std::optional<BenignProfile> parse_benign_profile(std::string_view json, std::string_view embedder_name) {
  auto profile = velk::json::decode_text<BenignProfile>(json);
  if (!profile) return std::nullopt;
  // Vectors of different embedders are not comparable, so the name must match exactly.
  if (profile->embedder != embedder_name) return std::nullopt;
  if (profile->centroid.size() > kBenignProfileMaxCentroid) return std::nullopt;
  return std::move(*profile);
}

std::optional<BenignProfile> load_benign_profile(const std::filesystem::path& path, std::string_view embedder_name) {
  auto bytes = read_file_bounded(path, kBenignProfileMaxBytes, platform::ReadWait::NoWait);
  if (!bytes) return std::nullopt;
  return parse_benign_profile(*bytes, embedder_name);
}

// Cosine distance, from 0 for the same direction to 2 for the opposite one. For (3,4) and (4,3) it
// is 1 - 24/25 = 0.04. Vectors that cannot be compared get 2.
float benign_distance(std::span<const float> embedding, std::span<const float> centroid) {
  if (centroid.empty() || centroid.size() != embedding.size()) return 2.0f;
  float dot = 0, norm_e = 0, norm_c = 0;
  for (std::size_t i = 0; i < centroid.size(); ++i) {
    dot += embedding[i] * centroid[i];
    norm_e += embedding[i] * embedding[i];
    norm_c += centroid[i] * centroid[i];
  }
  if (norm_e == 0 || norm_c == 0) return 2.0f;
  return 1.0f - dot / (std::sqrt(norm_e) * std::sqrt(norm_c));
}

bool unlike_benign(const BenignProfile& profile, std::span<const float> embedding) {
  const float d = benign_distance(embedding, profile.centroid);
  return !std::isnan(d) && d > profile.threshold;
}

}  // namespace velk::mosk
