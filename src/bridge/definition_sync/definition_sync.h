#pragma once
// When and how the definition set is synchronised: on request with the
// stored configuration, on the six-hourly schedule with the compiled trust
// anchors (only when VELK_DEFINITION_URL opts in), and from the environment
// on the thread "velk-definition-sync". The six-hour spacing is shared
// between the user's processes through a lock file that stays and a stamp
// file in the resident runtime folder.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include "bridge/protection_bridge/definition_apply.h"
#include "bridge/protection_bridge/definition_config.h"
#include "velk/base/result.h"
#include "velk/platform/file_lock.h"

namespace velk {

using bridge::parse_public_key_hex;

inline constexpr std::uint64_t kDefinitionSyncIntervalSecs = 21'600;
inline constexpr const char* kDefinitionSyncLockName = "definition-sync.lock";
inline constexpr const char* kDefinitionSyncStampName = "definition-sync-stamp.txt";
inline constexpr const char* kDefinitionSyncThreadName = "velk-definition-sync";
inline constexpr std::string_view kDefinitionSyncNotConfigured = "definition sync not configured (MUST-4)";

// The throttle's answer; the lock is held for as long as the guard lives.
struct SyncThrottleGuard {
  std::filesystem::path stamp_path;
  bool due = false;
  std::uint64_t now = 0;
  std::unique_ptr<platform::HeldFileLock> lock;
};

// Whether a sync is due given the stamp file's text (nullopt: missing or
// unreadable) and the current Unix seconds.
bool definition_sync_due(std::optional<std::string_view> stamp_text, std::uint64_t now);

// Takes the lock on "definition-sync.lock" in `folder` without waiting (the
// operating system's lock on a file that is never removed, so a holder that
// dies frees it) and reads the stamp; nothing when another holder has the
// lock or it cannot be taken.
std::optional<SyncThrottleGuard> definition_sync_throttle(const std::filesystem::path& folder);

// When the guard says due: its `now` in decimal, no line end, written over
// the stamp file (atomically, owner-only). Never fails.
void write_sync_stamp(const SyncThrottleGuard& guard);

// One sync with the stored configuration, under the bridge lock.
Result<bridge::DefinitionSyncResult> sync_definitions_now();

// The scheduled synchronisation with the compiled trust anchors, at most once
// every six hours across the user's processes. Runs only when
// VELK_DEFINITION_URL is set and not blank: otherwise no lock is taken, no
// stamp written and no request made. Never fails, reports nothing.
void definition_sync_scheduled(const std::filesystem::path& runtime_dir);

// The body of "velk-definition-sync": one sync with `config`, recorded in the
// counters and the bridge evidence log.
void definition_sync_run(const bridge::DefinitionSyncConfig& config, std::uint64_t start);

// The synchronisation that an operator switches on with VELK_DEFINITION_SYNC
// and the pinned keys; runs on the thread "velk-definition-sync", never two
// at a time and at most once every six hours. Returns at once.
void definition_sync_env_start();

namespace testing {
// True while an environment-started sync thread is starting or running.
bool definition_sync_in_flight();
// Forgets this process's last environment-started sync.
void reset_definition_sync_slot();
}  // namespace testing

}  // namespace velk
