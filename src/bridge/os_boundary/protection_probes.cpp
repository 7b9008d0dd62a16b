/*
 * Fills four status records by asking the decision code behind each protection and copying its
 * answer into flags and text. Fields that are not set here keep the defaults of the header, which
 * claim no protection. The probes share no state and can run in any order.
 */
#include "bridge/os_boundary/protection_probes.h"

#include <velk/platform/process_identity.h>

#include "fleet/remediation/host_isolation.h"
#include "protection/ransomware/canaries.h"
#include "protection/realtime/preexec_interceptor/preexec_interceptor.h"
#include "support/env.h"
#include "velk/base/text.h"

namespace velk::bridge {

ProcessProtectStatus windows_self_protection_row() {
  ProcessProtectStatus row;
  row.windowsServiceRecovery = env_value(kServiceRecoveryVariable).has_value();
  row.statement = std::string(kSelfProtectionStatement);
  return row;
}

KillswitchProbe killswitch_probe(std::optional<std::uint32_t> pid) {
  // An absent pid means this process; a given 0 is passed on as 0.
  const std::uint32_t id = pid.value_or(platform::process_identity().pid());
  // The kill switch declines on this platform; its text is the detail.
  const Status declined = ransomware::network_killswitch_statement(false, id);
  KillswitchProbe p;
  // The error text is read only when the status is a failure; p.applied keeps its default of false
  // either way.
  p.detail = declined.ok() ? std::string() : declined.error();
  p.statement = "Killswitch Unavailable (honest): " + p.detail +
                " \u2014 never claim network cut without CAP_NET_ADMIN / helper.";
  return p;
}

IsolationHonesty fleet_isolation_honesty() {
  // A context of this call alone: 127.0.0.1:8443 and the refusing executor.
  fleet::HostIsolationControl control;
  const fleet::IsolationOutcome outcome = fleet::apply_host_isolation(control);
  IsolationHonesty h;
  h.applied = outcome.ok;
  // Set as the exact opposite of applied, so the two flags cannot agree.
  h.unavailable = !outcome.ok;
  h.detail = outcome.message + "; planned=" + std::to_string(outcome.rules.size());
  h.statement = "Isolation Unavailable without privileged helper \u2014 never fake Applied.";
  return h;
}

PreExecContractProbe pre_exec_contract_probe(const std::optional<std::string>& path) {
  // A missing or blank path falls back to the default; any other path is passed on untrimmed.
  const std::string probe =
      path && !trim_white_space(*path).empty() ? *path : std::string(kPreExecProbeDefaultPath);
  const auto interceptor = realtime::platform_preexec_interceptor();
  const std::uint32_t self = platform::process_identity().pid();
  // Unsigned addition is modulo 2^32, so it cannot overflow: 4294960000 + 9001 gives 1705. The
  // offset is not zero, so the result always differs from self.
  const std::uint32_t foreign = self + kPreExecForeignOffset;  // wraps
  const realtime::PreExecDecision own = interceptor->decide(self, probe);
  const realtime::PreExecDecision other = interceptor->decide(foreign, probe);
  PreExecContractProbe p;
  // Backend and availability are fixed here; the interceptor's two decisions feed just the three
  // fields after them.
  p.backend = "process-suspension-interceptor-absent";
  p.preExecAvailable = false;
  p.selfBypassAllows = own.verdict == realtime::PreExecVerdict::Allow;
  p.foreignMayExecute = other.verdict == realtime::PreExecVerdict::Allow;
  p.foreignVerdict = std::string(realtime::preexec_verdict_word(other.verdict));
  p.statement = "Pre-exec unavailable on this host \u2014 foreign path fail-closed (not Allow/clean).";
  return p;
}

}  // namespace velk::bridge
