// Tests on a split argument list (whole arguments, byte for byte).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velk::mosk {

// Some argument equals `word` exactly.
bool has_flag(std::span<const std::string_view> args, std::string_view word);
bool has_flag(std::span<const std::string> args, std::string_view word);

// The argument right after the first one equal to `word`; nothing when
// `word` is absent or last. The value may itself begin with "--".
std::optional<std::string_view> flag_value(std::span<const std::string_view> args, std::string_view word);
std::optional<std::string_view> flag_value(std::span<const std::string> args, std::string_view word);

// Two neighbouring arguments equal `name` and then `value` exactly.
bool args_contain_pair(std::span<const std::string_view> args, std::string_view name, std::string_view value);
bool args_contain_pair(std::span<const std::string> args, std::string_view name, std::string_view value);

}  // namespace velk::mosk
