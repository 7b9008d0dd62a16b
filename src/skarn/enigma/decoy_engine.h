// The controller's decoy engine as an interface. The controller state now
// holds the decoy engine itself (skarn_state.h); this stays only until the
// engine's own adapter to it is gone.
#pragma once

#include <cstdint>

#include "skarn/enigma/settings.h"

namespace velk::skarn {

class DecoyEngine {
 public:
  virtual ~DecoyEngine() = default;
  virtual NoiseIntensity intensity() const = 0;
  virtual void set_intensity(NoiseIntensity intensity) = 0;
  virtual std::uint64_t active_count() const = 0;
  virtual void plant_decoys(std::uint64_t attempts) = 0;
  virtual void expire_decoys(std::uint64_t now_ms) = 0;
  virtual void retire_all_decoys() = 0;
};

}  // namespace velk::skarn
