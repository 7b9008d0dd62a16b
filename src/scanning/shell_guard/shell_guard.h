// The shell guard: a text-pattern detector for shell one-liners (fetch and
// run, reverse shells, destructive commands, persistence writes), backed by
// the engine's byte rules. It decides; it acts on nothing.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/engine/tells.h"

namespace velk::shell_guard {

// Only this many first bytes of a file are looked at.
inline constexpr std::size_t kShellGuardBytes = 262144;

// The findings in an already lower-cased text: at most one each for a
// cradle, a reverse shell, a destructive command and a persistence write.
std::vector<std::string> shell_guard_assess(std::string_view lower);

// The text the patterns are matched in: the first 256 KiB decoded as UTF-8
// (ill-formed bytes replaced) with ASCII letters lower-cased.
std::string shell_guard_text(std::span<const std::uint8_t> bytes);

// Every finding for a file's content: the text patterns, then one per
// matched byte rule when the byte rules score 0.8 or more, or name an
// injection API in content above 7.2 bits per byte. Both over the first
// 256 KiB only.
std::vector<std::string> shell_guard_findings(const engine::TellStore& rules, std::span<const std::uint8_t> bytes);

}  // namespace velk::shell_guard
