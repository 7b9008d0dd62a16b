// clang-format off
#include "win_text.h"
// clang-format on

#include <string>

#include "velk/platform/system_activity.h"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;

class WinSystemActivity final : public SystemActivity {
 public:
  // Both ticks are 32-bit milliseconds from the same clock, which wraps after about 49.7 days. An
  // unsigned 32-bit subtraction stays right across the wrap: input at 0xFFFFFF00 and now at 0x100
  // gives 512 ms.
  std::optional<InputTicks> last_input() const override {
    LASTINPUTINFO info{};
    info.cbSize = sizeof(info);
    if (!::GetLastInputInfo(&info)) return std::nullopt;
    return InputTicks{static_cast<std::uint32_t>(info.dwTime), static_cast<std::uint32_t>(::GetTickCount())};
  }

  // Counts logical processors, and on a machine with several processor groups just those of the
  // current group.
  unsigned processor_count() const override {
    SYSTEM_INFO info{};
    ::GetSystemInfo(&info);
    return static_cast<unsigned>(info.dwNumberOfProcessors);
  }

  bool lower_process_priority() override {
    // A failed query returns 0, which matches neither class below, so the change is still tried.
    const DWORD now = ::GetPriorityClass(::GetCurrentProcess());
    // Already at or below below-normal: leave it, never raise it.
    if (now == IDLE_PRIORITY_CLASS || now == BELOW_NORMAL_PRIORITY_CLASS) return true;
    return ::SetPriorityClass(::GetCurrentProcess(), BELOW_NORMAL_PRIORITY_CLASS) != 0;
  }

  bool lower_thread_priority() override {
    // Background mode lowers the thread's disk and memory priority along with its processor
    // priority. It applies to the calling thread only, and a second call on that thread returns
    // false because the mode is already on.
    return ::SetThreadPriority(::GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN) != 0;
  }

  std::vector<fs::path> drive_roots() const override {
    std::vector<fs::path> out;
    for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
      const std::wstring root{letter, L':', L'\\'};
      // Asks for the root folder itself, so a drive without a readable medium, such as an empty
      // optical drive, is left out.
      const DWORD attrs = ::GetFileAttributesW(root.c_str());
      if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0) out.emplace_back(root);
    }
    return out;
  }


  // Works from the drive letter mask without reading the media, so an empty optical drive is still
  // listed with its kind.
  std::vector<PresentDrive> present_drives() const override {
    std::vector<PresentDrive> out;
    const DWORD mask = ::GetLogicalDrives();
    for (int i = 0; i < 26; ++i) {
      // Bit 0 stands for A, so a mask of binary 1100 yields C and D.
      if ((mask & (1u << i)) == 0) continue;
      const std::wstring root{static_cast<wchar_t>(L'A' + i), L':', L'\\'};
      DriveKind kind = DriveKind::Unknown;
      switch (::GetDriveTypeW(root.c_str())) {
        case DRIVE_FIXED: kind = DriveKind::Fixed; break;
        case DRIVE_REMOVABLE: kind = DriveKind::Removable; break;
        case DRIVE_CDROM: kind = DriveKind::Optical; break;
        case DRIVE_REMOTE: kind = DriveKind::Remote; break;
        case DRIVE_RAMDISK: kind = DriveKind::RamDisk; break;
        // This continues the outer loop, so the letter is dropped instead of being listed as
        // Unknown.
        case DRIVE_NO_ROOT_DIR: continue;
        default: break;
      }
      out.push_back({win::path_from_wide(root), kind});
    }
    return out;
  }

  std::optional<std::uint8_t> ac_line_status() const override {
    SYSTEM_POWER_STATUS status{};
    if (!::GetSystemPowerStatus(&status)) return std::nullopt;
    return status.ACLineStatus;
  }

  std::vector<fs::path> mounted_roots() const override {
    std::vector<fs::path> out;
    const DWORD mask = ::GetLogicalDrives();
    for (int i = 0; i < 26; ++i) {
      // Index 2 is C, which is left out whether or not Windows runs from it.
      if ((mask & (1u << i)) == 0 || i == L'C' - L'A') continue;
      out.push_back(win::path_from_wide(std::wstring{static_cast<wchar_t>(L'A' + i), L':', L'\\'}));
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
