#include "velk/platform/thread_name.h"

#include <windows.h>

#include <string>

#include "win_text.h"

namespace velk::platform {

void name_this_thread(std::string_view name) {
  // SetThreadDescription exists from Windows 10 1607 on; look it up so that
  // older systems simply keep unnamed threads.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = [] {
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    return kernel ? reinterpret_cast<SetDescription>(
                        reinterpret_cast<void*>(::GetProcAddress(kernel, "SetThreadDescription")))
                  : nullptr;
  }();
  if (set_description == nullptr) return;
  const std::wstring wide = win::widen(name);
  (void)set_description(::GetCurrentThread(), wide.c_str());
}

}  // namespace velk::platform
