// Reading process memory on this machine.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "system_tables.h"
#include "velk/platform/process_memory.h"

namespace velk::platform {
namespace {

// Feeds fixed maps text to the parser, so the result does not depend on the machine. Thirteen
// lines go in and ten regions come out: a line without a range, one whose end lies below its start
// and one whose start is not hexadecimal are each dropped without spooling the rest.
TEST(ProcessMaps, RegionsProtectionAndTypes) {
  const std::string maps =
      "55d0c0000000-55d0c0002000 r--p 00000000 08:01 1311 /usr/bin/prog\n"
      "55d0c0002000-55d0c0005000 r-xp 00002000 08:01 1311 /usr/bin/prog\n"
      "55d0c0005000-55d0c0006000 rw-p 00005000 08:01 1311 /usr/bin/prog\n"
      "55d0c1000000-55d0c1021000 rw-p 00000000 00:00 0 [heap]\n"
      "7f0000000000-7f0000001000 ---p 00000000 00:00 0\n"
      "7f0000001000-7f0000002000 rwxp 00000000 00:00 0\n"
      "7f0000002000-7f0000003000 r--s 00000000 08:01 77 /home/u/my data.bin\n"
      "7f0000003000-7f0000004000 rw-s 00000000 00:01 5 /dev/zero (deleted)\n"
      "7f0000004000-7f0000005000 rw-s 00000000 00:05 0\n"
      "7f0000005000-7f0000006000 --xp 00000000 00:00 0\n"
      "bad line\n"
      "7f0000007000-7f0000006000 r--p 00000000 00:00 0\n"
      "zz-7f0000008000 r--p 00000000 00:00 0\n";
  using page::ExecuteRead, page::ExecuteReadWrite, page::NoAccess, page::ReadOnly, page::ReadWrite;
  // The size is end minus start, so the heap line gives 0x55d0c1021000 - 0x55d0c1000000 = 0x21000.
  // The two flags are the same for each expected region.
  const auto R = [](std::uint64_t base, std::uint64_t size, std::uint32_t prot, RegionType type) {
    return MemoryRegion{base, size, true, false, prot, type};
  };
  // A private mapping of a file counts as Image whatever its protection, a shared one as Mapped
  // even without a path, and a private one with no file behind it as Private. The comparison also
  // fixes the order, which is that of the text.
  const std::vector<MemoryRegion> want{
      R(0x55d0c0000000, 0x2000, ReadOnly, RegionType::Image),
      R(0x55d0c0002000, 0x3000, ExecuteRead, RegionType::Image),
      R(0x55d0c0005000, 0x1000, ReadWrite, RegionType::Image),
      R(0x55d0c1000000, 0x21000, ReadWrite, RegionType::Private),
      R(0x7f0000000000, 0x1000, NoAccess, RegionType::Private),
      R(0x7f0000001000, 0x1000, ExecuteReadWrite, RegionType::Private),
      R(0x7f0000002000, 0x1000, ReadOnly, RegionType::Mapped),
      R(0x7f0000003000, 0x1000, ReadWrite, RegionType::Mapped),
      R(0x7f0000004000, 0x1000, ReadWrite, RegionType::Mapped),
      R(0x7f0000005000, 0x1000, page::Execute, RegionType::Private),
  };
  EXPECT_EQ(host::regions_from_maps(maps), want);
  // All four ids are kept in line order, repeats included, and the Gid line adds nothing.
  EXPECT_EQ(host::status_uids("Name:\tx\nUid:\t1000\t1000\t1001\t1000\nGid:\t5\t5\t5\t5\n"),
            (std::vector<unsigned>{1000, 1000, 1001, 1000}));
  EXPECT_TRUE(host::status_uids("Name:\tx\n").empty());
}

// Has 25 characters; sizeof also counts the terminating zero and gives 26.
constexpr char kMarker[] = "velk-memory-marker-4c1b9e";

// Finds the marker through the facility: the region holding `address` is
// listed and executable, and the bytes read there are the marker.
void expect_marker(std::uint32_t pid, std::uint64_t address) {
  // A failed ASSERT leaves only this helper, not the test that called it.
  auto reader = process_memory().open(pid);
  ASSERT_TRUE(reader) << reader.error();
  bool listed = false;
  for (const MemoryRegion& r : (*reader)->regions()) {
    // The range is half open: an address equal to base + size already belongs to the next region.
    if (address < r.base || address >= r.base + r.size) continue;
    listed = true;
    // These expectations mirror executable_marker: its page ends up readable and executable, and
    // it is anonymous and private.
    EXPECT_TRUE(page::executable(r.protection));
    EXPECT_TRUE(page::readable(r.protection));
    EXPECT_EQ(r.type, RegionType::Private);
  }
  EXPECT_TRUE(listed);
  // One byte less than the array, so the terminator is not read and the string compares equal to
  // the marker.
  std::string got(sizeof kMarker - 1, '\0');
  auto n = (*reader)->read(address, std::as_writable_bytes(std::span(got)));
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, got.size());
  EXPECT_EQ(got, kMarker);
  // Unmapped memory: the system's reason.
  std::byte b[16];
  // Address 8 lies in the lowest page, which Linux normally leaves unmapped, so the read must fail
  // instead of returning zero bytes.
  auto none = (*reader)->read(8, b);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), std::strerror(EFAULT));
}

// The page is filled while writable and only then switched to read and execute, since a copy after
// the switch would fault. The caller owns the 4096 bytes; nullptr means the mapping failed, which
// a MarkerChild passes on as address 0.
void* executable_marker() {
  void* p = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  std::memcpy(p, kMarker, sizeof kMarker);
  ::mprotect(p, 4096, PROT_READ | PROT_EXEC);
  return p;
}

TEST(ProcessMemoryHost, ReadsAMarkerInItsOwnMemory) {
  void* p = executable_marker();
  ASSERT_NE(p, nullptr);
  expect_marker(static_cast<std::uint32_t>(::getpid()), reinterpret_cast<std::uintptr_t>(p));
  ::munmap(p, 4096);
}

// A child holding the marker; it reports the address through a pipe and
// waits to be killed. `uid` other than -1: it becomes that user first.
struct MarkerChild {
  // Stays -1 when the pipe or the fork fails, and the tests check it before using the address.
  pid_t pid = -1;
  // Zero means the child never reported, whether it failed early or had no page to offer.
  std::uint64_t address = 0;
  explicit MarkerChild(int uid = -1) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      void* p = executable_marker();
      // Real, effective and saved ids all change, so the child cannot go back to its former user.
      // On failure it exits without writing, and the parent sees the closed pipe.
      if (uid >= 0 && ::setresuid(uid, uid, uid) != 0) ::_exit(3);
      const std::uint64_t at = reinterpret_cast<std::uintptr_t>(p);
      if (::write(fds[1], &at, sizeof at) != sizeof at) ::_exit(2);
      // The marker exists only in the child, as it was mapped after the fork, so the child must
      // stay alive while it is read.
      for (;;) ::pause();
    }
    ::close(fds[1]);
    // The parent has already closed its own write end, so a child that dies early gives end of
    // file here instead of a hang. A full read also proves that the marker is in place.
    if (pid > 0 && ::read(fds[0], &address, sizeof address) != sizeof address) address = 0;
    ::close(fds[0]);
  }
  ~MarkerChild() {
    // The guard matters: kill with -1 would signal every process this user may signal, and with 0
    // the whole process group.
    if (pid <= 0) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

TEST(ProcessMemoryHost, ReadsAMarkerInASameOwnerChild) {
  MarkerChild child;
  ASSERT_GT(child.pid, 0);
  ASSERT_NE(child.address, 0u);
  expect_marker(static_cast<std::uint32_t>(child.pid), child.address);
}

TEST(ProcessMemoryHost, RefusesOtherOwnersAndMissingProcesses) {
  // Root may normally read any process, so this branch shows that open compares owners and does
  // not just rely on the kernel's refusal.
  if (::geteuid() == 0) {
    // Another owner: a child that gave up root for "nobody".
    MarkerChild child(65534);
    ASSERT_GT(child.pid, 0);
    ASSERT_NE(child.address, 0u);
    auto r = process_memory().open(static_cast<std::uint32_t>(child.pid));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::strerror(EACCES));
  } else {
    // Process 1 normally belongs to root, so an ordinary user meets another owner without starting
    // a child.
    auto r = process_memory().open(1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::strerror(EACCES));
  }
  // Zero, an id above the largest Linux hands out, and one that turns into -1 as a signed pid_t:
  // all must read as "no such process".
  for (std::uint32_t pid : {0u, 0x7ffffff0u, 0xffffffffu}) {
    auto r = process_memory().open(pid);
    ASSERT_FALSE(r) << pid;
    EXPECT_EQ(r.error(), std::strerror(ESRCH)) << pid;
  }
}

TEST(ProcessMemoryHost, AnEndedProcessListsNothing) {
  // The reader is opened while the child lives. Leaving the lambda then kills and collects the
  // child, so regions() runs on a reader whose process is gone.
  auto reader = [] {
    MarkerChild child;
    return process_memory().open(static_cast<std::uint32_t>(child.pid));
  }();
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_TRUE((*reader)->regions().empty());
}

}  // namespace
}  // namespace velk::platform
