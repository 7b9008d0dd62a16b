// A short-lived working folder in a shared parent: a name nobody can guess,
// made by this call alone, owner-only from the moment it exists.
#pragma once

#include <filesystem>
#include <string_view>

#include "velk/base/result.h"

namespace velk {

// Creates `parent` (owner-only, with missing parents) when it is missing,
// then exactly one new folder `parent`/`prefix` + 16 random hexadecimal
// digits, 0700, never one that already exists (a taken name is tried again
// with fresh digits, a few times). The answer is its path, or the failure
// text "<path>: <system text>" (or the random source's failure).
Result<std::filesystem::path> create_fresh_private_folder(const std::filesystem::path& parent, std::string_view prefix);

}  // namespace velk
