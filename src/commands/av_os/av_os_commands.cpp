#include "commands/av_os/av_os_commands.h"

#include "protection/resident/services/helper_status.h"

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

namespace velk::commands {

void register_av_os_commands(dispatch::CommandTable& t) {
  using dispatch::Subsystem;
  constexpr Subsystem kBridge = Subsystem::ProtectionBridge;
  t.sync("helper_protocol_status", kBridge, &av_os::helper_protocol_status);
  t.sync("helper_protocol_dispatch", kBridge, &av_os::helper_protocol_dispatch);
  t.sync("fanotify_helper_status", kBridge, &av_os::fanotify_helper_status);
  t.sync("process_protect_status", kBridge, &av_os::process_protect_status);
  t.sync("killswitch_capability_probe", kBridge, &av_os::killswitch_capability_probe);
  t.sync("fleet_isolation_honesty", kBridge, &av_os::fleet_isolation_honesty);
  t.sync("pre_exec_contract_probe", kBridge, &av_os::pre_exec_contract_probe);
  t.sync("protection_capability_matrix", kBridge, &av_os::protection_capability_matrix);
  t.sync("continuous_protection_posture", kBridge, &av_os::continuous_protection_posture);
  t.sync("owner_signing_readiness", kBridge, &av_os::owner_signing_readiness);
  t.sync("es_entitlement_ship_checklist", kBridge, &av_os::es_entitlement_ship_checklist);
  t.sync("macos_es_extension_status", kBridge, &av_os::macos_es_extension_status);
  t.sync("macos_es_extension_request", kBridge, &av_os::macos_es_extension_request);
  t.sync("programme_close_attestation", kBridge, &av_os::programme_close_attestation);
}

}  // namespace velk::commands
