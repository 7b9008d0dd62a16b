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

// The size is reserved (STACK_SIZE_PARAM_IS_A_RESERVATION), as the linker's
// stack size is for the first thread.
std::error_code run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& body) {
  win::Handle thread(::CreateThread(
      nullptr, stack_bytes,
      [](void* p) -> DWORD {
        (*static_cast<const std::function<void()>*>(p))();
        return 0;
      },
      const_cast<std::function<void()>*>(&body), STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
  if (!thread) return win::last_error_code();
  ::WaitForSingleObject(thread.get(), INFINITE);
  return {};
}

}  // namespace velk::platform
