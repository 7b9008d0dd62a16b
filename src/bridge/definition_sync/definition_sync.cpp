/*
 * Fetches, verifies and applies definition sets for three callers that differ in where the
 * configuration comes from. The scheduled and environment paths first pass a throttle: a file lock
 * guards a stamp with the time of the last attempt, written before the network is touched. Each
 * path ends in run_sync, which changes the core while its caller holds the bridge lock. The
 * environment path works on a detached thread, so it adds an atomic flag and a start time in the
 * bridge state.
 */
#include "bridge/definition_sync/definition_sync.h"

#include <atomic>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "bridge/protection_bridge/bridge_state.h"
#include "bridge/protection_bridge/definition_transport.h"
#include "protection/resident/resident.h"
#include "scanning/rules_pack/rule_pack_store.h"
#include "support/clock.h"
#include "support/env.h"
#include "support/files.h"
#include "vantrel/engine/definition_acceptance.h"
#include "vantrel/engine/definition_sync.h"
#include "velk/base/hex.h"
#include "velk/base/text.h"
#include "velk/platform/folder_walk.h"
#include "velk/platform/thread_name.h"

namespace velk {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMaxStampBytes = 4096;

std::atomic<bool>& in_flight() {
  static std::atomic<bool> flag{false};
  return flag;
}

// Stops at 0 when the clock stands before the stamp; plain unsigned subtraction would wrap to a
// huge value and make a stamp from the future look overdue.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t then) { return now > then ? now - then : 0; }

// Accepts white space around the digits and one leading plus; other text, a bare plus or an
// overflow counts as no stamp, which the caller treats as due.
std::optional<std::uint64_t> parse_stamp(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  text = trim_unicode_white_space(text);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so v cannot wrap: with v at 1844674407370955161 a digit 5 still
    // fits and gives UINT64_MAX, while a 6 lowers the limit to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// One fetch-and-verify into the bridge's core with the lock held; counts it
// and, when accepted, shares the set and refreshes the rule-pack store.
Result<std::uint64_t, engine::DefinitionError> run_sync(bridge::BridgeState& s,
                                                        const bridge::DefinitionSyncConfig& config) {
  engine::ServiceCore& core = *s.core;
  auto g = bridge::definition_fetch_verify(config, core.definitions, core.ladder, core.tells, unix_now_secs());
  if (!g.ok()) {
    bridge::saturating_increment(s.counters.definitionRejects);
    return g;
  }
  bridge::saturating_increment(s.counters.definitionApplies);
  bridge::share_accepted_set(s);
  load_rule_pack();
  return g;
}

}  // namespace

bool definition_sync_due(std::optional<std::string_view> stamp_text, std::uint64_t now) {
  if (!stamp_text) return true;
  const auto stamp = parse_stamp(*stamp_text);
  if (!stamp) return true;
  // Due from exactly 21600 seconds on: a stamp of 1000 is not due at 22599 (21599 elapsed) but is
  // at 22600.
  return elapsed(now, *stamp) > kDefinitionSyncIntervalSecs - 1;
}

std::optional<SyncThrottleGuard> definition_sync_throttle(const fs::path& folder) {
  (void)platform::create_directories(folder);  // a failure shows in the lock below
  // The lock comes before the stamp is read, so two processes cannot both see the old stamp and go
  // ahead.
  platform::FileLockResult taken =
      platform::file_locks().lock_exclusive(folder / kDefinitionSyncLockName, platform::LockWait::Try);
  if (!taken.ok()) return std::nullopt;
  SyncThrottleGuard guard{folder / kDefinitionSyncStampName, false, unix_now_secs(), std::move(taken.lock)};
  auto text = read_regular_file_bounded(guard.stamp_path, kMaxStampBytes);
  guard.due = definition_sync_due(text ? std::optional<std::string_view>(*text) : std::nullopt, guard.now);
  return guard;
}

void write_sync_stamp(const SyncThrottleGuard& guard) {
  if (!guard.due) return;
  (void)atomic_write_private(guard.stamp_path, std::to_string(guard.now));
}

Result<bridge::DefinitionSyncResult> sync_definitions_now() {
  auto bridge = bridge::lock_bridge();
  if (!bridge) return err(bridge.error());
  bridge::BridgeState& s = **bridge;
  if (!s.syncConfig) return err(std::string(kDefinitionSyncNotConfigured));
  const bridge::DefinitionSyncConfig config = *s.syncConfig;
  auto g = run_sync(s, config);
  // A refused sync is still a successful Result, with ok false and generation 0; the error branch
  // is kept for a bridge that cannot be locked or has no configuration.
  if (!g.ok()) return bridge::DefinitionSyncResult{false, 0, engine::definition_error_display(g.error())};
  return bridge::DefinitionSyncResult{true, *g, fmt::format("synced generation {} via opt-in https", *g)};
}

void definition_sync_scheduled(const fs::path& runtime_dir) {
  // Nothing leaves the device unless the operator named a definition server.
  if (!env_trimmed(bridge::kDefinitionUrlVariable)) return;
  auto guard = definition_sync_throttle(runtime_dir);
  if (!guard || !guard->due) return;
  // Stamped before the sync, so a failed attempt also uses up the six hours. The lock can go right
  // after, because other processes then find a fresh stamp.
  write_sync_stamp(*guard);
  guard.reset();
  const engine::TrustAnchors anchors = engine::definition_trust_anchors();
  auto stored = bridge::configure_definition_sync_checked(bridge::definition_base_url(), "windows",
                                                          to_hex(anchors.primary), to_hex(anchors.backup));
  if (!stored.ok()) return;
  (void)sync_definitions_now();
}

void definition_sync_run(const bridge::DefinitionSyncConfig& config, std::uint64_t start) {
  {
    auto bridge = bridge::lock_bridge();
    if (bridge) {
      bridge::BridgeState& s = **bridge;
      // Recorded before the fetch, so a rejected sync also holds back the next environment start
      // in this process.
      s.definitionSyncStarted = start;
      s.syncConfig = config;
      auto g = run_sync(s, config);
      if (g.ok())
        (void)bridge::av_bridge_evidence_append(s.root, "definition_sync", fmt::format("generation={}", *g));
      else
        (void)bridge::av_bridge_evidence_append(s.root, "definition_sync_reject",
                                                engine::definition_error_display(g.error()));
    }
  }
  // Cleared after the bridge lock is released, and also when that lock could not be had; a flag
  // left set would turn away each later start.
  in_flight().exchange(false);
}

void definition_sync_env_start() {
  if (env_text("VELK_DEFINITION_SYNC") != "1") return;
  const auto primary_text = env_text("VELK_DEFINITION_PUBKEY");
  const auto backup_text = env_text("VELK_DEFINITION_BACKUP_PUBKEY");
  if (!primary_text || !backup_text) return;
  if (engine::looks_like_minisign(*primary_text) || engine::looks_like_minisign(*backup_text)) return;
  const std::string platform_name = env_text("VELK_DEFINITION_PLATFORM").value_or("windows");
  if (platform_name != "macos" && platform_name != "linux" && platform_name != "windows") return;
  const std::string base = env_text("VELK_DEFINITION_BASE").value_or(bridge::builtin_definition_base());
  auto primary = parse_public_key_hex(*primary_text);
  auto backup = parse_public_key_hex(*backup_text);
  if (!primary || !backup) return;
  const engine::TrustAnchors anchors = engine::definition_trust_anchors();
  // The environment can confirm the compiled anchors but not replace them; each key is compared
  // with the anchor of its own role.
  if (*primary != anchors.primary || *backup != anchors.backup) return;
  const bridge::DefinitionSyncConfig config{base, platform_name, *primary, *backup};
  if (!engine::definition_sync_configured(config)) return;

  auto guard = definition_sync_throttle(resident_runtime_dir());
  if (!guard || !guard->due) return;
  const std::uint64_t now = unix_now_secs();
  {
    auto bridge = bridge::lock_bridge();
    // A poisoned lock skips this check; the thread then finds it poisoned.
    if (!bridge && bridge.error() != bridge::kBridgeLockPoisoned) return;
    if (bridge) {
      const auto& started = (*bridge)->definitionSyncStarted;
      if (started && elapsed(now, *started) <= kDefinitionSyncIntervalSecs - 1) return;
    }
  }
  bool expected = false;
  // Claims the slot in one step, so of two callers that get this far one returns. The stamp is
  // written after that and stays untouched when the slot is taken.
  if (!in_flight().compare_exchange_strong(expected, true)) return;
  write_sync_stamp(*guard);
  guard.reset();
  try {
    std::thread([config, now] {
      platform::name_this_thread(kDefinitionSyncThreadName);
      definition_sync_run(config, now);
    }).detach();
  } catch (const std::system_error&) {
    // No thread exists to clear the flag, so it is done here; the stamp stays written.
    in_flight().exchange(false);
  }
}

namespace testing {
bool definition_sync_in_flight() { return in_flight().load(); }
void reset_definition_sync_slot() {
  if (auto bridge = bridge::lock_bridge()) (*bridge)->definitionSyncStarted.reset();
}
}  // namespace testing

}  // namespace velk
