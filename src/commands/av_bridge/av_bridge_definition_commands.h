// The protection bridge's definition commands: the sync configuration, the
// on-request sync and its schedule, envelope apply, verified policy, rollback
// and the pipeline and transport status.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bridge/protection_bridge/definition_apply.h"
#include "bridge/protection_bridge/definition_status.h"
#include "dispatch/args.h"
#include "dispatch/command_table.h"
#include "velk/base/result.h"

namespace velk::commands::av_bridge {

using dispatch::Arg;
using dispatch::OptArg;

// All four strings are required, the backup key included; a request without one of them is
// rejected before the configuration is touched.
Result<bool> configure_definition_sync(Arg<"baseUrl", std::string> baseUrl, Arg<"endpointId", std::string> endpointId,
                                       Arg<"publicKeyHex", std::string> publicKeyHex,
                                       Arg<"backupPublicKeyHex", std::string> backupPublicKeyHex);
Result<bridge::DefinitionSyncResult> sync_definitions_once();
// The caller supplies the current time, so this command reads no clock of its own and the schedule
// can be asked about any moment. It returns a plain status, with no rejected answer from the body.
bridge::DefinitionScheduleStatus av_definition_schedule_status(OptArg<"lastUnix", std::uint64_t> lastUnix,
                                                               Arg<"nowUnix", std::uint64_t> nowUnix);
// Takes the key with the call, next to the envelope, instead of leaving it to an earlier
// configure_definition_sync. The elements are std::uint8_t, so each holds 0 to 255.
Result<bridge::DefinitionSyncResult> apply_definition_envelope(Arg<"envelopeBytes", std::vector<std::uint8_t>> envelopeBytes,
                                                               Arg<"publicKeyHex", std::string> publicKeyHex);
// Both digest lists must be present, even when one has nothing to say; signatureHex alone may be
// left out.
Result<std::uint64_t> apply_verified_policy(Arg<"generation", std::uint64_t> generation,
                                            Arg<"blockSha256", std::vector<std::string>> blockSha256,
                                            Arg<"allowSha256", std::vector<std::string>> allowSha256,
                                            Arg<"signatureOk", bool> signatureOk,
                                            OptArg<"signatureHex", std::string> signatureHex);

}  // namespace velk::commands::av_bridge

namespace velk::commands {
void register_av_bridge_definition_commands(dispatch::CommandTable& t);
}  // namespace velk::commands
