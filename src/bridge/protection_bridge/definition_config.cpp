/*
 * Turns key text into bytes, holds the keys to the compiled anchors and keeps the sync
 * configuration in the bridge state. configure_definition_sync_checked finishes its key checks
 * before store_definition_sync_config takes the bridge lock, so a refused key never reaches the
 * stored configuration.
 */
#include "bridge/protection_bridge/definition_config.h"

#include <algorithm>

#include "bridge/protection_bridge/bridge_state.h"
#include "support/env.h"
#include "vantrel/engine/definition_acceptance.h"
#include "velk/base/hex.h"
#include "velk/base/text.h"

#ifndef VELK_DEFINITION_DEFAULT_BASE
// A build may define its own base beforehand; at run time the environment variable read by
// definition_base_url goes ahead of either.
#define VELK_DEFINITION_DEFAULT_BASE "https://updates.velk.example/updates/definitions"
#endif

namespace velk::bridge {

std::string updater_key_refusal() {
  return "definitions pin must not be the " + std::string(kWindowShellName) + " updater key";
}

Result<std::array<std::uint8_t, 32>> parse_public_key_hex(std::string_view text) {
  text = trim_white_space(text);
  // The length is measured after trimming. 64 characters decode to 32 bytes, which is what lets
  // the copy below fill the array exactly.
  if (text.size() != 64) return err("public_key_hex must be 64 hex chars (32 bytes)");
  const auto bytes = from_hex(text);
  if (!bytes) return err("public_key_hex contains non-hex");
  std::array<std::uint8_t, 32> key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

std::string builtin_definition_base() { return VELK_DEFINITION_DEFAULT_BASE; }

std::string definition_base_url() {
  return env_text(kDefinitionUrlVariable).value_or(builtin_definition_base());
}

Result<bool> store_definition_sync_config(const DefinitionSyncConfig& config) {
  auto bridge = lock_bridge();
  if (!bridge) return err(bridge.error());
  // A base of white space alone counts as none and clears the stored configuration, whatever the
  // keys are.
  if (!trim_white_space(config.base).empty() && engine::definition_sync_configured(config)) {
    (*bridge)->syncConfig = config;
    return true;
  }
  (*bridge)->syncConfig.reset();
  return false;
}

Result<bool> configure_definition_sync_checked(std::string_view baseUrl, std::string_view endpointId,
                                               std::string_view publicKeyHex, std::string_view backupPublicKeyHex) {
  if (engine::looks_like_minisign(publicKeyHex) || engine::looks_like_minisign(backupPublicKeyHex))
    return err(updater_key_refusal());
  auto primary = parse_public_key_hex(publicKeyHex);
  if (!primary) return err(primary.error());
  auto backup = parse_public_key_hex(backupPublicKeyHex);
  if (!backup) return err(backup.error());
  const engine::TrustAnchors anchors = engine::definition_trust_anchors();
  // Each key is compared with the anchor of its own role, so the two right keys in swapped places
  // are refused.
  if (*primary != anchors.primary || *backup != anchors.backup) return err(std::string(kDefinitionKeyMismatch));
  return store_definition_sync_config(
      DefinitionSyncConfig{std::string(baseUrl), std::string(endpointId), *primary, *backup});
}

}  // namespace velk::bridge
