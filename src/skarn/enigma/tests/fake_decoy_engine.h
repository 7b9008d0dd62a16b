// A decoy engine that counts what the controller asks of it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "skarn/enigma/decoy_engine.h"

namespace velk::skarn::testing {

// A test and the engines it hands out share one log through shared_ptr, so the counts can still be
// read after an engine has been destroyed.
struct DecoyEngineLog {
  std::vector<NoiseIntensity> intensities;
  std::vector<std::uint64_t> plants;
  std::vector<std::uint64_t> expiries;
  std::uint64_t active = 0;
  int retired_all = 0;
  int dropped = 0;
};

class FakeDecoyEngine final : public DecoyEngine {
 public:
  explicit FakeDecoyEngine(std::shared_ptr<DecoyEngineLog> log) : log_(std::move(log)) {}
  // Counted in the log because a destroyed engine can no longer be asked; a test reads dropped to
  // see that its owner let go of it.
  ~FakeDecoyEngine() override { ++log_->dropped; }
  NoiseIntensity intensity() const override { return intensity_; }
  void set_intensity(NoiseIntensity i) override {
    intensity_ = i;
    log_->intensities.push_back(i);
  }
  std::uint64_t active_count() const override { return log_->active; }
  void plant_decoys(std::uint64_t attempts) override {
    log_->plants.push_back(attempts);
    // Treats every attempt as a planted decoy: plant_decoys(3) twice gives active 6, until
    // retire_all_decoys() sets it back to 0. expire_decoys() only notes the time and leaves active
    // alone.
    log_->active += attempts;
  }
  void expire_decoys(std::uint64_t now_ms) override { log_->expiries.push_back(now_ms); }
  void retire_all_decoys() override {
    ++log_->retired_all;
    log_->active = 0;
  }

 private:
  std::shared_ptr<DecoyEngineLog> log_;
  NoiseIntensity intensity_ = NoiseIntensity::Low;
};

// Installs a factory of fake engines for the life of the object.
class ScopedFakeDecoyEngines {
 public:
  ScopedFakeDecoyEngines() {
    // The init-capture copies the shared_ptr instead of capturing this, so the factory and its
    // engines keep the log alive by themselves.
    set_decoy_engine_factory([log = log](const std::filesystem::path&) -> std::unique_ptr<DecoyEngine> {
      return std::make_unique<FakeDecoyEngine>(log);
    });
  }
  ~ScopedFakeDecoyEngines() { set_decoy_engine_factory(nullptr); }
  std::shared_ptr<DecoyEngineLog> log = std::make_shared<DecoyEngineLog>();
};

}  // namespace velk::skarn::testing
