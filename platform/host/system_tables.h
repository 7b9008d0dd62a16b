// The kernel's tables read as drives and power: which mounts are real file
// systems, which block devices are removable or optical, what the power
// supplies say. Kept apart from the system-activity facility so that tests
// can feed their own tables and their own /sys tree.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velk/platform/process_memory.h"
#include "velk/platform/system_activity.h"
#include "velk/platform/system_info.h"

namespace velk::platform::host {

struct MountEntry {
  std::string device;      // major:minor ("8:17"); empty in /proc/self/mounts
  std::string source;      // "/dev/sdb1", "proc", ...
  std::filesystem::path mountPoint;
  std::string fsType;
  std::string options;     // the per-mount options ("rw,relatime"); empty in /proc/self/mounts
};

// Undoes the kernel's octal escapes (\040 space, \011 tab, \012 newline,
// \134 backslash) in a mount-table field.
std::string unescape_mount_field(std::string_view field);

// Parses /proc/<pid>/mountinfo text; malformed lines are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text);
// Parses /proc/<pid>/mounts (fstab form) text; malformed lines are skipped.
std::vector<MountEntry> parse_mounts(std::string_view text);

// File systems that hold no user files of their own (proc, sysfs, cgroup,
// tmpfs ...), and mount points inside the kernel's own trees (/proc, /sys,
// /dev, /run).
bool is_pseudo_mount(const MountEntry& m);

// What kind of drive the block device of a mount is, judged by the /sys tree
// at `sys`: the whole disk's "removable" attribute, sr* disks and SCSI
// type 5 devices as optical. Unknown when the device is not found.
DriveKind block_device_kind(const MountEntry& m, const std::filesystem::path& sys);

// "/" as a fixed drive, then each removable or optical mount once, in table
// order.
std::vector<PresentDrive> drives_from_mountinfo(std::string_view mountinfo, const std::filesystem::path& sys);

// The storage volumes of the drives that drives_from_mountinfo gives: for
// each its last visible mount's source, type and read-only option ("ro" among
// the per-mount options), and the label of the first link in `by_label`
// (/dev/disk/by-label, labels unescaped) that resolves to the same node as
// the source. Sizes are left 0 for the caller's statvfs. A drive the table
// does not hold is left out.
std::vector<StorageVolume> volumes_from_mountinfo(std::string_view mountinfo, const std::filesystem::path& sys,
                                                  const std::filesystem::path& by_label);

// The real mounts other than "/", once each, in table order; only mount
// points that are folders now.
std::vector<std::filesystem::path> roots_from_mounts(std::string_view mounts);

// The AC line status from the supplies under `supplies`
// (/sys/class/power_supply): a mains or USB supply says online (1) or not
// (0); without one, a discharging battery means battery power (0), another
// battery unknown (255). No supply: nothing, as a failed call.
std::optional<std::uint8_t> ac_line_from(const std::filesystem::path& supplies);

// The regions of /proc/<pid>/maps text as the system names them: r/w/x
// mapped onto page:: values (none of them: NoAccess); file mappings of a file
// that is mapped executable somewhere are Image, other file mappings and
// shared anonymous memory Mapped, the rest Private. Every listed region is
// committed; there are no guard pages. Malformed lines are skipped.
std::vector<MemoryRegion> regions_from_maps(std::string_view maps);

// Reads at most `cap` bytes of a /proc file; nothing when it cannot be opened.
std::optional<std::string> read_proc_file(const std::string& path, std::size_t cap);

// The fields of /proc/<id>/stat that this layer uses: "<pid> (<command>)
// <state> <ppid> …", the command running to the last ")" since it may hold
// blanks and brackets itself. Times are in clock ticks.
struct ProcStat {
  std::string command;
  char state = '?';
  std::uint32_t parent = 0;
  std::uint64_t user_ticks = 0;    // utime
  std::uint64_t system_ticks = 0;  // stime
  std::optional<std::uint64_t> start_time;  // ticks after boot
};
std::optional<ProcStat> parse_stat(std::string_view stat);
// Whether a stat state letter says the process has ended (a zombie).
bool stat_ended(char state);

// What /proc/meminfo says in bytes: MemTotal, MemAvailable, and the swap in
// use (SwapTotal less SwapFree, never below 0). Missing lines read 0.
struct MemoryFigures {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  std::uint64_t swap_used = 0;
};
MemoryFigures parse_meminfo(std::string_view meminfo);

// The busy share of all processors since boot from the "cpu" line of
// /proc/stat, in percent: everything but idle and iowait over all of it.
// 0 when the line is missing or counts nothing.
float system_cpu_percent(std::string_view proc_stat);

// The ticks of the "cpu" line of /proc/stat: the busy ones (all but idle and
// iowait) and all of them. Nothing when the line is missing or malformed.
struct CpuTicks {
  std::uint64_t busy = 0;
  std::uint64_t all = 0;
};
std::optional<CpuTicks> cpu_ticks(std::string_view proc_stat);
// The busy share between two such readings, in percent (0 to 100); 0 when
// no tick passed or the counters went back.
float window_cpu_percent(const CpuTicks& before, const CpuTicks& after);
// A process's share of one processor over a window: the ticks it used in
// between over the window's seconds, in percent; 0 for a window of no time.
float window_process_percent(std::uint64_t ticks_before, std::uint64_t ticks_after, double window_seconds,
                             long ticks_per_second);

// A process's share as `ps` gives it: the ticks it used over the seconds it
// has run (the system's uptime less its start), in percent; 0 when it has
// not run a measurable time.
float process_cpu_percent(std::uint64_t used_ticks, std::uint64_t start_ticks, double uptime_seconds,
                          long ticks_per_second);

// The resident set of a /proc/<id>/statm text in pages (its second field).
std::optional<std::uint64_t> statm_resident_pages(std::string_view statm);

// The real, effective, saved and file-system user ids of a /proc/<pid>/status
// text; fewer when the line is missing or malformed.
std::vector<unsigned> status_uids(std::string_view status);

}  // namespace velk::platform::host
