#pragma once
// The definition-sync configuration of the bridge: keys parsed from text and
// held to the compiled trust anchors, the stored configuration, and the
// definition base address.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/protection_bridge/definition_transport.h"
#include "velk/base/result.h"

namespace velk::bridge {

// The window shell whose updater key format definition keys must never take.
inline constexpr std::string_view kWindowShellName = "ostel";
inline constexpr std::string_view kDefinitionKeyMismatch =
    "definition public key does not match the compiled trust anchor";
inline constexpr std::string_view kDefinitionUrlVariable = "VELK_DEFINITION_URL";

// "definitions pin must not be the ostel updater key".
std::string updater_key_refusal();

// A definition key from 64 hexadecimal characters (white space around them
// ignored).
Result<std::array<std::uint8_t, 32>> parse_public_key_hex(std::string_view text);

// The compiled base address of the product's definition server.
std::string builtin_definition_base();

// VELK_DEFINITION_URL when set to valid Unicode (as it stands), else the
// built-in address.
std::string definition_base_url();

// Stores a usable configuration (true) or clears the stored one (false).
Result<bool> store_definition_sync_config(const DefinitionSyncConfig& config);

// The key rules (updater format, 64 hex characters, exactly the matching
// anchor), then store_definition_sync_config. A refused key leaves the stored
// configuration as it was.
Result<bool> configure_definition_sync_checked(std::string_view baseUrl, std::string_view endpointId,
                                               std::string_view publicKeyHex, std::string_view backupPublicKeyHex);

}  // namespace velk::bridge
