// The fileless script audit: peels base64 layers off a script text, looks for
// in-memory and download-cradle markers and runs the engine's buffer matcher
// over what is left. It decides; it acts on nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vantrel/engine/scan_outcome.h"
#include "vantrel/engine/tells.h"

namespace velk::realtime {

inline constexpr std::size_t kFilelessAuditBytes = 262144;
inline constexpr int kFilelessMaxLayers = 8;

// Base64 with the standard alphabet, else the URL-safe one: "=" is skipped
// wherever it stands (more than two fail), leftover bits are dropped, and an
// empty result or a character outside the alphabet fails the attempt.
std::optional<std::vector<std::uint8_t>> decode_base64_lenient(std::span<const std::uint8_t> text);

// Whether the lower-cased text holds one of the quick script markers.
bool has_script_marker(std::string_view lower);

// Clean, or prevention "FilelessPatternDetected" (score 0.95) with the tags as
// evidence. Only the first 256 KiB of `script` are looked at.
ScanOutcome fileless_audit(const engine::TellStore& rules, std::span<const std::uint8_t> script);

}  // namespace velk::realtime
