#include "support/random.h"

#include <vector>

#include "velk/base/hex.h"

namespace velk {

Result<std::string> random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> buf(bytes);
  if (bytes > 0 && !platform::random().fill(buf)) return err(kRandomSourceFailed);
  return to_hex(buf);
}

Result<std::uint64_t> random_below(std::uint64_t bound) {
  if (bound <= 1) return std::uint64_t{0};
  // The largest multiple of bound that fits: draws at or above it would
  // favour the low values, so they are drawn again.
  const std::uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  for (;;) {
    Result<std::array<std::uint8_t, 8>> bytes = random_array<8>();
    if (!bytes) return err(std::move(bytes).error());
    std::uint64_t v = 0;
    for (std::uint8_t b : *bytes) v = (v << 8) | b;
    if (v < limit) return v % bound;
  }
}

}  // namespace velk
