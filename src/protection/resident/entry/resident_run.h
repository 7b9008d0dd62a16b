#pragma once
// The resident's run: start-up in its fixed order, then the 200 ms tick loop
// for the life of the process.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protection/realtime/realtime.h"
#include "velk/base/result.h"

namespace velk {



// The resident's own process access rule: SYSTEM and Administrators get full
// control, the owner only terminate, query, limited query and synchronise.
inline constexpr const char* kResidentProcessSddl =
    "D:P(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;0x00101401;;;OW)";

// One entry of VELK_RESIDENT_ROOTS: trimmed, rebuilt component by component
// (repeated separators and "." components dropped); nothing when blank.
std::optional<std::filesystem::path> normalise_root_entry(std::string_view entry);

// The roots VELK_RESIDENT_ROOTS names (split at ";"), each checked: an
// existing directory, a watchable root, safe to mark. Empty when the
// variable is unset or blank; the failure text names the first bad entry.
Result<std::vector<std::filesystem::path>> resident_roots_from_env();

// The default scan roots, then the home folder's Downloads, Desktop and
// Documents, each kept when it is an existing, watchable directory, later
// duplicates (by canonical path) dropped.
std::vector<std::filesystem::path> default_resident_roots();

// The key file's 64 hexadecimal characters (surrounding white space
// trimmed) as 32 bytes.
Result<std::array<std::uint8_t, 32>> read_ipc_key(const std::filesystem::path& path);

// Reads the key file, or creates it first (exclusively, owner-only) from 32
// random bytes.
Result<std::array<std::uint8_t, 32>> load_or_create_ipc_key(const std::filesystem::path& path);

// Checks the roots, resets the counters, starts the realtime watcher, the
// background-scan resume, the gate-health and host-loop threads, and writes
// resident.pid.
Status start_resident_services(const std::vector<std::filesystem::path>& roots,
                               const std::filesystem::path& runtime_dir, bool inline_loop_wanted);

// Start-up, steps 1 to 12; the failure text is what the entry prints.
Status resident_start_up();

// The tick loop's work for pass `pass` (counted from 1): the definition-sync
// check on every 25th pass.
bool tick_runs_definition_sync(std::uint32_t pass);

// Start-up, then the tick loop. Returns only the start-up failure.
std::string run_resident();

}  // namespace velk
