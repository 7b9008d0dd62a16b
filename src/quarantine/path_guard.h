// The quarantine path guard: system, program, shared and administrative-share
// locations and the quarantine itself are never moved, scanned into the
// vault or watched by the controlled engine.
#pragma once

#include <string_view>

namespace velk::quarantine {

// True when the guard refuses the path, judged on the path as given and on
// its canonical form when it has one. Never fails.
bool is_protected_path(std::string_view path);

}  // namespace velk::quarantine
