// Whether one path lies inside another, judged on the text of both: resolve
// them first (links, ".." and relative parts) when that matters.
#pragma once

#include <filesystem>
#include <optional>

namespace velk {

// True when `path` is `folder` or lies below it, compared component by
// component (a trailing separator of `folder` is ignored).
bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder);

// The canonical form of a path that exists (links, "." and ".." resolved), or
// nothing when it does not exist or cannot be resolved.
std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path);

}  // namespace velk
