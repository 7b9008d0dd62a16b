#pragma once
// The window application's resident bootstrap and the resident preferences.

#include <filesystem>
#include <tuple>

#include "velk/base/json/codec.h"
#include "velk/base/result.h"

namespace velk {

struct ResidentPrefs {
  bool disclosure_accepted = false;
  bool start_at_login = true;
  bool background_auto_quarantine = true;
  bool operator==(const ResidentPrefs&) const = default;
};

// VELK_RESIDENT_PREFS when set, else resident-prefs.json in the resident
// runtime folder.
std::filesystem::path resident_prefs_path();

// The stored preferences: an object with the three boolean keys (other keys
// ignored) or an array of the three booleans in order. The defaults (false,
// true, true) as a whole when the file is missing or unreadable, is not one
// JSON value, lacks a key, repeats one or holds another type. Never fails.
ResidentPrefs load_resident_prefs();

// Writes the preferences as two-space-indented JSON, keys in declared order.
Status write_resident_prefs(const ResidentPrefs& prefs);

inline constexpr const char* kWindowSessionThread = "velk-window-session";

// Set (to any value) for a process that must never start the resident: the
// start-up self-test runs set it for themselves.
inline constexpr const char* kResidentDisableVariable = "VELK_RESIDENT_DISABLE";

// The window application's protection status loop. The window application
// registers it before its first ensure_resident_started; a process that never
// registers one (the resident, the removal run) starts no status loop.
using WindowSessionLoop = void (*)();
void set_window_session_loop(WindowSessionLoop loop);

// Started by the window application's setup step and by the preference
// command. First starts the thread "velk-window-session" with the registered
// loop, once per process (a failure to start it is ignored). Then, with
// VELK_RESIDENT_DISABLE set, or unless the user accepted the disclosure and
// asked for start at login, does nothing. Otherwise installs the
// start-at-login entry (the failure carries its text) and, when no resident
// was running before, starts this program detached with "--resident".
Status ensure_resident_started();

}  // namespace velk

template <>
struct velk::json::RecordShape<velk::ResidentPrefs> {
  using R = velk::ResidentPrefs;
  static constexpr std::string_view name = "ResidentPrefs";
  static constexpr bool accepts_array = true;
  static constexpr auto fields = std::tuple{field("disclosureAccepted", &R::disclosure_accepted),
                                            field("startAtLogin", &R::start_at_login),
                                            field("backgroundAutoQuarantine", &R::background_auto_quarantine)};
};
