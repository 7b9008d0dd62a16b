/*
 * Carries text and errors across the Windows API boundary. Text passes through the base library's
 * UTF-8 and UTF-16 conversions, with a copy into the string type each side needs. Error codes
 * become either readable text, which is itself narrowed to UTF-8, or a std::error_code that
 * callers can compare with portable conditions. No state is kept between calls.
 */
#include "win_text.h"

#include <vector>

#include "velk/base/text.h"

namespace velk::platform::win {

// wchar_t is a 16-bit unit on Windows; the conversions are base's, so that
// both builds repair ill-formed text alike.
static_assert(sizeof(wchar_t) == sizeof(std::uint16_t));

std::wstring widen(std::string_view utf8) {
  const std::vector<std::uint16_t> units = utf8_to_utf16(utf8);
  return std::wstring(units.begin(), units.end());
}

std::string narrow(std::wstring_view utf16) {
  const std::vector<std::uint16_t> units(utf16.begin(), utf16.end());
  return utf16_to_utf8_lossy(units);
}

std::string system_message(DWORD code) {
  wchar_t* buffer = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and writes its address through the cast
  // pointer, hence the LocalFree below. Inserts are ignored because no arguments are passed for
  // them.
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (n != 0 && buffer != nullptr) text = narrow(std::wstring_view(buffer, n));
  if (buffer != nullptr) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // A code without a message still gives text: if 99999 has none, this returns "error 99999" and
  // os_error_text() returns "error 99999 (os error 99999)".
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

std::string os_error_text(DWORD code) { return system_message(code) + " (os error " + std::to_string(code) + ")"; }

std::error_code to_error_code(DWORD code) {
  // Several codes share one condition, so a caller cannot tell a file held open by another process
  // from one it has no rights to: both compare equal to permission_denied.
  switch (code) {
    case ERROR_SUCCESS:
      return {};
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return std::make_error_code(std::errc::file_exists);
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      return std::make_error_code(std::errc::no_such_file_or_directory);
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return std::make_error_code(std::errc::permission_denied);
    case ERROR_DIRECTORY:
      return std::make_error_code(std::errc::not_a_directory);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return std::make_error_code(std::errc::no_space_on_device);
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
      return std::make_error_code(std::errc::invalid_argument);
    case ERROR_INVALID_HANDLE:
      return std::make_error_code(std::errc::bad_file_descriptor);
    default:
      return {static_cast<int>(code), std::system_category()};
  }
}

}  // namespace velk::platform::win
