#pragma once
// Entry and administration of the background resident.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "velk/base/result.h"

namespace velk {

inline constexpr const char* kResidentUsage = "usage: velk-daemon run|status|install|remove-persistence|evaluate";
inline constexpr const char* kResidentAutostartName = "VELK-Antivirus";
inline constexpr const char* kRunKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// The resident's command line; `args` is the argument list without the
// program name. Returns the process exit code.
int resident_main(const std::vector<std::string>& args);

// Removes the start-at-login entries and stops the resident. Success and
// failure both carry the outcomes joined by "; " (success may be empty).
Result<std::string> remove_resident_autostart();

// Stops running resident processes; the failure text says which could not be
// stopped.
Status stop_resident_process();

// VELK_RESIDENT_RUNTIME when set, else <LocalAppData>/OSTEL/resident;
// created when missing (a failure is left to the first write).
std::filesystem::path resident_runtime_dir();

// The ids in resident.pid text: pieces split at white space and commas,
// decimal u32 with an optional "+", zeros and repeats dropped, first-seen order.
std::vector<std::uint32_t> parse_resident_pids(std::string_view text);

}  // namespace velk
