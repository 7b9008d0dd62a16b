// Sample contents built at run time, so that no source file carries them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velk::testing {

// The industry's 68-byte antivirus test file, joined from two halves.
std::string eicar();

// `n` deterministic bytes of high entropy; the same seed gives the same bytes.
std::string noise(std::size_t n, std::uint64_t seed = 1);

// The bytes of a text.
std::vector<std::uint8_t> bytes_of(std::string_view s);

}  // namespace velk::testing
