#pragma once
// Entry and administration of the background resident.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "protection/resident/resident_autostart.h"
#include "velk/base/result.h"

namespace velk {

inline constexpr const char* kResidentUsage = "usage: velk-daemon run|status|install|remove-persistence|evaluate";

// The resident's command line; `args` is the argument list without the
// program name. Returns the process exit code. "run" returns only when
// start-up fails.
int resident_main(const std::vector<std::string>& args);

// VELK_RESIDENT_RUNTIME when set, else <LocalAppData>/OSTEL/resident;
// created when missing (a failure is left to the first write).
std::filesystem::path resident_runtime_dir();

}  // namespace velk
