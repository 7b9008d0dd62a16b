// A quick structural picture of a buffer that may hold a PE or ELF image.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::engine {

struct SectionInfo {
  std::string name;
  double entropy = 0.0;
  std::uint32_t rawSize = 0;
  std::uint32_t rawOffset = 0;
  std::uint32_t characteristics = 0;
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
};

inline constexpr std::array<std::string_view, 6> network_library_names = {
    "wininet.dll", "urlmon.dll", "winhttp.dll", "ws2_32.dll", "advapi32.dll", "crypt32.dll"};

// Nothing when the buffer is neither a PE nor an ELF image; never fails.
std::optional<BinaryInfo> inspect_binary(std::span<const std::uint8_t> buf);

}  // namespace velk::engine
