// Whether one path lies inside another, judged on the text of both: resolve
// them first (links, ".." and relative parts) when that matters.
#pragma once

#include <filesystem>

namespace velk {

// True when `path` is `folder` or lies below it, compared component by
// component (a trailing separator of `folder` is ignored).
bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder);

}  // namespace velk
