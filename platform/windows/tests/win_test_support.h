// Windows-only helpers of the Windows facility tests; temporary folders,
// environment changes and file reads come from the testing library
// (velk/testing/).
#pragma once

#include "win_text.h"

#include <filesystem>
#include <string>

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

}  // namespace velk::platform::wintest
