/*
 * Accepts a variable name only if it is non-empty, without "=" or NUL.
 */
#include "velk/platform/environment.h"

namespace velk::platform {

bool is_environment_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

}  // namespace velk::platform
