// Whole files read and written by tests, byte for byte (no newline
// translation on any build).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::testing {

// The content of `p` (at most its first `limit` bytes); "" when it cannot be
// read.
std::string read_file(const std::filesystem::path& p, std::size_t limit = std::numeric_limits<std::size_t>::max());
std::vector<std::uint8_t> read_file_bytes(const std::filesystem::path& p,
                                          std::size_t limit = std::numeric_limits<std::size_t>::max());

// Makes `bytes` the whole content of `p`, creating or truncating the file
// and creating its missing folders. False when it could not be written.
bool write_file(const std::filesystem::path& p, std::string_view bytes);
bool write_file(const std::filesystem::path& p, std::span<const std::uint8_t> bytes);
// Makes `p` an empty file (creating its missing folders) and extends it to
// `size` bytes, which the file system may keep sparse, so that a large size
// costs no room. False when it could not be made.
bool write_sized_file(const std::filesystem::path& p, std::uint64_t size);

}  // namespace velk::testing
