// The environment of this process: getenv, setenv and unsetenv.
#include <cstdlib>
#include <string>

#include "velk/platform/environment.h"

namespace velk::platform {
namespace {

class HostEnvironment final : public Environment {
 public:
  // Gives nullopt both for a name that is refused and for a variable that is not set; a variable
  // set to nothing gives an empty string.
  std::optional<std::string> get(std::string_view name) const override {
    if (!is_environment_name(name)) return std::nullopt;
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    // Copied at once, because a later setenv or unsetenv may invalidate the pointer getenv gave.
    return std::string(v);
  }

  bool set(std::string_view name, std::string_view value) override {
    // setenv takes a C string, so a value with a NUL inside would be cut short there.
    if (!is_environment_name(name) || value.find('\0') != std::string_view::npos) return false;
    return ::setenv(std::string(name).c_str(), std::string(value).c_str(), 1) == 0;
  }

  bool unset(std::string_view name) override {
    if (!is_environment_name(name)) return false;
    // unsetenv also succeeds when the variable was not set.
    return ::unsetenv(std::string(name).c_str()) == 0;
  }
};

}  // namespace

template <>
Environment& host_instance<Environment>() {
  static HostEnvironment instance;
  return instance;
}

}  // namespace velk::platform
