#include "velk/base/entropy.h"

#include <array>
#include <cmath>
#include <limits>

namespace velk {

double byte_entropy(bin::Bytes bytes) {
  if (bytes.empty()) return 0.0;
  std::array<std::uint32_t, 256> counts{};
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (bytes.size() <= kMax) {
    // No count can reach the limit: four interleaved tables let the loop run
    // without store-to-load stalls on runs of one value.
    std::array<std::array<std::uint32_t, 256>, 4> part{};
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
      ++part[0][bytes[i]];
      ++part[1][bytes[i + 1]];
      ++part[2][bytes[i + 2]];
      ++part[3][bytes[i + 3]];
    }
    for (; i < n; ++i) ++part[0][bytes[i]];
    for (std::size_t v = 0; v < 256; ++v) counts[v] = part[0][v] + part[1][v] + part[2][v] + part[3][v];
  } else {
    for (const std::uint8_t b : bytes) {
      if (counts[b] != kMax) ++counts[b];
    }
  }
  const double len = static_cast<double>(bytes.size());
  double h = 0.0;
  for (const std::uint32_t c : counts) {
    if (c == 0) continue;
    const double p = static_cast<double>(c) / len;
    h -= p * std::log2(p);
  }
  return h;
}

}  // namespace velk
