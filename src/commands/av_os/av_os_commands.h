// The protection bridge's OS-boundary reports: the privileged helper
// protocol, the protection probes, the capability matrix and posture, the
// endpoint-security and signing readiness reports and the close attestation.
#pragma once

#include <cstdint>
#include <string>

#include "bridge/os_boundary/capability_matrix.h"
#include "bridge/os_boundary/close_attestation.h"
#include "bridge/os_boundary/es_readiness.h"
#include "bridge/os_boundary/helper_protocol.h"
#include "bridge/os_boundary/protection_probes.h"
#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "fleet/session_log/session_log.h"
#include "protection/resident/resident_runtime.h"
#include "velk/base/result.h"

namespace velk::commands::av_os {

using dispatch::Arg;
using dispatch::OptArg;
using dispatch::State;

bridge::HelperDispatchResult helper_protocol_dispatch(Arg<"opId", std::string> opId, OptArg<"arg", std::string> arg);
FanotifyHelperStatus fanotify_helper_status();

bridge::KillswitchProbe killswitch_capability_probe(OptArg<"pid", std::uint32_t> pid);
bridge::PreExecContractProbe pre_exec_contract_probe(OptArg<"path", std::string> path);

bridge::OwnerSigningReadiness owner_signing_readiness();
bridge::EsExtensionRequestResult macos_es_extension_request(State<"sessionLog", SessionLog> log,
                                                            Arg<"action", std::string> action);

}  // namespace velk::commands::av_os

namespace velk::commands {
void register_av_os_commands(dispatch::CommandTable& t);
}  // namespace velk::commands
