// Random bytes from platform::random().
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include <velk/platform/random.h>

#include "velk/base/result.h"

namespace velk {

inline constexpr const char* kRandomSourceFailed = "the system random source failed";

template <std::size_t N>
Result<std::array<std::uint8_t, N>> random_array() {
  std::array<std::uint8_t, N> out{};
  if (!platform::random().fill(out)) return err(kRandomSourceFailed);
  return out;
}

// `bytes` random bytes as lower-case hex (2 * bytes characters).
Result<std::string> random_hex(std::size_t bytes);

// A number drawn uniformly from 0 to bound - 1 (rejection sampling, so no
// value is favoured); 0 when bound is 0 or 1.
Result<std::uint64_t> random_below(std::uint64_t bound);

}  // namespace velk
