// Environment variables, read the way the product's rules word them (through
// the platform's environment facility).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velk {

// The value as the system holds it, when the variable is set (a variable set
// to nothing is set).
std::optional<std::string> env_value(std::string_view name);

// The value when the variable is set and the value is valid UTF-8.
std::optional<std::string> env_text(std::string_view name);

// The value trimmed of Unicode white space at both ends, when the variable
// is set, valid UTF-8 and not blank.
std::optional<std::string> env_trimmed(std::string_view name);

}  // namespace velk
