#pragma once
// The default scan folders and the start of the background-queue resume.

#include <filesystem>
#include <vector>

namespace velk {

// The user's Downloads and Desktop folders (below USERPROFILE, else HOME),
// Temp below LOCALAPPDATA, TEMP itself, the shared Public profile folder and
// the machine's temporary folder, in that order; each kept only when its
// information can be read, repeats kept.
std::vector<std::filesystem::path> default_scan_roots();

inline constexpr const char* kBackgroundResumeThreadName = "velk-background-resume";

// Starts the thread "velk-background-resume" and returns at once. This build
// has no background scan queue yet, so the thread finds nothing pending and
// ends.
void spawn_background_resume();

}  // namespace velk
