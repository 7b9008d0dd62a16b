// The process's environment variables.
//
// Values are the bytes the system holds (here they need not be UTF-8; on
// Windows they are converted from UTF-16). Callers decide what a value must
// look like to count; support/env.h holds the product's common rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "velk/platform/facility.h"

namespace velk::platform {

class Environment {
 public:
  virtual ~Environment() = default;
  // The value, or nothing when the variable is not set (an empty value is
  // set).
  virtual std::optional<std::string> get(std::string_view name) const = 0;
  // Sets the variable for this process and the programs it starts. False
  // when the system refused (an empty name, or one holding "=").
  virtual bool set(std::string_view name, std::string_view value) = 0;
  // Removes the variable; a variable that is not set is no error.
  virtual bool unset(std::string_view name) = 0;
};

// A name the system can hold: not empty, without "=" or NUL. Every
// implementation refuses the others.
bool is_environment_name(std::string_view name);

// This machine's implementation reads and changes the real environment, so
// that tests that set variables (testing::ScopedEnv) are seen by it.
inline Environment& environment() { return current<Environment>(); }

}  // namespace velk::platform
