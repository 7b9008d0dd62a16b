// One reading of what loads the machine: the processes with their processor
// share and resident memory, the physical memory and swap figures, the
// processor use of the whole system and the disks with their space.
//
// Windows: a Toolhelp snapshot of the processes with GetProcessTimes and
// GetProcessMemoryInfo for each, GlobalMemoryStatusEx, GetPerformanceInfo for
// the page file, GetSystemTimes, GetLogicalDriveStringsW and
// GetDiskFreeSpaceExW, GetTickCount64. This machine: /proc/<id>/stat and
// statm, /proc/meminfo, /proc/stat, statvfs of "/" and the real mounts, and
// CLOCK_BOOTTIME.
//
// Processor figures are measured over a window: the reading takes the
// processor times once, waits the window, takes them again and reports the
// use in between. A window of 0 takes one reading and reports the averages
// since each process (and the system) started, as `ps` does.
#pragma once

#include <chrono>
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
  // The image's file name ("notepad.exe"; the command name here, any
  // invalid UTF-8 replaced).
  std::string name;
  // Processor time used over the window (or, with no window, since the
  // process started) in percent of one processor, so above 100 for a busy
  // process with several threads.
  float cpu_percent = 0;
  std::uint64_t resident_bytes = 0;  // the working set on Windows
  bool operator==(const ProcessUsage&) const = default;
};

struct DiskUsage {
  std::filesystem::path mount_point;  // "C:\" on Windows; "/", "/home" here
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;  // what this user may still write
  std::uint64_t free_bytes = 0;       // every free block, the volume's reserve included
  bool operator==(const DiskUsage&) const = default;
};

// One storage volume behind the disk page. Windows gives none here (the
// disk page asks the Storage module there); this machine gives each drive of
// the system-activity facility with what /proc/self/mountinfo,
// /dev/disk/by-label and statvfs say of it.
struct StorageVolume {
  std::filesystem::path mount_point;  // "/", "/media/usb"
  std::string source;                 // the mount source ("/dev/sda1", "overlay")
  std::string fs_type;                // "ext4", "vfat"
  std::string label;                  // the file-system label; empty without one
  bool read_only = false;             // mounted "ro"
  std::uint64_t total_bytes = 0;
  std::uint64_t available_bytes = 0;  // what this user may still write
  std::uint64_t free_bytes = 0;       // every free block, the volume's reserve included
  bool operator==(const StorageVolume&) const = default;
};

struct SystemSnapshot {
  std::vector<ProcessUsage> processes;  // in the order the system lists them
  std::uint64_t memory_total_bytes = 0;
  std::uint64_t memory_available_bytes = 0;
  std::uint64_t swap_used_bytes = 0;  // the page file in use on Windows
  // Busy share of all processors over the window (with no window: since
  // the system started), in percent (0 to 100); 0 when no tick passed.
  float cpu_percent = 0;
  std::vector<DiskUsage> disks;  // in drive order; "/" first here
  std::uint64_t uptime_ms = 0;   // time since start-up, suspend included
  bool operator==(const SystemSnapshot&) const = default;
};

// The window the samplers measure processor use over.
inline constexpr std::chrono::milliseconds kProcessorWindow{200};

class SystemInfo {
 public:
  virtual ~SystemInfo() = default;
  // One fresh reading with processor use over `window` (blocks that long;
  // call it from a blocking task); sources that cannot be read leave their
  // figures 0 and their lists empty.
  virtual SystemSnapshot snapshot_over(std::chrono::milliseconds window) const = 0;
  // One reading without a window (averages since start).
  SystemSnapshot snapshot() const { return snapshot_over(std::chrono::milliseconds{0}); }
  // Milliseconds since the system started; 0 when unknown.
  virtual std::uint64_t uptime_ms() const = 0;
  // The storage volumes, in drive order; none where the system gives none.
  virtual std::vector<StorageVolume> storage_volumes() const = 0;
};

inline SystemInfo& system_info() { return current<SystemInfo>(); }

}  // namespace velk::platform
