// The scan of the executable memory of the user's own processes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "scanning/rules/rules.h"

namespace velk {

inline constexpr std::size_t kMemoryMaxProcesses = 8;
inline constexpr std::size_t kMemoryMaxRegions = 4;
inline constexpr std::uint64_t kMemoryMaxProcessBytes = 0x100000;
inline constexpr std::uint64_t kMemoryMaxRegionBytes = 0x40000;
inline constexpr std::uint64_t kMemoryScanIntervalSecs = 900;

// "memory:" + pid + ":" + base in lower-case hexadecimal.
std::string memory_label(std::uint32_t pid, std::uint64_t base);

// True for system and service processes the memory step never opens (name
// trimmed and ASCII-lower-cased first).
bool is_memory_scan_skipped_name(std::string_view name);

// At most once every 900 seconds per process: records the time and answers
// true when a memory scan is due now.
bool memory_scan_due();

// Reads the executable regions of up to 8 processes of this process's own
// owner and scans them with the rules. Each hit's path is its region's label.
std::vector<ThreatHit> scan_user_process_memory();

namespace testing {
// Forgets the last memory scan, as at process start.
void reset_memory_scan_clock();
}  // namespace testing

}  // namespace velk
