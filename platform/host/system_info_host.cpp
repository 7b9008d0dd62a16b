// One reading of this machine's load from /proc, and the space of "/" and
// the real mounts through statvfs. A process that ends while it is read is
// left out; a file of one that may not be read leaves that figure 0.
#include <dirent.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

#include "velk/base/bytes.h"
#include "velk/platform/system_info.h"
#include "system_tables.h"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;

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
  const std::uint64_t unit = v.f_frsize != 0 ? v.f_frsize : v.f_bsize;
  return DiskUsage{mount, bin::sat_mul(v.f_blocks, unit), bin::sat_mul(v.f_bavail, unit)};
}

class HostSystemInfo final : public SystemInfo {
 public:
  SystemSnapshot snapshot() const override {
    SystemSnapshot s;
    read_processes(s.processes);
    if (const auto meminfo = host::read_proc_file("/proc/meminfo", 64 * 1024)) {
      const host::MemoryFigures m = host::parse_meminfo(*meminfo);
      s.memory_total_bytes = m.total;
      s.memory_available_bytes = m.available;
      s.swap_used_bytes = m.swap_used;
    }
    if (const auto stat = host::read_proc_file("/proc/stat", 1 << 20)) s.cpu_percent = host::system_cpu_percent(*stat);
    if (auto root = disk_of("/")) s.disks.push_back(std::move(*root));
    if (const auto mounts = host::read_proc_file("/proc/self/mounts", 1 << 20)) {
      for (const fs::path& m : host::roots_from_mounts(*mounts)) {
        if (auto d = disk_of(m)) s.disks.push_back(std::move(*d));
      }
    }
    return s;
  }

 private:
  static void read_processes(std::vector<ProcessUsage>& out) {
    const long hz = ::sysconf(_SC_CLK_TCK);
    const long page = ::sysconf(_SC_PAGESIZE);
    const double uptime = uptime_seconds();
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return;
    while (const dirent* d = ::readdir(proc)) {
      std::uint32_t pid = 0;
      if (!parse_pid(std::string_view(d->d_name), pid)) continue;
      const std::string dir = std::string("/proc/") + d->d_name;
      const auto stat_text = host::read_proc_file(dir + "/stat", 4096);
      if (!stat_text) continue;
      const auto stat = host::parse_stat(*stat_text);
      if (!stat || host::stat_ended(stat->state)) continue;
      ProcessUsage p;
      p.pid = pid;
      p.name = stat->command.empty() ? std::to_string(pid) : stat->command;
      p.cpu_percent =
          host::process_cpu_percent(stat->user_ticks + stat->system_ticks, stat->start_time.value_or(0), uptime, hz);
      if (const auto statm = host::read_proc_file(dir + "/statm", 512)) {
        if (const auto pages = host::statm_resident_pages(*statm); pages && page > 0) {
          p.resident_bytes = bin::sat_mul(*pages, static_cast<std::uint64_t>(page));
        }
      }
      out.push_back(std::move(p));
    }
    ::closedir(proc);
  }
};

}  // namespace

template <>
SystemInfo& host_instance<SystemInfo>() {
  static HostSystemInfo instance;
  return instance;
}

}  // namespace velk::platform
