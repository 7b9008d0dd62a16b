// The process-tree purge: collect a process and its descendants, leave
// protected ones alone, freeze the rest for a bounded time, try to cut their
// network, optionally kill them, journal every step, and resume what is
// still frozen when the time is up or the command ends.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dravik/isolation.h"
#include "dravik/output.h"
#include "velk/base/json/codec.h"
#include "velk/base/result.h"
#include "velk/mosk/action_journal.h"
#include "velk/mosk/process_control.h"
#include "velk/mosk/write_cache.h"

namespace velk::dravik {

inline constexpr const char* kActionJournalName = "actions.jsonl";
inline constexpr const char* kWriteCacheFolderName = "write-cache";
inline constexpr std::uint64_t kDefaultFreezeSecs = 60;
// The refusal of a purge whose root is a protected process, and the note of
// a tree that held nothing to freeze.
inline constexpr std::string_view kProtectedRootRefusal =
    "disruption detected in a protected system process; no action taken";

class NetworkBlocker {
 public:
  virtual ~NetworkBlocker() = default;
  virtual std::string name() const = 0;
  virtual mosk::ProcessControlResult block(std::uint32_t pid) = 0;
};

inline constexpr std::string_view kNetworkBlockNotBuilt = "per-process network blocking is not built for this platform";

// Named "unsupported"; every block answers unsupported.
class UnsupportedNetworkBlocker final : public NetworkBlocker {
 public:
  std::string name() const override { return "unsupported"; }
  mosk::ProcessControlResult block(std::uint32_t) override {
    return Err{mosk::ProcessControlError::unsupported(std::string(kNetworkBlockNotBuilt))};
  }
};

enum class FreezeState : std::uint8_t { Released = 0, TimedOut = 1, Frozen = 2 };

struct FreezeRecord {
  std::vector<std::uint32_t> pids;
  std::chrono::steady_clock::time_point deadline;
  bool reported = false;
  FreezeState state = FreezeState::Frozen;
};

struct FreezeRegistry {
  std::mutex lock;
  std::condition_variable wake;
  std::uint64_t next_id = 0;
  std::map<std::uint64_t, FreezeRecord> records;
  bool shutdown = false;
};

struct PurgeEngine {
  mosk::ActionJournal journal;
  std::shared_ptr<mosk::ProcessControl> control;
  std::shared_ptr<NetworkBlocker> blocker;
  std::shared_ptr<FreezeRegistry> registry = std::make_shared<FreezeRegistry>();
  mosk::WriteCache cache;
  std::shared_ptr<IsolationRecord> isolation;  // never set by the purge
  // This purge's freeze record (write_freeze_ledger), removed once what it
  // names has been resumed; empty while there is none.
  std::filesystem::path freeze_ledger;
};

// What a purge is about to hold frozen, written to the engine folder before
// the first suspend, so that the processes of a purge that was killed (and so
// could neither resume them nor let its watchdog do it) are released by the
// next integrity command or the resident's loop. Start times are the process
// table's: a later process given the same id is never taken for it.
struct FrozenProcess {
  std::uint32_t pid = 0;
  std::optional<std::uint64_t> start;
};
struct FreezeLedger {
  std::uint32_t purgePid = 0;
  std::optional<std::uint64_t> purgeStart;
  std::vector<FrozenProcess> processes;
};
inline constexpr const char* kFreezeLedgerFolder = "freezes";

// Writes `ledger` owner-only to "freezes/purge-<purgePid>.json" in the engine
// folder; its path, or the writer's error text.
Result<std::filesystem::path> write_freeze_ledger(const std::filesystem::path& engine_folder, const FreezeLedger& ledger);

// Releases the freezes of purges that no longer run (their id is gone or names
// a process started at another time): each recorded process that still is
// the one recorded is resumed (a failure tried once more), the release is
// journalled ("freeze_released", pid 0, "purge=<id> pids=<resumed>") and the
// record removed. A record that cannot be read is set aside. The pids resumed.
std::vector<std::uint32_t> release_abandoned_freezes(const std::filesystem::path& engine_folder,
                                                     mosk::ProcessControl& control);

// The back-ends a purge acts through.
struct PurgeBackends {
  std::shared_ptr<mosk::ProcessControl> control;
  std::shared_ptr<NetworkBlocker> blocker;
};
// This build's: the platform's process control (the stub on Windows) and
// the unsupported blocker.
PurgeBackends default_purge_backends();

// Resumes each pid in order; a failed resume is tried once more, then dropped.
void resume_all(mosk::ProcessControl& control, const std::vector<std::uint32_t>& pids);
// Body of the "dravik-freeze-watchdog" thread of one freeze.
void freeze_watchdog(std::shared_ptr<FreezeRegistry> registry, std::shared_ptr<mosk::ProcessControl> control,
                     std::uint64_t freeze_id);
// Journals the freezes that have ended, then expires host isolation.
void release_expired(PurgeEngine& engine, std::uint64_t now_ms);
// Marks shutdown, releases every freeze still frozen and resumes its pids.
void purge_engine_shutdown(PurgeEngine& engine);

// The freeze length that keeps now + seconds on the monotonic clock.
std::uint64_t clamp_freeze_secs(std::uint64_t secs, std::chrono::steady_clock::time_point now);

// "dravik-purge --pid <n> [--timeout <s>] [--kill] --confirm". An absent or
// empty --pid is "--pid is required"; a value that names no process (0,
// above 32 bits, anything but digits after one optional "+") is
// "--pid must be a process id".
Status dravik_purge(std::span<const std::string> args, const std::filesystem::path& engine_folder, Output& out,
                    const PurgeBackends& backends);

}  // namespace velk::dravik

template <>
struct velk::json::RecordShape<velk::dravik::FrozenProcess> {
  using R = velk::dravik::FrozenProcess;
  static constexpr std::string_view name = "FrozenProcess";
  static constexpr auto fields = std::tuple{field("pid", &R::pid), optional_field("start", &R::start)};
};

template <>
struct velk::json::RecordShape<velk::dravik::FreezeLedger> {
  using R = velk::dravik::FreezeLedger;
  static constexpr std::string_view name = "FreezeLedger";
  static constexpr auto fields = std::tuple{field("purgePid", &R::purgePid), optional_field("purgeStart", &R::purgeStart),
                                            field("processes", &R::processes)};
};
