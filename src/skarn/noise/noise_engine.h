// The decoy engine: its configuration, its kinds and active decoys, and the
// planting of new decoys within its caps.
//
// An engine is made by noise_kind_support and lives behind a unique_ptr;
// dropping it retires every decoy it still holds and updates its marker
// file. Every call is made by the engine's owner, one at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "skarn/enigma/settings.h"
#include "skarn/noise/decoy_kinds.h"
#include "skarn/noise/noise_records.h"

namespace velk::skarn::noise {

struct NoiseConfig {
  std::vector<std::filesystem::path> base_dirs;
  std::filesystem::path state_dir;  // the marker file's folder
  NoiseTtl ttl_base{600, 0};
  std::uint32_t ttl_jitter_pct = 25;
  std::uint64_t max_active = 48;
  std::uint64_t max_temp_files = 32;
  std::uint64_t max_registry_keys = 8;
  std::uint64_t max_local_endpoints = 2;
  std::uint64_t max_shared_memory = 8;
  std::uint64_t byte_budget = 262'144;  // summed bytes of the active decoys
};

// The cap of a kind under `config` (FakeRoute and EnvVar: 0).
std::uint64_t kind_cap(const NoiseConfig& config, NoiseKindTag tag);

class NoiseEngine {
 public:
  explicit NoiseEngine(NoiseConfig config);
  ~NoiseEngine();  // retire_all_decoys, then live_decoy_engines - 1
  NoiseEngine(const NoiseEngine&) = delete;
  NoiseEngine& operator=(const NoiseEngine&) = delete;

  NoiseConfig config;
  std::vector<std::unique_ptr<DecoyKind>> kinds;
  std::vector<Row> rows;  // planting order
  std::shared_ptr<EndpointHitQueue> endpoint_hits;
  std::uint64_t next_kind = 0;
  NoiseIntensity intensity = NoiseIntensity::Low;

  // The summed bytes of the active rows.
  std::uint64_t active_bytes() const;
  // The active rows of one kind.
  std::uint64_t active_of(NoiseKindTag tag) const;
  // One status entry per kind, in the engine's order.
  std::vector<NoiseKindStatus> kind_statuses() const;
};

// The configuration for the marker folder `state_dir`: the base folder is
// XDG_RUNTIME_DIR when it is set, absolute and a folder private to this
// user, else the system's temporary folder.
NoiseConfig noise_runtime_dirs(const std::filesystem::path& state_dir);

// A new engine: the six kinds, no rows, an empty hit queue, rotation 0,
// intensity Low. live_decoy_engines + 1.
std::unique_ptr<NoiseEngine> noise_kind_support(NoiseConfig config);

struct PlantOutcome {
  std::vector<std::string> planted;  // ids, in planting order
  std::uint64_t skipped = 0;
};

// Makes `attempts` attempts over the rotation TempFile ×3 and each other
// plantable kind once, within the caps and the byte budget; writes the
// marker file when something was planted.
PlantOutcome plant_decoys(NoiseEngine& engine, std::uint64_t attempts);

// 2n lower-case hex digits from n random bytes; a failed random source ends
// the process.
std::string random_hex(std::size_t n);

// A lifetime of ttl_base × (100 + k − j) / 100, j = min(jitter, 90), k
// drawn without bias from 0..2j; nothing when the random source failed.
std::optional<NoiseTtl> draw_ttl(const NoiseConfig& config);

// Active decoys an intensity aims at (4, 10, 24) and plants per host tick
// at most (2, 5, 10).
std::uint64_t plants_per_tick(NoiseIntensity intensity);

}  // namespace velk::skarn::noise
