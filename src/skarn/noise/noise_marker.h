// The marker file of an engine ("noise-<pid>.json" in its state folder),
// the retiring and expiry of decoys, the guarded clean-up that removes an
// artefact only when it is provably one of this program's decoys, and the
// sweep of marker files that ended processes left behind.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "skarn/noise/noise_records.h"
#include "velk/base/result.h"

namespace velk::skarn::noise {

class NoiseEngine;

// Chosen once; every build that must read another's marker files keeps it.
inline constexpr std::string_view kNoiseMarker =
    "velk-noise-v2:2be8fa21e35c37d41ce46b3e4983c1b9b9da556fd1b64d5fd0de35f6e48c4aea";

struct NoiseMarker {
  std::string marker;
  std::uint32_t pid = 0;
  std::vector<Row> rows;
};

// The decoy engines alive in this process.
std::atomic<std::int64_t>& live_decoy_engines();

// Retires the decoys with these ids (each kind's cleanup, then the guarded
// removal); a refused one stays active. Rewrites the marker file. Returns
// how many were removed.
std::uint64_t retire_decoys(NoiseEngine& engine, const std::vector<std::string>& ids);
std::uint64_t retire_all_decoys(NoiseEngine& engine);
// Retires the decoys whose age at `now_ms` is at least their ttl (a future
// creation time is age 0); rewrites the marker file either way.
std::uint64_t expire_decoys(NoiseEngine& engine, std::uint64_t now_ms);

// The marker file of this process in `state_dir`.
std::filesystem::path noise_marker_path(const std::filesystem::path& state_dir, std::uint32_t pid);
// Brings the marker file in line with the active rows: deleted when there
// are none, else rewritten through a temporary sibling. Errors are ignored.
void write_noise_marker(const NoiseEngine& engine);

// Each base folder joined with ".lsync-cache".
std::vector<std::filesystem::path> noise_cache_dirs(const std::vector<std::filesystem::path>& base_dirs);

// A marker file's bytes: all three keys required, no others, none twice.
Result<NoiseMarker> parse_noise_marker(std::string_view bytes);

// Whether the row describes one of this program's decoys at a place it plants in.
bool is_own_noise_row(const Row& row, const std::vector<std::filesystem::path>& cache_dirs);

// Removes the row's artefact: true when it is gone (now or already), false
// when it was refused or the removal failed.
bool cleanup_noise_artifacts(const Row& row, const std::vector<std::filesystem::path>& cache_dirs);

// Sweeps the marker files of ended processes in one state folder: each
// valid marker whose rows all pass is cleaned row by row and deleted once
// every row is gone. Returns the decoys removed.
std::uint64_t sweep_noise_state_dir(const std::filesystem::path& state_dir);

// Both state folders: skarn_dir()/"noise" and enigma_dir().
std::uint64_t sweep_leftover_decoys();

// Removes each cache folder that is a private folder of this user and
// empty, only while no engine is alive in this process. Returns how many
// were removed.
std::uint64_t remove_empty_cache_dirs(const std::vector<std::filesystem::path>& cache_dirs);

}  // namespace velk::skarn::noise

template <>
struct velk::json::RecordShape<velk::skarn::noise::NoiseMarker> {
  static constexpr std::string_view name = "NoiseMarker";
  static constexpr bool deny_unknown_fields = true;
  static constexpr auto fields = std::tuple{field("marker", &velk::skarn::noise::NoiseMarker::marker),
                                            field("pid", &velk::skarn::noise::NoiseMarker::pid),
                                            field("rows", &velk::skarn::noise::NoiseMarker::rows)};
};
