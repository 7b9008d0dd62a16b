// Starting a program when this user signs in: the per-user logon task and the
// value under the current user's Run key.
//
// Windows: schtasks.exe and reg.exe from the system's own Windows folder
// (never the environment's), run through the launcher with a 30-second
// time-out. This machine: the logon task is an XDG autostart entry
// "<name>.desktop" in the user's autostart folder ($XDG_CONFIG_HOME/autostart,
// else ~/.config/autostart), written atomically and owner-only; the Run value
// lives in the registry store. Every answer is a run record as the Windows
// tools give it: start_error when the tool could not be run, else its exit
// code and output; removing an entry that is not there fails with a
// "not found" text.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "velk/platform/facility.h"
#include "velk/platform/process_launcher.h"

namespace velk::platform {

class SigninStart {
 public:
  virtual ~SigninStart() = default;
  // Creates or replaces the logon task `name`. Windows reads the definition
  // from `task_file` (schtasks /Create /TN name /XML file /F); this machine
  // writes an entry that starts `executable` with `argument`.
  virtual LaunchOutcome create_logon_task(std::string_view name, const std::filesystem::path& task_file,
                                          std::string_view executable, std::string_view argument) = 0;
  // schtasks /Delete /TN name /F.
  virtual LaunchOutcome delete_logon_task(std::string_view name) = 0;
  // reg add <Run key> /v name /t REG_SZ /d command /f.
  virtual LaunchOutcome set_run_value(std::string_view name, std::string_view command) = 0;
  // reg delete <Run key> /v name /f.
  virtual LaunchOutcome delete_run_value(std::string_view name) = 0;
};

// "HKCU\Software\Microsoft\Windows\CurrentVersion\Run".
inline constexpr std::string_view kRunKeyText = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";

inline SigninStart& signin_start() { return current<SigninStart>(); }

}  // namespace velk::platform
