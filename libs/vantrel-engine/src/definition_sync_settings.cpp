/*
 * Decides whether definition sync settings are complete enough to use and builds the bundle
 * address from them. definition_sync_configured relies on definition_address_ok, which in turn
 * needs a non-empty host from https_host. The functions work on text and key bytes alone and keep
 * no state.
 */
#include <algorithm>

#include "vantrel/engine/definition_sync.h"
#include "velk/base/strings.h"

namespace velk::engine {

namespace {

bool all_zero(const std::array<std::uint8_t, 32>& k) {
  return std::all_of(k.begin(), k.end(), [](std::uint8_t b) { return b == 0; });
}

// The authority of an https address: everything after "https://" up to the
// first "/", "?" or "#", without user information and port.
std::string_view https_host(std::string_view base) {
  std::string_view rest = base.substr(8);
  const auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // The last "@" counts, so "a@b@host" leaves "host".
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // A bracketed host contains colons itself: "[::1]:8443" gives "::1". Without the closing bracket
  // the result is empty, which definition_address_ok refuses.
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    return close == std::string_view::npos ? std::string_view{} : authority.substr(1, close - 1);
  }
  return authority.substr(0, authority.find(':'));
}

}  // namespace

bool definition_address_ok(std::string_view address) {
  const std::string_view base = velk::trim_ascii(address);
  if (base.size() < 8 || base.substr(0, 8) != "https://") return false;
  return !https_host(base).empty();
}

// Both keys must be set and must differ from each other.
bool definition_sync_configured(const DefinitionSyncSettings& s) {
  if (!definition_address_ok(s.base)) return false;
  if (velk::trim_ascii(s.platform).empty()) return false;
  if (all_zero(s.primaryKey) || all_zero(s.backupKey)) return false;
  return s.primaryKey != s.backupKey;
}

std::string join_url_path(std::string_view base, std::string_view platform, std::string_view file_name) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  while (!platform.empty() && platform.front() == '/') platform.remove_prefix(1);
  while (!platform.empty() && platform.back() == '/') platform.remove_suffix(1);
  std::string out;
  out.reserve(base.size() + platform.size() + file_name.size() + 5);
  out.append(base).append("/v1/").append(platform).append("/").append(file_name);
  return out;
}

std::string definition_bundle_path(const DefinitionSyncSettings& s) {
  return join_url_path(s.base, s.platform, "bundle.bin");
}

bool looks_like_minisign(std::string_view text) {
  const std::string_view t = velk::trim_ascii(text);
  if (t.find("minisign") != std::string_view::npos || t.find("untrusted comment") != std::string_view::npos) return true;
  // "untrusted" in Base64 begins with these 12 characters.
  return t.size() >= 12 && t.substr(0, 12) == "dW50cnVzdGVk";
}

}  // namespace velk::engine
