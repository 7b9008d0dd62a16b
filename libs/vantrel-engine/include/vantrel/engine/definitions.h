// The state of the signed definitions an engine instance has accepted.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "support/hash.h"
#include "vantrel/engine/tells.h"

namespace velk::engine {

struct VerifiedDefinitions {
  std::string signedBody;
  std::vector<Digest32> knownBad;
  std::vector<Digest32> allow;
  std::vector<DefinitionRule> rules;
  std::uint64_t generation = 0;
  std::array<std::uint8_t, 64> signature{};
  std::array<std::uint8_t, 32> verifyingKey{};
  std::uint64_t expiryUnix = 0;
};

struct LiveGeneration {
  std::string bodySha256;
  std::string body;
  std::uint64_t generation = 0;
  bool verified = false;
};

struct DefinitionState {
  std::atomic<std::shared_ptr<const std::optional<VerifiedDefinitions>>> current{
      std::make_shared<const std::optional<VerifiedDefinitions>>()};
  mutable std::shared_mutex liveLock;
  std::optional<LiveGeneration> live;
  mutable std::shared_mutex lastKnownGoodLock;
  std::optional<LiveGeneration> lastKnownGood;
  // Rollbacks to the last-known-good record made in this state.
  std::atomic<std::uint64_t> rollbacks{0};
  std::atomic<std::uint64_t> acceptedFloor{0};
  mutable std::shared_mutex acceptedVersionPathLock;
  std::optional<std::filesystem::path> acceptedVersionPath;
  bool storeCorrupt = false;
  // Set (with the floor at its largest value) when the floor file could not
  // be trusted: no definition generation passes for the rest of the process.
  std::atomic<bool> floorUnusable{false};
};

inline std::uint64_t current_generation(const DefinitionState& s) {
  std::shared_lock lk(s.liveLock);
  return s.live ? s.live->generation : 0;
}

}  // namespace velk::engine
