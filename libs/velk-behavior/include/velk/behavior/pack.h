// The behaviour rule pack: the reader that checks a pack and builds the
// engine from it, the built-in pack (the only one the program loads) and the
// process-wide behaviour engine cell that holds the engine.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "velk/base/result.h"
#include "velk/behavior/engine.h"

namespace velk::behavior {

// Every load failure begins with this.
inline constexpr std::string_view kRulesRejected = "rules rejected: ";
// The JSON reader's message is cut to this many bytes (at a character
// boundary) after kRulesRejected.
inline constexpr std::size_t kReaderMessageMaxBytes = 180;

// Reads and checks a pack and builds the engine. Reads no file and no
// setting other than VELK_BEHAVIOR_DISABLE.
Result<BehaviorEngine> behavior_pack_load(std::string_view text);

// The built-in pack, pretty-printed JSON.
std::string_view builtin_behavior_pack();

// The process-wide cell. Only reached through lock_behavior_engine_cell().
struct BehaviorEngineCell {
  std::optional<BehaviorEngine> engine;  // absent when the pack failed to load
  bool mosk_enabled = true;              // the behaviour step feeds the mosk runtime
  // Consulted by the realtime watcher, in place of the resident preference
  // for background containment, when it acts on an alert. Starts absent.
  std::optional<bool> containment_override;
};

class BehaviorEngineGuard {
 public:
  BehaviorEngineGuard(std::mutex& mu, BehaviorEngineCell& cell) : lock_(mu), cell_(&cell) {}
  BehaviorEngineCell& operator*() const { return *cell_; }
  BehaviorEngineCell* operator->() const { return cell_; }

 private:
  std::unique_lock<std::mutex> lock_;
  BehaviorEngineCell* cell_;
};

// Creates the cell on first use (loading the built-in pack once; a failure
// leaves the cell without an engine and is not reported) and locks it.
BehaviorEngineGuard lock_behavior_engine_cell();

// The cell's initialiser: a cell built from the built-in pack, without an
// engine when the pack does not load.
BehaviorEngineCell default_behavior_pack();

}  // namespace velk::behavior
