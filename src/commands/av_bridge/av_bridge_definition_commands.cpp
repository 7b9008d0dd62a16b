/*
 * Connects the definition commands to the bridge: sync configuration, a sync on request, the
 * schedule status, envelope apply and policy apply. Arguments are unwrapped and passed straight
 * on, and optional ones go through without a fallback value. The one conversion made here is the
 * view over the envelope's bytes.
 */
#include "commands/av_bridge/av_bridge_definition_commands.h"

#include <string_view>

#include "bridge/definition_sync/definition_sync.h"
#include "bridge/protection_bridge/definition_config.h"

namespace velk::commands::av_bridge {

Result<bool> configure_definition_sync(Arg<"baseUrl", std::string> baseUrl, Arg<"endpointId", std::string> endpointId,
                                       Arg<"publicKeyHex", std::string> publicKeyHex,
                                       Arg<"backupPublicKeyHex", std::string> backupPublicKeyHex) {
  return bridge::configure_definition_sync_checked(*baseUrl, *endpointId, *publicKeyHex, *backupPublicKeyHex);
}

Result<bridge::DefinitionSyncResult> sync_definitions_once() { return sync_definitions_now(); }

bridge::DefinitionScheduleStatus av_definition_schedule_status(OptArg<"lastUnix", std::uint64_t> lastUnix,
                                                               Arg<"nowUnix", std::uint64_t> nowUnix) {
  // Hands lastUnix on as it came rather than replacing an absent one with 0, which would read as a
  // real time in 1970. How an absent value is treated is decided in the bridge.
  return bridge::definition_schedule_status(lastUnix.value, *nowUnix);
}

Result<bridge::DefinitionSyncResult> apply_definition_envelope(Arg<"envelopeBytes", std::vector<std::uint8_t>> envelopeBytes,
                                                               Arg<"publicKeyHex", std::string> publicKeyHex) {
  // Views the vector's bytes without copying them. The explicit size keeps zero bytes inside the
  // envelope, and the view is valid only while envelopeBytes lives, so it must not be stored past
  // this call.
  const std::string_view bytes(reinterpret_cast<const char*>(envelopeBytes->data()), envelopeBytes->size());
  return bridge::apply_definition_envelope(bytes, *publicKeyHex);
}

Result<std::uint64_t> apply_verified_policy(Arg<"generation", std::uint64_t> generation,
                                            Arg<"blockSha256", std::vector<std::string>> blockSha256,
                                            Arg<"allowSha256", std::vector<std::string>> allowSha256,
                                            Arg<"signatureOk", bool> signatureOk,
                                            OptArg<"signatureHex", std::string> signatureHex) {
  return bridge::apply_verified_policy(*generation, *blockSha256, *allowSha256, *signatureOk, signatureHex.value);
}

}  // namespace velk::commands::av_bridge
