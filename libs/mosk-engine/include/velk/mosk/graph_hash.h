// Graph embeddings: a process's sentence as a fixed-length vector, so that
// behaviour can be compared with the machine's benign profile.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "velk/mosk/sentence.h"

namespace velk::mosk {

class GraphHashScheme {
 public:
  virtual ~GraphHashScheme() = default;
  virtual std::string_view scheme_name() const = 0;
  virtual std::uint64_t dimension() const = 0;
  // Never fails; an empty graph gives `dimension` zeros.
  virtual std::vector<float> embed(const ProcessSentence& graph) const = 0;
};

inline constexpr std::string_view kWlHashSchemeName = "wl-hash-v1";

// FNV-1a over the 16 bytes of a then b, each as 8 little-endian bytes.
std::uint64_t wl_combine(std::uint64_t a, std::uint64_t b);

// Weisfeiler-Lehman relabelling over the token names: node labels, edge
// features (iteration 0 only), then `iterations` rounds of relabelling by
// the sorted neighbour lists; the feature counts are hashed into signed,
// log-scaled slots (ascending feature-hash order, 32-bit floats) and the
// vector is scaled to length 1.
class WlHashScheme final : public GraphHashScheme {
 public:
  explicit WlHashScheme(std::uint64_t dimension = 128, std::uint64_t iterations = 2)
      : dimension_(dimension), iterations_(iterations) {}

  std::string_view scheme_name() const override { return kWlHashSchemeName; }
  std::uint64_t dimension() const override { return dimension_; }
  std::uint64_t iterations() const { return iterations_; }
  std::vector<float> embed(const ProcessSentence& graph) const override;

 private:
  std::uint64_t dimension_;
  std::uint64_t iterations_;
};

}  // namespace velk::mosk
