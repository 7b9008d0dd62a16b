// The file-access helper's entry: "run" writes its status record into the
// resident runtime folder and says that live blocking is not available on
// Windows; "status" prints the record last written.
#pragma once

#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "protection/resident/resident_runtime.h"

namespace velk {

inline constexpr const char* kFanotifyHelperUsage = "usage: velk-fanotify-helper run|status";
inline constexpr const char* kFanotifyHelperName = "velk-fanotify-helper";

// The record the Windows run writes: nothing privileged, running or
// denying, no roots, fail-open, 80 ms, and the Linux-only statement.
FanotifyHelperStatus windows_helper_status();

// The roots the run would watch: every "--root" pair, else
// VELK_FANOTIFY_ROOTS (split at ";"), else the default roots. Nothing is
// created: a missing folder is simply no root.
std::vector<std::filesystem::path> resolve_helper_roots(const std::vector<std::string>& args);

// `args` without the program name; returns the exit code.
int fanotify_helper_main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace velk
