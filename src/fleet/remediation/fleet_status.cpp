/*
 * Gathers one status record from the agent, the remediation state and the fleet store. Each lock
 * is held only inside its own block, so the thresholds, the folder counts and the isolation word
 * are separate readings and may straddle a change made in between.
 */
#include "fleet/remediation/fleet_status.h"

#include "fleet/remediation/host_isolation.h"
#include "fleet/store/fleet_store.h"

namespace velk::fleet {

FleetStatus fleet_get_status(FleetRemediationState& state) {
  FleetStatus out;
  // 1. Agent, 2. alerts.
  out.agent = fleet_agent_status_snapshot();
  out.alerts = fleet_agent_alerts();
  // 3. Policy; a poisoned lock reads as 0.
  if (auto io = state.io_velocity.lock(); io.ok()) {
    out.policy.docWriteThreshold = (*io)->doc_write_threshold;
    out.policy.ransomExtThreshold = (*io)->ransom_ext_threshold;
  }
  if (auto guard = state.folder_guard.lock(); guard.ok()) {
    out.policy.protectedRoots = (*guard)->protected_roots.size();
    out.policy.allowlist = (*guard)->allowlist.size();
  }
  // 4. Inventory.
  out.inventoryDevices = load_fleet_store().devices.size();
  // 5. Isolation, 6. planned rules, 7. note.
  out.isolation = std::string(isolation_state_word(read_isolation_state(state.isolation)));
  // Derived from the configured address alone, so the lines are listed whatever the isolation
  // state is.
  out.plannedIsolateRules = isolation_rule_commands(state.isolation.c2_address);
  out.must4Note = std::string(kFleetStatusNote);
  return out;
}

}  // namespace velk::fleet
