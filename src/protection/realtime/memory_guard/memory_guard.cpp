/*
 * Looks through the private executable memory of one process and answers with a finding, a clean
 * result or an unknown. A scan must first be admitted by a rate window shared by all callers; then
 * the regions are walked once, collecting writable executable ranges and copies of the bytes. The
 * copies are matched under the AV service lock after the process reader has been released. A
 * signature match outranks a writable executable range, and clean is answered only when neither
 * was found.
 */
#include "protection/realtime/memory_guard/memory_guard.h"

#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include <velk/platform/clock.h>
#include <velk/platform/process_memory.h>

#include "vantrel/engine/av_service.h"
#include "vantrel/engine/records.h"
#include "vantrel/engine/service_core.h"
#include "vantrel/engine/tells.h"
#include "velk/base/hex.h"

namespace velk::realtime {
namespace {

using platform::MemoryRegion;
namespace page = platform::page;

// The start is absent until the first scan is admitted; count holds the scans admitted since then.
struct RateWindow {
  std::optional<std::chrono::steady_clock::time_point> start;
  std::uint32_t count = 0;
};

// Never freed, so a scan running late during exit still finds a live lock.
engine::EngineLock<RateWindow>& rate_window() {
  static auto* window = new engine::EngineLock<RateWindow>();
  return *window;
}

// The window is fixed, not sliding: it opens with an admitted scan and lasts its full length from
// there. Refused calls are not counted, and an unusable lock refuses.
bool admitted() {
  auto guard = rate_window().lock();
  if (!guard.ok()) return false;
  RateWindow& w = *guard.value();
  const auto now = platform::clock().monotonic_now();
  // A clock that ran backwards counts as inside the window.
  if (w.start && (now < *w.start || now - *w.start < std::chrono::seconds(kMemoryScanWindowSecs))) {
    if (w.count > kMemoryScansPerWindow - 1) return false;
    ++w.count;
    return true;
  }
  // The scan that opens a window is also its first, hence the count of 1.
  w.start = now;
  w.count = 1;
  return true;
}

// Compares against max - b because a + b itself could already have wrapped.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// Digits come out lowest first, so each goes in front: 0x1f yields "f", then "1f". Zero is
// answered apart, as the loop would leave the text empty.
std::string hex_address(std::uint64_t v) {
  static constexpr char digits[] = "0123456789abcdef";
  if (v == 0) return "0";
  std::string out;
  while (v != 0) {
    out.insert(out.begin(), digits[v & 0xF]);
    v >>= 4;
  }
  return out;
}

std::string unknown_prefix(std::uint32_t pid) {
  return "Windows VirtualQueryEx/ReadProcessMemory pid " + std::to_string(pid) + ": ";
}

struct ReadRegion {
  std::uint64_t base = 0;
  std::vector<std::byte> bytes;
};

}  // namespace

MemoryGuardOutcome memory_guard_scan(std::uint32_t pid) {
  // Admission comes before the open, so a process that cannot be opened uses up a place in the
  // window as well.
  if (!admitted()) {
    return MemoryGuardUnknown{"memory scan rate-limited (max " + std::to_string(kMemoryScansPerWindow) + " pids / " +
                              std::to_string(kMemoryScanWindowSecs) + "s); not Allow"};
  }
  auto opened = platform::process_memory().open(pid);
  if (!opened) {
    return MemoryGuardUnknown{unknown_prefix(pid) + "OpenProcess: " + opened.error() + " (honest-absent; not Allow)"};
  }
  std::unique_ptr<platform::ProcessMemoryReader> reader = std::move(opened).value();

  std::uint64_t regions = 0, bytes_read = 0;
  std::uint32_t attempts = 0;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> rwx;
  std::vector<ReadRegion> reads;
  std::uint64_t address = 0;
  for (const MemoryRegion& r : reader->regions()) {
    // After a region at 0x1000 of size 0x2000 the address is 0x3000, so one starting at 0x2000 is
    // skipped. This relies on regions coming in ascending order.
    if (r.base < address) continue;  // overlaps what was walked already
    regions = saturating_add(regions, 1);
    if (r.type == platform::RegionType::Private && !r.guard && page::executable(r.protection)) {
      if (r.committed &&
          (r.protection & (page::ExecuteReadWrite | page::ExecuteWriteCopy)) != 0) {
        // Noted before the read and independent of it, so a range whose bytes cannot be read is
        // still reported. The end is exclusive.
        rwx.emplace_back(r.base, saturating_add(r.base, r.size));
      }
      if (r.committed && r.size != 0) {
        // The buffer is capped, so only the beginning of a larger region is read.
        ReadRegion read{r.base, std::vector<std::byte>(std::min(r.size, kMemoryRegionReadBytes))};
        // Failed reads count too, which bounds the walk when a process refuses every read.
        ++attempts;
        auto n = reader->read(r.base, read.bytes);
        if (n && *n > 0) {
          // Cut to what was really read, so the zeros the buffer was filled with are not matched
          // as memory.
          read.bytes.resize(*n);
          bytes_read = saturating_add(bytes_read, *n);
          reads.push_back(std::move(read));
        }
      }
    }
    // An empty region still advances by one. The result fails to exceed the base only when the
    // addition saturates at the top of the address range, which ends the walk.
    const std::uint64_t next = saturating_add(r.base, r.size == 0 ? 1 : r.size);
    if (next <= r.base || attempts > kMemoryMaxReadAttempts - 1 || bytes_read >= kMemoryTotalReadBytes) break;
    address = next;
  }
  // Matching needs only the copied bytes, so the reader is not held while waiting for the service
  // lock.
  reader.reset();

  std::vector<std::string> signatures;
  if (!reads.empty()) {
    const bool ran = engine::with_av_service_core([&](engine::ServiceCore& core) {
      for (const ReadRegion& read : reads) {
        const std::span<const std::uint8_t> buf(reinterpret_cast<const std::uint8_t*>(read.bytes.data()),
                                                read.bytes.size());
        const engine::EngineScanReport m = engine::pe_structural_tells(core.tells, buf);
        // Kept on a score of at least 0.8, or on injection together with entropy above 7.2. A
        // score of 0.5 with injection and entropy 7.5 passes; the same entropy without injection
        // does not.
        if (!(m.score >= 0.8f) && !(m.injection && m.entropy > 7.2)) continue;
        for (const engine::TellHit& hit : m.hits) {
          signatures.push_back("pid:" + std::to_string(pid) + " " + hex_address(read.base) + " " + hit.family + ":" +
                               hit.name);
        }
      }
    });
    // Bytes that could not be matched were not looked at.
    if (!ran) return MemoryGuardUnknown{unknown_prefix(pid) + "av service lock poisoned (honest-absent; not Allow)"};
  }
  if (!signatures.empty()) return MemoryGuardFinding{"SignatureMatch", std::move(signatures), 1.0f};
  if (!rwx.empty()) {
    std::vector<std::string> lines;
    for (const auto& [start, end] : rwx) lines.push_back(hex_address(start) + "-" + hex_address(end) + " rwx unbacked");
    return MemoryGuardFinding{"UnbackedExecutableMemory", std::move(lines), 1.0f};
  }
  return MemoryGuardClean{pid, std::string(kMemoryGuardMethod), regions, bytes_read};
}

// A fixed description: no process is opened to find out whether scanning works.
MemoryGuardCapability memory_guard_capability() {
  return MemoryGuardCapability{
      .statement = "Windows VirtualQueryEx + ReadProcessMemory of private executable pages, then ServiceCore YARA. "
                   "PROCESS_VM_READ miss \u2192 Unknown (not Allow). ELAM/PPL not claimed.",
      .platform = "windows",
      .method = std::string(kMemoryGuardMethod),
      .available = true};
}

}  // namespace velk::realtime
