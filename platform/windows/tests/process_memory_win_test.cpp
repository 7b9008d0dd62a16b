// Reading process memory on Windows.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "velk/platform/process_memory.h"
#include "velk/testing/files.h"
#include "velk/testing/temp_dir.h"
#include "win_test_support.h"

namespace velk::platform {
namespace {

// Places a known text in executable private memory, in this process or in a child, and looks for
// it through the process memory reader. Both cases hand a process id and an address to one helper,
// which checks the region list first and then the bytes. The child reports its address through a
// file, so the test has to wait for that before reading. A last case compares the reader's refusal
// with the system's own message.
constexpr char kMarker[] = "velk-memory-marker-9d2e41";

// The address must hold kMarker in committed, private, read-write-execute memory. An ASSERT here
// leaves only this helper, so the caller still goes on to release the memory or end the child.
void expect_marker(std::uint32_t pid, std::uint64_t address) {
  auto reader = process_memory().open(pid);
  ASSERT_TRUE(reader) << reader.error();
  bool listed = false;
  std::uint64_t last_end = 0;
  for (const MemoryRegion& r : (*reader)->regions()) {
    EXPECT_GE(r.base, last_end);  // in address order, none overlapping
    last_end = r.base + r.size;
    // The end is exclusive: base 0x10000 with size 0x1000 holds 0x10FFF but not 0x11000. The order
    // check above comes before this skip so that it covers the whole list.
    if (address < r.base || address >= r.base + r.size) continue;
    listed = true;
    EXPECT_TRUE(r.committed);
    EXPECT_FALSE(r.guard);
    EXPECT_EQ(r.protection, page::ExecuteReadWrite);
    EXPECT_EQ(r.type, RegionType::Private);
  }
  EXPECT_TRUE(listed);
  // sizeof counts the terminator: 26 - 1 = 25 bytes to read.
  std::string got(sizeof kMarker - 1, '\0');
  auto n = (*reader)->read(address, std::as_writable_bytes(std::span(got)));
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, got.size());
  EXPECT_EQ(got, kMarker);
  std::byte b[16];
  EXPECT_FALSE((*reader)->read(8, b));  // nothing is mapped at the bottom
}

TEST(WinProcessMemory, ReadsAMarkerInItsOwnMemory) {
  void* p = ::VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
  ASSERT_NE(p, nullptr);
  std::memcpy(p, kMarker, sizeof kMarker);
  expect_marker(::GetCurrentProcessId(), reinterpret_cast<std::uintptr_t>(p));
  ::VirtualFree(p, 0, MEM_RELEASE);
}

TEST(WinProcessMemory, ReadsAMarkerInAChild) {
  velk::testing::TempDir dir;
  const auto at_file = dir / L"address.txt";
  // CreateProcessW may write into the command line, so it has to be a modifiable buffer. The
  // quotes keep paths with spaces in one piece.
  std::wstring line = L"\"" + wintest::child_program().wstring() + L"\" memory-marker \"" + at_file.wstring() +
                      L"\" " + win::widen(kMarker) + L" 30000";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr,
                               &si, &pi));
  win::Handle process(pi.hProcess), thread(pi.hThread);
  std::string text;
  // The child runs on its own time; 200 rounds of 50 ms give it about 10 seconds to write the
  // file.
  for (int i = 0; i < 200 && text.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    text = velk::testing::read_file(at_file);
  }
  ASSERT_FALSE(text.empty()) << "the child did not report its marker";
  // The child writes its address in hexadecimal, hence base 16.
  expect_marker(pi.dwProcessId, std::stoull(text, nullptr, 16));
  ::TerminateProcess(process.get(), 0);
  ::WaitForSingleObject(process.get(), 5000);
}

TEST(WinProcessMemory, RefusalIsTheSystemsMessage) {
  SetLastError(0);
  HANDLE h = ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, 0);
  ASSERT_EQ(h, nullptr);
  // Fetched before open(0) makes system calls of its own, which could replace the last error.
  const std::string want = win::system_message(::GetLastError());
  auto r = process_memory().open(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), want);
  EXPECT_FALSE(want.empty());
}

}  // namespace
}  // namespace velk::platform
