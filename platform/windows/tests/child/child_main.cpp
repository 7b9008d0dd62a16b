// The second process of the Windows facility tests.
//   child out <text> <err-text> <code>   write both texts, exit with <code>
//   child flood <bytes>                  write <bytes> to each output at once
//   child sleep <ms>                     sleep, exit 0
//   child spawn-sleep <pid-file> <ms>    start "child sleep <ms>", write its
//                                        pid to <pid-file>, then sleep <ms>
//   child mutex <name>                   exit 3 when the mutex already
//                                        exists, 0 when it did not, 1 on error
//   child reveal <event> <ack>           set <event>, wait up to 10 s for <ack>
//   child fault <kind>                   route fatal faults to a report that
//                                        writes the fault's name and exits
//                                        with 9, then fault: kind "memory"
//                                        (a write through a null pointer) or
//                                        "divide" (an integer division by 0)
//   child env <name>                     write the variable's value, exit 0;
//                                        exit 3 when it is not set
//   child cat                            copy standard input to standard
//                                        output until its end, exit 0
//   child lock <path>                    take the file lock on <path>, write
//                                        "held" and keep it until killed;
//                                        exit 3 when it is busy, 1 on error
#include "win_text.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <string_view>

#include "velk/platform/environment.h"
#include "velk/platform/fatal_faults.h"
#include "velk/platform/file_lock.h"
#include "velk/platform/named_objects.h"

using namespace velk::platform;

namespace {

bool write_to(HANDLE h, const std::string& s) {
  DWORD done = 0;
  std::size_t at = 0;
  while (at < s.size()) {
    if (!::WriteFile(h, s.data() + at, static_cast<DWORD>(s.size() - at), &done, nullptr)) return false;
    at += done;
  }
  return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  const std::wstring mode = argv[1];
  HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (mode == L"out" && argc == 5) {
    write_to(out, win::narrow(argv[2]));
    write_to(err, win::narrow(argv[3]));
    return std::wcstol(argv[4], nullptr, 10);
  }
  if (mode == L"cat" && argc == 2) {
    HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    char buf[4096];
    DWORD got = 0;
    while (::ReadFile(in, buf, sizeof buf, &got, nullptr) && got > 0) {
      if (!write_to(out, std::string(buf, got))) return 1;
    }
    return 0;
  }
  if (mode == L"flood" && argc == 3) {
    // Alternating writes: a parent that reads only one pipe at a time stalls
    // both processes once the other pipe's buffer is full.
    const std::string chunk(4096, 'x');
    long left = std::wcstol(argv[2], nullptr, 10);
    while (left > 0) {
      if (!write_to(out, chunk) || !write_to(err, chunk)) return 1;
      left -= static_cast<long>(chunk.size());
    }
    return 0;
  }
  if (mode == L"sleep" && argc == 3) {
    ::Sleep(static_cast<DWORD>(std::wcstol(argv[2], nullptr, 10)));
    return 0;
  }
  if (mode == L"spawn-sleep" && argc == 4) {
    wchar_t self[MAX_PATH];
    ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring line = L"\"" + std::wstring(self) + L"\" sleep " + argv[3];
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
      return 1;
    }
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    FILE* f = ::_wfopen(argv[2], L"wb");
    if (f == nullptr) return 1;
    std::fprintf(f, "%lu", static_cast<unsigned long>(pi.dwProcessId));
    std::fclose(f);
    ::Sleep(static_cast<DWORD>(std::wcstol(argv[3], nullptr, 10)));
    return 0;
  }
  if (mode == L"memory-marker" && argc == 5) {
    // The marker in executable memory; its address (hexadecimal) goes to the
    // named file once it is in place.
    const std::string marker = win::narrow(argv[3]);
    void* p = ::VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE);
    if (p == nullptr) return 1;
    std::memcpy(p, marker.data(), marker.size());
    const std::wstring part = std::wstring(argv[2]) + L".part";
    FILE* f = ::_wfopen(part.c_str(), L"wb");
    if (f == nullptr) return 1;
    std::fprintf(f, "%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p)));
    std::fclose(f);
    if (!::MoveFileW(part.c_str(), argv[2])) return 1;
    ::Sleep(static_cast<DWORD>(std::wcstol(argv[4], nullptr, 10)));
    return 0;
  }
  if (mode == L"mutex" && argc == 3) {
    auto r = named_objects().create_mutex(win::narrow(argv[2]));
    if (!r.handle) return 1;
    return r.already_exists ? 3 : 0;
  }
  if (mode == L"fault" && argc == 3) {
    route_fatal_faults([](std::string_view name) {
      write_to(::GetStdHandle(STD_OUTPUT_HANDLE), std::string(name));
      ::ExitProcess(9);
    });
    // Values the compiler cannot see, so that the fault happens at run time.
    const unsigned long zero = std::wcstoul(L"0", nullptr, 10);
    if (std::wstring(argv[2]) == L"memory") *reinterpret_cast<volatile int*>(zero) = 1;
    if (std::wstring(argv[2]) == L"divide") {
      volatile int divisor = static_cast<int>(zero);
      volatile int quotient = 7 / divisor;
      (void)quotient;
    }
    return 1;
  }
  if (mode == L"env" && argc == 3) {
    const auto value = environment().get(win::narrow(argv[2]));
    if (!value) return 3;
    write_to(out, *value);
    return 0;
  }
  if (mode == L"lock" && argc == 3) {
    FileLockResult r = file_locks().lock_exclusive(std::filesystem::path(std::wstring(argv[2])), LockWait::Try);
    if (!r.ok()) return r.busy ? 3 : 1;
    if (!write_to(out, "held")) return 1;
    ::Sleep(INFINITE);
  }
  if (mode == L"reveal" && argc == 4) {
    auto event = named_objects().open_event(win::narrow(argv[2]));
    if (!event.event) return 1;
    auto ack = named_objects().open_event(win::narrow(argv[3]));
    if (!ack.event) return 1;
    if (!event.event->set().ok()) return 1;
    return ack.event->wait(std::chrono::milliseconds(10000)) == WaitOutcome::Signalled ? 0 : 4;
  }
  return 2;
}
