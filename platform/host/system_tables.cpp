// Mount tables and the /sys block tree, read as drives; the /proc files of
// processes, memory and processor time.
#include "system_tables.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <limits>
#include <system_error>

#include "velk/base/bytes.h"

namespace velk::platform::host {
namespace {

namespace fs = std::filesystem;

// Runs of blanks and tabs separate as one, so no field is ever empty. The fields are views into
// `line` and are valid only as long as its text is.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Calls `f` with each line, without its newline. Empty lines inside the text are passed on, but a
// final newline adds none: "a\n\nb\n" gives "a", "" and "b".
template <class F>
void for_each_line(std::string_view text, F&& f) {
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    f(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

// Accepts only a text that is a number from end to end. `out` can be changed even when the answer
// is false: "12a" leaves 12 in it.
template <typename T>
bool parse_number(std::string_view text, T& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// An unreadable file gives an empty line, so a caller that compares with "1" takes a missing
// attribute as not set.
std::string first_line(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

// The character after the folder must be "/", so "/run/media" is under "/run" and "/running" is
// not.
bool under(const std::string& path, std::string_view folder) {
  return path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/');
}

// Keeps the last mount of each mount point (a later mount hides an earlier
// one on the same folder) at the place of the last one.
std::vector<MountEntry> visible(std::vector<MountEntry> mounts) {
  std::vector<MountEntry> out;
  for (auto& m : mounts) {
    // Mounts on /a, /b and /a again come out as /b, /a, the latter with the data of the second
    // mount.
    out.erase(std::remove_if(out.begin(), out.end(), [&](const MountEntry& e) { return e.mountPoint == m.mountPoint; }),
              out.end());
    out.push_back(std::move(m));
  }
  return out;
}

// udev writes unsafe bytes of a label as \xNN.
std::string unescape_label(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    // Both digits are checked first because stoi throws on a text without any. "My\x20Disk"
    // becomes "My Disk"; an incomplete sequence is copied as it stands.
    if (name[i] == '\\' && i + 3 < name.size() && name[i + 1] == 'x' && std::isxdigit(static_cast<unsigned char>(name[i + 2])) &&
        std::isxdigit(static_cast<unsigned char>(name[i + 3]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(name.substr(i + 2, 2)), nullptr, 16)));
      i += 3;
      continue;
    }
    out.push_back(name[i]);
  }
  return out;
}

}  // namespace

// The kernel writes blanks and backslashes in these fields as a backslash and three octal digits,
// so this must run after the line is split: a decoded blank would otherwise cut a path in two.
std::string unescape_mount_field(std::string_view field) {
  std::string out;
  out.reserve(field.size());
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size()) {
      const char a = field[i + 1], b = field[i + 2], c = field[i + 3];
      // A first digit of at most 3 keeps the value within one byte (\377 is 255). \040 gives 0 *
      // 64 + 4 * 8 + 0 = 32, a space.
      if (a >= '0' && a <= '3' && b >= '0' && b <= '7' && c >= '0' && c <= '7') {
        out.push_back(static_cast<char>((a - '0') * 64 + (b - '0') * 8 + (c - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(field[i]);
  }
  return out;
}

// Keeps the table's order, which visible() relies on to tell a later mount from an earlier one.
// Lines that lack a needed field are skipped.
std::vector<MountEntry> parse_mountinfo(std::string_view text) {
  std::vector<MountEntry> out;
  for_each_line(text, [&](std::string_view line) {
    const auto f = split_fields(line);
    // id parent major:minor root mount-point options [optional...] - type source super-options
    if (f.size() < 7) return;
    // The number of optional fields varies, so type and source are found from the "-". In "40 1
    // 8:17 / /media/a rw - vfat /dev/sdb1 rw" it is field 6, the type field 7 and the source field
    // 8; one optional field moves all three up by one.
    std::size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (dash + 1 >= f.size()) return;
    MountEntry m;
    m.device = std::string(f[2]);
    m.mountPoint = unescape_mount_field(f[4]);
    m.options = std::string(f[5]);
    m.fsType = unescape_mount_field(f[dash + 1]);
    if (dash + 2 < f.size()) m.source = unescape_mount_field(f[dash + 2]);
    out.push_back(std::move(m));
  });
  return out;
}

// Fills in source, mount point and type only. The device number stays empty, as this table has
// none.
std::vector<MountEntry> parse_mounts(std::string_view text) {
  std::vector<MountEntry> out;
  for_each_line(text, [&](std::string_view line) {
    const auto f = split_fields(line);
    // source mount-point type options dump pass
    if (f.size() < 3) return;
    MountEntry m;
    m.source = unescape_mount_field(f[0]);
    m.mountPoint = unescape_mount_field(f[1]);
    m.fsType = unescape_mount_field(f[2]);
    out.push_back(std::move(m));
  });
  return out;
}

// Judges by type first, then by place: a tmpfs on /data is left out for its type, an ext4 on
// /run/x for its folder, while an ext4 on /run/media/x counts as real.
bool is_pseudo_mount(const MountEntry& m) {
  static constexpr std::string_view kPseudo[] = {
      "proc",      "sysfs",      "devtmpfs",  "devpts",         "tmpfs",       "ramfs",     "cgroup",
      "cgroup2",   "securityfs", "debugfs",   "tracefs",        "pstore",      "bpf",       "mqueue",
      "hugetlbfs", "configfs",   "fusectl",   "autofs",         "binfmt_misc", "efivarfs",  "rpc_pipefs",
      "nsfs",      "selinuxfs",  "rootfs",    "fuse.gvfsd-fuse", "fuse.portal", "fuse.lxcfs", "nfsd"};
  if (std::find(std::begin(kPseudo), std::end(kPseudo), m.fsType) != std::end(kPseudo)) return true;
  const std::string mp = m.mountPoint.string();
  if (mp.empty() || mp[0] != '/') return true;
  if (under(mp, "/proc") || under(mp, "/sys") || under(mp, "/dev")) return true;
  // /run is the kernel's and the services' own, except the desktop's media
  // folder where removable drives are mounted on some systems.
  return under(mp, "/run") && !under(mp, "/run/media");
}

// Finds the folder of the mount's block device below `sys` and reads the kind from its attributes.
// The device number is tried first, then the source's name; when neither leads to a folder the
// answer is Unknown.
DriveKind block_device_kind(const MountEntry& m, const fs::path& sys) {
  std::error_code ec;
  fs::path dev;
  // Major number 0 belongs to mounts without a block device of their own, so /sys/dev/block has no
  // entry for it.
  if (!m.device.empty() && m.device.rfind("0:", 0) != 0) {
    dev = fs::canonical(sys / "dev" / "block" / m.device, ec);
    if (ec) dev.clear();
  }
  if (dev.empty() && m.source.rfind("/dev/", 0) == 0) {
    fs::path name = fs::path(m.source).filename();
    // Links are followed only when `sys` is the real /sys, since this machine's /dev says nothing
    // about another tree. There the last part of the source's name is used as it is.
    if (sys == "/sys") {
      // /dev/disk/by-label/... and the like are links to the device node.
      const fs::path node = fs::canonical(m.source, ec);
      if (!ec) name = node.filename();
    }
    dev = fs::canonical(sys / "class" / "block" / name, ec);
    if (ec) dev.clear();
  }
  if (dev.empty()) return DriveKind::Unknown;
  // A partition's folder lies inside its disk's, and the attributes read below belong to the disk:
  // .../block/sdb/sdb1 becomes .../block/sdb.
  if (fs::exists(dev / "partition", ec)) dev = dev.parent_path();
  const std::string disk = dev.filename().string();
  // Asked before "removable", because an optical drive commonly reports itself as removable too.
  if (disk.rfind("sr", 0) == 0 || first_line(dev / "device" / "type") == "5") return DriveKind::Optical;
  if (first_line(dev / "removable") == "1") return DriveKind::Removable;
  return DriveKind::Fixed;
}

// "/" always comes first and as Fixed, even for an empty table.
std::vector<PresentDrive> drives_from_mountinfo(std::string_view mountinfo, const fs::path& sys) {
  std::vector<PresentDrive> out{PresentDrive{"/", DriveKind::Fixed}};
  for (const MountEntry& m : visible(parse_mountinfo(mountinfo))) {
    if (m.mountPoint == "/" || is_pseudo_mount(m)) continue;
    const DriveKind kind = block_device_kind(m, sys);
    // Other fixed disks and mounts of unknown kind are dropped here.
    if (kind == DriveKind::Removable || kind == DriveKind::Optical) out.push_back({m.mountPoint, kind});
  }
  return out;
}

// Works from the same drives as drives_from_mountinfo and adds what the table and the label links
// tell about each. The space figures are not filled in here.
std::vector<StorageVolume> volumes_from_mountinfo(std::string_view mountinfo, const fs::path& sys,
                                                  const fs::path& by_label) {
  const std::vector<MountEntry> mounts = visible(parse_mountinfo(mountinfo));
  std::vector<StorageVolume> out;
  for (const PresentDrive& d : drives_from_mountinfo(mountinfo, sys)) {
    const auto m = std::find_if(mounts.begin(), mounts.end(), [&](const MountEntry& e) { return e.mountPoint == d.root; });
    // "/" is listed as a drive without being looked up, so the table may have no line for it.
    if (m == mounts.end()) continue;
    StorageVolume v;
    v.mount_point = m->mountPoint;
    v.source = m->source;
    v.fs_type = m->fsType;
    std::string_view opts = m->options;
    while (!opts.empty()) {
      const std::size_t comma = opts.find(',');
      // Whole options are compared, so "errors=remount-ro" does not mark the volume as read-only.
      if (opts.substr(0, comma) == "ro") v.read_only = true;
      if (comma == std::string_view::npos) break;
      opts.remove_prefix(comma + 1);
    }
    std::error_code ec;
    if (m->source.rfind("/dev/", 0) == 0) {
      // Both the source and the label links may lead to the node by other names, so each is
      // resolved before they are compared. When the source cannot be resolved, the label stays
      // empty.
      const fs::path node = fs::canonical(m->source, ec);
      if (!ec) {
        fs::directory_iterator it(by_label, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
          std::error_code lec;
          // A link that leads nowhere sets only its own error code, so the search goes on with the
          // next one.
          if (fs::canonical(it->path(), lec) == node && !lec) {
            v.label = unescape_label(it->path().filename().string());
            break;
          }
        }
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

// Returns the real mounts other than "/", which a caller has to add itself.
std::vector<fs::path> roots_from_mounts(std::string_view mounts) {
  std::vector<fs::path> out;
  for (const MountEntry& m : visible(parse_mounts(mounts))) {
    if (m.mountPoint == "/" || is_pseudo_mount(m)) continue;
    std::error_code ec;
    // Single files bound into place (a container's /etc/hosts) are no roots.
    if (!fs::is_directory(m.mountPoint, ec)) continue;
    out.push_back(m.mountPoint);
  }
  return out;
}

// Answers 1 for power from the line, 0 for none, and 255 when there is only a battery that is not
// discharging, which does not show where the power comes from. Without a supply of a known type,
// or without the folder, there is no answer.
std::optional<std::uint8_t> ac_line_from(const fs::path& supplies) {
  std::error_code ec;
  fs::directory_iterator it(supplies, ec);
  if (ec) return std::nullopt;
  bool mains = false, online = false, battery = false, discharging = false;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string type = first_line(it->path() / "type");
    if (type == "Mains" || type == "USB") {
      mains = true;
      // One supply that is online is enough: a Mains entry at 0 and a USB entry at 1 give 1.
      online = online || first_line(it->path() / "online") == "1";
    } else if (type == "Battery") {
      battery = true;
      discharging = discharging || first_line(it->path() / "status") == "Discharging";
    }
  }
  // A line supply decides before the battery, so a battery's state counts only where no such
  // supply is listed.
  if (mains) return static_cast<std::uint8_t>(online ? 1 : 0);
  if (battery) return static_cast<std::uint8_t>(discharging ? 0 : 255);
  return std::nullopt;
}

// Works in two passes. The type of a file's mapping depends on whether any mapping of that file is
// executable, and that one may come later in the text than the others.
std::vector<MemoryRegion> regions_from_maps(std::string_view maps) {
  struct Line {
    MemoryRegion region;
    // A view into `maps`, like the entries of executablePaths; neither outlives this call.
    std::string_view path;
    bool fileBacked = false;
    bool shared = false;
  };
  std::vector<Line> lines;
  std::vector<std::string_view> executablePaths;
  for_each_line(maps, [&](std::string_view text) {
    // start-end perms offset dev inode [path]
    const auto f = split_fields(text);
    if (f.size() < 5) return;
    const std::size_t dash = f[0].find('-');
    if (dash == std::string_view::npos || f[1].size() < 4) return;
    std::uint64_t start = 0, end = 0;
    const std::string_view a = f[0].substr(0, dash), b = f[0].substr(dash + 1);
    // Both addresses must be hexadecimal to their last character and the range must not be empty.
    // This also keeps the size below from wrapping around.
    if (std::from_chars(a.data(), a.data() + a.size(), start, 16).ptr != a.data() + a.size() ||
        std::from_chars(b.data(), b.data() + b.size(), end, 16).ptr != b.data() + b.size() || a.empty() ||
        b.empty() || end <= start)
      return;
    const bool r = f[1][0] == 'r', w = f[1][1] == 'w', x = f[1][2] == 'x';
    Line l;
    l.shared = f[1][3] == 's';
    l.region.base = start;
    l.region.size = end - start;
    l.region.committed = true;
    if (x) {
      // Write access decides before read access, so a mapping with "w" but no "r" is still
      // reported as readable and writable.
      l.region.protection = w ? page::ExecuteReadWrite : r ? page::ExecuteRead : page::Execute;
    } else {
      l.region.protection = w ? page::ReadWrite : r ? page::ReadOnly : page::NoAccess;
    }
    // Inode 0 means that no file lies behind the mapping. "[heap]" and "[stack]" therefore count
    // as not file-backed although they have a text in the path column.
    l.fileBacked = f[4] != "0";
    if (f.size() > 5) {
      // The path runs to the end of the line and may hold spaces.
      const std::size_t at = text.find(f[5], static_cast<std::size_t>(f[4].data() + f[4].size() - text.data()));
      // The search starts after the inode, so a path text that also occurs in an earlier column is
      // not found there.
      l.path = text.substr(at);
    }
    if (l.fileBacked && x) executablePaths.push_back(l.path);
    lines.push_back(l);
  });
  std::vector<MemoryRegion> out;
  out.reserve(lines.size());
  for (Line& l : lines) {
    if (l.fileBacked) {
      // A library mapped as r--p, r-xp and rw-p gets Image for all three parts; a data file with
      // no executable part gets Mapped.
      const bool image = std::find(executablePaths.begin(), executablePaths.end(), l.path) != executablePaths.end();
      l.region.type = image ? RegionType::Image : RegionType::Mapped;
    } else {
      l.region.type = l.shared ? RegionType::Mapped : RegionType::Private;
    }
    out.push_back(l.region);
  }
  return out;
}

// Returns the numbers of the first "Uid:" line that yields any, in the line's order. A field that
// is not a number ends the list, and those before it are kept.
std::vector<unsigned> status_uids(std::string_view status) {
  std::vector<unsigned> out;
  for_each_line(status, [&](std::string_view line) {
    if (line.substr(0, 4) != "Uid:" || !out.empty()) return;
    for (std::string_view f : split_fields(line.substr(4))) {
      unsigned v = 0;
      if (std::from_chars(f.data(), f.data() + f.size(), v).ptr != f.data() + f.size()) return;
      out.push_back(v);
    }
  });
  return out;
}

// Reads until the end or until `cap` bytes; a longer file is cut there without an error. A file
// that cannot be opened, or fails while being read, gives no value, which keeps it apart from an
// empty one.
std::optional<std::string> read_proc_file(const std::string& path, std::size_t cap) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  while (out.size() < cap) {
    // Asking for no more than what is left keeps the result from growing past `cap`.
    const ssize_t n = ::read(fd, buf, std::min(sizeof buf, cap - out.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::optional<ProcStat> parse_stat(std::string_view stat) {
  const std::size_t open = stat.find('(');
  // The command may itself hold blanks and brackets, so it ends at the last ")". "7 (a) b) S 1"
  // has the command "a) b", the state S and the parent 1.
  const std::size_t close = stat.rfind(')');
  // From the ")" on there must be at least four characters: itself, a blank, the state and a
  // blank.
  if (open == std::string_view::npos || close == std::string_view::npos || close < open ||
      close + 4 > stat.size()) {
    return std::nullopt;
  }
  ProcStat f;
  f.command.assign(stat.substr(open + 1, close - open - 1));
  f.state = stat[close + 2];
  // Fields after the state, counted from 4 (ppid) as proc(5) numbers them.
  std::string_view rest = stat.substr(close + 4);
  for (int field = 4; !rest.empty() && field <= 22; ++field) {
    const std::size_t blank = rest.find(' ');
    const std::string_view value = rest.substr(0, blank);
    std::uint64_t number = 0;
    // Some fields between these can be negative and do not parse as unsigned. They are passed
    // over, and the count still moves on.
    const bool numeric = parse_number(value, number);
    if (field == 4 && numeric && number <= std::numeric_limits<std::uint32_t>::max()) {
      f.parent = static_cast<std::uint32_t>(number);
    } else if (field == 14 && numeric) {
      f.user_ticks = number;
    } else if (field == 15 && numeric) {
      f.system_ticks = number;
    } else if (field == 22 && numeric) {
      // A line that ends before this field leaves the start time empty, so a caller can tell it
      // from a start at 0.
      f.start_time = number;
    }
    if (blank == std::string_view::npos) break;
    rest.remove_prefix(blank + 1);
  }
  return f;
}

bool stat_ended(char state) { return state == 'Z' || state == 'X' || state == 'x'; }

// Lines may come in any order, and a figure whose line is missing or unreadable stays 0.
// "MemAvailable: 2048 kB" gives 2,097,152 bytes.
MemoryFigures parse_meminfo(std::string_view meminfo) {
  std::uint64_t total = 0, available = 0, swap_total = 0, swap_free = 0;
  for_each_line(meminfo, [&](std::string_view line) {
    const std::vector<std::string_view> f = split_fields(line);
    if (f.size() < 2) return;
    std::uint64_t value = 0;
    if (!parse_number(f[1], value)) return;
    // The kernel writes these in kB (units of 1,024 bytes).
    if (f.size() >= 3 && f[2] == "kB") value = bin::sat_mul(value, 1024);
    if (f[0] == "MemTotal:") total = value;
    else if (f[0] == "MemAvailable:") available = value;
    else if (f[0] == "SwapTotal:") swap_total = value;
    else if (f[0] == "SwapFree:") swap_free = value;
  });
  // Used swap is the total less the free part. The comparison gives 0 where the subtraction would
  // wrap to a huge number.
  return MemoryFigures{total, available, swap_total > swap_free ? swap_total - swap_free : 0};
}

std::optional<CpuTicks> cpu_ticks(std::string_view proc_stat) {
  std::optional<CpuTicks> out;
  bool seen = false;
  for_each_line(proc_stat, [&](std::string_view line) {
    const std::vector<std::string_view> f = split_fields(line);
    // Only the line for all processors together counts; "cpu0" and its like do not match.
    if (seen || f.empty() || f[0] != "cpu") return;
    // Set before the numbers are read, so a damaged line gives no result and no later line is
    // tried.
    seen = true;
    // user nice system idle iowait irq softirq steal (guest time is already
    // inside user and nice).
    CpuTicks t;
    for (std::size_t i = 1; i < f.size() && i <= 8; ++i) {
      std::uint64_t v = 0;
      if (!parse_number(f[i], v)) return;
      t.all = bin::sat_add(t.all, v);
      // Columns 4 and 5, idle and iowait, are time not worked. "cpu 100 0 50 800 50 0 0 0" gives
      // 1,000 for all and 150 for busy.
      if (i != 4 && i != 5) t.busy = bin::sat_add(t.busy, v);
    }
    out = t;
  });
  return out;
}

// Uses zero counters as the earlier reading, which makes it the average since boot: 150 busy of
// 1,000 ticks is 15 percent.
float system_cpu_percent(std::string_view proc_stat) {
  const auto t = cpu_ticks(proc_stat);
  return t ? window_cpu_percent(CpuTicks{}, *t) : 0.0f;
}

float window_cpu_percent(const CpuTicks& before, const CpuTicks& after) {
  // Readings that stand still would divide by zero, and ones that run backwards would wrap around
  // when subtracted.
  if (after.all <= before.all || after.busy < before.busy) return 0;
  const double all = static_cast<double>(after.all - before.all);
  const double busy = static_cast<double>(after.busy - before.busy);
  // The kernel's idle and iowait figures can drop between readings, so busy may grow more than the
  // whole; the limit holds that at 100.
  return static_cast<float>(std::min(100.0, busy * 100.0 / all));
}

// 100 percent is one processor fully used, and there is no upper limit: 300 ticks at 100 a second
// are 3 s of work, which over a 2 s window is 150 percent.
float window_process_percent(std::uint64_t ticks_before, std::uint64_t ticks_after, double window_seconds,
                             long ticks_per_second) {
  // Written as !(x > 0) so that a window that is not a number is refused as well.
  if (ticks_per_second <= 0 || !(window_seconds > 0) || ticks_after < ticks_before) return 0;
  const double used = static_cast<double>(ticks_after - ticks_before) / static_cast<double>(ticks_per_second);
  return static_cast<float>(used * 100.0 / window_seconds);
}

// The average over the life of the process. With 100 ticks a second, 500 used ticks, a start at
// tick 1,000 and an uptime of 60 s, it ran 50 s and worked 5, which is 10 percent.
float process_cpu_percent(std::uint64_t used_ticks, std::uint64_t start_ticks, double uptime_seconds,
                          long ticks_per_second) {
  if (ticks_per_second <= 0) return 0;
  const double hz = static_cast<double>(ticks_per_second);
  const double ran = uptime_seconds - static_cast<double>(start_ticks) / hz;
  // Also reached when the uptime is 0 because it could not be read.
  if (!(ran > 0)) return 0;
  return static_cast<float>(static_cast<double>(used_ticks) / hz * 100.0 / ran);
}

std::optional<std::uint64_t> statm_resident_pages(std::string_view statm) {
  // split_fields does not treat a newline as a separator, so the text is cut there first; "5 7\n"
  // would otherwise yield "7\n", which is no number.
  const std::vector<std::string_view> f = split_fields(statm.substr(0, statm.find('\n')));
  std::uint64_t pages = 0;
  if (f.size() < 2 || !parse_number(f[1], pages)) return std::nullopt;
  return pages;
}

}  // namespace velk::platform::host
