/*
 * Decides on a registry write by folding hive, key and value name to one spelling each and
 * comparing them with a fixed table. The guard sends the key through normalise_registry_subkey and
 * folds the other two itself. Only a full match succeeds.
 */
#include "maintenance/registry_guard/registry_guard.h"

#include <array>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "velk/base/strings.h"
#include "velk/base/text.h"

namespace velk::registry_guard {
namespace {

struct Writable {
  std::string_view hive;   // upper case
  std::string_view key;    // lower case, backslashes
  std::string_view value;  // lower case
};

// Entries must be stored already folded, because only the caller's words are folded; a capital
// letter in a key here would never match.
constexpr std::array<Writable, 2> kAllowList = {{
    {"HKLM", "software\\microsoft\\windows\\currentversion\\policies\\datacollection", "allowtelemetry"},
    {"HKCU", "software\\ostel", "updatecheckenabled"},
}};

}  // namespace

std::string normalise_registry_subkey(std::string_view key_path) {
  std::string key = to_lower_ascii(trim_white_space(key_path));
  for (char& c : key) {
    if (c == '/') c = '\\';
  }
  const std::size_t start = key.find_first_not_of('\\');
  // Inner and trailing backslashes stay: "//A/B/" becomes "a\b\".
  return start == std::string::npos ? std::string() : key.substr(start);
}

Status registry_write_guard(std::string_view hive, std::string_view key_path, std::string_view value_name) {
  const std::string h = to_upper_ascii(trim_white_space(hive));
  const std::string k = normalise_registry_subkey(key_path);
  const std::string v = to_lower_ascii(trim_white_space(value_name));
  for (const Writable& w : kAllowList) {
    if (h == w.hive && k == w.key && v == w.value) return {};
  }
  return err(fmt::format("refused registry write (not allowlisted): {}\\{}\\{}", h, k, value_name));
}

}  // namespace velk::registry_guard
