// One reading of the machine's load on Windows: Toolhelp for the processes,
// GetProcessTimes and GetProcessMemoryInfo for each one that may be opened,
// GlobalMemoryStatusEx and GetPerformanceInfo for memory and the page file,
// GetSystemTimes for the whole processor, and the drives' space.
// clang-format off
#include "win_text.h"
#include <psapi.h>
#include <tlhelp32.h>
// clang-format on

#include <vector>

#include "velk/platform/system_info.h"

namespace velk::platform {
namespace {

std::uint64_t ticks(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// Processor time over the time since the process was created, in percent of
// one processor; 0 when the process may not be opened.
void read_usage(ProcessUsage& p) {
  win::Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, p.pid));
  if (!h) return;
  FILETIME created{}, exited{}, kernel{}, user{};
  if (::GetProcessTimes(h.get(), &created, &exited, &kernel, &user)) {
    FILETIME now_ft{};
    ::GetSystemTimeAsFileTime(&now_ft);
    const std::uint64_t now = ticks(now_ft), start = ticks(created);
    if (now > start) {
      const double used = static_cast<double>(ticks(kernel) + ticks(user));
      p.cpu_percent = static_cast<float>(used * 100.0 / static_cast<double>(now - start));
    }
  }
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof(counters);
  if (::GetProcessMemoryInfo(h.get(), &counters, sizeof(counters))) p.resident_bytes = counters.WorkingSetSize;
}

void read_processes(std::vector<ProcessUsage>& out) {
  win::Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snap.get(), &entry); more; more = ::Process32NextW(snap.get(), &entry)) {
    ProcessUsage p;
    p.pid = entry.th32ProcessID;
    p.name = win::narrow(entry.szExeFile);
    if (p.pid != 0) read_usage(p);
    out.push_back(std::move(p));
  }
}

// Busy share of all processors since start-up: kernel time includes idle.
float system_cpu_percent() {
  FILETIME idle{}, kernel{}, user{};
  if (!::GetSystemTimes(&idle, &kernel, &user)) return 0;
  const std::uint64_t all = ticks(kernel) + ticks(user);
  const std::uint64_t idle_ticks = ticks(idle);
  if (all == 0 || idle_ticks > all) return 0;
  return static_cast<float>(static_cast<double>(all - idle_ticks) * 100.0 / static_cast<double>(all));
}

void read_disks(std::vector<DiskUsage>& out) {
  std::vector<wchar_t> buf(512);
  DWORD n = ::GetLogicalDriveStringsW(static_cast<DWORD>(buf.size()), buf.data());
  if (n > buf.size()) {
    buf.resize(n + 1);
    n = ::GetLogicalDriveStringsW(static_cast<DWORD>(buf.size()), buf.data());
  }
  if (n == 0 || n > buf.size()) return;
  for (const wchar_t* root = buf.data(); *root != L'\0'; root += wcslen(root) + 1) {
    ULARGE_INTEGER available{}, total{};
    if (!::GetDiskFreeSpaceExW(root, &available, &total, nullptr)) continue;
    out.push_back(DiskUsage{win::path_from_wide(root), total.QuadPart, available.QuadPart});
  }
}

class WinSystemInfo final : public SystemInfo {
 public:
  SystemSnapshot snapshot() const override {
    SystemSnapshot s;
    read_processes(s.processes);
    MEMORYSTATUSEX mem{};
    mem.dwLength = sizeof(mem);
    if (::GlobalMemoryStatusEx(&mem)) {
      s.memory_total_bytes = mem.ullTotalPhys;
      s.memory_available_bytes = mem.ullAvailPhys;
    }
    // The page file in use: the commit charge beyond the physical memory in use.
    PERFORMANCE_INFORMATION perf{};
    perf.cb = sizeof(perf);
    if (::GetPerformanceInfo(&perf, sizeof(perf))) {
      const std::uint64_t page = perf.PageSize;
      const std::uint64_t commit = static_cast<std::uint64_t>(perf.CommitTotal) * page;
      const std::uint64_t total = perf.PhysicalTotal, free = perf.PhysicalAvailable;
      const std::uint64_t in_ram = (total > free ? total - free : 0) * page;
      s.swap_used_bytes = commit > in_ram ? commit - in_ram : 0;
    }
    s.cpu_percent = system_cpu_percent();
    read_disks(s.disks);
    return s;
  }
};

}  // namespace

template <>
SystemInfo& host_instance<SystemInfo>() {
  static WinSystemInfo instance;
  return instance;
}

}  // namespace velk::platform
