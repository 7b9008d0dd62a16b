// Drives, mounts and power as this machine's tables tell them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "system_tables.h"
#include "velk/platform/system_activity.h"
#include "velk/platform/system_info.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;
using velk::testing::TempDir;
using velk::testing::write_file;

TEST(MountTables, UnescapesTheKernelsOctalEscapes) {
  // The kernel writes a blank as \040, a tab as \011, a newline as \012 and a backslash as \134.
  // An escape with fewer than three digits, or with digits above 7, isn't one and stays as it is.
  const std::pair<std::string, std::string> cases[] = {
      {"/media/u/MY\\040STICK", "/media/u/MY STICK"}, {"a\\011b\\012c", "a\tb\nc"},
      {"back\\134slash", "back\\slash"},              {"plain", "plain"},
      {"short\\04", "short\\04"},                     {"not\\999octal", "not\\999octal"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(host::unescape_mount_field(in), want) << in;
}

// A /sys tree: sda a fixed disk, sdb a removable stick with a partition,
// sr0 an optical drive, sdc a SCSI CD-ROM (type 5) under another name.
struct SysTree {
  TempDir dir;
  // The tree can be searched in two ways, as the real one can: by device number under dev/block
  // and by name under class/block. mmcblk0 and its partition get no number link, so they can be
  // found by name alone.
  SysTree() {
    disk("sda", "0", "0");
    part("sda", "sda1", "8:1");
    disk("sdb", "1", "0");
    part("sdb", "sdb1", "8:17");
    disk("sr0", "1", "5");
    link("sr0", "11:0");
    disk("sdc", "0", "5");
    link("sdc", "8:32");
    disk("mmcblk0", "1", "");
    part("mmcblk0", "mmcblk0p1", "179:1");
  }
  // An empty type leaves the type file out, as for mmcblk0, so a reader must cope with a disk that
  // has none.
  void disk(const std::string& name, const std::string& removable, const std::string& type) {
    fs::create_directories(dir / "block" / name / "device");
    write_file(dir / "block" / name / "removable", removable + "\n");
    if (!type.empty()) write_file(dir / "block" / name / "device" / "type", type + "\n");
    fs::create_directories(dir / "class" / "block");
    fs::create_directory_symlink(dir / "block" / name, dir / "class" / "block" / name);
  }
  // A partition has a "partition" file but no "removable" file. Its folder lies inside that of its
  // disk, so a reader has to go one level up from sdb1 to sdb to learn that it is removable.
  void part(const std::string& disk, const std::string& name, const std::string& dev) {
    fs::create_directories(dir / "block" / disk / name);
    write_file(dir / "block" / disk / name / "partition", "1\n");
    fs::create_directory_symlink(dir / "block" / disk / name, dir / "class" / "block" / name);
    link_dev(dir / "block" / disk / name, dev);
  }
  void link(const std::string& disk, const std::string& dev) { link_dev(dir / "block" / disk, dev); }
  void link_dev(const fs::path& target, const std::string& dev) {
    fs::create_directories(dir / "dev" / "block");
    // The link is named by major and minor number, so 8:17 leads to the folder of sdb1.
    fs::create_directory_symlink(target, dir / "dev" / "block" / dev);
  }
};

TEST(MountTables, PresentDrivesAreRootThenRemovableAndOpticalMounts) {
  SysTree sys;
  // The fields are mount id, parent id, device number, root within the file system, mount point
  // and options. Then come none, one or several optional fields, and a lone "-" before the type,
  // source and super block options. The number of optional fields differs between these lines, so
  // the type must be looked for after the dash and not at a fixed place.
  const std::string mountinfo =
      "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
      "27 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
      "30 27 8:17 / /media/u/MY\\040STICK rw,nosuid shared:7 master:3 - vfat /dev/sdb1 rw\n"
      "31 27 11:0 / /media/cd ro - iso9660 /dev/sr0 ro\n"
      "32 27 8:32 / /mnt/scsi\\040cd ro - udf /dev/sdc ro\n"
      "33 27 0:44 / /media/ram rw - tmpfs tmpfs rw\n"
      "34 27 8:1 /home /home rw - ext4 /dev/sda1 rw\n"
      // Found by its source when the device number is not in /sys/dev.
      "35 27 250:9 / /run/media/u/CARD rw - exfat /dev/mmcblk0p1 rw\n"
      // Not found at all: neither removable nor optical.
      "36 27 251:1 / /media/gone rw - ext4 /dev/nosuch rw\n"
      // Under the kernel's own trees.
      "37 21 8:17 / /run/user/1000/stick rw - vfat /dev/sdb1 rw\n"
      "garbage line\n"
      "38 27 8:17 / /media/short rw\n";
  // The root comes first although /proc leads the table, and the rest keep the table's order.
  // /home is dropped because sda is a fixed disk, and the stick under /run/user because of its
  // place, though its device is removable. /media/short has no dash, so its line can't be read.
  // sdc counts as optical by its type 5 although its name doesn't say so and "removable" is 0.
  const std::vector<PresentDrive> want{{"/", DriveKind::Fixed},
                                       {"/media/u/MY STICK", DriveKind::Removable},
                                       {"/media/cd", DriveKind::Optical},
                                       {"/mnt/scsi cd", DriveKind::Optical},
                                       {"/run/media/u/CARD", DriveKind::Removable}};
  EXPECT_EQ(host::drives_from_mountinfo(mountinfo, sys.dir.path()), want);
}

TEST(MountTables, StorageVolumesCarrySourceTypeReadOnlyAndLabel) {
  SysTree sys;
  TempDir labels;
  // udev escapes the blank of a label as \x20; a link to another node is
  // not this volume's label.
  fs::create_symlink("/dev/zero", labels.path() / "OTHER");
  // The label is found through the node its link leads to, so it needs a source that exists;
  // /dev/null does on Linux. The other link shows that the target is compared and not merely the
  // first label taken.
  fs::create_symlink("/dev/null", labels.path() / "MY\\x20DISK");
  const std::string mountinfo =
      "27 1 8:1 / / ro,relatime shared:1 - ext4 /dev/null rw\n"
      "30 27 8:17 / /media/u/STICK rw,nosuid - vfat /dev/sdb1 rw\n"
      "31 27 11:0 / /media/cd ro - iso9660 /dev/sr0 ro\n"
      "32 27 0:44 / /media/ram rw - tmpfs tmpfs rw\n";
  const auto got = host::volumes_from_mountinfo(mountinfo, sys.dir.path(), labels.path());
  // The tmpfs has no device behind it and makes no volume.
  ASSERT_EQ(got.size(), 3u);
  // Read-only is true here because the mount's own options say "ro", though the super block
  // options at the end of the line say "rw".
  EXPECT_EQ(got[0], (StorageVolume{"/", "/dev/null", "ext4", "MY DISK", true, 0, 0}));
  EXPECT_EQ(got[1], (StorageVolume{"/media/u/STICK", "/dev/sdb1", "vfat", "", false, 0, 0}));
  EXPECT_EQ(got[2], (StorageVolume{"/media/cd", "/dev/sr0", "iso9660", "", true, 0, 0}));
  // "/" missing from the table: no volume for it.
  EXPECT_TRUE(host::volumes_from_mountinfo("garbage\n", sys.dir.path(), labels.path()).empty());
}

TEST(MountTables, ALaterMountOnTheSameFolderHidesTheEarlierOne) {
  SysTree sys;
  const std::string mountinfo =
      "30 27 8:17 / /media/x rw - vfat /dev/sdb1 rw\n"
      "31 30 8:1 / /media/x rw - ext4 /dev/sda1 rw\n"
      "32 27 8:1 / /media/y rw - ext4 /dev/sda1 rw\n"
      "33 32 11:0 / /media/y ro - iso9660 /dev/sr0 ro\n";
  // The root is reported although this table has no line for it. On /media/x a fixed disk now
  // covers the stick, so the folder drops out altogether; on /media/y the disc covers the fixed
  // disk and is what counts.
  const std::vector<PresentDrive> want{{"/", DriveKind::Fixed}, {"/media/y", DriveKind::Optical}};
  EXPECT_EQ(host::drives_from_mountinfo(mountinfo, sys.dir.path()), want);
}

TEST(MountTables, MountedRootsAreTheRealFolderMountsOtherThanRoot) {
  TempDir t;
  fs::create_directories(t / "data");
  fs::create_directories(t / "with space");
  fs::create_directories(t / "tmp");
  write_file(t / "hosts", "127.0.0.1 localhost\n");
  // The blank is written as \040, as the kernel would write it, while the folder made above has a
  // real blank; the result must name the real one.
  const std::string d = (t / "data").string(), s = (t / "with\\040space").string(), tmp = (t / "tmp").string(),
                    h = (t / "hosts").string();
  const std::string mounts = "overlay / overlay rw 0 0\n"
                             "proc /proc proc rw 0 0\n"
                             "sysfs /sys sysfs rw 0 0\n"
                             "/dev/vdb " + d + " ext4 rw 0 0\n"
                             "/dev/vdb " + d + " ext4 rw 0 0\n"
                             "server:/x " + s + " nfs4 rw 0 0\n"
                             "tmpfs " + tmp + " tmpfs rw 0 0\n"
                             "/dev/vda " + h + " ext4 rw 0 0\n"
                             "/dev/vdc /dev/something ext4 rw 0 0\n"
                             "/dev/vdd /no/such/folder ext4 rw 0 0\n"
                             "short\n";
  // Two lines survive. The root and the file systems without a device or server behind them drop
  // out, the second /dev/vdb line adds nothing, and the remaining lines name a plain file, a place
  // under /dev, a missing folder or no complete entry.
  EXPECT_EQ(host::roots_from_mounts(mounts), (std::vector<fs::path>{t / "data", t / "with space"}));
}

TEST(PowerSupplies, MainsDecidesThenBatteryElseNothing) {
  struct Supply {
    std::string name, type, key, value;
  };
  struct Case {
    std::vector<Supply> supplies;
    std::optional<std::uint8_t> want;
  };
  // An online mains or USB supply gives 1 and an offline mains supply gives 0, whatever the
  // battery says. With a battery alone, discharging gives 0 and charging gives 255. A wireless
  // device's supply says nothing about the machine, so it counts like no supply at all.
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"AC", "Mains", "online", "1"}, {"BAT0", "Battery", "status", "Discharging"}}, 1},
      {{{"AC", "Mains", "online", "0"}, {"BAT0", "Battery", "status", "Discharging"}}, 0},
      {{{"usb", "USB", "online", "1"}}, 1},
      {{{"BAT0", "Battery", "status", "Discharging"}}, 0},
      {{{"BAT0", "Battery", "status", "Charging"}}, 255},
      {{{"hid", "Wireless", "online", "1"}}, std::nullopt},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // A new folder for each case keeps the supplies of the case before out of the answer.
    TempDir t;
    for (const Supply& s : cases[i].supplies) {
      fs::create_directories(t / s.name);
      write_file(t / s.name / "type", s.type + "\n");
      write_file(t / s.name / s.key, s.value + "\n");
    }
    EXPECT_EQ(host::ac_line_from(t.path()), cases[i].want) << "case " << i;
  }
  TempDir t;
  EXPECT_EQ(host::ac_line_from(t / "missing"), std::nullopt);
}

TEST(SystemActivityHost, DrivesAndMountsOfThisMachine) {
  SystemActivity& s = system_activity();
  const auto drives = s.present_drives();
  ASSERT_FALSE(drives.empty());
  // What is plugged in differs between machines, so the checks here hold on any of them: the root
  // leads, and what follows is removable or optical.
  EXPECT_EQ(drives.front(), (PresentDrive{"/", DriveKind::Fixed}));
  for (std::size_t i = 1; i < drives.size(); ++i)
    EXPECT_TRUE(drives[i].kind == DriveKind::Removable || drives[i].kind == DriveKind::Optical);
  for (const fs::path& root : s.mounted_roots()) {
    EXPECT_NE(root, "/");
    EXPECT_TRUE(fs::is_directory(root)) << root;
  }
  std::error_code ec;
  // A missing folder sets the error code and is treated like an empty one: without supplies there
  // must be no answer. Where supplies exist, nothing is claimed about the value.
  if (fs::is_empty("/sys/class/power_supply", ec) || ec) {
    EXPECT_EQ(s.ac_line_status(), std::nullopt);
  }
}

}  // namespace
}  // namespace velk::platform
