// The engine root: the one folder under which an opened engine keeps its
// vault, journals, telemetry, rule files, indicators and labelled samples;
// its shared state; and the process's controlled engine.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/engine/household.h"
#include "vantrel/engine/intel.h"
#include "vantrel/engine/records.h"
#include "vantrel/engine/telemetry.h"
#include "vantrel/engine/vault.h"
#include "velk/base/result.h"

namespace velk::engine {

// catalog/staves/eicar.yar, rewritten at every open: 169 bytes.
extern const std::string_view kEicarSeedRule;

inline constexpr std::size_t kWatchEventLimit = 200;
inline constexpr std::size_t kWatchSnapshotLimit = 50;

struct WatchEvent {
  std::string status = "noted";
  HouseholdReport report;
  std::uint64_t when = 0;
};

struct WatchState {
  std::string folder;              // empty: no watch
  std::deque<WatchEvent> events;   // newest first, at most 200
  bool autostall = true;           // true at open, cleared by a watch start
};

// Shared between the engine and its watch thread. Every watch thread gets a
// stop flag of its own; `stop` is the current thread's.
struct WatchHandle {
  std::shared_ptr<EngineLock<WatchState>> state = std::make_shared<EngineLock<WatchState>>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
};

struct LabelledSample {
  double entropy = 0.0;
  std::uint64_t size = 0;
  bool isPe = false;
  bool isElf = false;
  bool hotSection = false;
  bool writableExecutable = false;
  double overlayRatio = 0.0;
  double printableRatio = 0.0;
  bool malicious = false;
};

// The sensor plane kept in an engine state. The sensor-plane library
// (libs/vantrel-sense) defines it and fills the member once it has opened
// the root; other roots leave it empty.
struct SensorPlaneState;

// The state of one opened root; reached only through lock_engine.
struct EngineState {
  std::filesystem::path root;
  VaultPaths vault;
  OwnedIndicators indicators;
  TelemetrySink telemetry;
  std::vector<IntelTell> tells;
  std::vector<LabelledSample> labels;
  WatchHandle watch;
  std::shared_ptr<SensorPlaneState> sensor_plane;
};

using EngineHandle = std::shared_ptr<EngineLock<EngineState>>;

// Lays out, seeds and loads the root. Fails only when a required folder
// cannot be created.
EngineResult<EngineHandle> open_engine_root(const std::filesystem::path& root);

// The engine of the default root (OSTEL_VANTREL_ROOT, else
// <LocalAppData>/OSTEL/vantrel), opened on first use and kept while the
// resolved root stays the same.
velk::Result<EngineHandle> controlled_engine();
std::filesystem::path controlled_engine_root();

// Readers of the root's own files, exposed for tests.
OwnedIndicators parse_owned_indicators(std::string_view text);
std::vector<LabelledSample> parse_labelled_samples(std::string_view text);

}  // namespace velk::engine
