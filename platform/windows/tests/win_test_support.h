// Windows-only helpers of the Windows facility tests; temporary folders,
// environment changes and file reads come from the testing library
// (velk/testing/).
#pragma once

#include "win_text.h"
#include "reparse_data_win.h"

#include <winioctl.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace velk::platform::wintest {

// The helper program built beside the test program.
inline std::filesystem::path child_program() {
  wchar_t self[MAX_PATH];
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return std::filesystem::path(std::wstring(self, n)).parent_path() / L"velk_win_test_child.exe";
}

// True when the program runs under wine rather than on Windows itself.
inline bool under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

inline std::string child_program_text() { return win::narrow(child_program().wstring()); }

// The reparse data of a link: a junction (mount point) or a symbolic link,
// with the substitute name "\??\" + target and the print name given.
inline std::vector<unsigned char> link_data(std::uint32_t tag, const std::wstring& target, const std::wstring& print) {
  const std::wstring substitute = L"\\??\\" + target;
  const std::size_t names = tag == win::kReparseTagSymlink ? 20 : 16;
  const auto sub_bytes = static_cast<std::uint16_t>(substitute.size() * 2);
  const auto print_bytes = static_cast<std::uint16_t>(print.size() * 2);
  std::vector<unsigned char> data(names + sub_bytes + 2 + print_bytes + 2, 0);
  auto put16 = [&](std::size_t at, std::uint16_t v) { std::memcpy(data.data() + at, &v, 2); };
  std::memcpy(data.data(), &tag, 4);
  put16(4, static_cast<std::uint16_t>(data.size() - 8));
  put16(8, 0);
  put16(10, sub_bytes);
  put16(12, static_cast<std::uint16_t>(sub_bytes + 2));
  put16(14, print_bytes);
  std::memcpy(data.data() + names, substitute.data(), sub_bytes);
  std::memcpy(data.data() + names + sub_bytes + 2, print.data(), print_bytes);
  return data;
}

// Makes `at` (an empty folder) a junction to `target`, as mklink /J does.
inline bool make_junction(const std::filesystem::path& at, const std::wstring& target) {
  HANDLE h = ::CreateFileW(at.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  std::vector<unsigned char> data = link_data(win::kReparseTagMountPoint, target, target);
  DWORD got = 0;
  const BOOL ok = ::DeviceIoControl(h, FSCTL_SET_REPARSE_POINT, data.data(), static_cast<DWORD>(data.size()), nullptr, 0,
                                    &got, nullptr);
  ::CloseHandle(h);
  return ok != FALSE;
}

}  // namespace velk::platform::wintest
