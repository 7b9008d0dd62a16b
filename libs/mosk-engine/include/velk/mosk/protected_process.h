// Processes that must never be frozen, contained or ended.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace velk::mosk {

// Critical operating-system images, compared with the whole file name.
inline constexpr std::array<std::string_view, 18> kCriticalImageNames = {
    "ntoskrnl.exe", "explorer.exe", "winlogon.exe", "lsass.exe",  "csrss.exe",   "svchost.exe",
    "smss.exe",     "wininit.exe",  "services.exe", "launchd",    "kernel_task", "systemd",
    "init",         "sshd",         "dbus-daemon",  "login",      "loginwindow", "windowserver"};

// System folders, compared with the start of the normalised path.
inline constexpr std::array<std::string_view, 10> kSystemFolderPrefixes = {
    "/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/", "/lib/", "/lib64/", "/usr/lib/", "/usr/libexec/", "/system/",
    "c:/windows/"};

// "\" becomes "/" and ASCII letters become lower case.
std::string normalize_image_path(std::string_view path);

// True for init (pid 1), this process, an image under a system folder, and
// this program's own executable. A critical file name, or one of this
// product's program names (support/programs.h, any letter case, with or
// without ".exe"), counts
// only where the image also lies under a system folder or in this program's
// installation folder (the folder of its own executable): a name alone never
// exempts a process. This program's pid and executable path come from the
// process-identity facility; when the path is unknown, neither the
// own-executable nor the installation-folder test holds.
bool is_protected_process(std::uint32_t pid, std::string_view image_path);

}  // namespace velk::mosk
