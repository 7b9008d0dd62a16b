/*
 * Gathers the state of each protection surface into one matrix and boils readiness and probes down
 * to one customer claim. Both builders ask their providers anew on every call and keep nothing
 * between calls. The matrix separates a surface that works from one that may be claimed as
 * pre-execution blocking, and its summary rests only on the second flag. The posture takes
 * readiness from the service core and the pre-execution flag from the backend row, then lets
 * posture_claim() choose the wording.
 */
#include "bridge/os_boundary/capability_matrix.h"

#include <algorithm>

#include "bridge/engine_readiness/engine_readiness.h"
#include "bridge/os_boundary/protection_probes.h"
#include "bridge/protection_bridge/verdict_scans.h"
#include "fleet/remediation/host_isolation.h"
#include "protection/es_extension/es_extension_status.h"
#include "protection/realtime/cap_soak/realtime_backend.h"
#include "protection/realtime/memory_guard/memory_guard.h"
#include "protection/realtime/snapshot_trap/snapshot_trap.h"
#include "protection/resident/services/helper_status.h"

namespace velk::bridge {

ProtectionCapabilityMatrix protection_capability_matrix_build() {
  const realtime::RealtimeBackendRow backend = realtime::realtime_backend_row();
  const protection::ExtensionStatus es = protection::es_extension_status();
  const realtime::MemoryGuardCapability memory = realtime::memory_guard_capability();
  const realtime::SnapshotBackendCapability snapshot = realtime::vss_snapshot_capability();
  const ScriptAuditCapability script = script_audit_capability();
  const FanotifyHelperStatus helper = read_fanotify_helper_status();
  const ProcessProtectStatus self = windows_self_protection_row();
  // All three conditions are needed: an extension that is entitled and loaded but not subscribed
  // to the authorisation event counts as not live.
  const bool es_live = es.entitlementPresent && es.systemExtensionLoaded && es.authExecSubscribed;

  ProtectionCapabilityMatrix m;
  // The rows are filled by position: id, platform, backend, live, mayClaimPreExec, statement. The
  // two flags are neighbouring bools, so swapping them would still compile. A surface can be live
  // without a pre-execution claim, as memory_guard is when available.
  m.surfaces = {
      {"pre_exec", backend.platform, backend.backend, backend.preExecIntercept, backend.preExecIntercept,
       backend.statement},
      // The minifilter port's only client is the resident's gate: the matrix
      // neither loads the filter library nor connects.
      {"windows_minifilter", "windows", "filter-port", false, false,
       "FilterConnectCommunicationPort: driver/port absent (honest \u2014 not STATUS_SUCCESS)"},
      {"macos_endpoint_security", "macos", "endpoint-security", es_live, es_live, es.statement},
      {"memory_guard", memory.platform, memory.method, memory.available, false, memory.statement},
      {"snapshot_trap", snapshot.platform, snapshot.backend, false, false, snapshot.statement},
      {"script_stream", script.platform, script.backend, script.liveAmsiHook, false, script.statement},
      {"mailguard_l4", "cross-platform", "velk-mailguard-headers", true, false,
       "L4 email header gate (no DNS by default); Unknown fail-closed."},
      {"fanotify_helper", helper.platform, "velk-fanotify-helper", helper.live_deny, helper.live_deny,
       helper.statement},
      {"process_protect", self.platform, "prctl-systemd-scm-dacl", self.windowsProtectedDacl || self.elamPpl, false,
       self.statement},
  };
  // Looks at the claim flag and not at live. The mailguard_l4 row is always live, so testing live
  // would make the answer true on every host.
  m.anyPreExec =
      std::any_of(m.surfaces.begin(), m.surfaces.end(), [](const ProtectionSurface& s) { return s.mayClaimPreExec; });
  m.summary = std::string(m.anyPreExec ? kMatrixSummaryPreExec : kMatrixSummaryNone);
  return m;
}

std::string_view posture_claim(bool pre_exec, bool service_core_ready) {
  // Readiness is tested first, so a working pre-execution intercept with an empty core still gives
  // the incomplete claim.
  if (!service_core_ready) return kClaimIncomplete;
  return pre_exec ? kClaimPreExecReady : kClaimUserModeReady;
}

Result<ContinuousProtectionPosture> continuous_protection_posture() {
  // Asked first, so a failure returns before any probe is run.
  auto readiness = service_core_readiness();
  if (!readiness.ok()) return err(std::move(readiness).error());
  ContinuousProtectionPosture p;
  p.preExec = realtime::realtime_backend_row().preExecIntercept;
  p.killswitchAvailable = killswitch_probe(std::nullopt).applied;
  {
    // A dry request on a context of its own; the refusal text is not kept.
    fleet::HostIsolationControl control;
    // Only the ok flag is kept; the control object ends with this block, so no isolation state
    // carries over to the next call.
    p.isolationAvailable = fleet::apply_host_isolation(control).ok;
  }
  p.serviceCoreReady = readiness->ready;
  p.watchRunning = readiness->watchRunning;
  // Inverted: the readiness flag says outbound is on by default, so false there gives true here.
  p.must4Ok = !readiness->must4OutboundDefault;
  p.engineerDetail = readiness->summary;
  // Uses the two flags already stored in the posture, so the claim can't disagree with the fields
  // reported beside it.
  p.customerClaim = std::string(posture_claim(p.preExec, p.serviceCoreReady));
  return p;
}

}  // namespace velk::bridge
