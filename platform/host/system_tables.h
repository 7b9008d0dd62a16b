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

namespace velk::platform::host {

struct MountEntry {
  std::string device;      // major:minor ("8:17"); empty in /proc/self/mounts
  std::string source;      // "/dev/sdb1", "proc", ...
  std::filesystem::path mountPoint;
  std::string fsType;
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

// The real, effective, saved and file-system user ids of a /proc/<pid>/status
// text; fewer when the line is missing or malformed.
std::vector<unsigned> status_uids(std::string_view status);

}  // namespace velk::platform::host
