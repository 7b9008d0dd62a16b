#include "commands/av_os/av_os_commands.h"

#include "protection/resident/helper_status.h"

namespace velk::commands::av_os {

bridge::HelperProtocolStatus helper_protocol_status() { return bridge::helper_protocol_status_build(); }

// `arg` is accepted and not used: no operation is ever carried out.
bridge::HelperDispatchResult helper_protocol_dispatch(Arg<"opId", std::string> opId, OptArg<"arg", std::string>) {
  return bridge::helper_protocol_dispatch(*opId);
}

FanotifyHelperStatus fanotify_helper_status() { return read_fanotify_helper_status(); }

bridge::ProcessProtectStatus process_protect_status() { return bridge::windows_self_protection_row(); }

bridge::KillswitchProbe killswitch_capability_probe(OptArg<"pid", std::uint32_t> pid) {
  return bridge::killswitch_probe(pid.value);
}

bridge::IsolationHonesty fleet_isolation_honesty() { return bridge::fleet_isolation_honesty(); }

bridge::PreExecContractProbe pre_exec_contract_probe(OptArg<"path", std::string> path) {
  return bridge::pre_exec_contract_probe(path.value);
}

bridge::ProtectionCapabilityMatrix protection_capability_matrix() { return bridge::protection_capability_matrix_build(); }

Result<bridge::ContinuousProtectionPosture> continuous_protection_posture() {
  return bridge::continuous_protection_posture();
}

bridge::OwnerSigningReadiness owner_signing_readiness() { return bridge::owner_signing_readiness(); }

bridge::EsShipChecklist es_entitlement_ship_checklist() { return bridge::es_entitlement_ship_checklist(); }

bridge::MacosEsExtensionStatus macos_es_extension_status() { return bridge::macos_es_extension_status_build(); }

bridge::EsExtensionRequestResult macos_es_extension_request(State<"sessionLog", SessionLog> log,
                                                            Arg<"action", std::string> action) {
  return bridge::macos_es_extension_request(*log, *action);
}

bridge::ProgrammeCloseAttestation programme_close_attestation() { return bridge::programme_close_attestation(); }

}  // namespace velk::commands::av_os
