// One reading of this machine's load from /proc (processor times twice, a
// window apart), the space of "/" and the real mounts through statvfs, and
// CLOCK_BOOTTIME. A process that ends while it is read is
// left out; a file of one that may not be read leaves that figure 0.
#include <dirent.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <time.h>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "velk/base/bytes.h"
#include "velk/base/text.h"
#include "velk/platform/system_info.h"
#include "system_tables.h"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;

// Tells process folders from the other names in /proc. The whole text must be a number that fits
// 32 bits, so "self" and "12a" are refused.
bool parse_pid(std::string_view text, std::uint32_t& out) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// The seconds since boot of /proc/uptime; 0 when unreadable.
double uptime_seconds() {
  const auto text = host::read_proc_file("/proc/uptime", 256);
  if (!text) return 0;
  char* end = nullptr;
  const double v = std::strtod(text->c_str(), &end);
  return end != text->c_str() && v > 0 ? v : 0;
}

std::optional<DiskUsage> disk_of(const fs::path& mount) {
  struct statvfs v {};
  if (::statvfs(mount.c_str(), &v) != 0) return std::nullopt;
  // POSIX counts the blocks in units of f_frsize; f_bsize stands in when that is 0. With a unit of
  // 4,096, 1,000 blocks make a total of 4,096,000 bytes.
  const std::uint64_t unit = v.f_frsize != 0 ? v.f_frsize : v.f_bsize;
  // Blocks kept for the administrator count as free, not as used: only
  // f_bavail of them may this user still write.
  return DiskUsage{mount, bin::sat_mul(v.f_blocks, unit), bin::sat_mul(v.f_bavail, unit), bin::sat_mul(v.f_bfree, unit)};
}

// One pass over /proc: each live process with its processor ticks so far.
struct ProcessTicks {
  ProcessUsage usage;
  // User and system ticks added together.
  std::uint64_t ticks = 0;
  // Start time in ticks since boot. With the pid it identifies a process, since the kernel hands
  // pids out again.
  std::uint64_t start = 0;
};

// Returns an empty list when /proc cannot be opened. A process may end between any two steps here,
// so a failed read skips that process and the pass goes on.
std::vector<ProcessTicks> read_processes() {
  std::vector<ProcessTicks> out;
  const long page = ::sysconf(_SC_PAGESIZE);
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (const dirent* d = ::readdir(proc)) {
    std::uint32_t pid = 0;
    if (!parse_pid(std::string_view(d->d_name), pid)) continue;
    const std::string dir = std::string("/proc/") + d->d_name;
    const auto stat_text = host::read_proc_file(dir + "/stat", 4096);
    if (!stat_text) continue;
    const auto stat = host::parse_stat(*stat_text);
    // A zombie still has its folder in /proc but no longer runs.
    if (!stat || host::stat_ended(stat->state)) continue;
    ProcessTicks p;
    p.usage.pid = pid;
    p.usage.name = stat->command.empty() ? std::to_string(pid) : utf8_lossy(stat->command);
    p.ticks = bin::sat_add(stat->user_ticks, stat->system_ticks);
    p.start = stat->start_time.value_or(0);
    // Without a readable statm the process stays in the list and only its memory figure is left
    // unset.
    if (const auto statm = host::read_proc_file(dir + "/statm", 512)) {
      if (const auto pages = host::statm_resident_pages(*statm); pages && page > 0) {
        p.usage.resident_bytes = bin::sat_mul(*pages, static_cast<std::uint64_t>(page));
      }
    }
    out.push_back(std::move(p));
  }
  ::closedir(proc);
  return out;
}

// Empty when the file is unreadable or holds no usable "cpu" line.
std::optional<host::CpuTicks> read_cpu_ticks() {
  const auto stat = host::read_proc_file("/proc/stat", 1 << 20);
  return stat ? host::cpu_ticks(*stat) : std::nullopt;
}

// This clock also counts time spent suspended. 12 s and 345,678,901 ns give 12,345 ms; a failing
// clock gives 0.
std::uint64_t boot_ms() {
  timespec t{};
  if (::clock_gettime(CLOCK_BOOTTIME, &t) != 0 || t.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(t.tv_sec) * 1000 + static_cast<std::uint64_t>(t.tv_nsec) / 1'000'000;
}

class HostSystemInfo final : public SystemInfo {
 public:
  // A positive window blocks the caller for at least that long and measures load inside it. A zero
  // or negative one returns without sleeping and gives averages: for each process since its start,
  // for the system since boot.
  SystemSnapshot snapshot_over(std::chrono::milliseconds window) const override {
    SystemSnapshot s;
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (window.count() > 0) {
      // Two readings `window` apart; a process seen only in the second one
      // started inside the window, so all its ticks fall in it.
      std::vector<ProcessTicks> first = read_processes();
      const auto cpu_before = read_cpu_ticks();
      const auto t0 = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(window);
      std::vector<ProcessTicks> second = read_processes();
      const auto cpu_after = read_cpu_ticks();
      // The time really elapsed is used, because the sleep can overrun and the second pass over
      // /proc takes time of its own.
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      std::unordered_map<std::uint32_t, const ProcessTicks*> before;
      before.reserve(first.size());
      // The map points into `first`, which must not change while it is in use.
      for (const ProcessTicks& p : first) before.emplace(p.usage.pid, &p);
      s.processes.reserve(second.size());
      for (ProcessTicks& p : second) {
        const auto it = before.find(p.usage.pid);
        // The same pid with another start time is a new process. Subtracting the old one's ticks
        // would give a wrong share, so it counts from 0.
        const bool same = it != before.end() && it->second->start == p.start;
        // With 100 ticks a second, going from 250 to 300 ticks over 2 s is 0.5 s of work, or 25
        // percent.
        p.usage.cpu_percent = host::window_process_percent(same ? it->second->ticks : 0, p.ticks, seconds, hz);
        s.processes.push_back(std::move(p.usage));
      }
      if (cpu_before && cpu_after) s.cpu_percent = host::window_cpu_percent(*cpu_before, *cpu_after);
    } else {
      // Read before the processes; one started after this moment has a negative run time and gets
      // 0 percent.
      const double uptime = uptime_seconds();
      for (ProcessTicks& p : read_processes()) {
        p.usage.cpu_percent = host::process_cpu_percent(p.ticks, p.start, uptime, hz);
        s.processes.push_back(std::move(p.usage));
      }
      if (const auto stat = host::read_proc_file("/proc/stat", 1 << 20)) s.cpu_percent = host::system_cpu_percent(*stat);
    }
    if (const auto meminfo = host::read_proc_file("/proc/meminfo", 64 * 1024)) {
      const host::MemoryFigures m = host::parse_meminfo(*meminfo);
      s.memory_total_bytes = m.total;
      s.memory_available_bytes = m.available;
      s.swap_used_bytes = m.swap_used;
    }
    // "/" is added by hand because roots_from_mounts leaves it out, so it comes first and appears
    // once.
    if (auto root = disk_of("/")) s.disks.push_back(std::move(*root));
    if (const auto mounts = host::read_proc_file("/proc/self/mounts", 1 << 20)) {
      for (const fs::path& m : host::roots_from_mounts(*mounts)) {
        if (auto d = disk_of(m)) s.disks.push_back(std::move(*d));
      }
    }
    s.uptime_ms = boot_ms();
    return s;
  }

  std::uint64_t uptime_ms() const override { return boot_ms(); }

  std::vector<StorageVolume> storage_volumes() const override {
    const auto table = host::read_proc_file("/proc/self/mountinfo", 1 << 20);
    if (!table) return {};
    std::vector<StorageVolume> out = host::volumes_from_mountinfo(*table, "/sys", "/dev/disk/by-label");
    for (StorageVolume& v : out) {
      // A volume whose space cannot be read stays in the list without these figures.
      if (auto d = disk_of(v.mount_point)) {
        v.total_bytes = d->total_bytes;
        v.available_bytes = d->available_bytes;
        v.free_bytes = d->free_bytes;
      }
    }
    return out;
  }
};

}  // namespace

template <>
SystemInfo& host_instance<SystemInfo>() {
  static HostSystemInfo instance;
  return instance;
}

}  // namespace velk::platform
