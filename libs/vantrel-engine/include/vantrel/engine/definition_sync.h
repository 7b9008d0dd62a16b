// Settings checks and download addresses of the definition synchronisation.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velk::engine {

struct DefinitionSyncSettings {
  std::string base;
  std::string platform = "windows";
  std::array<std::uint8_t, 32> primaryKey{};
  std::array<std::uint8_t, 32> backupKey{};
};

// True when the base is an https address with a host, the platform is set
// and two distinct keys are set.
bool definition_sync_configured(const DefinitionSyncSettings& s);
// The address rule of the definition channel: after trimming ASCII white
// space, "https://" in lower case followed by a host.
bool definition_address_ok(std::string_view base);
std::string join_url_path(std::string_view base, std::string_view platform, std::string_view file_name);
std::string definition_bundle_path(const DefinitionSyncSettings& s);
// True for minisign keys and signatures, which the definition channel refuses.
bool looks_like_minisign(std::string_view text);

}  // namespace velk::engine
