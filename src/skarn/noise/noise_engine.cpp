/*
 * Decides how many decoys exist at once, what kind comes next and how long each lives.
 * plant_decoys rotates through the plantable kinds, checks the limits, has the kind create the
 * artefact and turns the result into a Row, then writes the marker once for the batch. The rows
 * are the shared state: counts, byte totals and canary uniqueness are all computed from them. The
 * rest prepares the configuration and draws lifetimes.
 */
#include "skarn/noise/noise_engine.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include <velk/platform/file_ops.h>
#include <velk/platform/folders.h>

#include "skarn/enigma/controller_files.h"
#include "skarn/noise/noise_marker.h"
#include "support/clock.h"
#include "support/env.h"
#include "support/random.h"
#include "velk/base/bytes.h"
#include "velk/base/paths.h"

namespace velk::skarn::noise {
namespace fs = std::filesystem;

namespace {

// A guess made before the file's real size is known; a file can turn out larger, so plant_decoys
// tests the budget again after planting.
constexpr std::uint64_t kReservePerFile = 1024;
// Keeps the shortest lifetime at 10 percent of the base; a jitter above 100 would make the factor
// in draw_ttl wrap.
constexpr std::uint32_t kMaxJitterPct = 90;

bool counts_against_budget(NoiseKindTag tag) {
  return tag == NoiseKindTag::TempFile || tag == NoiseKindTag::SharedMemory;
}

// A folder as the file facility reaches it without links: its resolved
// path when it has one.
fs::path resolved(const fs::path& folder) {
  fs::path out;
  // A true result is an error, and the folder is then used as it was given.
  if (platform::canonical_path(folder, out)) return folder;
  return out;
}

// The canary of a new decoy: unlike every active one.
std::optional<std::string> fresh_canary(const std::vector<Row>& rows) {
  // Draws until no row has the same canary; only a failing random source ends the loop without
  // one.
  for (;;) {
    Result<std::string> canary = velk::random_hex(32);
    if (!canary) return std::nullopt;
    const bool taken = std::any_of(rows.begin(), rows.end(),
                                   [&](const Row& r) { return r.object.canary_token == *canary; });
    if (!taken) return std::move(*canary);
  }
}

}  // namespace

std::uint64_t kind_cap(const NoiseConfig& config, NoiseKindTag tag) {
  switch (tag) {
    case NoiseKindTag::TempFile: return config.max_temp_files;
    case NoiseKindTag::RegistryKey: return config.max_registry_keys;
    case NoiseKindTag::LocalEndpoint: return config.max_local_endpoints;
    case NoiseKindTag::SharedMemory: return config.max_shared_memory;
    // A cap of 0 makes plant_decoys skip the kind, because an active count of 0 already reaches
    // it.
    case NoiseKindTag::FakeRoute:
    case NoiseKindTag::EnvVar: return 0;
  }
  return 0;
}

NoiseEngine::NoiseEngine(NoiseConfig c)
    : config(std::move(c)), kinds(make_decoy_kinds()), endpoint_hits(std::make_shared<EndpointHitQueue>()) {
  live_decoy_engines().fetch_add(1, std::memory_order_acq_rel);
}

NoiseEngine::~NoiseEngine() {
  (void)retire_all_decoys(*this);
  // Lowered only after the retirement, so the engine still counts as live while its decoys are
  // being taken down.
  live_decoy_engines().fetch_sub(1, std::memory_order_acq_rel);
  // The kinds go first: the listener threads end before the queue they fill.
  kinds.clear();
}

std::uint64_t NoiseEngine::active_bytes() const {
  std::uint64_t sum = 0;
  for (const Row& r : rows) sum = bin::sat_add(sum, r.bytes);
  return sum;
}

std::uint64_t NoiseEngine::active_of(NoiseKindTag tag) const {
  return static_cast<std::uint64_t>(
      std::count_if(rows.begin(), rows.end(), [&](const Row& r) { return r.object.kind.tag() == tag; }));
}

std::vector<NoiseKindStatus> NoiseEngine::kind_statuses() const {
  std::vector<NoiseKindStatus> out;
  out.reserve(kinds.size());
  for (const auto& k : kinds) out.push_back(kind_status(*k, active_of(k->kind())));
  return out;
}

NoiseConfig noise_runtime_dirs(const fs::path& state_dir) {
  NoiseConfig config;
  config.state_dir = state_dir;
  std::optional<fs::path> base;
  if (std::optional<std::string> runtime = env_value("XDG_RUNTIME_DIR")) {
    const fs::path dir = utf8_path(*runtime);
    // A runtime directory that is empty, relative or not private is passed over in favour of the
    // temp folder.
    if (!runtime->empty() && dir.is_absolute() && is_private_path(dir, true)) base = dir;
  }
  if (!base) base = platform::folders().get(platform::KnownFolder::Temp);
  // With no base folder the list stays empty, and file decoys then fail to plant with
  // kNoTempDirectory.
  if (!base->empty()) config.base_dirs.push_back(resolved(*base));
  return config;
}

std::unique_ptr<NoiseEngine> noise_kind_support(NoiseConfig config) {
  return std::make_unique<NoiseEngine>(std::move(config));
}

// Ends the process when the random source fails. plant_decoys calls the velk:: version instead, so
// that it can skip the attempt.
std::string random_hex(std::size_t n) {
  Result<std::string> hex = velk::random_hex(n);
  if (!hex) {
    std::fprintf(stderr, "VELK: %s\n", hex.error().c_str());
    std::abort();
  }
  return std::move(*hex);
}

std::optional<NoiseTtl> draw_ttl(const NoiseConfig& config) {
  const std::uint32_t j = std::min(config.ttl_jitter_pct, kMaxJitterPct);
  // With a jitter of 20, k runs from 0 to 40 and the factor from 80 to 120 percent, so a base of
  // 100 s gives 80 to 120 s in whole-percent steps.
  Result<std::uint64_t> k = random_below(2 * static_cast<std::uint64_t>(j) + 1);
  if (!k) return std::nullopt;
  // 128 bits are needed because the largest 64-bit count of seconds, in nanoseconds and times 190,
  // still fits.
  const unsigned __int128 base_ns =
      static_cast<unsigned __int128>(config.ttl_base.secs) * 1'000'000'000u + config.ttl_base.nanos;
  const unsigned __int128 ns = base_ns * (100 + *k - j) / 100;
  const unsigned __int128 secs = ns / 1'000'000'000u;
  NoiseTtl ttl;
  ttl.secs = secs > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(secs);
  ttl.nanos = static_cast<std::uint32_t>(ns % 1'000'000'000u);
  return ttl;
}

std::uint64_t plants_per_tick(NoiseIntensity intensity) {
  switch (intensity) {
    case NoiseIntensity::Low: return 2;
    case NoiseIntensity::Medium: return 5;
    case NoiseIntensity::High: return 10;
  }
  return 2;
}

// Each attempt ends as either planted or skipped, so the two tallies add up to `attempts`.
PlantOutcome plant_decoys(NoiseEngine& engine, std::uint64_t attempts) {
  PlantOutcome out;
  std::vector<std::size_t> candidates;
  for (std::size_t i = 0; i < engine.kinds.size(); ++i) {
    if (engine.kinds[i]->unsupported_note()) continue;
    // File decoys get three slots and other kinds one. With the kinds from make_decoy_kinds the
    // candidates are 0, 0, 0, 2, 3, so five attempts in a row try three files, one registry key
    // and one endpoint.
    const int weight = engine.kinds[i]->kind() == NoiseKindTag::TempFile ? 3 : 1;
    for (int w = 0; w < weight; ++w) candidates.push_back(i);
  }
  if (candidates.empty() || attempts == 0) {
    out.skipped = attempts;
    return out;
  }
  const std::vector<fs::path> cache_dirs = noise_cache_dirs(engine.config.base_dirs);

  for (std::uint64_t attempt = 0; attempt < attempts; ++attempt) {
    DecoyKind& kind = *engine.kinds[candidates[engine.next_kind % candidates.size()]];
    // Advanced even when the attempt is skipped, so a kind at its cap cannot hold up the others.
    // The counter lives in the engine and the rotation carries on in the next call.
    ++engine.next_kind;
    const NoiseKindTag tag = kind.kind();
    const std::uint64_t bytes_now = engine.active_bytes();
    if (engine.rows.size() >= engine.config.max_active || engine.active_of(tag) >= kind_cap(engine.config, tag) ||
        (counts_against_budget(tag) && bytes_now + kReservePerFile > engine.config.byte_budget)) {
      ++out.skipped;
      continue;
    }
    // A random source that fails skips the attempt; the engine tries again later.
    Result<std::string> id = velk::random_hex(6);
    std::optional<std::string> canary = id ? fresh_canary(engine.rows) : std::nullopt;
    if (!id || !canary) {
      ++out.skipped;
      continue;
    }
    Result<PlantedDecoy> planted =
        kind.plant(PlantContext{*id, *canary, engine.config.base_dirs, engine.endpoint_hits});
    if (!planted) {
      ++out.skipped;
      continue;
    }
    Row row;
    row.object.id = std::move(*id);
    row.object.kind = planted->kind;
    row.object.created = unix_now_ms();
    row.object.canary_token = std::move(*canary);
    row.locator = std::move(planted->locator);
    row.bytes = planted->bytes;
    row.keys = std::move(planted->keys);
    row.sha256 = std::move(planted->sha256);

    std::optional<NoiseTtl> ttl = draw_ttl(engine.config);
    if (bytes_now + row.bytes > engine.config.byte_budget || !ttl) {
      // Undoes a plant that broke the budget or got no lifetime. With a budget of 5000 and 3900 in
      // use, the reserve passes at 4924, but a file of 1577 bytes makes 5477 and is removed. The
      // kind releases its own part first, and only if that succeeds does the generic removal run.
      if (kind.cleanup(row.object.id, row.object.kind)) (void)cleanup_noise_artifacts(row, cache_dirs);
      ++out.skipped;
      continue;
    }
    row.object.ttl = *ttl;
    out.planted.push_back(row.object.id);
    engine.rows.push_back(std::move(row));
  }
  // Written after the rows are in place; a batch that planted nothing leaves the marker as it was.
  if (!out.planted.empty()) write_noise_marker(engine);
  return out;
}

}  // namespace velk::skarn::noise
