#include "commands/av_os/av_os_commands.h"

#include "protection/resident/services/helper_status.h"

namespace velk::commands::av_os {

// `arg` is accepted and not used: no operation is ever carried out.
bridge::HelperDispatchResult helper_protocol_dispatch(Arg<"opId", std::string> opId, OptArg<"arg", std::string>) {
  return bridge::helper_protocol_dispatch(*opId);
}

FanotifyHelperStatus fanotify_helper_status() { return read_fanotify_helper_status(); }

bridge::KillswitchProbe killswitch_capability_probe(OptArg<"pid", std::uint32_t> pid) {
  return bridge::killswitch_probe(pid.value);
}

bridge::PreExecContractProbe pre_exec_contract_probe(OptArg<"path", std::string> path) {
  return bridge::pre_exec_contract_probe(path.value);
}

// The readiness with the default signing check.
bridge::OwnerSigningReadiness owner_signing_readiness() { return bridge::owner_signing_readiness(); }

bridge::EsExtensionRequestResult macos_es_extension_request(State<"sessionLog", SessionLog> log,
                                                            Arg<"action", std::string> action) {
  return bridge::macos_es_extension_request(*log, *action);
}

}  // namespace velk::commands::av_os
