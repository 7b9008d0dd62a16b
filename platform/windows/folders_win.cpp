// Known folders on Windows: the environment variable when it holds an
// absolute path (so that tests and installs can move every root, as on every
// build), else the shell's known-folder answer.
#include "win_text.h"

#include <knownfolders.h>
#include <shlobj.h>

#include <cstdlib>
#include <vector>

#include "velk/platform/folders.h"

namespace velk::platform {
namespace {

namespace fs = std::filesystem;

// "C:\..." or "\\server\share\...".
bool absolute_windows_path(std::wstring_view p) {
  // "C:\x" and "C:/x" pass. "C:x" does not, since it depends on the current folder of that drive.
  if (p.size() >= 3 && ((p[0] >= L'A' && p[0] <= L'Z') || (p[0] >= L'a' && p[0] <= L'z')) && p[1] == L':' &&
      (p[2] == L'\\' || p[2] == L'/')) {
    return true;
  }
  return p.size() >= 3 && p[0] == L'\\' && p[1] == L'\\';
}

bool env_path(const wchar_t* name, fs::path& out) {
  // 32767 characters and a terminator is the most a variable can hold. On success n leaves out the
  // terminator; for a buffer too small it is the size needed, hence the n >= size test.
  std::wstring buf(32768, L'\0');
  const DWORD n = ::GetEnvironmentVariableW(name, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return false;
  buf.resize(n);
  if (!absolute_windows_path(buf)) return false;
  out = fs::path(buf);
  return true;
}

bool known_folder(REFKNOWNFOLDERID id, fs::path& out) {
  PWSTR raw = nullptr;
  // The shell allocates raw, which must be given back with CoTaskMemFree even on failure; the text
  // is copied into out before that.
  const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw);
  const bool ok = SUCCEEDED(hr) && raw != nullptr && raw[0] != L'\0';
  if (ok) out = fs::path(std::wstring(raw));
  ::CoTaskMemFree(raw);
  return ok;
}

fs::path windows_folder() {
  wchar_t buf[MAX_PATH + 1];
  const UINT n = ::GetSystemWindowsDirectoryW(buf, MAX_PATH + 1);
  // A result above MAX_PATH is the size needed, not a length written, so buf holds no path then.
  if (n == 0 || n > MAX_PATH) return fs::path(L"C:\\Windows");
  return fs::path(std::wstring(buf, n));
}

// GetTempPath2W (Windows 11, Server 2022 and later updates) is looked up at
// run time, so that the program still starts where only GetTempPathW exists.
using TempPathFn = DWORD(WINAPI*)(DWORD, LPWSTR);
TempPathFn temp_path_function() {
  static const TempPathFn fn = [] {
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    FARPROC p = kernel != nullptr ? ::GetProcAddress(kernel, "GetTempPath2W") : nullptr;
    // The cast through void* keeps compilers from warning about unlike function types.
    return p != nullptr ? reinterpret_cast<TempPathFn>(reinterpret_cast<void*>(p)) : &::GetTempPathW;
  }();
  return fn;
}

fs::path temp_folder() {
  wchar_t buf[MAX_PATH + 2];
  const DWORD n = temp_path_function()(MAX_PATH + 2, buf);
  // The longest answer is MAX_PATH + 1 characters without its terminator, hence the buffer of
  // MAX_PATH + 2.
  if (n == 0 || n > MAX_PATH + 1) return windows_folder() / L"Temp";
  // Trailing separators go, but three characters always stay: "C:\Temp\" becomes "C:\Temp", while
  // "C:\" remains a root.
  std::wstring p(buf, n);
  while (p.size() > 3 && (p.back() == L'\\' || p.back() == L'/')) p.pop_back();
  return fs::path(p);
}

class WinFolders final : public Folders {
 public:
  fs::path get(KnownFolder which) const override {
    fs::path p;
    switch (which) {
      case KnownFolder::LocalAppData:
        if (env_path(L"LOCALAPPDATA", p) || known_folder(FOLDERID_LocalAppData, p)) return p;
        break;
      case KnownFolder::AppData:
        if (env_path(L"APPDATA", p) || known_folder(FOLDERID_RoamingAppData, p)) return p;
        break;
      case KnownFolder::UserProfile:
        if (env_path(L"USERPROFILE", p) || known_folder(FOLDERID_Profile, p)) return p;
        break;
      case KnownFolder::Temp:
      case KnownFolder::UserTemp:
        // No env_path here, as the system call consults the temp variables itself.
        return temp_folder();
      case KnownFolder::ProgramData:
        if (env_path(L"ProgramData", p) || known_folder(FOLDERID_ProgramData, p)) return p;
        break;
      case KnownFolder::Downloads:
        if (known_folder(FOLDERID_Downloads, p)) return p;
        // Goes through get() so that a moved USERPROFILE moves this fallback too. The recursion is
        // one level deep, since UserProfile ends in temp_folder() at worst.
        return get(KnownFolder::UserProfile) / L"Downloads";
      case KnownFolder::Desktop:
        if (known_folder(FOLDERID_Desktop, p)) return p;
        return get(KnownFolder::UserProfile) / L"Desktop";
    }
    // Reached when neither the variable nor the shell gave a path, so the caller still gets a
    // folder.
    return temp_folder();
  }

  std::vector<fs::path> system_locations() const override {
    const fs::path windows = windows_folder();
    // For "C:\Windows" the list starts with "C:\" and "C:\Windows".
    std::vector<fs::path> out{windows.root_path(), windows};
    fs::path p;
    if (known_folder(FOLDERID_ProgramFiles, p)) out.push_back(p);
    // On 32-bit Windows both identifiers name the same folder, which is then listed once.
    if (known_folder(FOLDERID_ProgramFilesX86, p) && p != out.back()) out.push_back(p);
    return out;
  }

  std::vector<fs::path> system_program_folders() const override {
    wchar_t buf[MAX_PATH + 1];
    const UINT n = ::GetSystemDirectoryW(buf, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return {windows_folder() / L"System32"};
    return {fs::path(std::wstring(buf, n))};
  }
};

}  // namespace

template <>
Folders& host_instance<Folders>() {
  static WinFolders instance;
  return instance;
}

}  // namespace velk::platform
