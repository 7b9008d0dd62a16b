// Small PE images built at run time for the engine's tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vantrel_test {

struct Section {
  std::string name;
  std::uint32_t raw_offset = 0;
  std::uint32_t raw_size = 0;
  std::uint32_t characteristics = 0x60000020;
};

// A 64-bit PE image of `total` bytes: headers at the start, the section
// table right after the NT header (no optional header), the rest zero.
inline std::string pe_image(const std::vector<Section>& sections, std::size_t total, std::uint16_t declared = 0) {
  std::string b(total, '\0');
  auto put16 = [&](std::size_t at, std::uint16_t v) { b[at] = char(v & 0xff); b[at + 1] = char(v >> 8); };
  auto put32 = [&](std::size_t at, std::uint32_t v) { for (int i = 0; i < 4; ++i) b[at + i] = char((v >> (8 * i)) & 0xff); };
  b[0] = 'M';
  b[1] = 'Z';
  put32(60, 64);
  b[64] = 'P';
  b[65] = 'E';
  put16(68, 0x8664);
  put16(70, declared ? declared : static_cast<std::uint16_t>(sections.size()));
  put16(84, 0);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    const std::size_t at = 88 + 40 * i;
    if (at + 40 > b.size()) break;
    for (std::size_t k = 0; k < 8 && k < sections[i].name.size(); ++k) b[at + k] = sections[i].name[k];
    put32(at + 16, sections[i].raw_size);
    put32(at + 20, sections[i].raw_offset);
    put32(at + 36, sections[i].characteristics);
  }
  return b;
}

}  // namespace vantrel_test
