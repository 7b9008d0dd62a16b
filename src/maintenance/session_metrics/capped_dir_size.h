// The size of a folder tree measured within a deadline and a file budget, so
// that a huge or slow folder never holds its caller up for long.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

namespace velk::maintenance {

// The bytes of the files below `path` (or of `path` itself when it is a
// file), walked depth-first in listing order, links followed. Each file
// counted lowers `budget` by one; the walk stops before the next entry once
// the budget is 0 or the monotonic clock has reached `deadline`, and then
// answers what it counted so far, a lower bound with no mark. Anything that
// cannot be read counts 0; the sum saturates instead of wrapping.
std::uint64_t capped_dir_size(const std::filesystem::path& path, std::chrono::steady_clock::time_point deadline,
                              std::uint64_t& budget);

}  // namespace velk::maintenance
