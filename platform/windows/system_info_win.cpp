// One reading of the machine's load on Windows: Toolhelp for the processes,
// GetProcessTimes and GetProcessMemoryInfo for each one that may be opened,
// GlobalMemoryStatusEx and GetPerformanceInfo for memory and the page file,
// GetSystemTimes for the whole processor, and the drives' space.
// clang-format off
#include "win_text.h"
#include <psapi.h>
#include <tlhelp32.h>
// clang-format on

#include <chrono>
#include <thread>
#include <unordered_map>
#include <vector>

#include "velk/platform/system_info.h"

namespace velk::platform {
namespace {

std::uint64_t ticks(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// A process as read once: its figures and its processor time so far (100 ns
// units), with its creation time to tell a reused id apart.
struct ProcessTimes {
  ProcessUsage usage;
  std::uint64_t used = 0;
  std::uint64_t created = 0;
  bool timed = false;
};

// Memory and processor time of one process; the average since creation goes
// into the usage as the reading without a window. Left 0 when the process may
// not be opened.
void read_usage(ProcessTimes& p) {
  win::Handle h(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, p.usage.pid));
  if (!h) return;
  FILETIME created{}, exited{}, kernel{}, user{};
  if (::GetProcessTimes(h.get(), &created, &exited, &kernel, &user)) {
    p.timed = true;
    p.used = ticks(kernel) + ticks(user);
    p.created = ticks(created);
    FILETIME now_ft{};
    ::GetSystemTimeAsFileTime(&now_ft);
    const std::uint64_t now = ticks(now_ft);
    if (now > p.created) {
      p.usage.cpu_percent = static_cast<float>(static_cast<double>(p.used) * 100.0 / static_cast<double>(now - p.created));
    }
  }
  PROCESS_MEMORY_COUNTERS counters{};
  counters.cb = sizeof(counters);
  if (::GetProcessMemoryInfo(h.get(), &counters, sizeof(counters))) p.usage.resident_bytes = counters.WorkingSetSize;
}

std::vector<ProcessTimes> read_processes() {
  std::vector<ProcessTimes> out;
  win::Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return out;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  for (BOOL more = ::Process32FirstW(snap.get(), &entry); more; more = ::Process32NextW(snap.get(), &entry)) {
    ProcessTimes p;
    p.usage.pid = entry.th32ProcessID;
    p.usage.name = win::narrow(entry.szExeFile);
    if (p.usage.pid != 0) read_usage(p);
    out.push_back(std::move(p));
  }
  return out;
}

// The processor times of the whole system: busy and all (kernel time
// includes idle).
struct SystemTimes {
  std::uint64_t busy = 0;
  std::uint64_t all = 0;
};

bool system_times(SystemTimes& out) {
  FILETIME idle{}, kernel{}, user{};
  if (!::GetSystemTimes(&idle, &kernel, &user)) return false;
  out.all = ticks(kernel) + ticks(user);
  const std::uint64_t idle_ticks = ticks(idle);
  out.busy = idle_ticks > out.all ? 0 : out.all - idle_ticks;
  return true;
}

float busy_percent(const SystemTimes& before, const SystemTimes& after) {
  if (after.all <= before.all || after.busy < before.busy) return 0;
  const double pct = static_cast<double>(after.busy - before.busy) * 100.0 / static_cast<double>(after.all - before.all);
  return static_cast<float>(pct > 100.0 ? 100.0 : pct);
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
    ULARGE_INTEGER available{}, total{}, free{};
    if (!::GetDiskFreeSpaceExW(root, &available, &total, &free)) continue;
    out.push_back(DiskUsage{win::path_from_wide(root), total.QuadPart, available.QuadPart, free.QuadPart});
  }
}

class WinSystemInfo final : public SystemInfo {
 public:
  SystemSnapshot snapshot_over(std::chrono::milliseconds window) const override {
    SystemSnapshot s;
    if (window.count() > 0) {
      const std::vector<ProcessTimes> first = read_processes();
      SystemTimes cpu_before{}, cpu_after{};
      const bool have_before = system_times(cpu_before);
      const auto t0 = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(window);
      std::vector<ProcessTimes> second = read_processes();
      const bool have_after = system_times(cpu_after);
      const double span = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() * 1e7;
      std::unordered_map<std::uint32_t, const ProcessTimes*> before;
      for (const ProcessTimes& p : first) before.emplace(p.usage.pid, &p);
      for (ProcessTimes& p : second) {
        p.usage.cpu_percent = 0;
        if (p.timed && span > 0) {
          const auto it = before.find(p.usage.pid);
          const bool same = it != before.end() && it->second->timed && it->second->created == p.created;
          const std::uint64_t base = same ? it->second->used : 0;
          if (p.used >= base) p.usage.cpu_percent = static_cast<float>(static_cast<double>(p.used - base) * 100.0 / span);
        }
        s.processes.push_back(std::move(p.usage));
      }
      if (have_before && have_after) s.cpu_percent = busy_percent(cpu_before, cpu_after);
    } else {
      for (ProcessTimes& p : read_processes()) s.processes.push_back(std::move(p.usage));
      SystemTimes since_start{};
      if (system_times(since_start)) s.cpu_percent = busy_percent(SystemTimes{}, since_start);
    }
    MEMORYSTATUSEX mem{};
    mem.dwLength = sizeof(mem);
    if (::GlobalMemoryStatusEx(&mem)) {
      s.memory_total_bytes = mem.ullTotalPhys;
      s.memory_available_bytes = mem.ullAvailPhys;
    }
    // The commit charge beyond the physical memory: what can only live in
    // the page file.
    PERFORMANCE_INFORMATION perf{};
    perf.cb = sizeof(perf);
    if (::GetPerformanceInfo(&perf, sizeof(perf))) {
      const std::uint64_t committed = perf.CommitTotal, physical = perf.PhysicalTotal;
      s.swap_used_bytes = committed > physical ? (committed - physical) * perf.PageSize : 0;
    }
    read_disks(s.disks);
    s.uptime_ms = ::GetTickCount64();
    return s;
  }

  std::uint64_t uptime_ms() const override { return ::GetTickCount64(); }
  // The disk page reads the volumes through the Storage module on Windows.
  std::vector<StorageVolume> storage_volumes() const override { return {}; }
};

}  // namespace

template <>
SystemInfo& host_instance<SystemInfo>() {
  static WinSystemInfo instance;
  return instance;
}

}  // namespace velk::platform
