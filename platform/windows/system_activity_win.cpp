// clang-format off
#include "win_text.h"
#include <tlhelp32.h>
// clang-format on

#include <string>

#include "velk/platform/system_activity.h"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;

class WinSystemActivity final : public SystemActivity {
 public:
  std::optional<InputTicks> last_input() const override {
    LASTINPUTINFO info{};
    info.cbSize = sizeof(info);
    if (!::GetLastInputInfo(&info)) return std::nullopt;
    return InputTicks{static_cast<std::uint32_t>(info.dwTime), static_cast<std::uint32_t>(::GetTickCount())};
  }

  unsigned processor_count() const override {
    SYSTEM_INFO info{};
    ::GetSystemInfo(&info);
    return static_cast<unsigned>(info.dwNumberOfProcessors);
  }

  bool lower_process_priority() override {
    const DWORD now = ::GetPriorityClass(::GetCurrentProcess());
    // Already at or below below-normal: leave it, never raise it.
    if (now == IDLE_PRIORITY_CLASS || now == BELOW_NORMAL_PRIORITY_CLASS) return true;
    return ::SetPriorityClass(::GetCurrentProcess(), BELOW_NORMAL_PRIORITY_CLASS) != 0;
  }

  bool lower_thread_priority() override {
    return ::SetThreadPriority(::GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN) != 0;
  }

  std::vector<fs::path> drive_roots() const override {
    std::vector<fs::path> out;
    for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
      const std::wstring root{letter, L':', L'\\'};
      const DWORD attrs = ::GetFileAttributesW(root.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) out.emplace_back(root);
    }
    return out;
  }

  std::vector<fs::path> process_images() const override {
    std::vector<fs::path> out;
    win::Handle snap(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snap) return out;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof(entry);
    for (BOOL more = ::Process32FirstW(snap.get(), &entry); more; more = ::Process32NextW(snap.get(), &entry)) {
      win::Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
      if (!process) continue;
      std::wstring buf(32768, L'\0');
      DWORD size = static_cast<DWORD>(buf.size());
      if (!::QueryFullProcessImageNameW(process.get(), 0, buf.data(), &size) || size == 0) continue;
      buf.resize(size);
      out.push_back(win::path_from_wide(buf));
    }
    return out;
  }
};

}  // namespace

template <>
SystemActivity& host_instance<SystemActivity>() {
  static WinSystemActivity instance;
  return instance;
}

}  // namespace velk::platform
