// Per-user and machine-wide folders (%LOCALAPPDATA%, %APPDATA%, %USERPROFILE%,
// %TEMP%, %ProgramData%) and this machine's own system locations.
#pragma once

#include <filesystem>
#include <vector>

#include "velk/platform/facility.h"

namespace velk::platform {

// UserTemp is a temporary folder of this user alone: on Windows the
// system's temporary folder (GetTempPath2W where the system has it, else
// GetTempPathW), which is per user; here $XDG_RUNTIME_DIR, else the folder
// "velk-<uid>" inside Temp (which callers create owner-only and check).
//
// Downloads and Desktop are the user's own folders for files they keep: on
// Windows the shell's known folders; here the XDG user folders
// ($XDG_DOWNLOAD_DIR / $XDG_DESKTOP_DIR, else the user-dirs.dirs file in the
// configuration folder, else ~/Downloads and ~/Desktop). A value that names
// the home folder itself or "/" is no such folder and the default is used.
enum class KnownFolder { LocalAppData, AppData, UserProfile, Temp, ProgramData, UserTemp, Downloads, Desktop };

class Folders {
 public:
  virtual ~Folders() = default;
  // The folder, never empty. It may not exist yet; callers create what they use.
  virtual std::filesystem::path get(KnownFolder which) const = 0;
  // The operating system's own locations ("/", "/usr", "/etc", ... here;
  // C:\Windows and the like on Windows), which guards must never touch.
  virtual std::vector<std::filesystem::path> system_locations() const = 0;
  // Folders holding the operating system's own programs (System32 on
  // Windows; /usr/bin, /bin, /usr/sbin, /sbin here).
  virtual std::vector<std::filesystem::path> system_program_folders() const = 0;
};

inline Folders& folders() { return current<Folders>(); }

}  // namespace velk::platform
