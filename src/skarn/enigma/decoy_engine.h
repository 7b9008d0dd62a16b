// The controller's decoy engine, as the controller state uses it.
//
// The decoy layer provides the engine: it installs a factory with
// set_decoy_engine_factory, and every build of the controller state
// (skarn_bootstrap) asks it for an engine whose state folder is enigma_dir().
// The factory answers nothing while the decoy layer is switched off; without
// a factory the state has no engine, and the controller's decoy steps (the
// morph loop's top-up and expiry, the retiring on an emergency stop) are
// skipped. The engine is dropped with its state, and dropping it retires its
// decoys.
//
// Every call is made with the controller state's lock held.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "skarn/enigma/settings.h"

namespace velk::skarn {

class DecoyEngine {
 public:
  // Retires every active decoy (retire_all_decoys).
  virtual ~DecoyEngine() = default;
  virtual NoiseIntensity intensity() const = 0;
  virtual void set_intensity(NoiseIntensity intensity) = 0;
  // The number of active decoys.
  virtual std::uint64_t active_count() const = 0;
  // Tries `attempts` new decoys within the engine's caps; what was planted
  // is the engine's business.
  virtual void plant_decoys(std::uint64_t attempts) = 0;
  // Removes the decoys whose lifetime has ended at `now_ms`.
  virtual void expire_decoys(std::uint64_t now_ms) = 0;
  // Removes every active decoy.
  virtual void retire_all_decoys() = 0;
};

// Builds the engine for the state folder, or nothing when the decoy layer
// is off.
using DecoyEngineFactory = std::function<std::unique_ptr<DecoyEngine>(const std::filesystem::path& state_dir)>;

// Installs the factory for later builds of the controller state; an empty
// function removes it.
void set_decoy_engine_factory(DecoyEngineFactory factory);
// The engine for `state_dir` from the installed factory, if any.
std::unique_ptr<DecoyEngine> make_decoy_engine(const std::filesystem::path& state_dir);

// The intensity a suspicion calls for: High from 0.8, Medium from 0.4, else Low.
NoiseIntensity intensity_for_suspicion(double suspicion);
// The active decoys an intensity aims at: 4, 10 or 24.
std::uint64_t decoy_target(NoiseIntensity intensity);

}  // namespace velk::skarn
