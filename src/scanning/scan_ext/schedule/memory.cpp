/*
 * Scans the executable memory of other processes that run under this process's own owner and
 * collects the rule hits. A caller first asks whether a scan is due, which records the time, and
 * then runs the scan; that takes a snapshot of the process table, filters it by pid, owner and
 * name, and hands each opened process to a region loop. Caps on processes, regions and bytes bound
 * the work. The time of the last scan is process-wide state behind a mutex.
 */
#include "scanning/scan_ext/schedule/memory.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>

#include <velk/platform/process_identity.h>
#include <velk/platform/process_memory.h>
#include <velk/platform/process_table.h>

#include "support/clock.h"
#include "velk/base/strings.h"
#include "velk/base/text.h"

namespace velk {

namespace {

std::mutex& clock_mutex() {
  static std::mutex m;
  return m;
}
std::uint64_t& last_memory_scan() {
  static std::uint64_t t = 0;
  return t;
}

// Scans the process's executable regions; the hits are appended to `hits`.
void scan_process(std::uint32_t pid, platform::ProcessMemoryReader& reader, std::vector<ThreatHit>& hits) {
  std::size_t regions_read = 0;
  std::uint64_t total = 0;
  bool first = true;
  std::uint64_t previous_base = 0;
  std::vector<std::byte> buffer;
  for (const platform::MemoryRegion& r : reader.regions()) {
    // Bases must rise strictly. A repeated or lower base ends the walk, so a region list that runs
    // in circles cannot loop here; `first` lets a region at base 0 through.
    if (!first && r.base <= previous_base) break;
    first = false;
    previous_base = r.base;
    if (!r.committed || r.guard || !platform::page::executable(r.protection) || r.size == 0) continue;
    // Only the start of a large region is read: of 0x100000 bytes, the first 0x40000.
    buffer.resize(static_cast<std::size_t>(std::min(r.size, kMemoryMaxRegionBytes)));
    auto got = reader.read(r.base, buffer);
    if (!got || *got == 0) continue;
    ++regions_read;
    total += *got;
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(buffer.data()), *got);
    auto found = scan_buffer_with_rules(memory_label(pid, r.base), bytes, bytes.size(), 3);
    if (found) {
      for (ThreatHit& h : found.value()) {
        h.path = memory_label(pid, r.base);
        hits.push_back(std::move(h));
      }
    }
    // Only regions that gave bytes count. Four full reads of 0x40000 bytes make 0x100000, so both
    // limits are then reached together.
    if (regions_read >= kMemoryMaxRegions || total >= kMemoryMaxProcessBytes) break;
  }
}

}  // namespace

std::string memory_label(std::uint32_t pid, std::uint64_t base) { return fmt::format("memory:{}:{:x}", pid, base); }

bool is_memory_scan_skipped_name(std::string_view name) {
  const std::string n = to_lower_ascii(trim_white_space(utf8_lossy(name)));
  // Prefixes, because kernel worker names carry a suffix, as in kworker/0:1.
  if (n.starts_with("kthread") || n.starts_with("kworker") || n.starts_with("migration")) return true;
  for (const char* s : {"systemd", "init", "kthreadd", "sshd", "dbus-daemon", "polkitd", "cron", "crond", "rsyslogd",
                        "auditd", "networkmanager", "containerd", "dockerd", "csrss", "lsass", "services", "wininit",
                        "smss", "svchost", "winlogon", "spoolsv", "system", "registry", "idle"}) {
    if (n == s) return true;
  }
  return false;
}

bool memory_scan_due() {
  const std::uint64_t now = unix_now_secs();
  std::lock_guard lock(clock_mutex());
  std::uint64_t& last = last_memory_scan();
  if (last != 0 && now >= last && now - last < kMemoryScanIntervalSecs) return false;
  if (last != 0 && now < last) return false;  // the clock went back: not yet due
  // 0 stands for no scan yet, so a clock reading of 0 is stored as 1.
  last = now == 0 ? 1 : now;
  return true;
}

std::vector<ThreatHit> scan_user_process_memory() {
  std::vector<ThreatHit> hits;
  const platform::ProcessIdentity& me = platform::process_identity();
  const std::uint32_t own_pid = me.pid();
  const std::string owner = me.user_sid();
  const auto& table = platform::process_table();
  if (owner.empty() || !table.look_up(own_pid)) return hits;
  std::size_t tried = 0;
  for (const platform::ProcessEntry& p : table.snapshot()) {
    if (tried >= kMemoryMaxProcesses) break;
    if (p.pid == own_pid || p.pid < 5) continue;
    if (!p.owner || *p.owner != owner) continue;
    if (is_memory_scan_skipped_name(p.name)) continue;
    // Counted before the open, so a process that cannot be opened still uses one of the 8 places.
    ++tried;
    auto reader = platform::process_memory().open(p.pid);
    if (!reader) continue;
    scan_process(p.pid, **reader, hits);
  }
  return hits;
}

namespace testing {
void reset_memory_scan_clock() {
  std::lock_guard lock(clock_mutex());
  last_memory_scan() = 0;
}
}  // namespace testing

}  // namespace velk
