// Helpers shared by the Windows facility files: UTF-8 <-> UTF-16 at the API
// boundary, system error texts, and owned handles.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace velk::platform::win {

// UTF-8 to UTF-16; each maximal ill-formed subpart becomes U+FFFD.
std::wstring widen(std::string_view utf8);
// UTF-16 to UTF-8; unpaired surrogates become U+FFFD.
std::string narrow(std::wstring_view utf16);

// A std::filesystem path as the wide text the API takes, and back.
inline std::wstring wide_path(const std::filesystem::path& p) { return p.wstring(); }
inline std::filesystem::path path_from_wide(std::wstring_view w) { return std::filesystem::path(std::wstring(w)); }
// A path in the long form the system gives ("\\?\C:\...", "\\?\UNC\server\share\...")
// in its ordinary form ("C:\...", "\\server\share\...").
inline std::wstring without_long_prefix(std::wstring path) {
  if (path.starts_with(L"\\\\?\\UNC\\")) {
    path.replace(0, 8, L"\\\\");
  } else if (path.starts_with(L"\\\\?\\")) {
    path.erase(0, 4);
  }
  return path;
}

// The system's message for a Win32 error code, trailing line breaks removed.
std::string system_message(DWORD code);
// "message (os error N)".
std::string os_error_text(DWORD code);
// The error as a std::error_code: the common codes map to their portable
// conditions (std::errc::file_exists, no_such_file_or_directory, ...) so that
// callers can compare as they do on every system; the rest stay system codes.
std::error_code to_error_code(DWORD code);
inline std::error_code last_error_code() { return to_error_code(::GetLastError()); }

// An owned handle, closed when the object ends.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  explicit operator bool() const { return valid(); }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace velk::platform::win
