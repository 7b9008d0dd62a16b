// One reading of what loads the machine: the processes with their processor
// share and resident memory, the physical memory and swap figures, the
// processor use of the whole system and the disks with their space.
//
// Windows: a Toolhelp snapshot of the processes with GetProcessTimes and
// GetProcessMemoryInfo for each, GlobalMemoryStatusEx, GetPerformanceInfo for
// the page file, GetSystemTimes, GetLogicalDriveStringsW and
// GetDiskFreeSpaceExW. This machine: /proc/<id>/stat and statm, /proc/meminfo,
// /proc/stat and statvfs of "/" and the real mounts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "velk/platform/facility.h"

namespace velk::platform {

// One process of the reading. A figure the system would not tell (another
// user's process on Windows) reads 0.
struct ProcessUsage {
  std::uint32_t pid = 0;
  std::string name;  // the image's file name ("notepad.exe"; the command name here)
  // Processor time used since the process started over the time it has
  // run, in percent of one processor, as `ps` reports it (so above 100 for a
  // busy process with several threads).
  float cpu_percent = 0;
  std::uint64_t resident_bytes = 0;  // the working set on Windows
  bool operator==(const ProcessUsage&) const = default;
};

struct DiskUsage {
  std::filesystem::path mount_point;  // "C:\" on Windows; "/", "/home" here
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;  // what this user may still write
  bool operator==(const DiskUsage&) const = default;
};

struct SystemSnapshot {
  std::vector<ProcessUsage> processes;  // in the order the system lists them
  std::uint64_t memory_total_bytes = 0;
  std::uint64_t memory_available_bytes = 0;
  std::uint64_t swap_used_bytes = 0;  // the page file in use on Windows
  // Busy share of all processors since the system started, in percent
  // (0 to 100). One reading takes no second sample to compare with.
  float cpu_percent = 0;
  std::vector<DiskUsage> disks;  // in drive order; "/" first here
  bool operator==(const SystemSnapshot&) const = default;
};

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  // One fresh reading; sources that cannot be read leave their figures 0
  // and their lists empty.
  virtual SystemSnapshot snapshot() const = 0;
};

inline SystemInfo& system_info() { return current<SystemInfo>(); }

}  // namespace velk::platform
