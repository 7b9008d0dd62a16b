// A quick structural picture of a buffer that may hold a PE or ELF image.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "formats/section_role.h"

namespace velk::engine {

struct SectionInfo {
  std::string name;
  double entropy = 0.0;
  std::uint32_t rawSize = 0;
  std::uint32_t rawOffset = 0;
  std::uint32_t characteristics = 0;
  bin::SectionRole role = bin::SectionRole::Data;  // from the format's role table
};

struct BinaryInfo {
  std::vector<SectionInfo> sections;
  std::vector<std::string> networkLibraries;
  std::vector<std::string> errors;
  std::string format;
  std::uint64_t overlay = 0;
  std::uint64_t length = 0;
  std::uint16_t bits = 0;
  bool valid = false;
  // A sign of packing beside data entropy: a section that is writable and
  // executable, or a code section of at least 2,048 bytes with entropy 7.2
  // or more.
  bool packingSign = false;
};

inline constexpr std::array<std::string_view, 6> network_library_names = {
    "wininet.dll", "urlmon.dll", "winhttp.dll", "ws2_32.dll", "advapi32.dll", "crypt32.dll"};

// Whether a section's entropy is judged as that of packed code: a code
// section always, a data section only when the image shows a packing sign,
// a table (hashes, symbols, strings, notes, relocations, resources, debug
// data) never.
bool entropy_counts(const BinaryInfo& info, const SectionInfo& s);

// Nothing when the buffer is neither a PE nor an ELF image; never fails.
std::optional<BinaryInfo> inspect_binary(std::span<const std::uint8_t> buf);

}  // namespace velk::engine
