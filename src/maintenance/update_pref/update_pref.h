// The per-user preference whether the application checks for updates at
// start-up: the DWORD UpdateCheckEnabled under HKCU\Software\OSTEL, off
// unless it is 1. Read and written through the platform's registry.
#pragma once

#include <string>
#include <tuple>

#include "support/records/results.h"
#include "velk/base/json/codec.h"

namespace velk::maintenance {

struct UpdateCheckPref {
  bool enabled = false;
  std::string source;
  bool operator==(const UpdateCheckPref&) const = default;
};

inline constexpr std::string_view kPrefKey = "Software\\OSTEL";
inline constexpr std::string_view kPrefValue = "UpdateCheckEnabled";

UpdateCheckPref read_update_check_pref();

// Passes the registry write guard, writes 1 or 0 and reads it back.
ActionResult write_update_check_pref(bool enabled);

// The helper's note on HKCU\Software\OSTEL: whether it exists and the names
// of its values (never their data).
std::string registry_prefs_note();

}  // namespace velk::maintenance

template <>
struct velk::json::RecordShape<velk::maintenance::UpdateCheckPref> {
  using T = velk::maintenance::UpdateCheckPref;
  static constexpr std::string_view name = "UpdateCheckPref";
  static constexpr auto fields = std::tuple{field("enabled", &T::enabled), field("source", &T::source)};
};
