/*
 * Answers two questions about the engine by copying figures out of the bridge state under the
 * bridge lock: whether it is ready, with a sentence for people, and a fuller set of counters. Both
 * calls return the lock's error when the bridge cannot be locked. Rule, hash and generation
 * figures come from the same sources in both, so they agree as long as no definition set is
 * applied in between.
 */
#include "bridge/engine_readiness/engine_readiness.h"

#include <algorithm>

#include "bridge/protection_bridge/bridge_state.h"
#include "bridge/service_watch_status/service_watch_status.h"
#include "protection/realtime/cap_soak/realtime_backend.h"
#include "vantrel/engine/definition_sync.h"
#include "vantrel/engine/definitions.h"
#include "vantrel/engine/hash_ladder.h"

namespace velk::bridge {
namespace {

std::uint64_t rules_held(const engine::ServiceCore& core) { return core.tells.definition_rules().size(); }

const char* word(bool b) { return b ? "true" : "false"; }

}  // namespace

Result<EngineReadiness> service_core_readiness() {
  // Both are read before the lock is taken, which then covers just the work on the core.
  const ServiceWatchStatus watch = service_watch_statement();
  const realtime::RealtimeBackendRow row = realtime::realtime_backend_row();

  auto access = lock_bridge();
  if (!access) return err(access.error());
  const engine::ServiceCore& core = *(*access)->core;
  EngineReadiness r;
  r.yaraRules = rules_held(core);
  r.hashLadderEnrolled = engine::known_bad_count(core.ladder);
  r.updateGeneration = engine::current_generation(core.definitions);
  // Rules alone decide: with 0 rules and 500 known-bad hashes the engine is not ready, and the
  // summary is the fixed empty text.
  r.ready = r.yaraRules > 0;
  r.watchRunning = watch.running;
  r.preExecAuthority = row.preExecIntercept;
  r.zeroDilution = true;
  // A constant that the summary below spells out again as text, so the two must change together.
  r.must4OutboundDefault = false;
  if (r.ready) {
    r.summary = "ServiceCore ready (yara=" + std::to_string(r.yaraRules) +
                ", ladder=" + std::to_string(r.hashLadderEnrolled) + ", gen=" + std::to_string(r.updateGeneration) +
                "); pre_exec=" + word(r.preExecAuthority) + "; watch=" + word(r.watchRunning) +
                "; MUST-4 outbound default=false";
  } else {
    r.summary = std::string(kReadinessEmpty);
  }
  return r;
}

Result<EngineTelemetry> engine_telemetry() {
  auto access = lock_bridge();
  if (!access) return err(access.error());
  const BridgeState& s = **access;
  const engine::ServiceCore& core = *s.core;
  EngineTelemetry t;
  t.hashLadderEnrolled = engine::known_bad_count(core.ladder);
  t.yaraRules = rules_held(core);
  t.updateGeneration = engine::current_generation(core.definitions);
  t.busDenied = core.busDenied;
  t.busAllowed = core.busAllowed;
  t.busUnknown = core.busUnknown;
  t.scans = s.counters.scans;
  t.blocks = s.counters.blocks;
  t.unknowns = s.counters.unknowns;
  t.allows = s.counters.allows;
  t.quarantines = s.counters.quarantines;
  t.restores = s.counters.restores;
  t.purges = s.counters.purges;
  t.definitionApplies = s.counters.definitionApplies;
  t.definitionRejects = s.counters.definitionRejects;
  // A stored configuration that fails the check reports false, the same as none at all.
  t.definitionSyncConfigured = s.syncConfig.has_value() && engine::definition_sync_configured(*s.syncConfig);
  // Zero can also mean that no amtso object exists.
  t.amtsoBlocks = s.amtso ? s.amtso->block_count() : 0;
  t.amtsoAllows = s.amtso ? s.amtso->allow_count() : 0;
  t.evidenceAppends = s.counters.evidenceAppends;
  // Reports the higher of two generations: 4 in the bridge state and 6 in the core's policy give
  // 6.
  t.policyGeneration = std::max(s.policyGeneration, core.policy.generation);
  t.zeroDilution = true;
  t.preExecAuthority = realtime::realtime_backend_row().preExecIntercept;
  return t;
}

}  // namespace velk::bridge
