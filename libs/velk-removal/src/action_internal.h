// Pieces shared by the disabling and the undo store.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "velk/base/result.h"

namespace velk::removal::detail {

// The largest record file or legacy list read: a record holds an entry's
// whole text, escaped.
inline constexpr std::uint64_t kUndoFileLimit = 64u << 20;

// "<path>: <the system's text>"
std::string system_text(const std::filesystem::path& path, const std::error_code& ec);
// "velk-removal: " + text on one line of standard error.
void warn(std::string_view text);
// write_file_atomically (replacing), its failure as one message.
Status write_text_atomically(const std::filesystem::path& path, std::string_view text);

}  // namespace velk::removal::detail
