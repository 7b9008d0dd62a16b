// The memory guard: what a walk reports over scripted processes, its read
// bounds, the rate window, and a real child process holding a
// writable-and-executable mapping.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include "fake_clock.h"
#include "fake_process_memory.h"
#include "protection/realtime/memory_guard/memory_guard.h"
#include "velk/base/scoped_override.h"

namespace velk::realtime {
namespace {

using platform::MemoryRegion;
using platform::RegionType;
using platform::testing::FakeProcessMemory;
namespace page = platform::page;

// One clock for the whole program: the rate window lives as long as the
// process, and each test opens a window of its own by moving it on.
platform::testing::FakeClock& test_clock() {
  // Built on first use, so the clock is ready whenever a fixture binds it.
  static platform::testing::FakeClock c;
  return c;
}

class MemoryGuard : public ::testing::Test {
 protected:
  // Eleven seconds is one more than the 10-second rate window, so scans counted by an earlier test
  // never use up the 16 this one may make.
  void SetUp() override { test_clock().advance(std::chrono::seconds(11)); }
  ScopedOverride<platform::Clock> clock_{test_clock()};
};

// Puts protection and type ahead of the two flags, which default to a committed, unguarded region;
// MemoryRegion itself takes the flags first. The bytes may be shorter than the size, and then only
// those bytes count as read.
FakeProcessMemory::Region region(std::uint64_t base, std::uint64_t size, std::uint32_t prot, RegionType type,
                                 std::string bytes = {}, bool committed = true, bool guard = false) {
  return {MemoryRegion{base, size, committed, guard, prot, type}, std::move(bytes)};
}

// The override is declared after the memory it refers to, so it is destroyed first and never
// points at a dead object.
class ScriptedMemoryGuard : public MemoryGuard {
 protected:
  FakeProcessMemory memory_;
  ScopedOverride<platform::ProcessMemory> use_{memory_};
};

TEST_F(ScriptedMemoryGuard, WalkOutcomes) {
  // Only the second of these regions is reported, as 1f0000 to 1f0000 + 1000 = 1f1000. The image
  // is passed over although its bytes hold a marker, and so are the uncommitted, the guarded and
  // the mapped region, although each of the three is writable and executable.
  memory_.put(1, {region(0x10000, 0x1000, page::ExecuteRead, RegionType::Image, "meterpreter"),
                  region(0x1f0000, 0x1000, page::ExecuteReadWrite, RegionType::Private, "nothing to see"),
                  region(0x1f1000, 0x1000, page::ExecuteWriteCopy, RegionType::Private, {}, false),
                  region(0x200000, 0x1000, page::ExecuteReadWrite, RegionType::Private, "guarded", true, true),
                  region(0x300000, 0x2000, page::ExecuteReadWrite, RegionType::Mapped, "mapped")});
  // Holds both kinds of evidence: a writable-and-executable region and, in a later one, a matching
  // text. The match alone is reported, with the base of the region it was found in, so the walk
  // must not stop at the first region.
  memory_.put(2, {region(0x1f0000, 0x1000, page::ExecuteReadWrite, RegionType::Private, "x"),
                  region(0x7ff00000, 0x1000, page::ExecuteRead, RegionType::Private, "loads meterpreter stage")});
  // The marker lies in memory that is not executable, so it is not matched. Both regions count as
  // scanned, but only the 16 bytes of "plain code bytes" count as read.
  memory_.put(3, {region(0x10000, 0x1000, page::ReadWrite, RegionType::Private, "meterpreter"),
                  region(0x20000, 0x1000, page::ExecuteRead, RegionType::Private, "plain code bytes")});

  EXPECT_EQ(memory_guard_scan(1),
            MemoryGuardOutcome(MemoryGuardFinding{"UnbackedExecutableMemory", {"1f0000-1f1000 rwx unbacked"}, 1.0f}));
  EXPECT_EQ(memory_guard_scan(2),
            MemoryGuardOutcome(MemoryGuardFinding{
                "SignatureMatch", {"pid:2 7ff00000 shellcode_dropper:dropper_msf_marker"}, 1.0f}));
  EXPECT_EQ(memory_guard_scan(3),
            MemoryGuardOutcome(MemoryGuardClean{3, "virtualqueryex-readprocessmemory", 2, 16}));
  // No memory was scripted for pid 9, so opening it fails and the answer carries the system's
  // reason instead of a clean report.
  EXPECT_EQ(memory_guard_scan(9),
            MemoryGuardOutcome(MemoryGuardUnknown{
                "Windows VirtualQueryEx/ReadProcessMemory pid 9: OpenProcess: Access is denied. "
                "(honest-absent; not Allow)"}));
}

TEST_F(ScriptedMemoryGuard, ReadsAtMostEightRegionsAndFourMiB) {
  std::vector<FakeProcessMemory::Region> small, large;
  // Twelve regions are more than either limit lets through, so the walk has to stop by itself in
  // both processes.
  for (std::uint64_t i = 0; i < 12; ++i) {
    // The third region reads nothing: still an attempt.
    small.push_back(region(0x100000 * (i + 1), 0x1000, page::ExecuteRead, RegionType::Private,
                           i == 2 ? "" : std::string(0x1000, 'a')));
    // Each region is 2 MiB, twice what may be read from one region.
    large.push_back(region(0x1000000 * (i + 1), 0x200000, page::ExecuteRead, RegionType::Private,
                           std::string(0x200000, 'b')));
  }
  memory_.put(4, small);
  memory_.put(5, large);
  // Eight attempts end the walk. The third brought no bytes, which leaves 7 * 4096 = 28672 bytes
  // from eight regions.
  EXPECT_EQ(memory_guard_scan(4), MemoryGuardOutcome(MemoryGuardClean{4, "virtualqueryex-readprocessmemory", 8, 7 * 0x1000}));
  // Here the total ends the walk before the attempts do: four reads cut to 1 MiB each make
  // 0x400000 bytes.
  EXPECT_EQ(memory_guard_scan(5), MemoryGuardOutcome(MemoryGuardClean{5, "virtualqueryex-readprocessmemory", 4, 0x400000}));
}

TEST_F(ScriptedMemoryGuard, SixteenScansInTenSeconds) {
  const MemoryGuardOutcome limited =
      MemoryGuardUnknown{"memory scan rate-limited (max 16 pids / 10s); not Allow"};
  // Pid 9 cannot be opened, so these scans answer unknown too; only the text tells them from a
  // limited one. They still use up the window, as the next scan shows.
  for (int i = 0; i < 16; ++i) EXPECT_NE(memory_guard_scan(9), limited) << i;
  EXPECT_EQ(memory_guard_scan(9), limited);
  test_clock().advance(std::chrono::milliseconds(9999));
  // One millisecond short of the window's end. This refused scan does not prolong the window, or
  // the scan a millisecond later would be refused as well.
  EXPECT_EQ(memory_guard_scan(9), limited);
  test_clock().advance(std::chrono::milliseconds(1));  // 10 s after the window began
  EXPECT_NE(memory_guard_scan(9), limited);
  EXPECT_EQ(memory_guard_capability().method, "virtualqueryex-readprocessmemory");
  EXPECT_TRUE(memory_guard_capability().available);
}

// Uses the plain fixture, without scripted memory, so the scan goes to the platform's own reader.
TEST_F(MemoryGuard, AChildWithAnAnonymousWritableExecutableMapping) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    // Private and anonymous, so no file stands behind the mapping: the real counterpart of the
    // scripted private regions.
    void* p = ::mmap(nullptr, 8192, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // The child leaves through _exit, so that it does not run the exit handlers and buffered
    // output it inherited from the test program.
    if (p == MAP_FAILED) ::_exit(2);
    std::memset(p, 0x90, 8192);
    const std::uint64_t at = reinterpret_cast<std::uintptr_t>(p);
    // Sent only once the mapping is made and filled; the parent waits for this address before it
    // scans.
    if (::write(fds[1], &at, sizeof at) != sizeof at) ::_exit(3);
    // A handled signal ends pause, so the loop keeps the mapping alive until the parent kills the
    // child.
    for (;;) ::pause();
  }
  ::close(fds[1]);
  std::uint64_t at = 0;
  // The parent has closed its own writing end, so a child that exits early makes this read return
  // 0 instead of waiting forever.
  const bool told = ::read(fds[0], &at, sizeof at) == sizeof at;
  ::close(fds[0]);
  const MemoryGuardOutcome outcome = memory_guard_scan(static_cast<std::uint32_t>(pid));
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Checked only after the child has been killed and reaped, because a failed ASSERT returns at
  // once and would leave it running.
  ASSERT_TRUE(told);
  const auto* finding = std::get_if<MemoryGuardFinding>(&outcome);
  ASSERT_NE(finding, nullptr);
  EXPECT_EQ(finding->kind, "UnbackedExecutableMemory");
  char line[64];
  // Written as the guard writes it: lower-case hex without a prefix, the end being the base plus
  // 8192.
  std::snprintf(line, sizeof line, "%llx-%llx rwx unbacked", static_cast<unsigned long long>(at),
                static_cast<unsigned long long>(at + 8192));
  // Searched for rather than compared with the whole list, since the child may hold other mappings
  // of this kind.
  EXPECT_NE(std::find(finding->details.begin(), finding->details.end(), line), finding->details.end())
      << "no line " << line;

  // Gone now: the system's reason.
  const MemoryGuardOutcome gone = memory_guard_scan(static_cast<std::uint32_t>(pid));
  // The earlier waitpid matters here: an unreaped child would still occupy its pid, and the reason
  // would not be ESRCH.
  EXPECT_EQ(gone, MemoryGuardOutcome(MemoryGuardUnknown{"Windows VirtualQueryEx/ReadProcessMemory pid " +
                                                        std::to_string(pid) + ": OpenProcess: " + std::strerror(ESRCH) +
                                                        " (honest-absent; not Allow)"}));
}

}  // namespace
}  // namespace velk::realtime
