// The allow-list every registry write of the product passes first. It only
// decides; it writes nothing itself.
#pragma once

#include <string>
#include <string_view>

#include "velk/base/result.h"

namespace velk::registry_guard {

// Success when hive, key and value name are one of the two writable values:
// HKLM SOFTWARE\Microsoft\Windows\CurrentVersion\Policies\DataCollection
// AllowTelemetry, and HKCU Software\OSTEL UpdateCheckEnabled. Surrounding
// white space is ignored, the hive is compared in upper case, the key in
// lower case with "/" read as "\" and leading backslashes dropped, the value
// name in lower case. Otherwise the failure text
// "refused registry write (not allowlisted): " + hive + "\" + key + "\" +
// value name, hive and key in those compared forms.
// The key path as the guard compares it: trimmed of surrounding white space,
// every "/" read as "\", leading backslashes dropped, ASCII lower case.
std::string normalise_registry_subkey(std::string_view key_path);

Status registry_write_guard(std::string_view hive, std::string_view key_path, std::string_view value_name);

}  // namespace velk::registry_guard
