#include "bridge/definition_sync/definition_sync.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <system_error>
#include <thread>

#include "bridge/protection_bridge/bridge_state.h"
#include "protection/resident/resident.h"
#include "shell/startup_log/startup_log.h"
#include "support/clock.h"
#include "support/env.h"
#include "support/files.h"
#include "vantrel/engine/definition_acceptance.h"
#include "vantrel/engine/definition_sync.h"
#include "velk/base/hex.h"
#include "velk/base/text.h"
#include "velk/platform/thread_name.h"

#ifndef VELK_DEFINITION_DEFAULT_BASE
#define VELK_DEFINITION_DEFAULT_BASE "https://updates.velk.example/updates/definitions"
#endif

namespace velk {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxStampBytes = 4096;

std::atomic<bool>& in_flight() {
  static std::atomic<bool> flag{false};
  return flag;
}

std::uint64_t elapsed(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

std::optional<std::uint64_t> parse_stamp(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  text = trim_unicode_white_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Said once per process: a due sync comes round every tick while nothing can
// move the stamp forward.
std::atomic<bool>& unavailable_said() {
  static std::atomic<bool> said{false};
  return said;
}
void log_unavailable_once() {
  if (!unavailable_said().exchange(true)) startup_log_write(kDefinitionSyncUnavailable);
}

// The body of "velk-definition-sync".
void definition_sync_run(std::uint64_t start) {
  velk::platform::name_this_thread(kDefinitionSyncThreadName);
  // This process's last environment-started sync lives in the bridge state.
  if (auto bridge = bridge::lock_bridge()) (*bridge)->definitionSyncStarted = start;
  log_unavailable_once();
  in_flight().exchange(false);
}

}  // namespace

bool definition_sync_due(std::optional<std::string_view> stamp_text, std::uint64_t now) {
  if (!stamp_text) return true;
  const auto stamp = parse_stamp(*stamp_text);
  if (!stamp) return true;
  return elapsed(now, *stamp) > kDefinitionSyncIntervalSecs - 1;
}

std::optional<SyncThrottleGuard> definition_sync_throttle(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);  // a failure shows in the lock below
  auto lock = LockFile::acquire(folder / kDefinitionSyncLockName, "definition sync lock busy", 1);
  if (!lock) return std::nullopt;
  SyncThrottleGuard guard{folder / kDefinitionSyncStampName, false, unix_now_secs(), std::move(lock.value())};
  auto text = read_file_bounded(guard.stamp_path, kMaxStampBytes);
  guard.due = definition_sync_due(text ? std::optional<std::string_view>(*text) : std::nullopt, guard.now);
  return guard;
}

Result<std::array<std::uint8_t, 32>> parse_public_key_hex(std::string_view text) {
  if (is_valid_utf8(text)) text = trim_unicode_white_space(text);
  if (text.size() != 64) return err("public_key_hex must be 64 hex chars (32 bytes)");
  const auto bytes = from_hex(text);
  if (!bytes) return err("public_key_hex contains non-hex");
  std::array<std::uint8_t, 32> key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

void definition_sync_scheduled(const fs::path& runtime_dir) {
  auto guard = definition_sync_throttle(runtime_dir);
  if (!guard || !guard->due) return;
  // The download, verification and apply step is not part of this build:
  // nothing is synchronised, so the stamp stays where it is.
  guard.reset();
  log_unavailable_once();
}

void definition_sync_env_start() {
  if (env_text("VELK_DEFINITION_SYNC") != "1") return;
  const auto primary_text = env_text("VELK_DEFINITION_PUBKEY");
  const auto backup_text = env_text("VELK_DEFINITION_BACKUP_PUBKEY");
  if (!primary_text || !backup_text) return;
  if (engine::looks_like_minisign(*primary_text) || engine::looks_like_minisign(*backup_text)) return;
  const std::string platform_name = env_text("VELK_DEFINITION_PLATFORM").value_or("windows");
  if (platform_name != "macos" && platform_name != "linux" && platform_name != "windows") return;
  const std::string base = env_text("VELK_DEFINITION_BASE").value_or(VELK_DEFINITION_DEFAULT_BASE);
  auto primary = parse_public_key_hex(*primary_text);
  auto backup = parse_public_key_hex(*backup_text);
  if (!primary || !backup) return;
  const engine::TrustAnchors anchors = engine::definition_trust_anchors();
  if (*primary != anchors.primary || *backup != anchors.backup) return;
  if (!engine::definition_sync_configured({base, platform_name, *primary, *backup})) return;

  auto guard = definition_sync_throttle(resident_runtime_dir());
  if (!guard || !guard->due) return;
  const std::uint64_t now = unix_now_secs();
  {
    auto bridge = bridge::lock_bridge();
    if (!bridge) return;
    const auto& started = (*bridge)->definitionSyncStarted;
    if (started && elapsed(now, *started) <= kDefinitionSyncIntervalSecs - 1) return;
  }
  bool expected = false;
  if (!in_flight().compare_exchange_strong(expected, true)) return;
  guard.reset();
  try {
    std::thread([now] { definition_sync_run(now); }).detach();
  } catch (const std::system_error&) {
    in_flight().exchange(false);
  }
}

namespace testing {
bool definition_sync_in_flight() { return in_flight().load(); }
void reset_definition_sync_slot() {
  if (auto bridge = bridge::lock_bridge()) (*bridge)->definitionSyncStarted.reset();
}
void forget_unavailable_line() { unavailable_said().store(false); }
}  // namespace testing

}  // namespace velk
