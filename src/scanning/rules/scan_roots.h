#pragma once
// The default scan folders.

#include <filesystem>
#include <vector>

namespace velk {

// The user's Downloads and Desktop folders (below USERPROFILE, else HOME),
// Temp below LOCALAPPDATA, TEMP itself, the shared Public profile folder and
// the machine's temporary folder, in that order; each kept only when its
// information can be read, repeats kept.
std::vector<std::filesystem::path> default_scan_roots();

}  // namespace velk
