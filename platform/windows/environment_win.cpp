// The environment of this process: GetEnvironmentVariableW and
// SetEnvironmentVariableW, values converted between UTF-16 and UTF-8.
#include "win_text.h"

#include <string>

#include "velk/platform/environment.h"

namespace velk::platform {
namespace {

class WinEnvironment final : public Environment {
 public:
  std::optional<std::string> get(std::string_view name) const override {
    if (!is_environment_name(name)) return std::nullopt;
    const std::wstring wide = win::widen(name);
    std::wstring value(64, L'\0');
    for (;;) {
      ::SetLastError(ERROR_SUCCESS);
      const DWORD n = ::GetEnvironmentVariableW(wide.c_str(), value.data(), static_cast<DWORD>(value.size()));
      if (n == 0) {
        // Zero is both "not set" and "set to nothing".
        if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
        return std::string();
      }
      if (n < value.size()) {
        value.resize(n);
        return win::narrow(value);
      }
      value.assign(n, L'\0');  // n counts the terminating NUL when the buffer was too small
    }
  }

  bool set(std::string_view name, std::string_view value) override {
    if (!is_environment_name(name) || value.find('\0') != std::string_view::npos) return false;
    return ::SetEnvironmentVariableW(win::widen(name).c_str(), win::widen(value).c_str()) != 0;
  }

  bool unset(std::string_view name) override {
    if (!is_environment_name(name)) return false;
    if (::SetEnvironmentVariableW(win::widen(name).c_str(), nullptr)) return true;
    return ::GetLastError() == ERROR_ENVVAR_NOT_FOUND;
  }
};

}  // namespace

template <>
Environment& host_instance<Environment>() {
  static WinEnvironment instance;
  return instance;
}

}  // namespace velk::platform
