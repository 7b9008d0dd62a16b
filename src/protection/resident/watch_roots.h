#pragma once
// The checks a folder passes before the resident or the in-app watcher
// watches, scans or marks it, and the probe of whether a process runs.
//
// Windows paths are judged as text: "/" and "\" both separate components,
// "C:" and "\\server\share" are prefixes, and a leading "\\?\" is dropped.
// On this machine "/" is a drive root.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velk {

// The path as text (U+FFFD for what cannot be represented), "/" as "\",
// lower case, every leading "\\?\" and every trailing "\" removed:
// C:/Windows/ and \\?\C:\WINDOWS both give "c:\windows".
std::string folder_key(const std::filesystem::path& path);

// True when the path has no normal component: only a prefix, a root, "."
// or "..", such as "D:\" or "/".
bool is_drive_root(const std::filesystem::path& path);

// True when the folder key is a drive letter and a colon other than "c:".
bool is_acceptable_drive_root(const std::filesystem::path& path);

// True when the user's home folder (user_home_dir) is not empty and the
// path is that folder, compared component by component on the canonical
// forms (each side as given when it has none).
bool is_home_folder(const std::filesystem::path& path);

// The realtime watcher's test of its roots.
bool is_markable_watch_root(const std::filesystem::path& path);

// The resident's test of its watch roots.
bool is_safe_resident_root(const std::filesystem::path& path);

// The last test of a resident root before it is marked: neither a root nor
// one of the protected system locations or anything under them.
bool is_safe_to_mark(const std::filesystem::path& path);

// Whether a process with this id is running (id 0 never is; no process list
// is taken for it).
bool process_exists(std::uint32_t pid);

}  // namespace velk
