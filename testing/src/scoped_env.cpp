/*
 * Changes environment variables and puts the earlier values back on destruction. Each change first
 * records the current value in saved_, with nullopt for a variable that was not set, and then goes
 * through put(), which hides the difference between Windows and POSIX. The environment belongs to
 * the whole process, so other code and children started meanwhile see the changes.
 */
#include "velk/testing/scoped_env.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <cstdlib>
#endif

namespace velk::testing {

namespace {

#ifdef _WIN32
// The Windows build keeps the environment in UTF-16; our texts are UTF-8.
std::wstring wide(const std::string& s) {
  // The Windows conversion calls reject a length of 0, so empty text is answered here.
  if (s.empty()) return {};
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string narrow(const std::wstring& s) {
  if (s.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
  return out;
}

// A null value removes the variable, while an empty string asks for an empty one.
void put(const std::string& name, const std::optional<std::string>& value) {
  ::SetEnvironmentVariableW(wide(name).c_str(), value ? wide(*value).c_str() : nullptr);
}
#else
void put(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}
#endif

}  // namespace

ScopedEnv::ScopedEnv(const std::string& name, std::optional<std::string> value) {
  if (value) {
    set(name, *value);
  } else {
    unset(name);
  }
}

ScopedEnv::~ScopedEnv() {
  // Restores newest first, so a name changed twice ends at its first value. With A=1 set to 2 and
  // then 3, saved_ holds 1 and 2; going backwards puts 2, then 1.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) put(it->first, it->second);
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  remember(name);
  put(name, value);
}

void ScopedEnv::unset(const std::string& name) {
  remember(name);
  put(name, std::nullopt);
}

void ScopedEnv::remember(const std::string& name) { saved_.emplace_back(name, current(name)); }

std::optional<std::string> ScopedEnv::current(const std::string& name) {
#ifdef _WIN32
  const std::wstring key = wide(name);
  std::wstring buf(256, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(key.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) {
      // A result of 0 stands for an empty variable as well as for a missing one, and only the last
      // error tells them apart. It is cleared before the call so that an old error cannot mislead.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < buf.size()) {
      buf.resize(n);
      return narrow(buf);
    }
    // Here `n` is the size needed, including the final zero: a value of 300 characters gives 301,
    // and the next call returns 300, which fits.
    buf.resize(n);
  }
#else
  const char* v = std::getenv(name.c_str());
  // Copied at once, because a later setenv may invalidate the pointer.
  return v ? std::optional<std::string>(v) : std::nullopt;
#endif
}

}  // namespace velk::testing
