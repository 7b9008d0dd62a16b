// The quarantine path guard: system, program, shared and administrative-share
// locations and the quarantine itself are never moved, scanned into the
// vault or watched by the controlled engine.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "velk/base/result.h"

namespace velk::quarantine {

// True when the guard refuses the path, judged on the path as given and on
// its canonical form when it has one. Never fails.
bool is_protected_path(std::string_view path);

// The quarantine root: OSTEL_QUARANTINE_ROOT (trimmed) when set and not
// blank, else <LocalAppData>/OSTEL/Quarantine. Resolved afresh on every call.
std::filesystem::path quarantine_root();

// The guard text of a path: lower case (Unicode), "/" turned into "\", the
// "\\?\" and "\??\" prefixes dropped ("\\?\UNC\" and "\??\UNC\" become "\\").
std::string normalize_guard_path(std::string_view path);

// True when one of the guard's rules holds for the path as given (its text
// only; nothing is resolved).
bool is_protected_literal_path(std::string_view path);

// The guard as applied to a path about to be moved into quarantine: the path
// to move (canonical when the path exists, else as given) or the refusal text.
velk::Result<std::filesystem::path> validate_quarantine_source(std::string_view path);

}  // namespace velk::quarantine
