// The engine stall of one file and the polling folder watch of the
// controlled engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vantrel/engine/engine_root.h"

namespace velk::engine {

inline constexpr unsigned kWatchPassPauseMs = 800;

// Everything the watch thread needs; it never touches the engine lock.
struct WatchJob {
  std::filesystem::path root;
  OwnedIndicators indicators;
  std::shared_ptr<EngineLock<WatchState>> state;
  std::shared_ptr<std::atomic<bool>> stop;
};

struct WatchSnapshot {
  std::optional<std::string> folder;
  bool running = false;
  bool autostall = false;
  std::vector<WatchEvent> events;  // newest first, at most 50
};

// Takes the engine lock, scans the file with the household rules and stalls
// it whatever the report says; journals the stall in data/rollback.tsv and
// telemetry. `judge` sees the real path of the file the stall opened
// (vault_quarantine_file).
EngineResult<StallRecord> engine_stall(EngineLock<EngineState>& engine, const std::filesystem::path& path,
                                       const PlaceJudge& judge = {});

// The body of a watch thread: walks, sleeps 800 ms, until its stop flag is set.
void watch_run(WatchJob job);
// Sets the stop flag, clears the running flag, empties the folder. Called
// while the engine lock is held; does not wait for the thread.
void watch_stop(WatchHandle& handle);
EngineResult<WatchSnapshot> watch_snapshot(EngineLock<EngineState>& engine);

}  // namespace velk::engine
