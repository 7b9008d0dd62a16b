#pragma once
// When the window application and the resident offer a definition
// synchronisation: the cross-process six-hour throttle in the resident
// runtime folder, the scheduled path and the environment-started path.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "support/lock_file.h"
#include "velk/base/result.h"

namespace velk {

inline constexpr std::uint64_t kDefinitionSyncIntervalSecs = 21'600;
inline constexpr const char* kDefinitionSyncLockName = "definition-sync.lock";
inline constexpr const char* kDefinitionSyncStampName = "definition-sync-stamp.txt";
inline constexpr const char* kDefinitionSyncThreadName = "velk-definition-sync";
// Start-up log line written when a synchronisation was due: this build
// carries no download and apply step, so nothing is synchronised and the
// stamp is left as it was.
inline constexpr const char* kDefinitionSyncUnavailable =
    "definition sync: definition synchronisation is not available in this build";

// The throttle's answer; the lock is held for as long as the guard lives.
struct SyncThrottleGuard {
  std::filesystem::path stamp_path;
  bool due = false;
  std::uint64_t now = 0;
  LockFile lock;
};

// Whether a sync is due given the stamp file's text (nullopt: missing or
// unreadable) and the current Unix seconds.
bool definition_sync_due(std::optional<std::string_view> stamp_text, std::uint64_t now);

// Takes the lock in `folder` without waiting and reads the stamp; nothing
// when another holder has the lock or it cannot be created.
std::optional<SyncThrottleGuard> definition_sync_throttle(const std::filesystem::path& folder);

// A definition key from 64 hexadecimal characters (white space around them
// ignored).
Result<std::array<std::uint8_t, 32>> parse_public_key_hex(std::string_view text);

// The scheduled synchronisation with the compiled trust anchors, at most once
// every six hours across the user's processes. Never fails, reports nothing.
void definition_sync_scheduled(const std::filesystem::path& runtime_dir);

// The synchronisation that an operator switches on with VELK_DEFINITION_SYNC
// and the pinned keys; runs on the thread "velk-definition-sync", never two
// at a time and at most once every six hours. Returns at once.
void definition_sync_env_start();

namespace testing {
// True while an environment-started sync thread is starting or running.
bool definition_sync_in_flight();
// Forgets this process's last environment-started sync.
void reset_definition_sync_slot();
// Forgets that the unavailable line was written.
void forget_unavailable_line();
}  // namespace testing

}  // namespace velk
