// The change gate every integrity command that changes the system passes,
// the number rules of the command options, and the baseline capture.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dravik/baseline.h"
#include "velk/base/result.h"

namespace velk::dravik {

inline constexpr std::string_view kConfirmRequired = "This command changes the system. Re-run with --confirm.";
inline constexpr std::string_view kPrivilegeRequired = "Administrator privilege is required for this command.";

// "--confirm" must be one whole argument, and the process privileged (the
// process-identity facility; never on Windows).
Status require_change_confirmation(std::span<const std::string> args);

// A decimal number with at most one leading "+" and only digits after it,
// that fits the type; nothing for an empty text, "+" alone or anything else.
std::optional<std::uint64_t> parse_plain_u64(std::string_view text);
std::optional<std::uint32_t> parse_plain_u32(std::string_view text);

// The probe's state with the digests of `critical_files` (unreadable ones
// left out), scored by a complete audit against itself; generation 1.
Result<ImmutableStateConfig> capture_immutable_state(const std::vector<std::filesystem::path>& critical_files,
                                                     std::uint64_t captured_unix);

// "teyo-capture-baseline" behind its gate: the signing key of the engine
// folder (made on first use), the generation after the stored baseline's
// (0 when it cannot be loaded with that key), the capture now, and the
// signed write of "baseline.json". The key's seed is wiped on return.
Result<ImmutableStateConfig> capture_baseline(const std::filesystem::path& engine_folder,
                                              std::span<const std::string> args);

}  // namespace velk::dravik
