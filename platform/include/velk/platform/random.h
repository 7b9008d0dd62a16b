// The operating system's random source.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "velk/platform/facility.h"

namespace velk::platform {

class Random {
 public:
  virtual ~Random() = default;
  // Fills the buffer with cryptographically secure random bytes. Returns
  // false when the source failed; the buffer's content is then unspecified.
  virtual bool fill(std::span<std::uint8_t> out) = 0;
};

inline Random& random() { return current<Random>(); }

}  // namespace velk::platform
